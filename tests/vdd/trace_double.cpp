// Stand-in for the event-trace recorder until the platform's lands.
#include <map>
#include <mutex>

#include "platform/trace/trace.h"

namespace platform::trace {
namespace {
// Guards both maps below. It is not recursive, so code that holds it must not call a function that
// locks it again.
std::mutex mu;
std::map<std::string, uint8_t> levels;
std::map<std::string, std::vector<EventRecord>> events;
}  // namespace

Provider::Provider(std::string name, std::string guid) : name_(std::move(name)), guid_(std::move(guid)) {}
void Provider::Register() { registered_ = true; }
void Provider::Unregister() { registered_ = false; }
bool Provider::Enabled(Level level) const {
  std::lock_guard lock(mu);
  auto it = levels.find(name_);
  // A provider without an entry is off at every level; with 4 stored, levels up to 4 pass.
  return it != levels.end() && it->second >= level;
}
void Provider::Write(const std::string& event, Level level, std::vector<Field> fields) {
  // Enabled locks and releases mu itself, so this check has to come before the lock below.
  if (!Enabled(level)) return;
  std::lock_guard lock(mu);
  events[name_].push_back({name_, event, level, std::move(fields)});
}
void EnableInProcess(const std::string& provider, uint8_t level) {
  std::lock_guard lock(mu);
  levels[provider] = level;
}
std::vector<EventRecord> Events(const std::string& provider) {
  std::lock_guard lock(mu);
  // Returned by value, so the caller reads a snapshot without the lock.
  return events[provider];
}
void ClearEvents(const std::string& provider) {
  std::lock_guard lock(mu);
  events[provider].clear();
}
}  // namespace platform::trace
