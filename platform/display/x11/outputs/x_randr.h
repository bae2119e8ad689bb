#pragma once
// The X screen's RandR state (outputs, CRTCs, modes, primary) read in one pass, and changes
// of CRTCs applied the way RandR needs them: CRTCs that no longer fit turned off first, the
// screen resized to the union of the enabled CRTCs, then the new CRTC settings.
#include <xcb/randr.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/display/topology.h"
#include "platform/display/x11/x_connection.h"

namespace platform::display::x11 {

struct XMode {
  xcb_randr_mode_info_t info{};
  std::string name;
};

struct XOutput {
  xcb_randr_output_t id = 0;
  std::string name;
  bool connected = false;
  xcb_randr_crtc_t crtc = 0;
  std::vector<xcb_randr_crtc_t> crtcs;  // the CRTCs that can drive it
  std::vector<xcb_randr_mode_t> modes;  // preferred first
  std::vector<uint8_t> edid;            // its "EDID" property
};

struct XCrtc {
  xcb_randr_crtc_t id = 0;
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  xcb_randr_mode_t mode = 0;  // 0: off
  uint16_t rotation = XCB_RANDR_ROTATION_ROTATE_0;
  uint16_t rotations = XCB_RANDR_ROTATION_ROTATE_0;  // what it can do
  std::vector<xcb_randr_output_t> outputs;
};

struct XScreen {
  xcb_timestamp_t configTimestamp = 0;
  std::vector<XOutput> outputs;  // in the server's order
  std::vector<XCrtc> crtcs;
  std::vector<XMode> modes;
  xcb_randr_output_t primary = 0;
  uint32_t width = 0, height = 0;
  uint32_t minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0;

  const XMode* FindMode(xcb_randr_mode_t id) const;
  const XMode* FindModeByName(const std::string& name) const;
  const XCrtc* FindCrtc(xcb_randr_crtc_t id) const;
  const XOutput* FindOutput(xcb_randr_output_t id) const;
  const XOutput* FindOutputByName(const std::string& name) const;
};

// Reads the screen's current state (no probing of the outputs). False with why when the
// server does not answer.
bool QueryScreen(Connection& c, XScreen* out, std::string* why);

// A mode's refresh rate in whole hertz.
uint32_t ModeRefreshHz(const xcb_randr_mode_info_t& m);

// The display mode of a RandR mode (32 bits per pixel).
Mode DisplayMode(const xcb_randr_mode_info_t& m);

// Display rotation (1 identity, 2 90°, 3 180°, 4 270°) to RandR's bit and back.
uint16_t RandrRotation(uint32_t rotation);
uint32_t DisplayRotation(uint16_t randrRotation);
// The rotations a CRTC can do (RandR's bits) as a display's: bit r - 1 for rotation r.
uint32_t DisplayRotations(uint16_t randrRotations);

// Holds the server grabbed (no other client runs) while it lives.
class ServerGrab {
 public:
  explicit ServerGrab(Connection& c);
  ~ServerGrab();
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;

 private:
  Connection& c_;
};

// What one CRTC is to do: mode 0 turns it off.
struct CrtcWant {
  xcb_randr_crtc_t crtc = 0;
  xcb_randr_mode_t mode = 0;
  int32_t x = 0, y = 0;
  uint16_t rotation = XCB_RANDR_ROTATION_ROTATE_0;
  std::vector<xcb_randr_output_t> outputs;
};

// X has no negative positions: when an enabled CRTC would start left of or above 0, every
// enabled CRTC moves by the same amount (a want added for those that had none).
void ShiftIntoScreen(const XScreen& now, std::vector<CrtcWant>* wants);

// Applies the wanted CRTCs (the others stay as now is) with the screen sized to the union of
// the enabled CRTCs, and makes primary the primary output when it is not 0. The caller holds
// the grab and passes the state read under it. False with why on the first refusal.
bool ApplyCrtcs(Connection& c, const XScreen& now, const std::vector<CrtcWant>& wants, xcb_randr_output_t primary,
                std::string* why);

}  // namespace platform::display::x11
