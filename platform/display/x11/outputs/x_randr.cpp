/*
 * Reads an X screen's RandR state into plain structs and applies CRTC changes to it. QueryScreen
 * fills the XScreen that the lookups, ShiftIntoScreen and ApplyCrtcs work on; its config timestamp
 * goes back with each CRTC request, so the server can refuse a change planned on an outdated
 * configuration. Wants pass through ShiftIntoScreen first, because ApplyCrtcs rejects negative
 * positions. The lookups return pointers into the XScreen's vectors, which last only until that
 * object is changed or destroyed. The remaining functions translate modes and rotations between
 * RandR's terms and the display's.
 */
#include "platform/display/x11/outputs/x_randr.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/display/x11/outputs/x_modes.h"
#include "platform/display/x11/x_reply.h"

namespace platform::display::x11 {
namespace {

// Takes over the error and frees it, so the caller must not touch it afterwards.
std::string ErrorText(xcb_generic_error_t* e) {
  if (!e) return "no answer";
  std::string s = "X error " + std::to_string(e->error_code) + " (request " + std::to_string(e->major_code) + "." +
                  std::to_string(e->minor_code) + ")";
  std::free(e);
  return s;
}

// Called only for a missing success, so the default covers a plain failure and unknown values
// alike.
std::string SetCrtcStatusText(uint8_t status) {
  switch (status) {
    case XCB_RANDR_SET_CONFIG_INVALID_CONFIG_TIME: return "the screen's configuration changed meanwhile";
    case XCB_RANDR_SET_CONFIG_INVALID_TIME: return "a newer configuration was set meanwhile";
    default: return "the server refused the setting";
  }
}

// Width and height a CRTC covers with a mode and rotation.
std::pair<uint32_t, uint32_t> CoveredSize(const XMode& m, uint16_t rotation) {
  // A quarter turn swaps the sides: a 1920 x 1080 mode turned by 90° covers 1080 x 1920.
  // Reflection bits do not change the size and are ignored.
  const bool turned = rotation & (XCB_RANDR_ROTATION_ROTATE_90 | XCB_RANDR_ROTATION_ROTATE_270);
  return turned ? std::pair<uint32_t, uint32_t>{m.info.height, m.info.width}
                : std::pair<uint32_t, uint32_t>{m.info.width, m.info.height};
}

}  // namespace

const XMode* XScreen::FindMode(xcb_randr_mode_t id) const {
  for (const auto& m : modes)
    if (m.info.id == id) return &m;
  return nullptr;
}

// Should two modes bear the same name, the first in the server's order is returned.
const XMode* XScreen::FindModeByName(const std::string& name) const {
  for (const auto& m : modes)
    if (m.name == name) return &m;
  return nullptr;
}

const XCrtc* XScreen::FindCrtc(xcb_randr_crtc_t id) const {
  for (const auto& c : crtcs)
    if (c.id == id) return &c;
  return nullptr;
}

const XOutput* XScreen::FindOutput(xcb_randr_output_t id) const {
  for (const auto& o : outputs)
    if (o.id == id) return &o;
  return nullptr;
}

const XOutput* XScreen::FindOutputByName(const std::string& name) const {
  for (const auto& o : outputs)
    if (o.name == name) return &o;
  return nullptr;
}

// Requests are sent in batches and their replies collected afterwards, so the time does not grow
// by a round trip for each output and CRTC. The result is built in a local XScreen and moved to
// out at the end, so a failed read leaves out as it was.
bool QueryScreen(Connection& conn, XScreen* out, std::string* why) {
  xcb_connection_t* c = conn.get();
  const xcb_window_t root = conn.root();
  const xcb_atom_t edidAtom = conn.Atom("EDID");
  auto rangeCookie = xcb_randr_get_screen_size_range(c, root);
  auto geometryCookie = xcb_get_geometry(c, root);
  auto primaryCookie = xcb_randr_get_output_primary(c, root);
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_randr_get_screen_resources_current_reply_t> res(
      xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, root), &error));
  Reply<xcb_randr_get_screen_size_range_reply_t> range(xcb_randr_get_screen_size_range_reply(c, rangeCookie, nullptr));
  Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometryCookie, nullptr));
  Reply<xcb_randr_get_output_primary_reply_t> primary(xcb_randr_get_output_primary_reply(c, primaryCookie, nullptr));
  if (!res || !range || !geometry || !primary) {
    *why = "the X server did not give its screen's resources: " + ErrorText(error);
    return false;
  }
  XScreen s;
  s.configTimestamp = res->config_timestamp;
  s.primary = primary->output;
  s.width = geometry->width;
  s.height = geometry->height;
  s.minWidth = range->min_width;
  s.minHeight = range->min_height;
  s.maxWidth = range->max_width;
  s.maxHeight = range->max_height;

  const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(res.get());
  const uint8_t* names = xcb_randr_get_screen_resources_current_names(res.get());
  // The names lie end to end in one buffer without terminators, in the order of the modes, so each
  // start is the sum of the lengths before it. With "1920x1080" and "1280x720" the second name
  // starts at offset 9.
  for (int i = 0, offset = 0; i < xcb_randr_get_screen_resources_current_modes_length(res.get()); ++i) {
    XMode m;
    m.info = modes[i];
    m.name.assign(reinterpret_cast<const char*>(names) + offset, modes[i].name_len);
    offset += modes[i].name_len;
    s.modes.push_back(std::move(m));
  }

  const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(res.get());
  const int outputCount = xcb_randr_get_screen_resources_current_outputs_length(res.get());
  const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(res.get());
  const int crtcCount = xcb_randr_get_screen_resources_current_crtcs_length(res.get());
  std::vector<xcb_randr_get_output_info_cookie_t> outputCookies;
  std::vector<xcb_randr_get_output_property_cookie_t> edidCookies;
  std::vector<xcb_randr_get_crtc_info_cookie_t> crtcCookies;
  for (int i = 0; i < outputCount; ++i) {
    outputCookies.push_back(xcb_randr_get_output_info(c, outputs[i], s.configTimestamp));
    // The length counts units of 4 bytes, so 256 admits 1024 bytes, or eight EDID blocks. Without
    // the atom no cookie is stored at all, and the reply loop must test the same condition before
    // it indexes edidCookies.
    if (edidAtom != XCB_ATOM_NONE)
      edidCookies.push_back(xcb_randr_get_output_property(c, outputs[i], edidAtom, XCB_ATOM_ANY, 0, 256, 0, 0));
  }
  for (int i = 0; i < crtcCount; ++i) crtcCookies.push_back(xcb_randr_get_crtc_info(c, crtcs[i], s.configTimestamp));

  // A missing reply only clears this flag and the loops go on, so that the replies to all the
  // requests already sent are still collected and freed.
  bool complete = true;
  for (int i = 0; i < outputCount; ++i) {
    Reply<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(c, outputCookies[i], nullptr));
    Reply<xcb_randr_get_output_property_reply_t> edid(
        edidAtom != XCB_ATOM_NONE ? xcb_randr_get_output_property_reply(c, edidCookies[i], nullptr) : nullptr);
    if (!info) {
      complete = false;
      continue;
    }
    XOutput o;
    o.id = outputs[i];
    o.name.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                  xcb_randr_get_output_info_name_length(info.get()));
    o.connected = info->connection == XCB_RANDR_CONNECTION_CONNECTED;
    o.crtc = info->crtc;
    const xcb_randr_crtc_t* oc = xcb_randr_get_output_info_crtcs(info.get());
    o.crtcs.assign(oc, oc + xcb_randr_get_output_info_crtcs_length(info.get()));
    const xcb_randr_mode_t* om = xcb_randr_get_output_info_modes(info.get());
    o.modes.assign(om, om + xcb_randr_get_output_info_modes_length(info.get()));
    // An output without the property answers with format 0, which leaves its edid empty.
    if (edid && edid->format == 8) {
      const uint8_t* bytes = xcb_randr_get_output_property_data(edid.get());
      o.edid.assign(bytes, bytes + xcb_randr_get_output_property_data_length(edid.get()));
    }
    s.outputs.push_back(std::move(o));
  }
  for (int i = 0; i < crtcCount; ++i) {
    Reply<xcb_randr_get_crtc_info_reply_t> info(xcb_randr_get_crtc_info_reply(c, crtcCookies[i], nullptr));
    if (!info) {
      complete = false;
      continue;
    }
    XCrtc k;
    k.id = crtcs[i];
    k.x = info->x;
    k.y = info->y;
    k.width = info->width;
    k.height = info->height;
    k.mode = info->mode;
    k.rotation = info->rotation;
    k.rotations = info->rotations;
    const xcb_randr_output_t* ko = xcb_randr_get_crtc_info_outputs(info.get());
    k.outputs.assign(ko, ko + xcb_randr_get_crtc_info_outputs_length(info.get()));
    s.crtcs.push_back(std::move(k));
  }
  if (!complete) {
    // An output or CRTC went away between the calls: the next read sees the new set.
    *why = "the X screen's outputs changed while they were read";
    return false;
  }
  *out = std::move(s);
  return true;
}

// RandR gives the dot clock in hertz and RefreshHz takes kilohertz. A clock of 148500000 with
// totals of 2200 x 1125 becomes 148500 and yields 60.
uint32_t ModeRefreshHz(const xcb_randr_mode_info_t& m) {
  return RefreshHz(m.dot_clock / 1000, m.htotal, m.vtotal, (m.mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) != 0,
                   (m.mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) != 0);
}

// Modes that differ only in blanking or in a fraction of a hertz come out equal here: 59.94 Hz and
// 60 Hz both give 60.
Mode DisplayMode(const xcb_randr_mode_info_t& m) {
  Mode d;
  d.width = m.width;
  d.height = m.height;
  d.refreshHz = ModeRefreshHz(m);
  d.interlaced = (m.mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) != 0;
  return d;
}

// The minimum starts at 0, so a layout that begins right of or below the origin is not pulled
// back. With displays at x -1920 and 0, minX is -1920 and they end at 0 and 1920.
void ShiftIntoScreen(const XScreen& now, std::vector<CrtcWant>* wants) {
  int32_t minX = 0, minY = 0;
  auto wantOf = [&](xcb_randr_crtc_t id) -> CrtcWant* {
    for (auto& w : *wants)
      if (w.crtc == id) return &w;
    return nullptr;
  };
  for (const XCrtc& k : now.crtcs) {
    const CrtcWant* w = wantOf(k.id);
    // A want overrides the current state: a CRTC about to go off does not count, one about to come
    // on does.
    if (w ? w->mode == 0 : k.mode == 0) continue;
    minX = std::min(minX, w ? w->x : k.x);
    minY = std::min(minY, w ? w->y : k.y);
  }
  if (minX == 0 && minY == 0) return;
  // CRTCs without a want must move too, or the displays would shift against each other. The push
  // may reallocate the vector, so no pointer from wantOf is kept across it.
  for (const XCrtc& k : now.crtcs)
    if (k.mode != 0 && !wantOf(k.id)) wants->push_back({k.id, k.mode, k.x, k.y, k.rotation, k.outputs});
  for (auto& w : *wants) {
    if (w.mode == 0) continue;
    w.x -= minX;
    w.y -= minY;
  }
}

// Identity and values outside 1 to 4 both end as unrotated.
uint16_t RandrRotation(uint32_t rotation) {
  switch (rotation) {
    case 2: return XCB_RANDR_ROTATION_ROTATE_90;
    case 3: return XCB_RANDR_ROTATION_ROTATE_180;
    case 4: return XCB_RANDR_ROTATION_ROTATE_270;
    default: return XCB_RANDR_ROTATION_ROTATE_0;
  }
}

// Reflection bits are ignored, and a value with no rotation bit counts as identity.
uint32_t DisplayRotation(uint16_t r) {
  if (r & XCB_RANDR_ROTATION_ROTATE_90) return 2;
  if (r & XCB_RANDR_ROTATION_ROTATE_180) return 3;
  if (r & XCB_RANDR_ROTATION_ROTATE_270) return 4;
  return 1;
}

// The value 0x3F, four rotations and two reflections, becomes 0xF.
uint32_t DisplayRotations(uint16_t r) {
  uint32_t out = 0;
  for (uint32_t rotation = 1; rotation <= 4; ++rotation)
    if (r & RandrRotation(rotation)) out |= 1u << (rotation - 1);
  return out;
}

// The grab is only queued here. The server handles one connection's requests in order, so those
// sent on it afterwards run under the grab.
ServerGrab::ServerGrab(Connection& c) : c_(c) { xcb_grab_server(c_.get()); }

ServerGrab::~ServerGrab() {
  xcb_ungrab_server(c_.get());
  // Without the flush the ungrab could stay in the output buffer and keep other clients blocked.
  xcb_flush(c_.get());
}

// Up to step 1 this only plans and checks, so a failure there leaves the server untouched. A later
// failure leaves the finished steps in place; undoing them is up to the caller, who needs a fresh
// XScreen for it.
bool ApplyCrtcs(Connection& conn, const XScreen& now, const std::vector<CrtcWant>& wants, xcb_randr_output_t primary,
                std::string* why) {
  xcb_connection_t* c = conn.get();
  struct Plan {
    const XCrtc* current;
    CrtcWant want;
    bool changes;
  };
  std::vector<Plan> plans;
  for (const XCrtc& k : now.crtcs) {
    // Each plan starts as the CRTC's present state, so one without a want still counts towards the
    // screen size but is never sent. A want for an id not in now has no effect, and of several for
    // one CRTC the last wins.
    Plan p{&k, {k.id, k.mode, k.x, k.y, k.rotation, k.outputs}, false};
    for (const CrtcWant& w : wants) {
      if (w.crtc != k.id) continue;
      p.want = w;
      // RandR accepts no outputs together with mode 0.
      if (w.mode == 0) p.want.outputs.clear();
      // The order of a CRTC's outputs means nothing, so both lists are sorted before comparing.
      auto sorted = [](std::vector<xcb_randr_output_t> v) {
        std::sort(v.begin(), v.end());
        return v;
      };
      p.changes = w.mode != k.mode || (w.mode != 0 && (w.x != k.x || w.y != k.y || w.rotation != k.rotation ||
                                                      sorted(w.outputs) != sorted(k.outputs)));
    }
    plans.push_back(p);
  }
  // The screen the enabled CRTCs need.
  uint32_t width = 0, height = 0;
  bool any = false;
  for (const Plan& p : plans) {
    if (p.want.mode == 0) continue;
    const XMode* m = now.FindMode(p.want.mode);
    if (!m) {
      *why = "the mode " + std::to_string(p.want.mode) + " is not known to the X server";
      return false;
    }
    if (p.want.x < 0 || p.want.y < 0) {
      *why = "a display would start left of or above the X screen";
      return false;
    }
    const auto [w, h] = CoveredSize(*m, p.want.rotation);
    // A 1920 x 1080 display at 0,0 beside one covering 1080 x 1920 at 1920,0 needs 3000 x 1920.
    width = std::max<uint32_t>(width, static_cast<uint32_t>(p.want.x) + w);
    height = std::max<uint32_t>(height, static_cast<uint32_t>(p.want.y) + h);
    any = true;
  }
  // With everything off there is no union to take, so the screen keeps its size.
  if (!any) {
    width = now.width;
    height = now.height;
  }
  width = std::max(width, now.minWidth);
  height = std::max(height, now.minHeight);
  // The largest size came from 16-bit fields, so passing this check also means the casts in step 2
  // lose nothing.
  if (width > now.maxWidth || height > now.maxHeight) {
    *why = "the desktop would be " + std::to_string(width) + " x " + std::to_string(height) +
           ", more than the X screen's largest size " + std::to_string(now.maxWidth) + " x " +
           std::to_string(now.maxHeight);
    return false;
  }

  // 1. Off go the CRTCs that are to be off, that lose or gain outputs, or that leave the new screen.
  std::vector<bool> disabled(plans.size(), false);
  for (size_t i = 0; i < plans.size(); ++i) {
    const Plan& p = plans[i];
    if (!p.changes || p.current->mode == 0) continue;
    // This tests the present area, since the server refuses a screen size that cuts off an enabled
    // CRTC. One at x 1920 and 1920 wide reaches 3840 and must go off before the width shrinks to
    // 1920.
    const bool fits = static_cast<uint32_t>(p.current->x) + p.current->width <= width &&
                      static_cast<uint32_t>(p.current->y) + p.current->height <= height;
    auto sorted = [](std::vector<xcb_randr_output_t> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    // A CRTC that fits and keeps its outputs stays lit and is changed directly in step 3.
    // Otherwise its outputs are released now, so another CRTC can take them whatever the order in
    // step 3.
    if (p.want.mode != 0 && fits && sorted(p.want.outputs) == sorted(p.current->outputs)) continue;
    Reply<xcb_randr_set_crtc_config_reply_t> r(xcb_randr_set_crtc_config_reply(
        c, xcb_randr_set_crtc_config(c, p.current->id, XCB_CURRENT_TIME, now.configTimestamp, 0, 0, 0,
                                     XCB_RANDR_ROTATION_ROTATE_0, 0, nullptr),
        nullptr));
    if (!r || r->status != XCB_RANDR_SET_CONFIG_SUCCESS) {
      *why = "a display could not be turned off: " + (r ? SetCrtcStatusText(r->status) : std::string("no answer"));
      return false;
    }
    disabled[i] = true;
  }
  // 2. The screen takes the union of the CRTCs (at 96 dots per inch).
  if (width != now.width || height != now.height) {
    // A width of 1920 gives 508 mm. A width of 1 would round to 0, which the server refuses, hence
    // the lower bound.
    const uint32_t mmW = std::max<uint32_t>(1, static_cast<uint32_t>(width * 25.4 / 96 + 0.5));
    const uint32_t mmH = std::max<uint32_t>(1, static_cast<uint32_t>(height * 25.4 / 96 + 0.5));
    xcb_generic_error_t* e = xcb_request_check(
        c, xcb_randr_set_screen_size_checked(c, conn.root(), static_cast<uint16_t>(width), static_cast<uint16_t>(height),
                                             mmW, mmH));
    if (e) {
      *why = "the X screen could not take " + std::to_string(width) + " x " + std::to_string(height) + ": " +
             ErrorText(e);
      return false;
    }
  }
  // 3. The CRTCs take their new settings.
  for (size_t i = 0; i < plans.size(); ++i) {
    const Plan& p = plans[i];
    // CRTCs that are to stay off were finished in step 1; those turned off there only for the
    // transition still get their new mode here.
    if (!p.changes || (p.want.mode == 0 && (disabled[i] || p.current->mode == 0))) continue;
    const CrtcWant& w = p.want;
    Reply<xcb_randr_set_crtc_config_reply_t> r(xcb_randr_set_crtc_config_reply(
        c, xcb_randr_set_crtc_config(c, w.crtc, XCB_CURRENT_TIME, now.configTimestamp, static_cast<int16_t>(w.x),
                                     static_cast<int16_t>(w.y), w.mode, w.rotation,
                                     static_cast<uint32_t>(w.outputs.size()), w.outputs.data()),
        nullptr));
    if (!r || r->status != XCB_RANDR_SET_CONFIG_SUCCESS) {
      *why = "the X server did not take a display's setting: " +
             (r ? SetCrtcStatusText(r->status) : std::string("no answer"));
      return false;
    }
  }
  // 4. The primary output.
  if (primary && primary != now.primary) {
    // This request has no reply, so the checked form is what reveals a refusal.
    xcb_generic_error_t* e = xcb_request_check(c, xcb_randr_set_output_primary_checked(c, conn.root(), primary));
    if (e) {
      *why = "the primary display could not be set: " + ErrorText(e);
      return false;
    }
  }
  return true;
}

}  // namespace platform::display::x11
