// The simulated Wi-Fi Direct air's shared state file and journal, as any process on the system
// root may have left them: a state that parses writes back to text that parses to the same
// state, every list within its cap; the journal reads whatever lines it can.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/radio/wifi_direct_state.h"

namespace airstate = platform::wfd::airstate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto s = airstate::Parse(bytes)) {
    if (s->peers.size() > airstate::kMaxPeers || s->links.size() > airstate::kMaxLinks ||
        s->requests.size() > airstate::kMaxRequests || s->procs.size() > airstate::kMaxProcs ||
        s->fromId.size() > airstate::kMaxScriptIds)
      __builtin_trap();
    for (const auto& p : s->peers)
      if (p.name.size() > airstate::kMaxText) __builtin_trap();
    const std::string text = airstate::Serialize(*s);
    const auto again = airstate::Parse(text);
    if (!again || airstate::Serialize(*again) != text) __builtin_trap();
  }
  for (const auto& entry : airstate::ParseJournal(bytes))
    if (entry.size() > airstate::kMaxText) __builtin_trap();
  return 0;
}
