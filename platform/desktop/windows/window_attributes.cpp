#include "platform/desktop/windows/window_attributes.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <map>
#include <mutex>
#include <utility>

#include "platform/display/desktop_backend.h"
#include "platform/display/x11/outputs/x_topology.h"
#include "platform/display/x11/x_connection.h"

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

// The window manager draws the frame of the variant the window asks for.
void AskFrameVariant(uint64_t window, bool dark) {
  if (display::DesktopBackend() != display::Desktop::X11 || window > UINT32_MAX) return;
  std::string why;
  const auto c = display::x11::Connection::Open(display::x11::ServerName(), &why);
  if (!c) return;
  const xcb_atom_t variant = c->Atom("_GTK_THEME_VARIANT"), utf8 = c->Atom("UTF8_STRING");
  if (variant == XCB_NONE || utf8 == XCB_NONE) return;
  const std::string value = dark ? "dark" : "light";
  // Checked: closing the connection right after an unanswered request may lose it. A window
  // gone meanwhile is an error of this connection alone.
  std::free(xcb_request_check(c->get(), xcb_change_property_checked(c->get(), XCB_PROP_MODE_REPLACE,
                                                                     static_cast<xcb_window_t>(window), variant, utf8,
                                                                     8, static_cast<uint32_t>(value.size()),
                                                                     value.data())));
}

}  // namespace

bool SetWindowAttribute(uint64_t window, uint32_t attribute, const void* value, uint32_t size) {
  if (window == 0 || value == nullptr || size != sizeof(uint32_t)) return false;
  uint32_t v = 0;
  std::memcpy(&v, value, sizeof v);
  {
    std::lock_guard lock(Mu());
    auto& calls = Calls();
    if (calls.size() >= kLogLimit) calls.erase(calls.begin());
    calls.push_back({window, attribute, v});
    Last()[{window, attribute}] = v;
  }
  if (attribute == kAttrUseImmersiveDarkMode) AskFrameVariant(window, v != 0);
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
