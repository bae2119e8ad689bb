#pragma once
// The standard value type of method channels: null, bool, int32, int64, double, UTF-8 string,
// typed lists, list and map are kept apart (a list of ints is not bytes; a bool is not an int).
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace engine {

class EncodableValue;
using EncodableList = std::vector<EncodableValue>;
using EncodableMap = std::map<EncodableValue, EncodableValue>;

using EncodableVariant =
    std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, std::vector<uint8_t>,
                 std::vector<int32_t>, std::vector<int64_t>, std::vector<float>, std::vector<double>,
                 EncodableList, EncodableMap>;

class EncodableValue : public EncodableVariant {
 public:
  using EncodableVariant::EncodableVariant;
  EncodableValue() = default;
  // Text literals are strings, never bool.
  EncodableValue(const char* s) : EncodableVariant(std::string(s)) {}
  EncodableValue& operator=(const char* s) {
    EncodableVariant::operator=(std::string(s));
    return *this;
  }

  bool IsNull() const { return std::holds_alternative<std::monostate>(*this); }
  // int32 or int64 as 64 bits; none for any other kind.
  std::optional<int64_t> LongValue() const;

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(static_cast<const EncodableVariant*>(this));
  }
};

// Total order and equality (map keys, tests). Values of different kinds order by kind.
std::weak_ordering operator<=>(const EncodableValue& a, const EncodableValue& b);
bool operator==(const EncodableValue& a, const EncodableValue& b);
inline bool operator<(const EncodableValue& a, const EncodableValue& b) { return (a <=> b) < 0; }

// Typed reads from an argument map; none when the key is absent or of another kind.
const EncodableValue* Find(const EncodableMap& map, const std::string& key);
const EncodableMap* AsMap(const EncodableValue& value);
std::optional<std::string> GetString(const EncodableMap& map, const std::string& key);
std::optional<bool> GetBool(const EncodableMap& map, const std::string& key);
std::optional<int64_t> GetInt(const EncodableMap& map, const std::string& key);  // int32 or int64
std::optional<double> GetDouble(const EncodableMap& map, const std::string& key);
const std::vector<uint8_t>* GetBytes(const EncodableMap& map, const std::string& key);
const EncodableList* GetList(const EncodableMap& map, const std::string& key);

}  // namespace engine
