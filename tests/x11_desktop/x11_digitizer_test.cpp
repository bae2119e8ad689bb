// The virtual digitizer on a real X server (a private Xorg with the dummy driver and a virtual
// monitor beside the first output): input devices bound to the monitor by their transformation
// matrix, and touch and pen reports as the server's pointer and buttons on it.
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop/x11/x_digitizer.h"
#include "platform/display/topology.h"
#include "tests/support/child_process.h"
#include "tests/support/xorg_dummy.h"

namespace {

using namespace platform::display;
namespace dx = platform::desktop::x11;
using testing_support::WaitFor;

// No EDID is set, and the one mode is both current and offered. The owner is this process, so the
// monitor lasts while the test runs: a virtual monitor goes with the next read once its owner has
// died.
Display Tablet() {
  Display d;
  d.adapterId = "ROOT\\QELVDD\\0000";
  d.monitorId = "MONITOR\\QEL0001\\{0d3f4a5e-1b2c-4d5e-8f90-a1b2c3d4e5f6}";
  d.friendlyName = "QEL Tablet";
  d.mode = {1280, 800, 60};
  d.modes = {d.mode};
  d.virtualMonitor = true;
  d.ownerPid = static_cast<uint32_t>(::getpid());
  return d;
}

// A touch report with the contacts given (id, down, x, y on 0..32767).
struct Contact {
  uint8_t id;
  bool down;
  uint16_t x, y;
  bool confident = true;
};
// Byte 0 is the report id, ten-byte slots start at byte 1 and the count is byte 101. That leaves
// room for ten contacts, so callers must pass no more. The second contact, for example, starts at
// byte 11.
std::vector<uint8_t> TouchReport(const std::vector<Contact>& contacts) {
  std::vector<uint8_t> r(102, 0);
  r[0] = 1;
  for (size_t i = 0; i < contacts.size(); ++i) {
    uint8_t* s = r.data() + 1 + i * 10;
    const Contact& c = contacts[i];
    // A confident finger that is down gives 0x07, a lifted one 0x01, and one that is down but not
    // confident 0x06.
    s[0] = static_cast<uint8_t>((c.confident ? 0x01 : 0) | (c.down ? 0x06 : 0));
    s[1] = c.id;
    // The coordinates sit at odd offsets (3 and 5 in the first slot), so they are copied bytewise,
    // in the host's byte order.
    std::memcpy(s + 2, &c.x, 2);
    std::memcpy(s + 4, &c.y, 2);
  }
  r[101] = static_cast<uint8_t>(contacts.size());
  return r;
}
// The steps below use 0x10 for a pen in range, 0x01 for its tip and 0x02 for the barrel button,
// combined in one byte.
std::vector<uint8_t> PenReport(uint8_t buttons, uint16_t x, uint16_t y) {
  std::vector<uint8_t> r(12, 0);
  r[0] = 2;
  r[1] = buttons;
  std::memcpy(r.data() + 2, &x, 2);
  std::memcpy(r.data() + 4, &y, 2);
  return r;
}

class X11DigitizerTest : public testing_support::XorgDummyTest {
 protected:
  void SetUp() override {
    XorgDummyTest::SetUp();
    // A skip or a failed ASSERT in the base only returns from the base's SetUp, so it is checked
    // again here.
    if (IsSkipped() || HasFatalFailure()) return;
    c_ = xcb_connect(xorg_.display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c_));
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    // The monitor must exist before its rectangle can be asked for; the expected places are all
    // worked out from that rectangle.
    ASSERT_FALSE(AddDisplay(Tablet()).empty()) << LastError();
    const auto r = dx::VirtualMonitorRect();
    ASSERT_TRUE(r);
    tablet_ = *r;
  }
  void TearDown() override {
    // xcb_connect gives an object even when it fails, and that too must be disconnected. Null
    // means SetUp left before connecting.
    if (c_) xcb_disconnect(c_);
    XorgDummyTest::TearDown();
  }

  struct Pointer {
    int x = -1, y = -1;
    uint16_t buttons = 0;
    bool operator==(const Pointer&) const = default;
  };
  // Inside the fixture this hides the display namespace's Read. The place is relative to the
  // virtual monitor's corner, not to the root window.
  Pointer Read() {
    auto* p = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr);
    Pointer at;
    // The mask also carries modifier keys and the wheel buttons, so all but the first three
    // buttons are cut off before comparing.
    if (p) at = {p->root_x - tablet_.left, p->root_y - tablet_.top,
                 static_cast<uint16_t>(p->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3))};
    std::free(p);
    return at;
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  Rect tablet_;
};

TEST_F(X11DigitizerTest, InputDevicesOfTheNameAreBoundOntoTheVirtualMonitor) {
  std::string why;
  // The server's own XTest pointer stands for a device the kernel made.
  ASSERT_EQ(dx::BindInputDevices("Virtual core XTEST pointer", &why), 1) << why;
  EXPECT_EQ(dx::BindInputDevices("QEL Virtual HID", &why), 0);
  // Asked after the monitor was added, so the size covers both outputs: 2048 + 1280 = 3328 wide.
  // The x scale is then about 1280 / 3328 = 0.38 and the x offset 2048 / 3328 = 0.62.
  auto* geometry = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, root_), nullptr);
  ASSERT_TRUE(geometry);
  const dx::Matrix want = dx::MatrixOnto(tablet_, geometry->width, geometry->height);
  std::free(geometry);
  EXPECT_GT(want.m[2], 0.0f);
  EXPECT_LT(want.m[0], 1.0f);

  // With only-if-exists set, an atom nobody has made comes back as none and fails the check below.
  auto* atom = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 1, 32, "Coordinate Transformation Matrix"), nullptr);
  ASSERT_TRUE(atom && atom->atom);
  auto* devices = xcb_input_xi_query_device_reply(c_, xcb_input_xi_query_device(c_, XCB_INPUT_DEVICE_ALL), nullptr);
  ASSERT_TRUE(devices);
  int checked = 0;
  for (auto it = xcb_input_xi_query_device_infos_iterator(devices); it.rem; xcb_input_xi_device_info_next(&it)) {
    const std::string name(xcb_input_xi_device_info_name(it.data), xcb_input_xi_device_info_name_length(it.data));
    if (name != "Virtual core XTEST pointer") continue;
    auto* prop = xcb_input_xi_get_property_reply(
        c_, xcb_input_xi_get_property(c_, it.data->deviceid, 0, atom->atom, XCB_ATOM_ANY, 0, 9), nullptr);
    ASSERT_TRUE(prop);
    ASSERT_EQ(prop->num_items, 9u);
    ASSERT_EQ(prop->format, 32);
    const auto* items = static_cast<const float*>(xcb_input_xi_get_property_items(prop));
    for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(items[i], want.m[i]) << "element " << i;
    std::free(prop);
    ++checked;
  }
  std::free(devices);
  std::free(atom);
  // Without this count the test would pass even if the loop met no device of that name.
  EXPECT_EQ(checked, 1);
}

TEST_F(X11DigitizerTest, TouchAndPenReportsAreThePointerOnTheVirtualMonitor) {
  dx::XDigitizerPointer pointer;
  // The last pixel, not the size: 32767 must land on 1279 of a 1280 wide monitor.
  const int w = tablet_.right - tablet_.left - 1, h = tablet_.bottom - tablet_.top - 1;
  struct Step {
    const char* what;
    std::vector<uint8_t> report;
    Pointer want;
  };
  // The order matters, since one pointer object takes all the reports and each starts from the
  // state the last one left. When the leading finger lifts, the button is released in place
  // although the other finger is still down; that one leads only from the next report.
  const Step steps[] = {
      {"finger down", TouchReport({{4, true, 0, 0}}), {0, 0, XCB_BUTTON_MASK_1}},
      {"it moves", TouchReport({{4, true, 32767, 32767}}), {w, h, XCB_BUTTON_MASK_1}},
      {"a second finger: the first leads", TouchReport({{4, true, 16384, 0}, {5, true, 0, 32767}}),
       {w / 2, 0, XCB_BUTTON_MASK_1}},
      {"the first lifts: the pointer lets go", TouchReport({{4, false, 16384, 0}, {5, true, 0, 32767}}),
       {w / 2, 0, 0}},
      {"a new report: the second leads", TouchReport({{5, true, 0, 32767}}), {0, h, XCB_BUTTON_MASK_1}},
      {"cancelled", TouchReport({{5, true, 0, 32767, false}}), {0, h, 0}},
      {"pen hovers", PenReport(0x10, 8192, 8192), {w / 4, h / 4, 0}},
      {"pen tip", PenReport(0x11, 8192, 8192), {w / 4, h / 4, XCB_BUTTON_MASK_1}},
      {"pen tip with barrel", PenReport(0x13, 8192, 8192), {w / 4, h / 4, XCB_BUTTON_MASK_3}},
      {"pen lifts, barrel held", PenReport(0x12, 16384, 8192), {w / 2, h / 4, 0}},
      {"pen leaves", PenReport(0x00, 16384, 8192), {w / 2, h / 4, 0}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    pointer.Report(s.report.data(), s.report.size());
    Pointer at;
    EXPECT_TRUE(WaitFor([&] {
      at = Read();
      // One pixel either way allows for rounding: 8192 of 32767 across 1279 is 319.8, while w / 4
      // gives 319.
      return std::abs(at.x - s.want.x) <= 1 && std::abs(at.y - s.want.y) <= 1 && at.buttons == s.want.buttons;
    }, 5000)) << "pointer at " << at.x << "," << at.y << " buttons 0x" << std::hex << at.buttons;
  }
  // A button held when the device goes is let go.
  const auto down = PenReport(0x11, 100, 100);
  // The press must be seen on the server first, or the check after Release could pass without a
  // button ever having been down.
  pointer.Report(down.data(), down.size());
  EXPECT_TRUE(WaitFor([&] { return Read().buttons == XCB_BUTTON_MASK_1; }, 5000));
  pointer.Release();
  EXPECT_TRUE(WaitFor([&] { return Read().buttons == 0; }, 5000));
}

}  // namespace
