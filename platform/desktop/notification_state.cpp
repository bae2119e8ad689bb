/*
 * Provides the publishing function inside the process: each accepted value joins a list that
 * TakePublishedStates hands over and empties. One mutex guards the list and the faults.
 */
#include "platform/desktop/notification_state.h"

#include <mutex>

namespace platform::desktop {
namespace {

struct State {
  std::mutex mu;
  bool missing = false;
  NtStatus status = STATUS_SUCCESS;
  std::vector<PublishedState> published;
};

State& S() {
  static State s;
  return s;
}

NtStatus Publish(uint64_t stateName, const void*, const void* data, uint32_t size, const void*, uint32_t) {
  State& s = S();
  std::lock_guard lock(s.mu);
  // Arguments are checked before the forced status, so 4097 bytes are an invalid parameter even
  // while another failure is set. Zero bytes with null data publish an empty value.
  if (size > 4096 || (size > 0 && !data)) return STATUS_INVALID_PARAMETER;
  if (s.status != STATUS_SUCCESS) return s.status;
  const auto* p = static_cast<const uint8_t*>(data);
  s.published.push_back({stateName, std::vector<uint8_t>(p, p + size)});
  return STATUS_SUCCESS;
}

}  // namespace

PublishStateDataFn LookupPublishStateData() {
  State& s = S();
  std::lock_guard lock(s.mu);
  // The missing flag counts only at lookup: a pointer obtained earlier goes on publishing.
  return s.missing ? nullptr : &Publish;
}

std::vector<PublishedState> TakePublishedStates() {
  State& s = S();
  std::lock_guard lock(s.mu);
  std::vector<PublishedState> out;
  out.swap(s.published);
  return out;
}

void SetPublishStateFault(bool missing, NtStatus status) {
  State& s = S();
  std::lock_guard lock(s.mu);
  s.missing = missing;
  s.status = status;
}

}  // namespace platform::desktop
