// mutter's GetCurrentState reply from any bytes (the session bus carries what any program that
// owns the name sends): parsing never reads past the data, keeps only sane modes and logical
// monitors of listed monitors, and the displays made of it are well formed.
#include "fuzz/fuzz_support.h"
#include "platform/display/mutter/monitors_state.h"
#include "platform/display/mutter/mutter_topology.h"

#include <cmath>
#include <set>

using platform::display::mutter::DisplaysOf;
using platform::display::mutter::ParseCurrentStateBytes;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto s = ParseCurrentStateBytes(data, size);
  if (!s) return 0;
  std::set<std::string> connectors;
  for (const auto& m : s->monitors) {
    FUZZ_CHECK(!m.id.connector.empty() && connectors.insert(m.id.connector).second);
    for (const auto& mode : m.modes) FUZZ_CHECK(mode.width > 0 && mode.height > 0 && std::isfinite(mode.refresh));
  }
  for (const auto& l : s->logical) {
    FUZZ_CHECK(!l.monitors.empty() && l.transform <= 7 && std::isfinite(l.scale) && l.scale > 0);
    for (const auto& id : l.monitors) FUZZ_CHECK(connectors.count(id.connector) == 1);
  }
  const auto displays = DisplaysOf(*s);
  FUZZ_CHECK(displays.size() == s->monitors.size());
  int primaries = 0;
  bool active = false;
  for (const auto& d : displays) {
    primaries += d.primary;
    active = active || d.active;
    FUZZ_CHECK(d.rotation >= 1 && d.rotation <= 4);
  }
  FUZZ_CHECK(primaries == (active ? 1 : 0));
  return 0;
}
