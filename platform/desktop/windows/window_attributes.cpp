#include "platform/desktop/windows/window_attributes.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// The frame variants still to be asked of the X server, the latest per window, in the order
// asked; one thread of their own sends them, so that no caller waits on the server. A server
// that stops answering holds that thread alone, and at most kAsksLimit windows' wishes.
struct FrameAsk {
  uint64_t window = 0;
  bool dark = false;
  std::string server;
};

constexpr size_t kAsksLimit = 64;

struct FrameAsks {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<FrameAsk> waiting;
  bool started = false;
};

FrameAsks& Asks() {
  static auto* a = new FrameAsks;
  return *a;
}

// The window manager draws the frame of the variant each window asks for.
void SendFrameVariants(const std::vector<FrameAsk>& asks) {
  std::unique_ptr<display::x11::Connection> c;
  std::vector<xcb_void_cookie_t> sent;
  auto checkSent = [&] {
    // Checked: closing the connection right after an unanswered request may lose it. A window
    // gone meanwhile is an error of this connection alone.
    for (const xcb_void_cookie_t cookie : sent) std::free(xcb_request_check(c->get(), cookie));
    sent.clear();
  };
  for (const FrameAsk& a : asks) {
    if (!c || c->name() != a.server) {
      if (c) checkSent();
      std::string why;
      c = display::x11::Connection::Open(a.server, &why);
      if (!c) continue;
    }
    const xcb_atom_t variant = c->Atom("_GTK_THEME_VARIANT"), utf8 = c->Atom("UTF8_STRING");
    if (variant == XCB_NONE || utf8 == XCB_NONE) continue;
    const std::string value = a.dark ? "dark" : "light";
    sent.push_back(xcb_change_property_checked(c->get(), XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(a.window),
                                               variant, utf8, 8, static_cast<uint32_t>(value.size()), value.data()));
  }
  if (c) checkSent();
}

void SendFrameVariantsForever() {
  FrameAsks& a = Asks();
  for (;;) {
    std::vector<FrameAsk> asks;
    {
      std::unique_lock lock(a.mu);
      a.cv.wait(lock, [&] { return !a.waiting.empty(); });
      asks.assign(a.waiting.begin(), a.waiting.end());
      a.waiting.clear();
    }
    SendFrameVariants(asks);
  }
}

void AskFrameVariant(uint64_t window, bool dark) {
  if (display::DesktopBackend() != display::Desktop::X11 || window > UINT32_MAX) return;
  FrameAsk ask{window, dark, display::x11::ServerName()};
  FrameAsks& a = Asks();
  std::lock_guard lock(a.mu);
  const auto same = std::find_if(a.waiting.begin(), a.waiting.end(),
                                 [&](const FrameAsk& w) { return w.window == window && w.server == ask.server; });
  if (same != a.waiting.end()) {
    same->dark = dark;
  } else {
    if (a.waiting.size() >= kAsksLimit) a.waiting.pop_front();
    a.waiting.push_back(std::move(ask));
  }
  if (!a.started) {
    a.started = true;
    std::thread(SendFrameVariantsForever).detach();
  }
  a.cv.notify_one();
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
