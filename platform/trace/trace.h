#pragma once
// Event tracing: a provider writes named events with fields; an event is
// recorded only while a consumer has enabled the provider at the event's
// level or more. Consumers are in-process (EnableInProcess/Events) or in
// another process: a file SystemRoot()/trace/<provider>.level holding the
// level enables the provider, and events are then appended as JSON lines to
// SystemRoot()/trace/<provider>.log.
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace platform::trace {

enum Level : uint8_t { kError = 2, kWarning = 3, kInformation = 4 };

struct Field {
  std::string name;
  std::variant<uint64_t, int64_t, bool, std::string> value;
  bool hex = false;  // shown in hexadecimal
};

struct EventRecord {
  std::string provider;
  std::string name;
  Level level = kInformation;
  std::vector<Field> fields;
};

class Provider {
 public:
  Provider(std::string name, std::string guid);
  void Register();
  void Unregister();
  bool Enabled(Level level) const;
  void Write(const std::string& event, Level level, std::vector<Field> fields = {});
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  std::string guid_;
  std::atomic<bool> registered_{false};
};

// In-process consumer: enable a provider at a level (0 disables) and read what it recorded.
void EnableInProcess(const std::string& provider, uint8_t level);
std::vector<EventRecord> Events(const std::string& provider);
void ClearEvents(const std::string& provider);

// Consumer in another process: writes (level 0: removes) the provider's level
// file, and reads back the events logged so far (hexadecimal fields come back
// as strings "0x...").
void EnableSystemWide(const std::string& provider, uint8_t level);
std::vector<EventRecord> ReadLog(const std::string& provider);

}  // namespace platform::trace
