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
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/desktop/pointer/low_level_hooks.h"
#include "platform/desktop/windows/window_input.h"
#include "platform/display/topology.h"
#include "platform/display/x11/frames/x_pointer.h"
#include "platform/display/x11/x_connection.h"
#include "platform/display/x11/x_reply.h"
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

// Every monitor edge inside the desktop's bounds, each stretch once: where a move leaves a
// monitor for another one or for a gap between them. The desktop's outer border gets none (the
// pointer cannot leave it, and other programs' barriers there keep working).
std::vector<Segment> InnerEdges(const std::vector<Box>& boxes) {
  std::vector<Segment> out;
  if (boxes.empty()) return out;
  Box all = boxes[0];
  for (const Box& b : boxes) {
    all.l = std::min(all.l, b.l);
    all.t = std::min(all.t, b.t);
    all.r = std::max(all.r, b.r);
    all.b = std::max(all.b, b.b);
  }
  // Per line, the stretches [lo, hi) along it.
  std::map<int32_t, std::vector<std::pair<int32_t, int32_t>>> vertical, horizontal;
  for (const Box& b : boxes) {
    if (b.l >= b.r || b.t >= b.b) continue;
    if (b.l > all.l) vertical[b.l].push_back({b.t, b.b});
    if (b.r < all.r) vertical[b.r].push_back({b.t, b.b});
    if (b.t > all.t) horizontal[b.t].push_back({b.l, b.r});
    if (b.b < all.b) horizontal[b.b].push_back({b.l, b.r});
  }
  auto emit = [&](auto& lines, bool isVertical) {
    for (auto& [at, stretches] : lines) {
      std::sort(stretches.begin(), stretches.end());
      for (size_t i = 0; i < stretches.size();) {
        int32_t lo = stretches[i].first, hi = stretches[i].second;
        for (++i; i < stretches.size() && stretches[i].first <= hi; ++i) hi = std::max(hi, stretches[i].second);
        // A barrier blocks both of its end rows (columns).
        out.push_back(isVertical ? Segment{at, lo, at, hi - 1} : Segment{lo, at, hi - 1, at});
      }
    }
  };
  emit(vertical, true);
  emit(horizontal, false);
  return out;
}

double Fp3232(xcb_input_fp3232_t v) { return v.integral + v.frac / 4294967296.0; }

struct Worker {
  std::mutex mu;
  std::condition_variable cv;
  bool wanted = false;
  bool started = false;
  int wake = -1;  // eventfd: the wish changed, or this process warped the pointer
  std::atomic<int> barriers{0};
  std::vector<XBarrierLine> lines;  // under mu
  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> warps{0};  // this process's warps of the pointer
  int32_t warpX = 0, warpY = 0;    // under mu: where the last one put it
  bool knownValid = false;         // under mu: the place the thread knows the pointer at
  int32_t knownX = 0, knownY = 0;
};

// While nothing happens, the thread reads the pointer this often: another program's warp sends
// no event.
constexpr int kLookMs = 100;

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
//
// The server's events are handled in the order it sent them, and every reading of the pointer
// takes its place among them (an event carries the number of the last request the server had
// handled for this connection): a reading is where the pointer was after the events before it.
// From a reading, the next device move starts there (when no warp came between, which no event
// shows: the thread reads the pointer again after this process warped it, and looks every
// kLookMs while nothing happens).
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
    x11::Reply<xcb_xfixes_query_version_reply_t> fv(
        xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 5, 0), nullptr));
    x11::Reply<xcb_input_xi_query_version_reply_t> iv(
        xcb_input_xi_query_version_reply(c_, xcb_input_xi_query_version(c_, 2, 3), nullptr));
    if (!fv || fv->major_version < 5) return false;
    if (!iv || iv->major_version < 2 || (iv->major_version == 2 && iv->minor_version < 3)) return false;
    struct {
      xcb_input_event_mask_t head;
      uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
           XCB_INPUT_XI_EVENT_MASK_BARRIER_HIT | XCB_INPUT_XI_EVENT_MASK_BARRIER_LEAVE |
               XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
    xcb_input_xi_select_events(c_, conn_->root(), 1, &mask.head);
    conn_->SelectRandrEvents();
    warpsSeen_ = W().warps.load();
    Build();
    return !xcb_connection_has_error(c_);
  }

  // The barriers are gone from the server once this returns.
  ~Session() {
    for (const Item& i : held_) std::free(i.event);
    if (c_ && !conn_->Broken()) {
      for (xcb_xfixes_barrier_t b : ids_) xcb_xfixes_delete_pointer_barrier(c_, b);
      std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }
    conn_.reset();
    {
      std::lock_guard lock(W().mu);
      W().lines.clear();
      W().knownValid = false;
    }
    W().barriers.store(0);
  }

  int fd() const { return xcb_get_file_descriptor(c_); }
  bool Broken() const { return conn_->Broken(); }

  // Handles what the server sent, up to what came in during its own round trips.
  void Drain() {
    for (;;) {
      bool rebuild = false;
      while (std::optional<Item> item = Next()) {
        if (!item->event) {
          Place(*item);
          continue;
        }
        xcb_generic_event_t* e = item->event;
        const uint8_t type = e->response_type & 0x7F;
        if (type == XCB_GE_GENERIC) {
          auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(e);
          if (ge->extension == xiOpcode_ && ge->event_type == XCB_INPUT_BARRIER_HIT) {
            // A hit covers the device moves before it.
            if (Hit(*reinterpret_cast<xcb_input_barrier_hit_event_t*>(e))) unreported_ = false;
          } else if (ge->extension == xiOpcode_ && ge->event_type == XCB_INPUT_RAW_MOTION) {
            ++movesSinceKnown_;
            unreported_ = true;
            std::lock_guard lock(W().mu);
            W().knownValid = false;
          }
        } else if (type == conn_->randrEventBase() + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                   type == conn_->randrEventBase() + XCB_RANDR_NOTIFY) {
          rebuild = true;
        }
        std::free(e);
      }
      if (rebuild) {
        Build();
      } else if (W().warps.load() != warpsSeen_) {
        // This process warped the pointer, its hooks having heard of it: the next move starts
        // there.
        int32_t x = 0, y = 0;
        HeardWarp();
        Learn(&x, &y);
      } else if (unreported_) {
        unreported_ = false;
        Report();
      } else {
        return;
      }
    }
  }

  // Nothing came for a while: a warp of another program moved the pointer without a word.
  void Look() {
    Report();
    Drain();
  }

 private:
  // An event, or (none) the pointer's place read at that point of the stream.
  struct Item {
    xcb_generic_event_t* event = nullptr;
    bool read = false;
    int32_t x = 0, y = 0;
  };

  // Barriers along the inner edges of the active monitors, the old ones removed.
  void Build() {
    for (xcb_xfixes_barrier_t b : ids_) xcb_xfixes_delete_pointer_barrier(c_, b);
    ids_.clear();
    std::vector<Box> boxes;
    x11::Reply<xcb_randr_get_monitors_reply_t> m(
        xcb_randr_get_monitors_reply(c_, xcb_randr_get_monitors(c_, conn_->root(), 1), nullptr));
    if (m) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(m.get()); it.rem; xcb_randr_monitor_info_next(&it))
        boxes.push_back({it.data->x, it.data->y, it.data->x + it.data->width, it.data->y + it.data->height});
    }
    const std::vector<Segment> segments = InnerEdges(boxes);
    edges_.clear();
    for (const Segment& s : segments) {
      const xcb_xfixes_barrier_t id = xcb_generate_id(c_);
      xcb_xfixes_create_pointer_barrier(c_, id, conn_->root(), static_cast<uint16_t>(s.x1),
                                        static_cast<uint16_t>(s.y1), static_cast<uint16_t>(s.x2),
                                        static_cast<uint16_t>(s.y2), 0, 0, nullptr);
      ids_.push_back(id);
      edges_[id] = s;
    }
    // A round trip: the barriers are up once counted.
    int32_t x = 0, y = 0;
    Learn(&x, &y);
    {
      std::lock_guard lock(W().mu);
      W().lines.clear();
      for (const Segment& s : segments) W().lines.push_back({s.x1, s.y1, s.x2, s.y2});
    }
    W().barriers.store(static_cast<int>(ids_.size()));
  }

  // A move stopped at a barrier: the hooks decide whether it goes on. False when the hit was
  // not theirs to decide.
  bool Hit(const xcb_input_barrier_hit_event_t& e) {
    if (e.flags & XCB_INPUT_BARRIER_FLAGS_POINTER_RELEASED) return false;
    const double px = e.root_x / 65536.0, py = e.root_y / 65536.0;
    // From the pointer's place before the move, as the events so far tell it.
    const DevicePoint to = MoveEnd(e, px, py);
    // A hit that waited while the hooks decided an earlier one is over once the pointer has
    // left the place it stopped (a hook put it elsewhere, or it moved on).
    int32_t nowX = 0, nowY = 0;
    if (!Learn(&nowX, &nowY) || nowX != static_cast<int32_t>(std::floor(px)) ||
        nowY != static_cast<int32_t>(std::floor(py)))
      return false;
    W().hits.fetch_add(1);
    int32_t x = to.x, y = to.y;
    const uint64_t warps = W().warps.load();
    const bool pass = MouseHooksPass(&x, &y, 0, 0);
    if (pass) {
      const xcb_input_barrier_release_pointer_info_t info{e.deviceid, {0, 0}, e.barrier, e.eventid};
      xcb_input_xi_barrier_release_pointer(c_, 1, &info);
      xcb_flush(c_);
      display::MoveCursor(x, y);
      WindowsSeePointerMove(x, y);
    }
    // The hooks know where the pointer is now: where a hook put it, where the move took it, or
    // held at the barrier. Not what a reading now shows: the pointer may have moved on since,
    // and they are to hear of that. The reading is where the next device move starts.
    if (W().warps.load() != warps)
      HeardWarp();
    else if (pass)
      Heard(x, y);
    else
      Heard(static_cast<int32_t>(std::floor(px)), static_cast<int32_t>(std::floor(py)));
    warpsSeen_ = W().warps.load();
    Learn(&nowX, &nowY);
    return true;
  }

  struct DevicePoint {
    int32_t x = 0, y = 0;
  };

  // Where the device's move would have taken the pointer. The hit gives the place the barrier
  // stopped it and the whole motion from where it was before the move; across the barrier that
  // start is the pointer's known place when the move is the only one since and can have begun
  // there, else the stop (a pointer pushed on from the edge). Along the barrier the server
  // already moved it.
  DevicePoint MoveEnd(const xcb_input_barrier_hit_event_t& e, double px, double py) const {
    const double dx = Fp3232(e.dx), dy = Fp3232(e.dy);
    double x = px, y = py;
    const auto edge = edges_.find(e.barrier);
    const bool vertical = edge == edges_.end() || edge->second.x1 == edge->second.x2;
    // The start lies between the stop and one whole motion back from it, level with the
    // stop along the barrier.
    auto startFits = [](double known, double stop, double motion) {
      return std::abs(motion) >= 1 && std::min(stop, stop - motion) - 0.5 <= known &&
             known <= std::max(stop, stop - motion) + 0.5;
    };
    const bool known = known_ && movesSinceKnown_ == 1;
    if (vertical) {
      const bool level = std::abs(knownY_ - (py - dy)) < 1;
      x = (known && level && startFits(knownX_, std::floor(px), dx) ? knownX_ : px) + dx;
    } else {
      const bool level = std::abs(knownX_ - (px - dx)) < 1;
      y = (known && level && startFits(knownY_, std::floor(py), dy) ? knownY_ : py) + dy;
    }
    return {static_cast<int32_t>(std::floor(x)), static_cast<int32_t>(std::floor(y))};
  }

  // The pointer is somewhere the hooks have not heard of (a device's move that met no barrier,
  // or a warp): they hear of it after the fact (their answer cannot hold it), so that they see
  // the pointer's moves as it makes them.
  void Report() {
    int32_t x = 0, y = 0;
    bool hitBefore = false;
    if (!Learn(&x, &y, &hitBefore)) return;
    // A hit that waits covers the move, unless it turns out to be over (then this comes again).
    if (hitBefore) {
      unreported_ = true;
      return;
    }
    if (reported_ && x == reportedX_ && y == reportedY_) return;
    Heard(x, y);
    // The hooks read the pointer afresh: no device's motion need have moved it.
    x11::PointerMovedElsewhere();
    const uint64_t warps = W().warps.load();
    (void)MouseHooksPass(&x, &y, 0, 0);
    WindowsSeePointerMove(x, y);
    // A hook put the pointer elsewhere (it left a display for a gap): it knows where.
    if (W().warps.load() != warps) {
      HeardWarp();
      Learn(&x, &y);
    }
  }

  // The hooks' last word on the pointer's place.
  void Heard(int32_t x, int32_t y) {
    reported_ = true;
    reportedX_ = x;
    reportedY_ = y;
  }

  // The place this process's last warp put the pointer, which its hooks know of.
  void HeardWarp() {
    Worker& w = W();
    std::lock_guard lock(w.mu);
    warpsSeen_ = w.warps.load();
    reported_ = true;
    reportedX_ = w.warpX;
    reportedY_ = w.warpY;
  }

  // A reading reached in the stream: the next device move starts there.
  void Place(const Item& i) {
    known_ = i.read;
    knownX_ = i.x;
    knownY_ = i.y;
    movesSinceKnown_ = 0;
    std::lock_guard lock(W().mu);
    W().knownValid = i.read;
    W().knownX = i.x;
    W().knownY = i.y;
  }

  // The next item: those read while waiting for a reply first.
  std::optional<Item> Next() {
    if (!held_.empty()) {
      Item i = held_.front();
      held_.pop_front();
      return i;
    }
    if (xcb_generic_event_t* e = xcb_poll_for_event(c_)) return Item{e};
    return std::nullopt;
  }

  // Reads where the pointer is now. The reading takes its place in the stream among the events
  // read with it, which wait for Drain; hitBefore tells whether a hit still to be decided comes
  // before it. True when the pointer was read.
  bool Learn(int32_t* x, int32_t* y, bool* hitBefore = nullptr) {
    const xcb_query_pointer_cookie_t cookie = xcb_query_pointer(c_, conn_->root());
    x11::Reply<xcb_query_pointer_reply_t> p(xcb_query_pointer_reply(c_, cookie, nullptr));
    Item place;
    place.read = p && p->same_screen;
    if (place.read) {
      place.x = *x = p->root_x;
      place.y = *y = p->root_y;
    }
    auto isHit = [&](const xcb_generic_event_t* e) {
      const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(e);
      return (e->response_type & 0x7F) == XCB_GE_GENERIC && ge->extension == xiOpcode_ &&
             ge->event_type == XCB_INPUT_BARRIER_HIT;
    };
    bool hit = false;
    for (const Item& i : held_) hit = hit || (i.event && isHit(i.event));
    bool placed = false;
    while (xcb_generic_event_t* e = xcb_poll_for_queued_event(c_)) {
      // Events the server sent after the answer carry the query's number.
      if (!placed && static_cast<int32_t>(e->full_sequence - cookie.sequence) >= 0) {
        held_.push_back(place);
        placed = true;
      }
      if (!placed) hit = hit || isHit(e);
      held_.push_back(Item{e});
    }
    if (!placed) held_.push_back(place);
    if (hitBefore) *hitBefore = hit;
    return place.read;
  }

  std::unique_ptr<x11::Connection> conn_;
  xcb_connection_t* c_ = nullptr;
  uint8_t xiOpcode_ = 0;
  std::vector<xcb_xfixes_barrier_t> ids_;
  std::map<xcb_xfixes_barrier_t, Segment> edges_;
  std::deque<Item> held_;  // read while waiting for a reply
  bool known_ = false;     // the pointer's place before the next device move
  int32_t knownX_ = 0, knownY_ = 0;
  int movesSinceKnown_ = 0;
  bool unreported_ = false;  // a device moved the pointer since the hooks last heard
  uint64_t warpsSeen_ = 0;   // this process's warps known of
  bool reported_ = false;
  int32_t reportedX_ = 0, reportedY_ = 0;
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
      const int ready = ::poll(fds, 2, kLookMs);
      if (ready < 0) break;
      if (ready == 0) s->Look();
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

void XPointerWarped(int32_t x, int32_t y) {
  Worker& w = W();
  std::lock_guard lock(w.mu);
  w.warpX = x;
  w.warpY = y;
  w.warps.fetch_add(1);
  const uint64_t one = 1;
  if (w.started && w.wake >= 0) (void)!::write(w.wake, &one, sizeof one);
}

bool XBarriersUp() { return Wanted() && W().barriers.load() > 0; }

int XBarrierCount() { return W().barriers.load(); }

uint64_t XBarrierHits() { return W().hits.load(); }

bool XBarriersKnowPointerAt(int32_t x, int32_t y) {
  std::lock_guard lock(W().mu);
  return W().knownValid && W().knownX == x && W().knownY == y;
}

std::vector<XBarrierLine> XBarrierLines() {
  std::lock_guard lock(W().mu);
  return W().lines;
}

}  // namespace platform::desktop
