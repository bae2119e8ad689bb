// Colour mode of the virtual monitor: the stand-in display's advanced-colour requests, the
// switch a cast makes before capturing, and FP16 (scRGB) duplication of an advanced-colour desktop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "host/cast/capture/capture_dxgi.h"
#include "host/cast/gpu/convert/advanced_colour.h"
#include "host/cast/gpu/convert/colour_mode.h"
#include "host/process_log.h"
#include "platform/base/utf16.h"
#include "platform/base/win_error.h"
#include "platform/display/colour_state.h"
#include "platform/display/topology.h"
#include "platform/gpu/adapters.h"
#include "tests/support/temp_root.h"

namespace {

using namespace platform;
namespace disp = platform::display;

// Shared by the simulated adapter and each display Add creates, which ties the displays to that
// adapter.
constexpr uint64_t kLuid = 0x100;
const char* kVirtualId = "MONITOR\\QEL0001\\{b2c3d4e5-f6a7-4890-8b1c-2d3e4f5a6b7c}\\0001";
const char* kPhysicalId = "MONITOR\\SIM0001\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0000";

// An EDID 1.4 with the given bits per primary (0 leaves the depth undefined) and, when asked
// for, a CTA-861 extension with a BT.2020 colorimetry block and an HDR block listing PQ.
std::vector<uint8_t> Edid(uint32_t bits, bool bt2020 = false, bool pq = false) {
  std::vector<uint8_t> e(128);
  const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(std::begin(header), std::end(header), e.begin());
  e[8] = 0x44;
  e[9] = 0xAC;
  e[18] = 1;
  e[19] = 4;
  e[20] = static_cast<uint8_t>(0x80 | ((bits == 8 ? 2 : bits == 10 ? 3 : bits == 12 ? 4 : 0) << 4));
  if (!bt2020 && !pq) return e;
  // Bit 7 marks a digital input and bits 4 to 6 hold the depth code, so 10 bits gives 0x80 | 3 <<
  // 4 = 0xB0. A depth other than 8, 10 or 12 gets code 0.
  e[126] = 1;
  std::vector<uint8_t> x(128);
  x[0] = 0x02;
  x[1] = 0x03;
  // Data blocks start after the four-byte extension header. The low five bits of a block's first
  // byte give its length: 0xE3 is followed by three bytes, 0xE6 by six.
  size_t i = 4;
  x[i++] = 0x41;  // video block, one VIC
  x[i++] = 0x90;
  // A colorimetry block is written either way and only its bits differ, so a reader has to look at
  // the BT.2020 bit and not just at the presence of the block.
  if (bt2020)
    for (uint8_t v : {0xE3, 0x05, 0x80, 0x00}) x[i++] = v;
  else
    for (uint8_t v : {0xE3, 0x05, 0x03, 0x00}) x[i++] = v;  // xvYCC only
  if (pq)
    for (uint8_t v : {0xE6, 0x06, 0x05, 0x01, 0x8A, 0x60, 0x12}) x[i++] = v;
  // Offset of the first byte after the data blocks, known only once they are written. With both
  // BT.2020 and PQ it is 4 + 2 + 4 + 7 = 17.
  x[2] = static_cast<uint8_t>(i);
  e.insert(e.end(), x.begin(), x.end());
  return e;
}

// This EDID allows both wide colour and HDR, while the 8-bit one below has no extension and allows
// neither.
const std::vector<uint8_t> kHdrEdid = Edid(10, true, true);
const std::vector<uint8_t> kSdrEdid = Edid(8);

// Gives each test one simulated adapter and a log file under the temporary root. Tests add
// displays with Add, run the switch with a Sleeper in place of real waiting, then compare the mode
// read back with Get and the log lines read back with Lines.
class ColourTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    gpu::SetAdapters({{kLuid, "GPU A", 0x10DE}}, 0);
    logPath_ = dir_ / "qel_screencast.log";
    host::Log().OpenAt(logPath_, false);
  }
  void TearDown() override {
    // The log file lives under dir_, so it is closed before the base class tears down.
    host::Log().CloseForTest();
    disp::SetDesktopStill(false);
    TempRootTest::TearDown();
  }

  // Adds a 64x32 display and returns its device name, the key for Get, the fault maps and
  // RemoveDisplay. Mode is 0 for SDR, 1 for wide colour and 2 for HDR; a start in either of the
  // last two also sets 10 bits per channel.
  static std::string Add(const std::vector<uint8_t>& edid, bool virt = true, uint32_t mode = 0) {
    disp::Display d;
    d.adapterLuid = kLuid;
    d.monitorId = virt ? kVirtualId : kPhysicalId;
    d.virtualMonitor = virt;
    d.mode = {64, 32, 60};
    d.modes = {d.mode};
    d.edid = edid;
    d.colourMode = mode;
    d.colorBits = mode ? 10 : 8;
    return disp::AddDisplay(d);
  }
  // Reads the displays afresh on each call, so it shows changes made since Add. An unknown name
  // fails the test but still returns a default display, and the caller runs on.
  static disp::Display Get(const std::string& name) {
    for (const auto& d : disp::Read().displays)
      if (d.deviceName == name) return d;
    ADD_FAILURE() << "no display " << name;
    return {};
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::ifstream in(logPath_);
    for (std::string l; std::getline(in, l);) {
      // getline strips only the line feed, so a carriage return would otherwise stay and break the
      // exact comparisons.
      if (!l.empty() && l.back() == '\r') l.pop_back();
      // Keeps the colour lines only and cuts whatever stands before the first bracket, so
      // expectations need not know the log's prefix.
      if (l.find("[color]") != std::string::npos || l.find("[10bit]") != std::string::npos)
        out.push_back(l.substr(l.find('[')));
    }
    return out;
  }
  // Closes the file before removing it and opens a new one, so that a case in a loop sees only its
  // own lines.
  void ClearLog() {
    host::Log().CloseForTest();
    std::filesystem::remove(logPath_);
    host::Log().OpenAt(logPath_, false);
  }
  // Records the waits instead of sleeping; casting stops during wait number stopAt (from 1).
  std::function<bool(std::chrono::milliseconds)> Sleeper(size_t stopAt = 0) {
    // The wait is recorded before the comparison, so the count is at least 1 and a stopAt of 0
    // never stops. The count runs over sleeps_, which is not reset here: a test that wants to
    // count from 1 again must clear it first.
    return [this, stopAt](std::chrono::milliseconds ms) {
      sleeps_.push_back(static_cast<int>(ms.count()));
      // Runs after the wait is recorded, so the hook sees a count that includes the current wait.
      if (onSleep_) onSleep_();
      return sleeps_.size() != stopAt;
    };
  }

  std::filesystem::path logPath_;
  std::vector<int> sleeps_;
  std::function<void()> onSleep_;
};

// Each case puts an HDR-capable physical display in SDR beside the virtual one. The expected
// result is the mode in effect afterwards, which can differ from the mode wanted, and it must
// agree with the display's own state.
TEST_F(ColourTest, SwitchesTheVirtualMonitorAndReportsTheModeInEffect) {
  struct Case {
    const char* what;
    std::vector<uint8_t> edid;
    uint32_t start;
    int wanted;
    bool oldSystem;  // no version 2 colour information
    int result;
    std::vector<std::string> lines;
  };
  const std::string unsupported =
      "[10bit] Windows khong cho bat mau rong (WCG) cho man ao -> giu desktop 8-bit, chi nen 10-bit";
  // A monitor already in the wanted mode logs nothing. In the last case wide colour support cannot
  // be read, so the request falls back to SDR: the unsupported line comes first, then the monitor
  // leaves HDR and the switch from 2 to 0 is logged.
  const Case cases[] = {
      {"SDR to WCG", kHdrEdid, 0, 1, false, 1,
       {"[color] man ao -> WCG 10-bit (Windows: WCG 10-bit, 10 bit, SDR white level 1000)"}},
      {"WCG to SDR", kHdrEdid, 1, 0, false, 0, {"[color] man ao -> SDR (Windows: SDR, 8 bit)"}},
      {"HDR to WCG", kHdrEdid, 2, 1, false, 1,
       {"[color] man ao -> WCG 10-bit (Windows: WCG 10-bit, 10 bit, SDR white level 1000)"}},
      {"HDR to SDR", kHdrEdid, 2, 0, false, 0, {"[color] man ao -> SDR (Windows: SDR, 8 bit)"}},
      {"already WCG", kHdrEdid, 1, 1, false, 1, {}},
      {"WCG unsupported keeps 8-bit", kSdrEdid, 0, 1, false, 0, {unsupported}},
      {"WCG unknown on an older system, HDR left for SDR", kHdrEdid, 2, 1, true, 0,
       {unsupported, "[color] man ao -> SDR (Windows: SDR, 8 bit)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClearLog();
    sleeps_.clear();
    disp::Faults f;
    f.colourInfo2Missing = c.oldSystem;
    // Faults are set anew for each case, so a missing version 2 query does not carry over into the
    // next one.
    disp::SetFaults(f);
    const std::string name = Add(c.edid, true, c.start);
    const std::string physical = Add(kHdrEdid, false, 0);

    EXPECT_EQ(host::ApplyVirtualMonitorColour(c.wanted, Sleeper()), c.result);
    EXPECT_EQ(Get(name).colourMode, static_cast<uint32_t>(c.result));
    EXPECT_EQ(Get(name).colorBits, c.result ? 10u : 8u);
    EXPECT_EQ(Get(physical).colourMode, 0u);  // only the virtual monitor is switched
    EXPECT_EQ(Lines(), c.lines);
    // Both displays go before the next case, which must find only its own virtual monitor.
    disp::RemoveDisplay(name);
    disp::RemoveDisplay(physical);
  }
}

// A refused request produces one failure line, and the answer is the mode the monitor is really
// in, neither the wanted one nor necessarily the starting one.
TEST_F(ColourTest, RefusedSwitchLogsAndAnswersTheModeReadAgain) {
  struct Case {
    const char* what;
    uint32_t start;
    int wanted;
    bool refuseAdvanced, refuseWide;
    int result;
    std::string line;
  };
  // Leaving HDR goes through the advanced colour request and leaving wide colour through the wide
  // one, so each case refuses the request its path depends on. Going from HDR to wide colour uses
  // both, which is why it can end halfway, in SDR.
  const Case cases[] = {
      // HDR is left, then wide colour is refused: the monitor is in SDR now.
      {"wide colour refused after leaving HDR", 2, 1, false, true, 0, "[color] dat che do WCG 10-bit cho man ao THAT BAI"},
      {"leaving HDR refused", 2, 0, true, false, 2, "[color] dat che do SDR cho man ao THAT BAI"},
      {"leaving WCG refused", 1, 0, false, true, 1, "[color] dat che do SDR cho man ao THAT BAI"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClearLog();
    const std::string name = Add(kHdrEdid, true, c.start);
    disp::Faults f;
    // Faults are keyed by device name, so the display has to be added before they are filled in.
    if (c.refuseAdvanced) f.advancedColourResult[name] = ERROR_ACCESS_DENIED;
    if (c.refuseWide) f.wideColourResult[name] = ERROR_ACCESS_DENIED;
    disp::SetFaults(f);
    EXPECT_EQ(host::ApplyVirtualMonitorColour(c.wanted, Sleeper()), c.result);
    EXPECT_EQ(Lines(), std::vector<std::string>{c.line});
    disp::RemoveDisplay(name);
  }
}

// A stop during a wait, for the monitor or for Windows' confirmation, ends the switch there:
// no further wait and no line.
TEST_F(ColourTest, AStopEndsTheSwitchInTheWaitItCameIn) {
  {
    SCOPED_TRACE("waiting for the monitor");
    // No display exists yet, so the code polls every 100 ms. The second wait returns false, which
    // gives exactly two waits and the answer 0.
    EXPECT_EQ(host::ApplyVirtualMonitorColour(1, Sleeper(2)), 0);
    EXPECT_EQ(sleeps_, (std::vector<int>{100, 100}));
    EXPECT_TRUE(Lines().empty());
  }
  {
    SCOPED_TRACE("waiting for the confirmation");
    // Restarts the count, so that stopAt 1 means the first wait of this block.
    sleeps_.clear();
    const std::string name = Add(kHdrEdid, true, 0);
    // The 150 ms wait follows the switch request, so the answer is already 1 although casting
    // stopped; only the line reporting the mode is left out.
    EXPECT_EQ(host::ApplyVirtualMonitorColour(1, Sleeper(1)), 1);
    EXPECT_EQ(sleeps_, std::vector<int>{150});
    EXPECT_TRUE(Lines().empty());
    disp::RemoveDisplay(name);
  }
}

TEST_F(ColourTest, WithoutAVirtualMonitor) {
  Add(kHdrEdid, false);  // a physical monitor is never switched

  // With SDR wanted, a missing monitor leaves nothing to switch, so there is no wait and no line.
  EXPECT_EQ(host::ApplyVirtualMonitorColour(0, Sleeper()), 0);
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_TRUE(Lines().empty());

  EXPECT_EQ(host::ApplyVirtualMonitorColour(1, Sleeper()), 0);
  // Wide colour is worth waiting for: the search gives up after 15 waits of 100 ms, 1.5 seconds in
  // all, and logs that no monitor was found.
  EXPECT_EQ(sleeps_, std::vector<int>(15, 100));
  EXPECT_EQ(Lines(), std::vector<std::string>{"[color] khong thay man ao QEL de dat che do WCG 10-bit"});

  // A monitor that arrives while it is being waited for is switched.
  sleeps_.clear();
  std::string name;
  onSleep_ = [&] {
    // The monitor appears during the third wait and is found at the next look, so no fourth 100 ms
    // wait follows.
    if (sleeps_.size() == 3) name = Add(kHdrEdid);
  };
  EXPECT_EQ(host::ApplyVirtualMonitorColour(1, Sleeper()), 1);
  // Counts only the 100 ms waits, because the confirmation after the switch adds a wait of another
  // length.
  EXPECT_EQ(std::count(sleeps_.begin(), sleeps_.end(), 100), 3);
  EXPECT_EQ(Get(name).colourMode, 1u);
}

// Each EDID is checked twice: for the capabilities it reports while the display is in SDR, and for
// whether the two set requests then succeed exactly where the capability was reported.
TEST_F(ColourTest, CapabilitiesComeFromTheEdid) {
  struct Case {
    const char* what;
    std::vector<uint8_t> edid;
    bool supported, hdr, wide;
    uint32_t bitsWhenOn;
  };
  // Wide colour follows from more than 8 bits or from BT.2020, so an 8-bit panel with BT.2020
  // qualifies but stays at 8 bits when on. PQ alone on an 8-bit panel gives nothing, while with 12
  // bits it gives HDR. A 12-bit panel still reports 10 bits when on.
  const Case cases[] = {
      {"no EDID", {}, false, false, false, 8},
      {"8-bit SDR panel", kSdrEdid, false, false, false, 8},
      {"depth undefined", Edid(0), false, false, false, 8},
      {"10-bit panel", Edid(10), true, false, true, 10},
      {"8-bit panel with BT.2020", Edid(8, true), true, false, true, 8},
      {"8-bit panel with PQ only", Edid(8, false, true), false, false, false, 8},
      {"10-bit HDR panel", kHdrEdid, true, true, true, 10},
      {"12-bit HDR panel without BT.2020", Edid(12, false, true), true, true, true, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = Add(c.edid);
    const std::u16string gdi = Utf8ToUtf16(name);
    host::AdvancedColorInfo info = host::GetAdvancedColorInfo(gdi);
    EXPECT_TRUE(info.valid);
    EXPECT_EQ(info.supported, c.supported);
    EXPECT_EQ(info.hdrSupported, c.hdr);
    EXPECT_EQ(info.wideColorSupported, c.wide);
    EXPECT_EQ(info.activeMode, 0);
    EXPECT_EQ(info.bitsPerColorChannel, 8u);
    // Wide colour is requested first and HDR second, so a panel with both ends in HDR, mode 2, and
    // one with wide colour only stays in mode 1.
    EXPECT_EQ(host::SetWideColorState(gdi, true), c.wide);
    EXPECT_EQ(host::SetAdvancedColorState(gdi, true), c.hdr);
    info = host::GetAdvancedColorInfo(gdi);
    EXPECT_EQ(info.activeMode, c.hdr ? 2 : c.wide ? 1 : 0);
    if (c.wide) {
      EXPECT_EQ(info.bitsPerColorChannel, c.bitsWhenOn);
    }
    disp::RemoveDisplay(name);
  }
}

// The steps build on each other: the display is left in HDR by the flag checks, and the
// older-system part relies on that.
TEST_F(ColourTest, InformationAndWhiteLevelRequests) {
  const std::string name = Add(kHdrEdid);
  const std::u16string gdi = Utf8ToUtf16(name);
  // The requests below address a display by the adapter and target ids of its path, not by its
  // name.
  const auto path = host::FindDisplayPath(gdi);
  ASSERT_TRUE(path);

  // Version 2 flags in each mode.
  auto info2 = [&] {
    disp::AdvancedColorInfo2Packet p;
    p.header = {disp::kDeviceInfoGetAdvancedColorInfo2, sizeof p, path->targetInfo.adapterId, path->targetInfo.id};
    EXPECT_EQ(disp::DisplayConfigGetDeviceInfo(&p.header), ERROR_SUCCESS);
    return p;
  };
  // Switching wide colour on adds 0x82 to these flags, 0x51 + 0x82 = 0xD3. HDR then replaces 0x80
  // with 0x20, which gives 0x73. The bits of 0x51 stay set throughout.
  EXPECT_EQ(info2().flags, 0x51u);
  ASSERT_TRUE(host::SetWideColorState(gdi, true));
  EXPECT_EQ(info2().flags, 0xD3u);
  ASSERT_TRUE(host::SetAdvancedColorState(gdi, true));  // HDR over wide colour
  EXPECT_EQ(info2().flags, 0x73u);
  EXPECT_EQ(info2().activeColorMode, disp::kColourModeHdr);

  // Malformed and misdirected packets.
  disp::AdvancedColorInfo2Packet shortPacket;
  // Everything but the declared size is right, so the size alone causes the refusal.
  shortPacket.header = {disp::kDeviceInfoGetAdvancedColorInfo2, 32, path->targetInfo.adapterId, path->targetInfo.id};
  EXPECT_EQ(disp::DisplayConfigGetDeviceInfo(&shortPacket.header), ERROR_INVALID_PARAMETER);
  disp::SetWideColorStatePacket set;
  // A correct size with a target id that belongs to no display is refused as well.
  set.header = {disp::kDeviceInfoSetWideColorState, sizeof set, path->targetInfo.adapterId, path->targetInfo.id + 7};
  EXPECT_EQ(disp::DisplayConfigSetDeviceInfo(&set.header), ERROR_INVALID_PARAMETER);
  set.header = {disp::kDeviceInfoSetWideColorState, 28, path->targetInfo.adapterId, path->targetInfo.id};
  EXPECT_EQ(disp::DisplayConfigSetDeviceInfo(&set.header), ERROR_INVALID_PARAMETER);

  // A system without the version 2 information: HDR shows through the older one.
  disp::Faults f;
  f.colourInfo2Missing = true;
  disp::SetFaults(f);
  host::AdvancedColorInfo info = host::GetAdvancedColorInfo(gdi);
  EXPECT_TRUE(info.valid);
  EXPECT_EQ(info.activeMode, 2);
  EXPECT_TRUE(info.supported);
  // The older information does not tell HDR from wide colour, so HDR support mirrors the general
  // flag and wide colour reads as unsupported, although this EDID has it.
  EXPECT_EQ(info.hdrSupported, info.supported);
  EXPECT_FALSE(info.wideColorSupported);
  EXPECT_EQ(info.bitsPerColorChannel, 10u);

  // SDR white level: the setting, a failing query, no path.
  EXPECT_EQ(host::GetSdrWhiteLevel(gdi), 1000u);
  EXPECT_TRUE(disp::SetSdrWhiteLevelSetting(name, 2500));
  EXPECT_FALSE(disp::SetSdrWhiteLevelSetting(name, 999));
  EXPECT_FALSE(disp::SetSdrWhiteLevelSetting("\\\\.\\DISPLAY9", 1500));
  EXPECT_EQ(host::GetSdrWhiteLevel(gdi), 2500u);
  f.failingWhiteLevel.insert(name);
  disp::SetFaults(f);
  // Zero means the level could not be read, whether the query failed or the display has no path.
  EXPECT_EQ(host::GetSdrWhiteLevel(gdi), 0u);
  EXPECT_EQ(host::GetSdrWhiteLevel(u"\\\\.\\DISPLAY9"), 0u);
  EXPECT_FALSE(host::GetAdvancedColorInfo(u"\\\\.\\DISPLAY9").valid);
  EXPECT_FALSE(host::SetWideColorState(u"\\\\.\\DISPLAY9", true));
}

// The counter must move even when only the mode changes and the depth stays, because a running
// capture has to learn of it.
TEST_F(ColourTest, EveryModeChangeIsAConfigurationChange) {
  const std::string name = Add(kHdrEdid);
  const std::u16string gdi = Utf8ToUtf16(name);
  uint64_t changes = disp::Read().configChanges;
  // Moves its baseline on each call, so a check covers only the requests made since the previous
  // check.
  auto changed = [&] {
    const uint64_t now = disp::Read().configChanges;
    const bool moved = now != changes;
    changes = now;
    return moved;
  };
  ASSERT_TRUE(host::SetWideColorState(gdi, true));
  EXPECT_TRUE(changed());
  // Wide colour and HDR both use 10 bits here, so comparing depths would miss this change.
  ASSERT_TRUE(host::SetAdvancedColorState(gdi, true));  // same depth, other mode
  EXPECT_TRUE(changed());
  // Repeating the mode already in effect succeeds but must not count as a change.
  ASSERT_TRUE(host::SetAdvancedColorState(gdi, true));  // nothing to do
  EXPECT_FALSE(changed());
  ASSERT_TRUE(host::SetAdvancedColorState(gdi, false));
  EXPECT_TRUE(changed());
  // Leaving HDR ends in SDR at 8 bits, not back in the wide colour mode that was on before it.
  EXPECT_EQ(Get(name).colorBits, 8u);
}

// Checks captured FP16 pixels against what the compositor painted. NextFrame captures a frame and
// decodes its number from the pixels, Painted draws the desktop again for that number, and
// OffLinear compares the two as linear values. Pixels and Painted both give red, green, blue in
// row order, so their indexes match.
class ColourCaptureTest : public ColourTest {
 protected:
  // Red, green, blue of every pixel of the source's frame.
  static std::vector<float> Pixels(host::FrameSource& s) {
    gpu::TextureDesc d = s.GetTexture()->Desc();
    // The rows below are read as four 16-bit halves per pixel, which holds only for this format.
    EXPECT_EQ(d.format, gpu::FORMAT_R16G16B16A16_FLOAT);
    d.usage = gpu::Usage::Staging;
    d.bindFlags = 0;
    d.miscFlags = 0;
    d.cpuAccessFlags = gpu::kCpuAccessRead;
    std::shared_ptr<gpu::Texture2D> staging;
    EXPECT_FALSE(Failed(s.Device()->CreateTexture2D(d, nullptr, 0, &staging)));
    s.Context()->CopyResource(staging.get(), s.GetTexture().get());
    gpu::MappedSubresource m;
    EXPECT_FALSE(Failed(s.Context()->Map(staging.get(), 0, &m)));
    std::vector<float> out;
    for (uint32_t y = 0; y < d.height; ++y) {
      // Rows start rowPitch bytes apart, which can be more than the pixels need, so the offset is
      // not derived from the width.
      const auto* row = reinterpret_cast<const uint16_t*>(m.data + size_t(y) * m.rowPitch);
      for (uint32_t x = 0; x < d.width * 4; ++x)
        if (x % 4 != 3) out.push_back(gpu::HalfToFloat(row[x]));
    }
    s.Context()->Unmap(staging.get(), 0);
    return out;
  }
  // The 8-bit desktop the compositor painted for that frame of the display.
  static std::vector<float> Painted(const disp::Display& d, uint64_t frame) {
    // The rows here are tightly packed, and bytes 2, 1, 0 of each BGRA pixel are taken to get red,
    // green, blue.
    std::vector<uint8_t> bgra(size_t(d.mode.width) * d.mode.height * 4);
    disp::PaintDesktop(d, frame, bgra.data(), d.mode.width * 4, d.mode.width, d.mode.height);
    std::vector<float> out;
    for (size_t i = 0; i < bgra.size(); i += 4)
      for (int c : {2, 1, 0}) out.push_back(bgra[i + c] / 255.0f);
    return out;
  }
  // A new frame, and the number the compositor painted into it, read back through the sRGB
  // encoding of its linear values scaled down by white.
  static uint64_t NextFrame(host::FrameSource& s, const disp::Display& d, float white, std::vector<float>* px) {
    // The tests hold the desktop still, so a redraw is requested for the frame acquired next.
    disp::RequestRedraw();
    EXPECT_EQ(s.AcquireFrame(1000), host::kFrameCopied);
    *px = Pixels(s);
    std::vector<uint8_t> bgra(px->size() / 3 * 4, 255);
    for (size_t i = 0; i < px->size() / 3; ++i)
      for (int c = 0; c < 3; ++c) {
        // Dividing by white brings SDR white back to 1. With white 2, a captured 1.0 becomes 0.5,
        // which encodes to about 0.735 and so to byte 188.
        const float v = std::clamp((*px)[i * 3 + c] / white, 0.0f, 1.0f);
        const float e = v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1 / 2.4f) - 0.055f;
        // Red, index 0, goes to byte 2 and blue to byte 0. Rounding matters because the decoder
        // expects the painted bytes, and truncation could land one below.
        bgra[i * 4 + 2 - c] = static_cast<uint8_t>(std::lround(e * 255));
      }
    auto n = disp::ReadFrameCounter(bgra.data(), d.mode.width * 4, d.mode.width, d.mode.height);
    EXPECT_TRUE(n);
    return n.value_or(0);
  }
  // The sRGB decoding, the inverse of the encoding in NextFrame.
  static float Linear(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }
  // Values that are not scale times the painted sRGB value made linear, within a relative and
  // an absolute tolerance; the first few are reported.
  static size_t OffLinear(const std::vector<float>& got, const std::vector<float>& painted, float scale,
                          float tolerance) {
    // The margin is tolerance * (1 + linear value): at 0.002 it is 0.002 for black and 0.004 for
    // white. Both vectors must have the same length, which the callers assert first.
    size_t off = 0;
    for (size_t i = 0; i < got.size(); ++i)
      if (std::abs(got[i] - scale * Linear(painted[i])) > tolerance + Linear(painted[i]) * tolerance) {
        if (off < 5) ADD_FAILURE() << i << " got " << got[i] << " painted " << painted[i];
        ++off;
      }
    return off;
  }
};

TEST_F(ColourCaptureTest, WideColourDesktopIsCapturedAsLinearScRgbWhenAskedFor) {
  disp::SetDesktopStill(true);
  const std::string name = Add(kHdrEdid);
  // The desktop's mode has to be set before Initialize, which settles the format of the
  // duplication.
  ASSERT_EQ(host::ApplyVirtualMonitorColour(1, Sleeper()), 1);

  host::CaptureDXGI source;
  source.SetClientRotates(true);
  source.SetWantFp16(true);
  ASSERT_TRUE(source.Initialize(false));
  ASSERT_TRUE(source.IsFp16());

  std::vector<float> got;
  // In wide colour mode SDR white sits at 1.0, so neither the decoding nor the comparison scales.
  const uint64_t frame = NextFrame(source, Get(name), 1.0f, &got);
  const std::vector<float> painted = Painted(Get(name), frame);
  ASSERT_EQ(got.size(), painted.size());
  EXPECT_EQ(OffLinear(got, painted, 1.0f, 0.002f), 0u);

  // Back to SDR: the duplication is lost, and the new one is eight-bit.
  ASSERT_EQ(host::ApplyVirtualMonitorColour(0, Sleeper()), 0);
  // The mode change invalidates the running duplication, and frames come again only after
  // Reinitialize. FP16 is still asked for then, but the SDR desktop decides.
  EXPECT_EQ(source.AcquireFrame(100), host::kFramePathLost);
  ASSERT_TRUE(source.Reinitialize(1000));
  EXPECT_FALSE(source.IsFp16());
}

TEST_F(ColourCaptureTest, HdrDesktopPutsSdrWhiteAtTheWhiteLevel) {
  disp::SetDesktopStill(true);
  const std::string name = Add(kHdrEdid, true, disp::kColourModeHdr);
  // A level of 1000 stands for 1.0, so 2000 puts SDR white at 2.0. That is the scale used below,
  // and the tolerance is doubled with it.
  ASSERT_TRUE(disp::SetSdrWhiteLevelSetting(name, 2000));
  host::CaptureDXGI source;
  source.SetClientRotates(true);
  source.SetWantFp16(true);
  ASSERT_TRUE(source.Initialize(false));
  ASSERT_TRUE(source.IsFp16());
  std::vector<float> got;
  const uint64_t frame = NextFrame(source, Get(name), 2.0f, &got);
  const std::vector<float> painted = Painted(Get(name), frame);
  ASSERT_EQ(got.size(), painted.size());
  EXPECT_EQ(OffLinear(got, painted, 2.0f, 0.004f), 0u);
}

TEST_F(ColourCaptureTest, SdrDesktopStaysEightBitWhenFp16IsAskedFor) {
  disp::SetDesktopStill(true);
  Add(kSdrEdid);
  // This EDID has no wide colour, so the desktop stays in SDR and the request for FP16 alone does
  // not change the capture format.
  EXPECT_EQ(host::ApplyVirtualMonitorColour(1, Sleeper()), 0);
  host::CaptureDXGI source;
  source.SetClientRotates(true);
  source.SetWantFp16(true);
  ASSERT_TRUE(source.Initialize(false));
  EXPECT_FALSE(source.IsFp16());
}

}  // namespace
