/*
 * Lights up a spare RandR output as a monitor, and later undoes it. Adding picks an output and
 * CRTC, gives the output its modes and EDID, then applies the CRTC; the record left in XState
 * lists what removal must take back. Both directions grab the server before their first query, so
 * no other client can change the layout between reading and applying. An XScreen is a snapshot,
 * queried again after a change that later steps depend on. XState is written last, so a failed
 * call leaves it as it was.
 */
#include "platform/display/x11/outputs/x_virtual_output.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/display/topology_internal.h"
#include "platform/display/x11/outputs/x_windows.h"

namespace platform::display::x11 {
namespace {

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Outputs made to stand in for a monitor: modesetting's and intel's VIRTUAL, the dummy's DUMMY.
bool VirtualKind(const XOutput& o) { return StartsWith(o.name, "VIRTUAL") || StartsWith(o.name, "DUMMY"); }

// A CRTC that drives nothing and can drive the output.
xcb_randr_crtc_t FreeCrtc(const XScreen& s, const XOutput& o) {
  // Only the CRTCs listed for this output are tried. Id 0 stands for none, which lets the caller
  // test the result as a condition.
  for (xcb_randr_crtc_t id : o.crtcs) {
    const XCrtc* k = s.FindCrtc(id);
    if (k && k->mode == 0 && k->outputs.empty()) return id;
  }
  return 0;
}

// The output to take: not driven, not another virtual monitor's, and of the virtual kinds
// (first) or disconnected. why tells which of output or CRTC was missing.
const XOutput* FreeOutput(const XScreen& s, const XState& state, xcb_randr_crtc_t* crtc, std::string* why) {
  bool outputSeen = false;
  // Two passes: with a disconnected HDMI-1 listed before VIRTUAL-1, the first pass skips HDMI-1
  // and takes VIRTUAL-1; HDMI-1 is considered only when no virtual kind can be had.
  for (const bool virtualKind : {true, false}) {
    for (const XOutput& o : s.outputs) {
      // The dummy driver calls an output connected once it has shown something.
      if ((o.connected && !virtualKind) || o.crtc || FindRecord(state, o.name) || VirtualKind(o) != virtualKind)
        continue;
      outputSeen = true;
      // An output without a free CRTC does not end the search, since the next one may list other
      // CRTCs. The returned pointer points into s.outputs and lasts only until s is filled again.
      if ((*crtc = FreeCrtc(s, o))) return &o;
    }
  }
  *why = outputSeen ? "no free CRTC on the X screen for the virtual monitor: every one drives a display"
                    : "no free output on the X screen for the virtual monitor: every output is connected or in use "
                      "(a disconnected one serves, such as VIRTUAL-n of modesetting or intel, or DUMMYn of the "
                      "dummy driver)";
  detail::SetNoRoomForDisplay();
  return nullptr;
}

}  // namespace

// Names are looked up in the snapshot s, so s must have been queried after the modes were made; a
// name it lacks is skipped. The mode leaves the output first, because RandR refuses to destroy a
// mode that an output still has.
void DeleteOutputModes(Connection& c, const XScreen& s, const XOutput& o, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const XMode* m = s.FindModeByName(name);
    if (!m) continue;
    // A mode another output still has stays; errors are only that.
    if (std::find(o.modes.begin(), o.modes.end(), m->info.id) != o.modes.end())
      std::free(xcb_request_check(c.get(), xcb_randr_delete_output_mode_checked(c.get(), o.id, m->info.id)));
    std::free(xcb_request_check(c.get(), xcb_randr_destroy_mode_checked(c.get(), m->info.id)));
  }
}

xcb_randr_mode_t EnsureOutputMode(Connection& c, const XScreen& s, const XOutput& o, const Timing& t,
                                  std::string* name, std::string* why) {
  char text[64];
  // The name is the key by which a mode is found again. A 1920x1080 timing at 148500 kHz, with
  // RefreshHz giving 60, becomes "QEL-1920x1080@60-148.50": 148500 / 1000 is 148 and 500 / 10 is
  // 50. The clock part separates timings of equal size and rate.
  std::snprintf(text, sizeof text, "QEL-%ux%u@%u-%u.%02u", t.width, t.height, RefreshHz(t), t.clockKHz / 1000,
                t.clockKHz % 1000 / 10);
  *name = text;
  xcb_randr_mode_t id = 0;
  if (const XMode* m = s.FindModeByName(*name)) {
    id = m->info.id;
  } else {
    xcb_randr_mode_info_t info{};
    info.width = static_cast<uint16_t>(t.width);
    info.height = static_cast<uint16_t>(t.height);
    // RandR takes the dot clock in Hz: 148500 kHz becomes 148500000.
    info.dot_clock = t.clockKHz * 1000;
    info.hsync_start = static_cast<uint16_t>(t.hsyncStart);
    info.hsync_end = static_cast<uint16_t>(t.hsyncEnd);
    info.htotal = static_cast<uint16_t>(t.htotal);
    info.vsync_start = static_cast<uint16_t>(t.vsyncStart);
    info.vsync_end = static_cast<uint16_t>(t.vsyncEnd);
    info.vtotal = static_cast<uint16_t>(t.vtotal);
    info.name_len = static_cast<uint16_t>(name->size());
    info.mode_flags = (t.hsyncPositive ? XCB_RANDR_MODE_FLAG_HSYNC_POSITIVE : XCB_RANDR_MODE_FLAG_HSYNC_NEGATIVE) |
                      (t.vsyncPositive ? XCB_RANDR_MODE_FLAG_VSYNC_POSITIVE : XCB_RANDR_MODE_FLAG_VSYNC_NEGATIVE) |
                      (t.interlaced ? XCB_RANDR_MODE_FLAG_INTERLACE : 0);
    xcb_generic_error_t* e = nullptr;
    xcb_randr_create_mode_reply_t* r = xcb_randr_create_mode_reply(
        c.get(), xcb_randr_create_mode(c.get(), c.root(), info, static_cast<uint32_t>(name->size()), name->c_str()), &e);
    // Without a reply, e holds the server's error, or stays null when the connection itself
    // failed, so the code is appended only if there is one.
    if (!r) {
      *why = "the X server did not make the mode " + *name + (e ? " (X error " + std::to_string(e->error_code) + ")" : "");
      std::free(e);
      return 0;
    }
    id = r->mode;
    std::free(r);
  }
  // A mode made on the server belongs to no output yet; a reused one may already be on this
  // output, and then nothing is sent.
  if (std::find(o.modes.begin(), o.modes.end(), id) == o.modes.end()) {
    if (xcb_generic_error_t* e = xcb_request_check(c.get(), xcb_randr_add_output_mode_checked(c.get(), o.id, id))) {
      *why = "the output " + o.name + " did not take the mode " + *name + " (X error " + std::to_string(e->error_code) + ")";
      std::free(e);
      return 0;
    }
  }
  return id;
}

bool AddVirtualOutput(Connection& c, XState* state, Display* d, bool placeExplicitly, std::string* why) {
  ServerGrab grab(c);
  XScreen s;
  if (!QueryScreen(c, &s, why)) return false;
  xcb_randr_crtc_t crtc = 0;
  const XOutput* free = FreeOutput(s, *state, &crtc, why);
  if (!free) return false;
  // Copied because s is queried again below, which would leave the pointer dangling. The index is
  // taken now for the same reason.
  const XOutput o = *free;
  const size_t index = static_cast<size_t>(free - s.outputs.data());

  VirtualRecord record;
  record.output = o.name;
  // Takes back what record says was done so far. It needs a fresh query, since s may predate the
  // modes made here and DeleteOutputModes would not find them.
  auto undo = [&](const std::string& reason) {
    XScreen now;
    if (QueryScreen(c, &now, why)) {
      if (const XOutput* out = now.FindOutputByName(o.name)) DeleteOutputModes(c, now, *out, record.modes);
      if (record.edidSet) xcb_randr_delete_output_property(c.get(), o.id, c.Atom("EDID"));
    }
    *why = reason;
    return false;
  };

  // Its modes: the current one first, each from the EDID's detailed timing or CVT.
  std::vector<Mode> modes{d->mode};
  for (const Mode& m : d->modes)
    if (std::find(modes.begin(), modes.end(), m) == modes.end()) modes.push_back(m);
  xcb_randr_mode_t current = 0;
  for (const Mode& m : modes) {
    // An extra mode without timings is merely left out; only the current mode is required, which
    // the check after the loop enforces.
    const auto t = TimingFor(m, d->edid);
    if (!t) continue;
    std::string name;
    const xcb_randr_mode_t id = EnsureOutputMode(c, s, o, *t, &name, why);
    if (!id) return undo(*why);
    if (std::find(record.modes.begin(), record.modes.end(), name) == record.modes.end()) record.modes.push_back(name);
    if (m == d->mode) current = id;
  }
  if (!current)
    return undo("the mode " + std::to_string(d->mode.width) + " x " + std::to_string(d->mode.height) + " at " +
                std::to_string(d->mode.refreshHz) + " Hz has no timings for an X output");
  if (!d->edid.empty()) {
    const xcb_atom_t edid = c.Atom("EDID");
    xcb_generic_error_t* e = xcb_request_check(
        c.get(), xcb_randr_change_output_property_checked(c.get(), o.id, edid, XCB_ATOM_INTEGER, 8,
                                                          XCB_PROP_MODE_REPLACE, static_cast<uint32_t>(d->edid.size()),
                                                          d->edid.data()));
    // An output that keeps no EDID still serves; the record names the monitor.
    record.edidSet = e == nullptr;
    std::free(e);
  }
  // The earlier snapshot does not know the modes just made, and current is one of them.
  if (!QueryScreen(c, &s, why)) return undo(*why);

  int32_t x = d->x, y = d->y;
  if (!placeExplicitly) {
    x = 0;
    y = 0;
    // The new monitor starts at the furthest right edge of the lit CRTCs: with 1920 wide at x 0
    // and 2560 wide at x 1920, x becomes 4480. With none lit it stays at 0,0.
    for (const XCrtc& k : s.crtcs)
      if (k.mode) x = std::max<int32_t>(x, k.x + static_cast<int32_t>(k.width));
  }
  std::vector<CrtcWant> wants{{crtc, current, x, y, RandrRotation(d->rotation), {o.id}}};
  // Must come before ApplyCrtcs, as it may change wants: the caller's x or y can be negative,
  // while an X screen's coordinates begin at 0.
  ShiftIntoScreen(s, &wants);
  if (!ApplyCrtcs(c, s, wants, d->primary ? o.id : 0, why)) return undo(*why);

  // The first write to d or state, reached only once the server has accepted everything. Name and
  // active flag are set before the copy, so the record holds them too.
  d->deviceName = DeviceNameOfOutput(index);
  d->active = true;
  record.display = *d;
  state->virtuals.push_back(std::move(record));
  state->settings[o.name] = SettingsOf(*d);
  return true;
}

bool RemoveVirtualOutput(Connection& c, XState* state, const std::string& output, std::string* why) {
  auto it = std::find_if(state->virtuals.begin(), state->virtuals.end(),
                         [&](const VirtualRecord& r) { return r.output == output; });
  if (it == state->virtuals.end()) {
    *why = "the output " + output + " is not a virtual monitor";
    return false;
  }
  ServerGrab grab(c);
  XScreen s;
  if (!QueryScreen(c, &s, why)) return false;
  // When the server no longer lists the output, there is nothing to undo there, and only the
  // record and settings are dropped.
  if (const XOutput* o = s.FindOutputByName(output)) {
    if (const XCrtc* k = o->crtc ? s.FindCrtc(o->crtc) : nullptr) {
      // The CRTC keeps its mode and place but loses this output. If it also drives HDMI-1, that
      // display goes on showing the same area; the mode becomes 0 only when no output is left.
      CrtcWant w{k->id, k->mode, k->x, k->y, k->rotation, {}};
      for (xcb_randr_output_t other : k->outputs)
        if (other != o->id) w.outputs.push_back(other);
      if (w.outputs.empty()) w.mode = 0;
      // The windows on the monitor that goes, found before the screen shrinks under them.
      const XRect gone{k->x, k->y, static_cast<int32_t>(k->width), static_cast<int32_t>(k->height)};
      // With another output still showing the area, no window has to move, so none are collected.
      const std::vector<XTopWindow> windows = w.mode ? std::vector<XTopWindow>{} : WindowsOn(c, gone);
      if (!ApplyCrtcs(c, s, {w}, 0, why)) return false;
      if (!QueryScreen(c, &s, why)) return false;
      if (!windows.empty()) {
        std::vector<XRect> left;
        std::optional<XRect> primary;
        for (const XCrtc& other : s.crtcs) {
          if (!other.mode) continue;
          left.push_back({other.x, other.y, static_cast<int32_t>(other.width), static_cast<int32_t>(other.height)});
          // A primary of 0 means the server has none. The optional holds a copy of the rectangle,
          // so later growth of left cannot invalidate it.
          if (std::find(other.outputs.begin(), other.outputs.end(), s.primary) != other.outputs.end() && s.primary)
            primary = left.back();
        }
        MoveWindowsOff(c, windows, gone, left, primary ? &*primary : nullptr);
      }
      // The second query refilled s, so the old pointer is stale; the output may also be gone by
      // now, hence the null check that follows.
      o = s.FindOutputByName(output);
    } else if (!ApplyCrtcs(c, s, {}, 0, why)) {
      // Nothing to turn off; the screen still shrinks to the displays left.
      return false;
    }
    if (o) {
      // The EDID is deleted only if adding the monitor set it. Modes go after the CRTC change,
      // once this output no longer uses them.
      if (it->edidSet) xcb_randr_delete_output_property(c.get(), o->id, c.Atom("EDID"));
      DeleteOutputModes(c, s, *o, it->modes);
    }
  }
  // Settings go before the record: if the caller passed the record's own name string, output would
  // dangle after the second erase.
  state->settings.erase(output);
  state->virtuals.erase(it);
  return true;
}

}  // namespace platform::display::x11
