#include "platform/desktop/windows/window_attributes.h"

#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace platform::desktop {
namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

// The log keeps the latest calls only; the last values are kept per window and attribute.
constexpr size_t kLogLimit = 256;

std::vector<WindowAttributeCall>& Calls() {
  static std::vector<WindowAttributeCall> calls;
  return calls;
}

std::map<std::pair<uint64_t, uint32_t>, uint32_t>& Last() {
  static std::map<std::pair<uint64_t, uint32_t>, uint32_t> last;
  return last;
}

}  // namespace

bool SetWindowAttribute(uint64_t window, uint32_t attribute, const void* value, uint32_t size) {
  if (window == 0 || value == nullptr || size != sizeof(uint32_t)) return false;
  uint32_t v = 0;
  std::memcpy(&v, value, sizeof v);
  std::lock_guard lock(Mu());
  auto& calls = Calls();
  if (calls.size() >= kLogLimit) calls.erase(calls.begin());
  calls.push_back({window, attribute, v});
  Last()[{window, attribute}] = v;
  return true;
}

std::optional<uint32_t> WindowAttribute(uint64_t window, uint32_t attribute) {
  std::lock_guard lock(Mu());
  const auto it = Last().find({window, attribute});
  if (it == Last().end()) return std::nullopt;
  return it->second;
}

std::vector<WindowAttributeCall> WindowAttributeCalls() {
  std::lock_guard lock(Mu());
  return Calls();
}

void ClearWindowAttributes() {
  std::lock_guard lock(Mu());
  Calls().clear();
  Last().clear();
}

}  // namespace platform::desktop
