// selftest: valid and invalid requests against the control interface, one PASS/FAIL line each.
#include <cstdio>
#include <cstring>

#include "tools/panelctl/panelctl.h"

namespace panelctl {

namespace vdd = platform::vdd;

namespace {

// Both counters last for the whole process. SelfTestReport raises one of them per result, and
// CmdSelfTest turns them into the summary line and the exit code.
int g_passed = 0;
int g_failed = 0;

// A failed step is counted and printed but does not stop the run, so later steps still execute and
// may fail as a consequence.
void SelfTestReport(const char* name, bool ok, int error) {
  if (ok) {
    std::printf("  PASS  %s\n", name);
    ++g_passed;
  } else {
    std::printf("  FAIL  %s (err=%lu)\n", name, static_cast<unsigned long>(error));
    ++g_failed;
  }
}

bool Send(platform::DeviceHandle& dev, uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outCap) {
  // Cleared before the request so that a FAIL line cannot show an error left over from an earlier
  // step.
  SetLastError(0);
  return Ioctl(dev, code, in, inLen, out, outCap);
}

void ExpectAccepted(platform::DeviceHandle& dev, const char* name, uint32_t code, const void* in, uint32_t inLen,
                    void* out = nullptr, uint32_t outCap = 0) {
  const bool ok = Send(dev, code, in, inLen, out, outCap);
  SelfTestReport(name, ok, LastError());
}

// Passes on any failure of the request: the error code is not compared with an expected one, just
// printed when the request is wrongly accepted.
void ExpectRejected(platform::DeviceHandle& dev, const char* name, uint32_t code, const void* in, uint32_t inLen,
                    void* out = nullptr, uint32_t outCap = 0) {
  const bool ok = !Send(dev, code, in, inLen, out, outCap);
  SelfTestReport(name, ok, LastError());
}

// Judges data that an earlier request returned. No request is made here, so a FAIL line shows
// err=0.
void Check(const char* name, bool condition) { SelfTestReport(name, condition, 0); }

// The catalog request is large; it stays out of the stack.
vdd::VddCatalogRequest g_catalog;

// The steps depend on their order: each section starts from the driver state that the previous one
// left. The run ends unplugged, with an empty catalog, the default EDID and the initial colour
// mode, but with the 1280x720@60 mode list of the last accepted SET_MODES.
void RunSteps(platform::DeviceHandle& dev) {
  // Built as a Windows control code: 0x22 << 16 | 2 << 14 | 0x8FF << 2 | 0 = 0x22A3FC.
  constexpr uint32_t kUndefinedCode = 0x22A3FC;  // device 0x22, function 0x8FF, buffered, write access
  uint8_t smallBuf[8];
  // A zero-filled 8-byte buffer for the invalid-size steps.
  auto small = [&]() {
    // Zeroed on each call because the buffer also serves as an output buffer, so a request may
    // have written to it.
    std::memset(smallBuf, 0, sizeof smallBuf);
    return smallBuf;
  };
  vdd::VddInfoReply initial, info, final;
  vdd::VddStateReply state;
  vdd::VddCaptureInfo capture;
  vdd::VddModeListRequest modes;
  vdd::VddEdidRequest edid;
  vdd::VddCatalogRequest& catalog = g_catalog;
  vdd::VddColorRequest color{};
  vdd::VddRenderAdapterRequest render{};
  vdd::VddCaptureRequest cap{};
  // The requests start zeroed so that fields and array entries the steps do not set are sent as
  // zeros, not as stack contents.
  std::memset(&modes, 0, sizeof modes);
  std::memset(&edid, 0, sizeof edid);
  std::memset(&catalog, 0, sizeof catalog);
  std::memset(&state, 0, sizeof state);
  std::memset(&capture, 0, sizeof capture);

  // Must come before the first GET_INFO. If the display was plugged, this unplug is then already
  // part of the initial counters and does not upset the +1 comparison at the end. The later checks
  // for plugged == 0 and for a waiting capture need this state too.
  ExpectAccepted(dev, "UNPLUG (dua ve trang thai da rut)", vdd::kIoctlUnplug, nullptr, 0);
  // If GET_INFO fails, the zeros remain: caps is 0, both checks below fail and the capture section
  // is skipped.
  std::memset(&initial, 0, sizeof initial);
  ExpectAccepted(dev, "GET_INFO", vdd::kIoctlGetInfo, nullptr, 0, &initial, sizeof initial);
  Check("GET_INFO caps >= 3", initial.caps >= 3);
  Check("adapter san sang", (initial.flags & vdd::kInfoAdapterReady) != 0);
  ExpectRejected(dev, "IOCTL la bi tu choi", kUndefinedCode, nullptr, 0);

  ExpectRejected(dev, "GET_STATE buffer ra qua nho", vdd::kIoctlGetState, nullptr, 0, small(), 8);
  ExpectRejected(dev, "GET_INFO buffer ra qua nho", vdd::kIoctlGetInfo, nullptr, 0, small(), 8);
  ExpectRejected(dev, "SET_MODES buffer vao thieu", vdd::kIoctlSetModes, small(), 8);
  ExpectRejected(dev, "SET_MODES khong co buffer", vdd::kIoctlSetModes, nullptr, 0);
  ExpectRejected(dev, "SET_CATALOG buffer vao thieu", vdd::kIoctlSetCatalog, small(), 8);
  ExpectRejected(dev, "SET_EDID buffer vao thieu", vdd::kIoctlSetEdid, small(), 8);
  ExpectRejected(dev, "SET_COLOR buffer vao thieu", vdd::kIoctlSetColor, small(), 4);
  ExpectRejected(dev, "SET_RENDER_ADAPTER buffer vao thieu", vdd::kIoctlSetRenderAdapter, small(), 4);

  // Sends modes as it stands at the moment of the call, so fields are changed first and sent
  // afterwards. The trailing nullptr and 0 are required: default arguments do not apply when a
  // function is called through a pointer.
  auto sendModes = [&](const char* name, bool accept) {
    (accept ? ExpectAccepted : ExpectRejected)(dev, name, vdd::kIoctlSetModes, &modes, sizeof modes, nullptr, 0);
  };
  // Each bad request spoils one thing and the next step repairs it before spoiling another. Here
  // the count and the 1920x1080@60 mode are good, so the version is what has to cause the
  // rejection.
  modes.version = 8;
  modes.modeCount = 1;
  modes.nativeIdx = 0;
  modes.modes[0] = {1920, 1080, 60};
  sendModes("SET_MODES sai version", false);
  modes.version = 1;
  modes.modeCount = 0;
  sendModes("SET_MODES count = 0", false);
  // The byte length sent stays sizeof modes whatever the count claims, so the driver has to judge
  // the count itself.
  modes.modeCount = 65;
  sendModes("SET_MODES count vuot gioi han", false);
  // The largest 32-bit count: multiplied by an entry size in 32 bits it would wrap to a smaller
  // number, which a length comparison could then accept.
  modes.modeCount = 0xFFFFFFFFu;
  sendModes("SET_MODES count 0xFFFFFFFF", false);
  modes.modeCount = 1;
  modes.modes[0] = {0, 1080, 60};
  sendModes("SET_MODES rong = 0", false);
  modes.modes[0] = {1920, 1080, 0};
  sendModes("SET_MODES tan so = 0", false);
  // 70000 does not fit 16 bits. Cut to 16 bits it would be 4464 and look like a plausible width.
  modes.modes[0] = {70000, 1080, 60};
  sendModes("SET_MODES rong qua lon", false);
  modes.modes[0] = {1920, 1080, 5000};
  sendModes("SET_MODES tan so qua lon", false);
  modes.modeCount = 2;
  modes.modes[0] = {1920, 1080, 60};
  modes.modes[1] = {1280, 720, 60};
  // Index 99 is outside the two modes. The request is still expected to succeed, with the index
  // read back as 0 below.
  modes.nativeIdx = 99;
  sendModes("SET_MODES hop le (native ngoai khoang -> 0)", true);
  std::memset(&state, 0, sizeof state);
  ExpectAccepted(dev, "GET_STATE", vdd::kIoctlGetState, nullptr, 0, &state, sizeof state);
  // Compares one field from each entry, the width of the first and the height of the second, which
  // shows that both arrived and kept their order.
  Check("GET_STATE phan anh SET_MODES", state.modeCount == 2 && state.nativeIdx == 0 && state.modes[0].width == 1920 &&
                                            state.modes[1].height == 720 && state.plugged == 0);

  auto sendCatalog = [&](const char* name, bool accept) {
    (accept ? ExpectAccepted : ExpectRejected)(dev, name, vdd::kIoctlSetCatalog, &catalog, sizeof catalog, nullptr, 0);
  };
  // A count of 0 is valid for the catalog, unlike for SET_MODES, so the version is the one wrong
  // field here.
  catalog.version = 99;
  catalog.modeCount = 0;
  sendCatalog("SET_CATALOG sai version", false);
  catalog.version = 1;
  catalog.modeCount = 513;
  sendCatalog("SET_CATALOG count vuot gioi han", false);
  catalog.modeCount = 1;
  catalog.modes[0] = {1920, 0, 60};
  sendCatalog("SET_CATALOG mode hong", false);
  catalog.modeCount = vdd::kMaxCatalogModes;
  // Gives distinct modes with even sizes: entry 0 is 640x480, entry 1 is 642x482, and entry 511 is
  // 1662x1502.
  for (uint32_t i = 0; i < vdd::kMaxCatalogModes; ++i) catalog.modes[i] = {640 + 2 * i, 480 + 2 * i, 60};
  sendCatalog("SET_CATALOG day 512 mode", true);
  // Empties the catalog again so that the test modes are gone before the display is plugged in.
  catalog.modeCount = 0;
  sendCatalog("SET_CATALOG xoa", true);

  auto sendEdid = [&](const char* name, bool accept) {
    (accept ? ExpectAccepted : ExpectRejected)(dev, name, vdd::kIoctlSetEdid, &edid, sizeof edid, nullptr, 0);
  };
  edid.version = 99;
  edid.size = 0;
  sendEdid("SET_EDID sai version", false);
  edid.version = 1;
  edid.size = 100;
  sendEdid("SET_EDID co khong chia het 128", false);
  // 512 is a multiple of 128, so this step tests the upper limit and not the block size.
  edid.size = 512;
  sendEdid("SET_EDID co vuot 256", false);
  edid.size = 128;
  std::memset(edid.edid, 0x11, sizeof edid.edid);
  sendEdid("SET_EDID sai header", false);
  static const uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  // Builds one block that is right in header, extension count and checksum. The steps below then
  // break one of these at a time.
  std::memset(edid.edid, 0, sizeof edid.edid);
  std::memcpy(edid.edid, kHeader, sizeof kHeader);
  edid.edid[8] = 0x44;
  edid.edid[9] = 0xAC;
  edid.edid[10] = 0x01;
  edid.edid[126] = 0;
  FixEdidChecksums(edid.edid, 128);
  // The first 127 bytes sum to 1771, which is 235 modulo 256, so the right checksum is 21.
  // Flipping the lowest bit makes it 20 and the block sums to 255 instead of 0.
  edid.edid[127] ^= 1;
  sendEdid("SET_EDID sai checksum", false);
  // Byte 126 now announces one extension block while size still covers just the base block. The
  // checksum is computed again so that this mismatch is the only error.
  edid.edid[126] = 1;
  FixEdidChecksums(edid.edid, 128);
  sendEdid("SET_EDID so block mo rong khong khop co", false);
  edid.edid[126] = 0;
  FixEdidChecksums(edid.edid, 128);
  sendEdid("SET_EDID 128 byte hop le", true);
  // Size 0 asks for the default EDID, which takes back the test block accepted just before.
  edid.size = 0;
  sendEdid("SET_EDID tra mac dinh", true);

  auto sendColor = [&](const char* name, bool accept) {
    (accept ? ExpectAccepted : ExpectRejected)(dev, name, vdd::kIoctlSetColor, &color, sizeof color, nullptr, 0);
  };
  color = {99, 0};
  sendColor("SET_COLOR sai version", false);
  color = {1, 77};
  sendColor("SET_COLOR che do la", false);
  color = {1, 0};
  sendColor("SET_COLOR sdr8", true);
  // Puts back the colour mode read by the first GET_INFO, since the step before may have changed
  // it.
  color = {1, initial.color};
  sendColor("SET_COLOR tra che do ban dau", true);

  auto sendRender = [&](const char* name, bool accept) {
    (accept ? ExpectAccepted : ExpectRejected)(dev, name, vdd::kIoctlSetRenderAdapter, &render, sizeof render,
                                               nullptr, 0);
  };
  render = {99, 0, 0};
  sendRender("SET_RENDER_ADAPTER sai version", false);
  render = {1, 0xDEADBEEFu, 0x7FFF};
  sendRender("SET_RENDER_ADAPTER LUID khong ton tai", false);
  // A zero LUID hands the choice of adapter back to the driver.
  render = {1, 0, 0};
  sendRender("SET_RENDER_ADAPTER tu chon", true);

  // The capture requests are tried from caps 5 on. Below that, a skip line is printed that counts
  // neither as PASS nor as FAIL.
  if (initial.caps >= 5) {
    cap = {8, 0};
    ExpectRejected(dev, "START_CAPTURE sai version", vdd::kIoctlStartCapture, &cap, sizeof cap);
    cap = {1, 1};
    ExpectRejected(dev, "START_CAPTURE Reserved != 0", vdd::kIoctlStartCapture, &cap, sizeof cap);
    ExpectRejected(dev, "START_CAPTURE buffer vao thieu", vdd::kIoctlStartCapture, small(), 4);
    ExpectRejected(dev, "STOP_CAPTURE khong co buffer", vdd::kIoctlStopCapture, nullptr, 0);
    ExpectRejected(dev, "GET_CAPTURE buffer ra qua nho", vdd::kIoctlGetCapture, nullptr, 0, small(), 8);
    cap = {1, 0};
    // The display is still unplugged here, so sharing can be switched on but has no frames yet:
    // the check expects the waiting state, generation 0 and an empty texture name.
    ExpectAccepted(dev, "START_CAPTURE", vdd::kIoctlStartCapture, &cap, sizeof cap);
    ExpectAccepted(dev, "START_CAPTURE lan 2 (idempotent)", vdd::kIoctlStartCapture, &cap, sizeof cap);
    std::memset(&capture, 0, sizeof capture);
    ExpectAccepted(dev, "GET_CAPTURE", vdd::kIoctlGetCapture, nullptr, 0, &capture, sizeof capture);
    Check("GET_CAPTURE khi chua cam: waiting, chua co texture",
          capture.state == vdd::kCaptureWaiting && capture.gen == 0 && capture.name[0] == 0);
    std::memset(&info, 0, sizeof info);
    ExpectAccepted(dev, "GET_INFO khi dang chia se", vdd::kIoctlGetInfo, nullptr, 0, &info, sizeof info);
    Check("GET_INFO co co CAPTURE_ACTIVE", (info.flags & vdd::kInfoCaptureActive) != 0);
    // Sharing is switched off again before PLUG, so the plug steps run without it.
    ExpectAccepted(dev, "STOP_CAPTURE", vdd::kIoctlStopCapture, &cap, sizeof cap);
    ExpectAccepted(dev, "STOP_CAPTURE lan 2 (idempotent)", vdd::kIoctlStopCapture, &cap, sizeof cap);
    ExpectAccepted(dev, "GET_CAPTURE sau STOP", vdd::kIoctlGetCapture, nullptr, 0, &capture, sizeof capture);
    Check("GET_CAPTURE sau STOP: off", capture.state == vdd::kCaptureOff && capture.gen == 0);
  } else {
    std::printf("  (bo qua chia se khung: driver caps %u < 5)\n", initial.caps);
  }

  ExpectAccepted(dev, "PLUG", vdd::kIoctlPlug, nullptr, 0);
  ExpectAccepted(dev, "PLUG lan 2 (idempotent)", vdd::kIoctlPlug, nullptr, 0);
  ExpectAccepted(dev, "GET_STATE khi dang cam", vdd::kIoctlGetState, nullptr, 0, &state, sizeof state);
  Check("PluggedIn = 1", state.plugged == 1);
  // All fields are set anew because the earlier steps left two modes and native index 99 in the
  // request.
  modes.version = 1;
  modes.modeCount = 1;
  modes.modes[0] = {1280, 720, 60};
  modes.nativeIdx = 0;
  sendModes("SET_MODES khi dang cam (cap nhat nong)", true);
  // Breaks just the count. The GET_STATE that follows must still show the 1280x720 list and the
  // plugged display, so a rejected update may not change anything.
  modes.modeCount = 0;
  sendModes("SET_MODES hong khi dang cam bi tu choi", false);
  ExpectAccepted(dev, "GET_STATE sau SET_MODES hong", vdd::kIoctlGetState, nullptr, 0, &state, sizeof state);
  Check("thang cu con nguyen + van cam", state.plugged == 1 && state.modeCount == 1 && state.modes[0].width == 1280);
  ExpectAccepted(dev, "UNPLUG", vdd::kIoctlUnplug, nullptr, 0);
  ExpectAccepted(dev, "UNPLUG lan 2 (idempotent)", vdd::kIoctlUnplug, nullptr, 0);
  std::memset(&final, 0, sizeof final);
  ExpectAccepted(dev, "GET_INFO cuoi", vdd::kIoctlGetInfo, nullptr, 0, &final, sizeof final);
  Check("da rut", (final.flags & vdd::kInfoPlugged) == 0);
  // PLUG and UNPLUG were each sent twice since the initial snapshot, but the repeats must not
  // count, so each counter grows by exactly one. Another program plugging or unplugging during the
  // run would make this check fail.
  Check("dem cam/rut tang dung 1", final.plug == initial.plug + 1 && final.unplug == initial.unplug + 1);
}

}  // namespace

void FixEdidChecksums(uint8_t* edid, size_t size) {
  // Handles whole blocks only: a size below 128 changes nothing, and bytes after the last full
  // block stay as they are.
  for (size_t block = 0; block + 128 <= size; block += 128) {
    unsigned sum = 0;
    for (size_t i = 0; i < 127; ++i) sum += edid[block + i];
    // The outer modulo covers a sum that is already a multiple of 256: 256 - 0 would be 256, which
    // has to become 0. A sum of 1771 gives 256 - 235 = 21.
    edid[block + 127] = static_cast<uint8_t>((256 - sum % 256) % 256);
  }
}

// Returns 1 both when the device cannot be opened and when at least one step failed. Skipped steps
// do not affect the result.
int CmdSelfTest() {
  auto dev = OpenControlDevice();
  if (!dev) return 1;
  RunSteps(*dev);
  dev.reset();
  std::printf("selftest: %d PASS, %d FAIL\n", g_passed, g_failed);
  return g_failed != 0 ? 1 : 0;
}

}  // namespace panelctl
