#include "engine/value.h"

#include <algorithm>

namespace engine {

std::optional<int64_t> EncodableValue::LongValue() const {
  if (auto v = get_if<int32_t>()) return *v;
  if (auto v = get_if<int64_t>()) return *v;
  return std::nullopt;
}

namespace {

template <typename T>
std::weak_ordering Cmp(const T& a, const T& b) {
  if (a < b) return std::weak_ordering::less;
  if (b < a) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

std::weak_ordering Cmp(const std::monostate&, const std::monostate&) { return std::weak_ordering::equivalent; }

template <typename T>
std::weak_ordering Cmp(const std::vector<T>& a, const std::vector<T>& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (auto c = Cmp(a[i], b[i]); c != 0) return c;
  }
  return Cmp(a.size(), b.size());
}

std::weak_ordering Cmp(const EncodableMap& a, const EncodableMap& b) {
  auto ia = a.begin();
  auto ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    if (auto c = ia->first <=> ib->first; c != 0) return c;
    if (auto c = ia->second <=> ib->second; c != 0) return c;
  }
  return Cmp(a.size(), b.size());
}

}  // namespace

std::weak_ordering operator<=>(const EncodableValue& a, const EncodableValue& b) {
  if (a.index() != b.index()) return Cmp(a.index(), b.index());
  return std::visit(
      [&b](const auto& x) -> std::weak_ordering {
        using T = std::decay_t<decltype(x)>;
        return Cmp(x, *b.get_if<T>());
      },
      static_cast<const EncodableVariant&>(a));
}

bool operator==(const EncodableValue& a, const EncodableValue& b) { return (a <=> b) == 0; }

const EncodableValue* Find(const EncodableMap& map, const std::string& key) {
  auto it = map.find(EncodableValue(key));
  return it == map.end() ? nullptr : &it->second;
}

const EncodableMap* AsMap(const EncodableValue& value) { return value.get_if<EncodableMap>(); }

std::optional<std::string> GetString(const EncodableMap& map, const std::string& key) {
  const auto* v = Find(map, key);
  if (!v) return std::nullopt;
  if (auto s = v->get_if<std::string>()) return *s;
  return std::nullopt;
}

std::optional<bool> GetBool(const EncodableMap& map, const std::string& key) {
  const auto* v = Find(map, key);
  if (!v) return std::nullopt;
  if (auto b = v->get_if<bool>()) return *b;
  return std::nullopt;
}

std::optional<int64_t> GetInt(const EncodableMap& map, const std::string& key) {
  const auto* v = Find(map, key);
  return v ? v->LongValue() : std::nullopt;
}

std::optional<double> GetDouble(const EncodableMap& map, const std::string& key) {
  const auto* v = Find(map, key);
  if (!v) return std::nullopt;
  if (auto d = v->get_if<double>()) return *d;
  return std::nullopt;
}

const std::vector<uint8_t>* GetBytes(const EncodableMap& map, const std::string& key) {
  const auto* v = Find(map, key);
  return v ? v->get_if<std::vector<uint8_t>>() : nullptr;
}

const EncodableList* GetList(const EncodableMap& map, const std::string& key) {
  const auto* v = Find(map, key);
  return v ? v->get_if<EncodableList>() : nullptr;
}

}  // namespace engine
