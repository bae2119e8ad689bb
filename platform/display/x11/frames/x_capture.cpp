/*
 * Copies a rectangle of the X root window into a caller's BGRA buffer and gathers DAMAGE events
 * about drawing inside it. Init checks the pixel format, makes the damage object and sets the
 * first rectangle; after that Changed tells whether an image is due and Capture fetches one,
 * through shared memory when a segment is attached and through GetImage otherwise. HandleEvent
 * feeds rectangles into pending_, relative to the captured rectangle, and a successful Capture
 * hands them on in dirty_. The connection is borrowed: Release frees the server objects made on it
 * and leaves it open.
 */
#include "platform/display/x11/frames/x_capture.h"

#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/display/x11/x_reply.h"

namespace platform::display::x11 {
namespace {

// More pending rectangles than this fold into their bounding box.
constexpr size_t kMaxDirtyRects = 16;

// Right and bottom are exclusive, so equal edges already mean no pixels.
bool Empty(const Rect& r) { return r.right <= r.left || r.bottom <= r.top; }

// Rectangles that don't meet give an inverted result, which callers must test with Empty: spans
// 0..10 and 20..30 give left 20, right 10.
Rect Intersect(const Rect& a, const Rect& b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
}

Rect Union(const Rect& a, const Rect& b) {
  return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

// The result points into the connection's setup data, so it is not freed and lives as long as the
// connection.
const xcb_visualtype_t* FindVisual(const xcb_screen_t* screen, xcb_visualid_t id) {
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d))
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
      if (v.data->visual_id == id) return v.data;
  return nullptr;
}

// A depth the server lists no format for gives 0, which fails Init's test for 32.
uint8_t BitsPerPixel(const xcb_setup_t* setup, uint8_t depth) {
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
    if (f.data->depth == depth) return f.data->bits_per_pixel;
  return 0;
}

// Four pixels in one 16-byte vector.
typedef uint32_t U4x __attribute__((vector_size(16)));

// 32-bit pixels 0x??RRGGBB in the server's byte order to B, G, R, 255.
void CopyPixels(const uint8_t* src, uint32_t srcPitch, uint8_t* dst, uint32_t dstPitch, uint32_t width,
                uint32_t height, bool swap) {
  // The top byte of a source pixel is not dependable at depth 24, so it is forced to 255 (opaque).
  const U4x alpha = {0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u};
  for (uint32_t y = 0; y < height; ++y) {
    // Widened to size_t before multiplying, so that a large image's offset can't wrap at 32 bits.
    const uint8_t* s = src + size_t{srcPitch} * y;
    uint8_t* d = dst + size_t{dstPitch} * y;
    uint32_t x = 0;
    if (!swap) {
      for (; x + 4 <= width; x += 4) {
        U4x v;
        // memcpy because neither buffer need be 16-byte aligned.
        std::memcpy(&v, s + 4 * x, sizeof v);
        v |= alpha;
        std::memcpy(d + 4 * x, &v, sizeof v);
      }
    }
    // Takes what the vector loop left, or the whole row when swapping: without a swap, a width of
    // 10 is two vector steps and 2 pixels here.
    for (; x < width; ++x) {
      uint32_t v;
      std::memcpy(&v, s + 4 * x, 4);
      if (swap) v = __builtin_bswap32(v);
      v |= 0xFF000000u;
      std::memcpy(d + 4 * x, &v, 4);
    }
  }
}

}  // namespace

XCapture::~XCapture() { Release(); }

bool XCapture::Fail(std::string what) {
  error_ = std::move(what);
  return false;
}

// Can be called again on a live object, since it releases the earlier state first. After a failure
// c_ is null, and the other calls refuse to work until an Init succeeds.
bool XCapture::Init(xcb_connection_t* c, const xcb_screen_t* screen, const Rect& rect, bool preferShm) {
  Release();
  error_.clear();
  if (!c || !screen || xcb_connection_has_error(c)) return Fail("no X connection");
  const xcb_setup_t* setup = xcb_get_setup(c);
  const xcb_visualtype_t* visual = FindVisual(screen, screen->root_visual);
  // Capture relies on this: 32 bits per pixel makes every row exactly width * 4 bytes with no
  // padding, and the masks fix the channel order CopyPixels expects.
  if (BitsPerPixel(setup, screen->root_depth) != 32 || (screen->root_depth != 24 && screen->root_depth != 32) ||
      !visual || visual->red_mask != 0xFF0000u || visual->green_mask != 0xFF00u || visual->blue_mask != 0xFFu)
    return Fail("the screen's pixels are not 32-bit BGRX (depth " + std::to_string(screen->root_depth) + ")");

  const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
  if (!damage || !damage->present) return Fail("the X server has no DAMAGE extension");
  Reply<xcb_damage_query_version_reply_t> version(
      xcb_damage_query_version_reply(c, xcb_damage_query_version(c, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION),
                                     nullptr));
  if (!version) return Fail("DAMAGE did not answer its version");

  c_ = c;
  root_ = screen->root;
  rootWidth_ = screen->width_in_pixels;
  rootHeight_ = screen->height_in_pixels;
  swapBytes_ = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  preferShm_ = preferShm;
  damageEvent_ = damage->first_event + XCB_DAMAGE_NOTIFY;
  damage_ = xcb_generate_id(c);
  // Raw rectangles report each drawing as it happens, so the damage never has to be subtracted to
  // keep the events coming.
  xcb_void_cookie_t made =
      xcb_damage_create_checked(c, damage_, root_, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
  if (xcb_generic_error_t* e = xcb_request_check(c, made)) {
    std::free(e);
    // The id names nothing on the server, so Release must not try to destroy it.
    damage_ = 0;
    Release();
    return Fail("the damage object could not be made");
  }
  if (!SetRect(rect)) {
    const std::string why = error_;
    Release();
    return Fail(why);
  }
  return true;
}

void XCapture::Release() {
  // On a broken connection only the local state is dropped; the server frees a client's objects
  // itself when the connection ends.
  if (c_ && !xcb_connection_has_error(c_)) {
    if (damage_) xcb_damage_destroy(c_, damage_);
    if (shmSeg_) xcb_shm_detach(c_, shmSeg_);
    xcb_flush(c_);
  }
  damage_ = 0;
  shmSeg_ = 0;
  DetachShm();
  c_ = nullptr;
  pending_.clear();
  dirty_.clear();
  haveImage_ = false;
  due_ = true;
}

// A refused rectangle leaves the previous one and its pending damage in force. An accepted one
// drops that damage, whose coordinates were relative to the old rectangle, and makes the next
// image count as wholly dirty.
bool XCapture::SetRect(const Rect& rect) {
  if (!c_) return Fail("not initialised");
  // The root's size now: RandR changes it after the connection's setup told it.
  Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, root_), nullptr));
  if (g) {
    rootWidth_ = g->width;
    rootHeight_ = g->height;
  }
  if (Empty(rect) || rect.left < 0 || rect.top < 0 || rect.right > rootWidth_ || rect.bottom > rootHeight_)
    return Fail("the rectangle is empty or reaches outside the root");
  rect_ = rect;
  pending_.clear();
  haveImage_ = false;
  due_ = true;
  const size_t bytes = size_t(rect.right - rect.left) * size_t(rect.bottom - rect.top) * 4;
  // The segment only grows here: going from 1920x1080 (8294400 bytes) to a smaller rectangle keeps
  // the one attached.
  if (preferShm_ && bytes > shmSize_) {
    if (shmSeg_) xcb_shm_detach(c_, shmSeg_);
    shmSeg_ = 0;
    DetachShm();
    AttachShm(bytes);  // GetImage replies where this fails
  }
  return true;
}

// A memory file passed to the server (MIT-SHM 1.2), else a System V segment.
bool XCapture::AttachShm(size_t bytes) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_shm_id);
  if (!ext || !ext->present) return false;
  Reply<xcb_shm_query_version_reply_t> v(xcb_shm_query_version_reply(c_, xcb_shm_query_version(c_), nullptr));
  if (!v) return false;
  // Rounds up to whole 4096-byte pages: 1366x768 needs 4196352 bytes and gets 4198400.
  const size_t size = (bytes + 4095) & ~size_t{4095};
  const uint32_t seg = xcb_generate_id(c_);
  if (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 2)) {
    const int fd = ::memfd_create("qel-x-capture", MFD_CLOEXEC);
    if (fd >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0) {
      void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (p != MAP_FAILED) {
        // The connection closes the descriptor once it is sent.
        xcb_generic_error_t* e = xcb_request_check(c_, xcb_shm_attach_fd_checked(c_, seg, fd, 0));
        if (!e) {
          shmSeg_ = seg;
          shmAddr_ = static_cast<uint8_t*>(p);
          shmSize_ = size;
          // No System V id: this tells DetachShm to unmap the memory with munmap instead of shmdt.
          shmId_ = -1;
          return true;
        }
        std::free(e);
        ::munmap(p, size);
        // A server that refuses the descriptor ends the attempt; the System V way below is reached
        // only when the file could not be made, sized or mapped, or the server's version is older.
        return false;
      }
    }
    if (fd >= 0) ::close(fd);
  }
  const int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return false;
  void* p = ::shmat(id, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) {
    ::shmctl(id, IPC_RMID, nullptr);
    return false;
  }
  xcb_generic_error_t* e = xcb_request_check(c_, xcb_shm_attach_checked(c_, seg, static_cast<uint32_t>(id), 0));
  // Attached (or refused): the segment goes once both sides let go of it.
  ::shmctl(id, IPC_RMID, nullptr);
  if (e) {
    std::free(e);
    ::shmdt(p);
    return false;
  }
  shmSeg_ = seg;
  shmAddr_ = static_cast<uint8_t*>(p);
  shmSize_ = size;
  shmId_ = id;
  return true;
}

void XCapture::DetachShm() {
  if (shmAddr_) {
    if (shmId_ >= 0) {
      ::shmdt(shmAddr_);
    } else {
      ::munmap(shmAddr_, shmSize_);
    }
  }
  shmAddr_ = nullptr;
  shmSize_ = 0;
  shmId_ = -1;
}

// Takes root coordinates and stores them relative to rect_: with rect_ starting at x 1920, damage
// over 1900..1940 is clipped to 1920..1940 and kept as 0..20.
void XCapture::AddDamage(const Rect& r) {
  const Rect in = Intersect(r, rect_);
  if (Empty(in)) return;
  ++generation_;
  due_ = true;
  const Rect rel{in.left - rect_.left, in.top - rect_.top, in.right - rect_.left, in.bottom - rect_.top};
  // Grows the first rectangle it overlaps. Ones that merely share an edge stay apart, and a grown
  // rectangle may come to overlap another in the list.
  for (Rect& p : pending_)
    if (!Empty(Intersect(p, rel))) {
      p = Union(p, rel);
      return;
    }
  if (pending_.size() < kMaxDirtyRects) {
    pending_.push_back(rel);
    return;
  }
  // With 16 rectangles held, a 17th that overlaps none of them turns the list into one box around
  // all 17.
  Rect all = rel;
  for (const Rect& p : pending_) all = Union(all, p);
  pending_.assign(1, all);
}

// True means the event belonged to this object's damage and is used up; false leaves it to the
// caller. The event is not freed here.
bool XCapture::HandleEvent(const xcb_generic_event_t* e) {
  // The top bit marks events sent by another client and is masked off before comparing.
  if (!c_ || !e || (e->response_type & 0x7F) != damageEvent_) return false;
  const auto* d = reinterpret_cast<const xcb_damage_notify_event_t*>(e);
  if (d->damage != damage_) return false;
  // Drawn before the server took the last image: already in it.
  if (haveImage_ && static_cast<int32_t>(e->full_sequence - imageSequence_) < 0) return true;
  AddDamage({d->area.x, d->area.y, d->area.x + d->area.width, d->area.y + d->area.height});
  return true;
}

void XCapture::PollEvents() {
  while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
    // Events of no concern here go to others_ when it is set; they are freed right after, so the
    // handler must neither keep nor free them.
    if (!HandleEvent(e) && others_) others_(e);
    std::free(e);
  }
}

// Stays true until a Capture succeeds, and is true after SetRect even when nothing was drawn.
bool XCapture::Changed() {
  if (!c_) return false;
  PollEvents();
  return due_;
}

// pitch is in bytes and may exceed width * 4; the extra bytes of each row are left untouched. A
// failed fetch returns before pending_ and due_ are reset, so an image that was due stays due.
bool XCapture::Capture(uint8_t* bgra, uint32_t pitch) {
  if (!c_) return Fail("not initialised");
  const uint32_t w = static_cast<uint32_t>(rect_.right - rect_.left);
  const uint32_t h = static_cast<uint32_t>(rect_.bottom - rect_.top);
  if (!bgra || pitch < w * 4) return Fail("the buffer is too small");
  PollEvents();
  const auto x = static_cast<int16_t>(rect_.left);
  const auto y = static_cast<int16_t>(rect_.top);
  ++imageRequests_;
  xcb_generic_error_t* err = nullptr;
  if (shmAddr_) {
    const xcb_shm_get_image_cookie_t cookie = xcb_shm_get_image(c_, root_, x, y, static_cast<uint16_t>(w),
                                                                static_cast<uint16_t>(h), ~0u,
                                                                XCB_IMAGE_FORMAT_Z_PIXMAP, shmSeg_, 0);
    Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(c_, cookie, &err));
    // A short reply is refused too, because CopyPixels reads width * height * 4 bytes without
    // checking.
    if (!r || r->size < size_t{w} * h * 4) {
      std::free(err);
      return Fail("the server gave no image");
    }
    imageSequence_ = cookie.sequence;
    CopyPixels(shmAddr_, w * 4, bgra, pitch, w, h, swapBytes_);
  } else {
    const xcb_get_image_cookie_t cookie = xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, x, y,
                                                        static_cast<uint16_t>(w), static_cast<uint16_t>(h), ~0u);
    Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(c_, cookie, &err));
    if (!r || size_t(xcb_get_image_data_length(r.get())) < size_t{w} * h * 4) {
      std::free(err);
      return Fail("the server gave no image");
    }
    imageSequence_ = cookie.sequence;
    CopyPixels(xcb_get_image_data(r.get()), w * 4, bgra, pitch, w, h, swapBytes_);
  }
  if (haveImage_) {
    dirty_.swap(pending_);
  } else {
    // The first image after SetRect has nothing to be compared with, so all of it is reported.
    dirty_.assign(1, Rect{0, 0, static_cast<int32_t>(w), static_cast<int32_t>(h)});
  }
  // After the swap pending_ holds the previous image's dirty list, which must not be reported
  // again.
  pending_.clear();
  haveImage_ = true;
  due_ = false;
  return true;
}

}  // namespace platform::display::x11
