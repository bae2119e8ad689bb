#include "platform/desktop/pointer/x_barriers.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/desktop/pointer/low_level_hooks.h"
#include "platform/desktop/windows/window_input.h"
#include "platform/display/topology.h"
#include "platform/display/x11/x_connection.h"
#include "platform/display/x11/outputs/x_topology.h"

namespace platform::desktop {
namespace {

namespace x11 = display::x11;

struct Box {
  int32_t l = 0, t = 0, r = 0, b = 0;  // right and bottom exclusive
};

struct Segment {
  int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

// The edges where two boxes touch, each once.
std::vector<Segment> SharedEdges(const std::vector<Box>& boxes) {
  std::vector<Segment> out;
  for (size_t i = 0; i < boxes.size(); ++i) {
    for (size_t j = 0; j < boxes.size(); ++j) {
      if (i == j) continue;
      const Box& a = boxes[i];
      const Box& b = boxes[j];
      if (a.r == b.l) {
        const int32_t lo = std::max(a.t, b.t), hi = std::min(a.b, b.b);
        if (lo < hi) out.push_back({a.r, lo, a.r, hi - 1});
      }
      if (a.b == b.t) {
        const int32_t lo = std::max(a.l, b.l), hi = std::min(a.r, b.r);
        if (lo < hi) out.push_back({lo, a.b, hi - 1, a.b});
      }
    }
  }
  return out;
}

double Fp3232(xcb_input_fp3232_t v) { return v.integral + v.frac / 4294967296.0; }

struct Worker {
  std::mutex mu;
  std::condition_variable cv;
  bool wanted = false;
  bool started = false;
  int wake = -1;  // eventfd: the wish changed
  std::atomic<int> barriers{0};
  std::atomic<uint64_t> hits{0};
};

Worker& W() {
  static auto* w = new Worker;
  return *w;
}

bool Wanted() {
  Worker& w = W();
  std::lock_guard lock(w.mu);
  return w.wanted;
}

// One connection with barriers on it; they go with the connection.
class Session {
 public:
  // False when the server lacks what barriers need.
  bool Open() {
    std::string why;
    conn_ = x11::Connection::Open(x11::ServerName(), &why);
    if (!conn_) return false;
    c_ = conn_->get();
    const xcb_query_extension_reply_t* xi = xcb_get_extension_data(c_, &xcb_input_id);
    const xcb_query_extension_reply_t* xf = xcb_get_extension_data(c_, &xcb_xfixes_id);
    if (!xi || !xi->present || !xf || !xf->present) return false;
    xiOpcode_ = xi->major_opcode;
    std::unique_ptr<xcb_xfixes_query_version_reply_t, decltype(&std::free)> fv(
        xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 5, 0), nullptr), &std::free);
    std::unique_ptr<xcb_input_xi_query_version_reply_t, decltype(&std::free)> iv(
        xcb_input_xi_query_version_reply(c_, xcb_input_xi_query_version(c_, 2, 3), nullptr), &std::free);
    if (!fv || fv->major_version < 5) return false;
    if (!iv || iv->major_version < 2 || (iv->major_version == 2 && iv->minor_version < 3)) return false;
    struct {
      xcb_input_event_mask_t head;
      uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
           XCB_INPUT_XI_EVENT_MASK_BARRIER_HIT | XCB_INPUT_XI_EVENT_MASK_BARRIER_LEAVE};
    xcb_input_xi_select_events(c_, conn_->root(), 1, &mask.head);
    conn_->SelectRandrEvents();
    Build();
    return !xcb_connection_has_error(c_);
  }

  // The barriers are gone from the server once this returns.
  ~Session() {
    if (c_ && !conn_->Broken()) {
      for (xcb_xfixes_barrier_t b : ids_) xcb_xfixes_delete_pointer_barrier(c_, b);
      std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }
    conn_.reset();
    W().barriers.store(0);
  }

  int fd() const { return xcb_get_file_descriptor(c_); }
  bool Broken() const { return conn_->Broken(); }

  // Handles what the server sent.
  void Drain() {
    bool rebuild = false;
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      const uint8_t type = e->response_type & 0x7F;
      if (type == XCB_GE_GENERIC) {
        auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(e);
        if (ge->extension == xiOpcode_ && ge->event_type == XCB_INPUT_BARRIER_HIT)
          Hit(*reinterpret_cast<xcb_input_barrier_hit_event_t*>(e));
      } else if (type == conn_->randrEventBase() + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                 type == conn_->randrEventBase() + XCB_RANDR_NOTIFY) {
        rebuild = true;
      }
      std::free(e);
    }
    if (!rebuild) return;
    Build();
    // Events read during the rebuild's round trip wait in the queue.
    Drain();
  }

 private:
  // Barriers along the shared edges of the active monitors, the old ones removed.
  void Build() {
    for (xcb_xfixes_barrier_t b : ids_) xcb_xfixes_delete_pointer_barrier(c_, b);
    ids_.clear();
    std::vector<Box> boxes;
    std::unique_ptr<xcb_randr_get_monitors_reply_t, decltype(&std::free)> m(
        xcb_randr_get_monitors_reply(c_, xcb_randr_get_monitors(c_, conn_->root(), 1), nullptr), &std::free);
    if (m) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(m.get()); it.rem; xcb_randr_monitor_info_next(&it))
        boxes.push_back({it.data->x, it.data->y, it.data->x + it.data->width, it.data->y + it.data->height});
    }
    for (const Segment& s : SharedEdges(boxes)) {
      const xcb_xfixes_barrier_t id = xcb_generate_id(c_);
      xcb_xfixes_create_pointer_barrier(c_, id, conn_->root(), static_cast<uint16_t>(s.x1),
                                        static_cast<uint16_t>(s.y1), static_cast<uint16_t>(s.x2),
                                        static_cast<uint16_t>(s.y2), 0, 0, nullptr);
      ids_.push_back(id);
    }
    // A round trip: the barriers are up once counted.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    W().barriers.store(static_cast<int>(ids_.size()));
  }

  // A move stopped at a barrier: the hooks decide whether it goes on.
  void Hit(const xcb_input_barrier_hit_event_t& e) {
    if (e.flags & XCB_INPUT_BARRIER_FLAGS_POINTER_RELEASED) return;
    W().hits.fetch_add(1);
    const double px = e.root_x / 65536.0, py = e.root_y / 65536.0;
    int32_t x = static_cast<int32_t>(std::floor(px + Fp3232(e.dx)));
    int32_t y = static_cast<int32_t>(std::floor(py + Fp3232(e.dy)));
    if (!MouseHooksPass(&x, &y, 0, 0)) return;
    const xcb_input_barrier_release_pointer_info_t info{e.deviceid, {0, 0}, e.barrier, e.eventid};
    xcb_input_xi_barrier_release_pointer(c_, 1, &info);
    xcb_flush(c_);
    display::MoveCursor(x, y);
    WindowsSeePointerMove(x, y);
  }

  std::unique_ptr<x11::Connection> conn_;
  xcb_connection_t* c_ = nullptr;
  uint8_t xiOpcode_ = 0;
  std::vector<xcb_xfixes_barrier_t> ids_;
};

void Run() {
  Worker& w = W();
  for (;;) {
    {
      std::unique_lock lock(w.mu);
      w.cv.wait(lock, [&] { return w.wanted; });
    }
    uint64_t drop = 0;
    while (::read(w.wake, &drop, sizeof drop) > 0) {
    }
    auto s = std::make_unique<Session>();
    if (!s->Open()) {
      s.reset();
      // No server, or one without barriers: look again in a while.
      std::unique_lock lock(w.mu);
      w.cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return !w.wanted; });
      continue;
    }
    while (Wanted() && !s->Broken()) {
      pollfd fds[2] = {{s->fd(), POLLIN, 0}, {w.wake, POLLIN, 0}};
      s->Drain();
      if (::poll(fds, 2, 1000) < 0) break;
      if (fds[1].revents & POLLIN)
        while (::read(w.wake, &drop, sizeof drop) > 0) {
        }
    }
  }
}

}  // namespace

void WantXBarriers(bool wanted) {
  Worker& w = W();
  std::lock_guard lock(w.mu);
  if (w.wanted == wanted) return;
  w.wanted = wanted;
  if (!w.started) {
    w.wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    w.started = true;
    std::thread(Run).detach();
  }
  const uint64_t one = 1;
  if (w.wake >= 0) (void)!::write(w.wake, &one, sizeof one);
  w.cv.notify_all();
}

bool XBarriersUp() { return Wanted() && W().barriers.load() > 0; }

int XBarrierCount() { return W().barriers.load(); }

uint64_t XBarrierHits() { return W().hits.load(); }

}  // namespace platform::desktop
