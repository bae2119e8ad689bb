// panelctl run as a program against a scripted control device.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/devices/device_io.h"
#include "platform/devices/vdd_interface.h"
#include "platform/display/topology.h"
#include "platform/gpu/adapters.h"
#include "platform/gpu/device.h"
#include "platform/security/identity.h"
#include "platform/sync/event.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"


namespace {

namespace vdd = platform::vdd;
using platform::IoReply;
using platform::IoRequest;

// A copy of the parts of a device request that the tests look at. Handle stores one per request,
// so a test can check what panelctl sent after the program has ended.
struct Request {
  uint32_t code = 0;
  std::vector<uint8_t> input;
  uint32_t outCap = 0;
};

// The raw memory of a value, padding included if it has any. It builds both the canned replies and
// the expected inputs, so the two sides of a comparison share one layout and byte order.
template <class T>
std::vector<uint8_t> Bytes(const T& value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  return std::vector<uint8_t>(p, p + sizeof(T));
}

// The reverse of Bytes. A wrong size is reported but does not stop the test: a short input leaves
// the tail of the value zero and a long one is cut, so the copy never runs past either buffer.
// Going through memcpy also avoids any need for the bytes to be aligned for T.
template <class T>
T As(const std::vector<uint8_t>& bytes) {
  T value{};
  EXPECT_EQ(bytes.size(), sizeof(T));
  std::memcpy(&value, bytes.data(), std::min(bytes.size(), sizeof(T)));
  return value;
}

// The whole field is zeroed before the copy, so a shorter name leaves nothing of an earlier one
// behind. The length is not checked: the text must have at most N - 1 units to fit and keep its
// terminator.
template <size_t N>
void SetName(char16_t (&field)[N], const std::u16string& text) {
  std::fill(std::begin(field), std::end(field), u'\0');
  std::copy(text.begin(), text.end(), field);
}

// A control interface that records every request and answers canned replies
// (success with no output unless told otherwise).
class ScriptedDevice {
 public:
  // The endpoint takes three callbacks: one answers requests, one hears of opens and closes, and
  // one decides whether a caller may open the device. admitCallers is captured by value because
  // the parameter is gone once the constructor returns, while the callback lives on.
  explicit ScriptedDevice(bool admitCallers = true)
      : endpoint_([this](const IoRequest& r) { return Handle(r); },
                  [this](uint64_t, bool opened) {
                    // The callback also runs with opened false. Those calls are not counted, so
                    // Opens() is the number of opens so far and not of handles open now.
                    std::lock_guard lock(mutex_);
                    if (opened) ++opens_;
                  },
                  [admitCallers](const platform::CallerIdentity&) { return admitCallers; }) {}

  // Separate from construction, so a test can run panelctl while the interface is absent. The
  // ASSERT leaves just this helper; a test carries on after a failed publish.
  void Publish() { ASSERT_TRUE(endpoint_.PublishInterface(vdd::kInterfaceGuid)); }

  // Sets the standing reply of a code. It replaces the earlier one and serves any number of
  // requests, but replies queued by AnswerFirst for the same code are used up before it.
  void Answer(uint32_t code, platform::NtStatus status, std::vector<uint8_t> output = {}) {
    std::lock_guard lock(mutex_);
    replies_[code] = IoReply{status, std::move(output)};
  }
  // The type of the reply fixes the output length: sizeof(T) bytes, whatever the caller's buffer
  // can hold. The self-test's small-buffer steps depend on that.
  template <class T>
  void AnswerWith(uint32_t code, const T& reply) {
    Answer(code, platform::STATUS_SUCCESS, Bytes(reply));
  }
  // Replies given once each, in order, before the standing reply of the code.
  template <class T>
  void AnswerFirst(uint32_t code, const T& reply) {
    std::lock_guard lock(mutex_);
    once_[code].push_back(IoReply{platform::STATUS_SUCCESS, Bytes(reply)});
  }

  // Returns a copy, taken under the lock, in order of arrival. The list is not cleared between
  // runs, so a test that starts panelctl twice finds the second run's requests behind those of the
  // first.
  std::vector<Request> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int Opens() {
    std::lock_guard lock(mutex_);
    return opens_;
  }

 private:
  IoReply Handle(const IoRequest& r) {
    std::lock_guard lock(mutex_);
    // Recorded before a reply is picked, so requests that end in a refusal are in the list too.
    requests_.push_back({r.code, r.input, r.outCap});
    // Indexing creates an empty queue for a code that has none; it then falls through to the
    // standing reply. The front entry is copied before the erase, which destroys it.
    if (auto& queue = once_[r.code]; !queue.empty()) {
      IoReply reply = queue.front();
      queue.erase(queue.begin());
      return reply;
    }
    auto it = replies_.find(r.code);
    return it == replies_.end() ? IoReply{} : it->second;
  }

  std::mutex mutex_;
  std::map<uint32_t, IoReply> replies_;
  std::map<uint32_t, std::vector<IoReply>> once_;
  std::vector<Request> requests_;
  int opens_ = 0;
  platform::DeviceEndpoint endpoint_;  // last: stops before the state above goes
};

using RunResult = testing_support::ToolRun;

// The newline that ends the text adds no empty last line: "a\nb\n" gives two lines. Empty text
// gives an empty vector, so a caller must be sure of some output before it uses back() or an
// index.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What panelctl writes to stderr when no device interface is published. The wording is compared
// exactly.
const std::string kListMessage = "CM_Get_Device_Interface_List_Size loi (cr=0x0, len=1). Driver da cai chua?\n";

class PanelctlTest : public TempRootTest {
 protected:
  // Runs the panelctl binary found in QEL_BIN_DIR and captures its exit code, stdout and stderr.
  // If the variable is unset the test is marked failed and the current directory is tried, so no
  // null pointer reaches the path. A negative code stands for a run that did not finish; this too
  // is a failure that lets the test go on with the result it has.
  RunResult Run(const std::vector<std::string>& args) {
    const char* bin = std::getenv("QEL_BIN_DIR");
    EXPECT_NE(bin, nullptr);
    const auto run = testing_support::RunCaptured(std::filesystem::path(bin ? bin : ".") / "panelctl", args, dir_);
    if (run.code < 0) ADD_FAILURE() << "panelctl did not run to its end";
    return run;
  }

  // The line panelctl prints first once it has found the interface. The path is looked up at the
  // time of the call, so the device must already be published; without one the result is empty.
  std::string DeviceLine() {
    auto list = platform::ListDeviceInterfaces(vdd::kInterfaceGuid);
    return list.empty() ? std::string() : "Device path: " + list.front() + "\n";
  }

  // A new device for each test, as gtest builds a new fixture each time. It starts unpublished
  // with no replies set, so requests and opens count from zero.
  ScriptedDevice device_;
};

// Usage goes to stdout with exit code 2, and stderr stays empty. "Plug" is in the list because
// command names are case-sensitive, and the empty list is a call with no command at all.
TEST_F(PanelctlTest, MissingOrUnknownCommandPrintsUsageWithoutTouchingTheDevice) {
  device_.Publish();
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"Plug"}, {"selftests"}, {"--help"}}) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    RunResult r = Run(args);
    EXPECT_EQ(r.code, 2);
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 15u);
    EXPECT_EQ(lines[0], "panelctl \xE2\x80\x94 QEL Virtual Display control");
    EXPECT_EQ(lines[5], "  panelctl set-edid <file.bin> | default");
    EXPECT_EQ(lines[14], "  panelctl selftest                      (IOCTL hop le + sai; ket thuc o trang thai da rut)");
    EXPECT_EQ(r.err, "");
  }
  // Checked after all four runs: none of them so much as opened the device, let alone sent a
  // request.
  EXPECT_EQ(device_.Opens(), 0);
  EXPECT_TRUE(device_.Requests().empty());
}

// The second mode has letters after its refresh rate; they are ignored and it still reads as 30
// Hz. The modes keep the order of the arguments, which puts the first one at native index 0.
TEST_F(PanelctlTest, SetModesSendsZeroFilledListWithFirstModeNative) {
  device_.Publish();
  RunResult r = Run({"set-modes", "1920x1080@60", "1280x720@30trailing"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, DeviceLine() + "SET_MODES OK (2 modes, native=0)\n");
  auto reqs = device_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].code, vdd::kIoctlSetModes);
  auto list = As<vdd::VddModeListRequest>(reqs[0].input);
  EXPECT_EQ(list.version, 1u);
  EXPECT_EQ(list.modeCount, 2u);
  EXPECT_EQ(list.nativeIdx, 0u);
  EXPECT_EQ(list.modes[0].width, 1920u);
  EXPECT_EQ(list.modes[0].height, 1080u);
  EXPECT_EQ(list.modes[0].refresh, 60u);
  EXPECT_EQ(list.modes[1].refresh, 30u);
  // Each mode is three 32-bit numbers, 12 bytes, so the two that were given end 24 bytes past the
  // start of modes. The rest of the request, the unused slots included, has to be zero.
  const std::vector<uint8_t> rest(reqs[0].input.begin() + offsetof(vdd::VddModeListRequest, modes) + 2 * 12,
                                  reqs[0].input.end());
  EXPECT_EQ(rest, std::vector<uint8_t>(rest.size(), 0));
}

// There are 70 arguments for 64 slots. The last six would be rejected as modes if they were read,
// so exit code 0 shows that reading stops when the list is full. Mode i is (100+i)x(200+i), so the
// last one kept, i = 63, must be 163x263.
TEST_F(PanelctlTest, SetModesTakesTheFirst64AndDoesNotReadTheRest) {
  device_.Publish();
  std::vector<std::string> args{"set-modes"};
  for (uint32_t i = 0; i < 64; ++i) args.push_back(std::to_string(100 + i) + "x" + std::to_string(200 + i) + "@60");
  for (int i = 0; i < 6; ++i) args.push_back("abc");  // never parsed
  RunResult r = Run(args);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Lines(r.out).back(), "SET_MODES OK (64 modes, native=0)");
  auto reqs = device_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto list = As<vdd::VddModeListRequest>(reqs[0].input);
  EXPECT_EQ(list.modeCount, 64u);
  EXPECT_EQ(list.modes[63].width, 163u);
  EXPECT_EQ(list.modes[63].height, 263u);
}

// One bad mode rejects the whole command, even after a good one as in the first case. A zero
// width, a zero refresh and a missing refresh are all invalid. The modes are read before the
// device is looked up, which is why stdout lacks even the device path line.
TEST_F(PanelctlTest, InvalidModeArgumentsSendNothing) {
  device_.Publish();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"set-modes", "1920x1080@60", "abc"}, "Mode khong hop le: abc (can WxH@R)\n"},
      {{"set-modes", "0x1080@60"}, "Mode khong hop le: 0x1080@60 (can WxH@R)\n"},
      {{"set-modes", "1920x1080@0"}, "Mode khong hop le: 1920x1080@0 (can WxH@R)\n"},
      {{"set-modes", "1920x1080"}, "Mode khong hop le: 1920x1080 (can WxH@R)\n"},
      {{"set-modes"}, "set-modes can it nhat 1 mode\n"},
      {{"set-catalog", "2400x1080@120", "5x5@"}, "Mode khong hop le: 5x5@ (can WxH@R)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(device_.Opens(), 0);
}

// Unlike set-modes, set-catalog accepts an empty list and sends it as a catalog of zero modes.
TEST_F(PanelctlTest, SetCatalogSendsItsModesOrAnEmptyCatalog) {
  device_.Publish();
  RunResult r = Run({"set-catalog"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, DeviceLine() + "SET_CATALOG OK (0 modes)\n");
  r = Run({"set-catalog", "2400x1080@120", "1200x540@60"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Lines(r.out).back(), "SET_CATALOG OK (2 modes)");

  auto reqs = device_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].code, vdd::kIoctlSetCatalog);
  // The request has its full fixed size even when it carries no modes; modeCount alone tells how
  // many slots count.
  ASSERT_EQ(reqs[0].input.size(), sizeof(vdd::VddCatalogRequest));
  auto empty = As<vdd::VddCatalogRequest>(reqs[0].input);
  EXPECT_EQ(empty.version, 1u);
  EXPECT_EQ(empty.modeCount, 0u);
  auto two = As<vdd::VddCatalogRequest>(reqs[1].input);
  EXPECT_EQ(two.modeCount, 2u);
  EXPECT_EQ(two.modes[1].width, 1200u);
  // The slot after the last given mode is zero.
  EXPECT_EQ(two.modes[2].width, 0u);
}

// The word "default" sends a request with size 0 and needs no file. A file longer than the
// 256-byte field is cut to fit and is not rejected.
TEST_F(PanelctlTest, SetEdidSendsDefaultOrTheFileCutTo256Bytes) {
  device_.Publish();
  RunResult r = Run({"set-edid", "default"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Lines(r.out).back(), "SET_EDID OK (0 bytes)");

  std::vector<uint8_t> file(300);
  // Neighbouring bytes differ, so data that arrived shifted or partly blank would not match the
  // file.
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 7 + 1);
  const std::string path = (dir_ / "edid.bin").string();
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // panelctl opens the file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
  r = Run({"set-edid", path});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Lines(r.out).back(), "SET_EDID OK (256 bytes)");

  auto reqs = device_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto def = As<vdd::VddEdidRequest>(reqs[0].input);
  EXPECT_EQ(def.version, 1u);
  EXPECT_EQ(def.size, 0u);
  auto cut = As<vdd::VddEdidRequest>(reqs[1].input);
  EXPECT_EQ(cut.size, 256u);
  EXPECT_TRUE(std::equal(cut.edid, cut.edid + 256, file.begin()));
}

// An empty or missing file exits with 1, while leaving the argument out is a usage error and exits
// with 2. The file is read before the device is opened, so no case reaches the device.
TEST_F(PanelctlTest, SetEdidFileErrorsExitWithoutOpeningTheDevice) {
  device_.Publish();
  const std::string empty = (dir_ / "empty.bin").string();
  std::ofstream(empty, std::ios::binary).close();
  const std::string missing = (dir_ / "missing.bin").string();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"set-edid", empty}, 1, "File EDID rong (dung 'set-edid default' de tra EDID goc)\n"},
      {{"set-edid", missing}, 1, "Khong mo duoc file: " + missing + "\n"},
      {{"set-edid"}, 2, "set-edid can <file.bin>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(device_.Opens(), 0);
}

// The adapter is typed as high:low in hex, but the request stores the low half first: "1:2"
// becomes {version 1, low 2, high 1}. The success line repeats the argument as typed, upper-case
// digits included. Extra arguments are ignored, as the second case shows.
TEST_F(PanelctlTest, SetColorAndSetRenderPayloads) {
  device_.Publish();
  struct Case {
    std::vector<std::string> args;
    std::string ok;
  } cases[] = {
      {{"set-color", "hdr10"}, "SET_COLOR OK (hdr10, ap o lan cam ke)"},
      {{"set-color", "sdr8", "ignored"}, "SET_COLOR OK (sdr8, ap o lan cam ke)"},
      {{"set-render", "1:2"}, "SET_RENDER_ADAPTER OK (1:2)"},
      {{"set-render", "auto"}, "SET_RENDER_ADAPTER OK (auto)"},
      {{"set-render", "ffffffff:DEADBEEF"}, "SET_RENDER_ADAPTER OK (ffffffff:DEADBEEF)"},
  };
  for (const auto& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Lines(r.out).back(), c.ok);
  }
  auto reqs = device_.Requests();
  // One request per case and in table order, so index i below belongs to case i.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].code, vdd::kIoctlSetColor);
  EXPECT_EQ(reqs[0].input, Bytes(vdd::VddColorRequest{1, 1}));
  EXPECT_EQ(reqs[1].input, Bytes(vdd::VddColorRequest{1, 0}));
  EXPECT_EQ(reqs[2].code, vdd::kIoctlSetRenderAdapter);
  EXPECT_EQ(reqs[2].input, Bytes(vdd::VddRenderAdapterRequest{1, 2, 1}));  // {version, low, high}
  EXPECT_EQ(reqs[3].input, Bytes(vdd::VddRenderAdapterRequest{1, 0, 0}));
  // The high half is signed, so ffffffff arrives as -1. Hex digits are accepted in either case.
  EXPECT_EQ(reqs[4].input, Bytes(vdd::VddRenderAdapterRequest{1, 0xDEADBEEFu, -1}));
}

// These are usage errors with exit code 2, unlike a bad mode, which exits with 1. The colour words
// are case-sensitive, so HDR10 is refused. An adapter needs the colon ("12" has none) and hex
// digits ("x:1" has a wrong one).
TEST_F(PanelctlTest, SetColorAndSetRenderArgumentErrorsExit2) {
  device_.Publish();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"set-color"}, "set-color can sdr8 | hdr10\n"},
      {{"set-color", "HDR10"}, "set-color can sdr8 | hdr10\n"},
      {{"set-render"}, "set-render can auto | <luidHigh>:<luidLow>\n"},
      {{"set-render", "12"}, "set-render can auto | <luidHigh hex>:<luidLow hex> (xem 'panelctl adapters')\n"},
      {{"set-render", "x:1"}, "set-render can auto | <luidHigh hex>:<luidLow hex> (xem 'panelctl adapters')\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(device_.Opens(), 0);
}

// The reply claims 70 modes but has room for 64. The header line shows the count as received,
// while the list stops at the end of the array and so never reads beyond it.
TEST_F(PanelctlTest, GetStatePrintsAtMost64ModesAndMarksTheNativeOne) {
  device_.Publish();
  vdd::VddStateReply st{};
  st.version = 6;
  st.plugged = 1;
  st.nativeIdx = 2;
  st.modeCount = 70;  // more than the reply holds
  for (uint32_t i = 0; i < 64; ++i) st.modes[i] = {1000 + i, 500 + i, 60};
  device_.AnswerWith(vdd::kIoctlGetState, st);
  RunResult r = Run({"get-state"});
  EXPECT_EQ(r.code, 0) << r.err;
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 2u + 64u);
  EXPECT_EQ(lines[1], "GET_STATE OK (version=6, plugged=1, nativeIdx=2, modeCount=70)");
  EXPECT_EQ(lines[2], "  [0] 1000x500@60");
  EXPECT_EQ(lines[4], "  [2] 1002x502@60  (native)");
  EXPECT_EQ(lines[65], "  [63] 1063x563@60");
  auto reqs = device_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].outCap, sizeof(vdd::VddStateReply));
}

// Nearly every counter has its own value, so a swapped or misplaced field shows up in the text.
// leaseExpired is filled in too, but its 99 must not appear in the output.
TEST_F(PanelctlTest, InfoPrintsCountersAndAWordPerFlag) {
  device_.Publish();
  vdd::VddInfoReply info{};
  info.version = 1;
  info.caps = 6;
  info.iddcx = 0x1a00;
  info.color = 1;
  info.renderSetLow = 0xabc;
  info.renderSetHigh = 1;
  info.catalog = 3;
  info.plug = 4;
  info.unplug = 5;
  info.assigned = 6;
  info.setDeviceFailed = 7;
  info.acquireFailed = 8;
  info.hotUpdateOk = 9;
  info.fallback = 10;
  info.ioctlFailed = 11;
  info.lastAdapterInit = 0xC0000001;
  info.lastPlug = 0;
  info.d0Entry = 12;
  info.adapterInitFinished = 13;
  info.monitorCreated = 14;
  info.monitorDestroyed = 15;
  info.swapChainGpuLow = 0x12d4f;
  info.swapChainGpuHigh = 0;
  info.d0Exit = 16;
  info.leaseExpired = 99;

  struct Case {
    uint32_t flags;
    std::string first;
  } cases[] = {
      {0x7F, "GET_INFO OK caps=6 iddcx=0x1a00 flags=0x7f [adapterReady modes2 fp16 plugged renderOverride customEdid ]"},
      {0x40, "GET_INFO OK caps=6 iddcx=0x1a00 flags=0x40 []"},
      {0x09, "GET_INFO OK caps=6 iddcx=0x1a00 flags=0x9 [adapterReady plugged ]"},
  };
  // Flag words are printed in bit order, each followed by a space. 0x09 sets bits 0 and 3 and
  // gives "adapterReady plugged ". Bit 6 has no word: 0x40 prints empty brackets, and 0x7F prints
  // the six words of bits 0 to 5. The raw value still shows all bits.
  for (const auto& c : cases) {
    info.flags = c.flags;
    device_.AnswerWith(vdd::kIoctlGetInfo, info);
    RunResult r = Run({"info"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The entire output is compared. An adapter prints its high half unpadded and its low half as
    // eight hex digits, so 1 and 0xabc become 1:00000abc.
    EXPECT_EQ(r.out, DeviceLine() + c.first + "\n" +
                         "  color=hdr10 renderSet=1:00000abc swapChainGpu=0:00012d4f catalog=3\n"
                         "  plug=4 unplug=5 monitorCreated=14 monitorDestroyed=15\n"
                         "  swapchain: assigned=6 setDeviceFailed=7 acquireFailed=8\n"
                         "  hotUpdate: ok=9 fallback=10 | ioctlFailed=11\n"
                         "  d0Entry=12 d0Exit=16 adapterInitFinished=13 lastAdapterInit=0xc0000001 "
                         "lastPlug=0x00000000\n");
  }
}

// The values test the edges of the formatting: 5000000000 frames do not fit in 32 bits, and the
// name ends in U+00E9, which must come out as the two UTF-8 bytes C3 A9.
TEST_F(PanelctlTest, CaptureInfoPrintsStateAndTextureName) {
  device_.Publish();
  vdd::VddCaptureInfo c{};
  c.version = 1;
  c.state = 2;
  c.gen = 3;
  c.width = 2560;
  c.height = 1600;
  c.format = 87;
  c.gpuLow = 0x12d4f;
  c.gpuHigh = 2;
  c.frames = 5000000000ull;
  c.lastFrameQpc = 77;
  c.droppedBusy = 4;
  c.lastError = 0x887A0005;
  SetName(c.name, u"Global\\QelVddFrame_00012D4F_3\u00e9");
  device_.AnswerWith(vdd::kIoctlGetCapture, c);
  RunResult r = Run({"capture-info"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, DeviceLine() +
                       "GET_CAPTURE: state=ready gen=3 2560x1600 format=87 gpu=2:00012d4f frames=5000000000 "
                       "droppedBusy=4 lastError=0x887a0005\n"
                       "  name=Global\\QelVddFrame_00012D4F_3\xC3\xA9\n");

  // A zeroed reply with a state number that has no word: the state prints as "?" and the empty
  // name leaves out the second line.
  c = {};
  c.state = 7;
  device_.AnswerWith(vdd::kIoctlGetCapture, c);
  r = Run({"capture-info"});
  EXPECT_EQ(Lines(r.out).back(),
            "GET_CAPTURE: state=? gen=0 0x0 format=0 gpu=0:00000000 frames=0 droppedBusy=0 lastError=0x00000000");
  EXPECT_EQ(Lines(r.out).size(), 2u);  // no name line

  auto reqs = device_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].code, vdd::kIoctlGetCapture);
  EXPECT_EQ(reqs[0].outCap, sizeof(vdd::VddCaptureInfo));
}

// Start and stop send the same payload, version 1 and a zero, so the two requests differ in their
// control code alone.
TEST_F(PanelctlTest, CaptureStartAndStopSendVersionOne) {
  device_.Publish();
  RunResult r = Run({"capture-start"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Lines(r.out).back(), "START_CAPTURE OK (driver tu tat neu khong ai goi capture-info trong 5 s)");
  r = Run({"capture-stop"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Lines(r.out).back(), "STOP_CAPTURE OK");
  auto reqs = device_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].code, vdd::kIoctlStartCapture);
  EXPECT_EQ(reqs[1].code, vdd::kIoctlStopCapture);
  EXPECT_EQ(reqs[0].input, Bytes(vdd::VddCaptureRequest{1, 0}));
  EXPECT_EQ(reqs[1].input, Bytes(vdd::VddCaptureRequest{1, 0}));
}

// The device answers with an NT status and panelctl prints the system error it maps to: invalid
// parameter becomes 87 and not found becomes 1168. Some commands add a hint after the number. Each
// case uses a control code of its own, so replies left from earlier cases do not matter.
TEST_F(PanelctlTest, RefusedRequestPrintsTheSystemErrorAndExits1) {
  device_.Publish();
  struct Case {
    std::vector<std::string> args;
    uint32_t code;
    platform::NtStatus status;
    std::string err;
  } cases[] = {
      {{"plug"}, vdd::kIoctlPlug, platform::STATUS_INVALID_PARAMETER, "PLUG that bai: 87\n"},
      {{"unplug"}, vdd::kIoctlUnplug, platform::STATUS_INVALID_DEVICE_STATE, "UNPLUG that bai: 22\n"},
      {{"set-modes", "1x1@1"}, vdd::kIoctlSetModes, platform::STATUS_NOT_SUPPORTED,
       "SET_MODES that bai: 50 (50=NOT_SUPPORTED neu chua M3)\n"},
      {{"set-render", "7fff:deadbeef"}, vdd::kIoctlSetRenderAdapter, platform::STATUS_NOT_FOUND,
       "SET_RENDER_ADAPTER that bai: 1168 (1168 = khong co GPU voi LUID do)\n"},
      {{"get-state"}, vdd::kIoctlGetState, platform::STATUS_REVISION_MISMATCH, "GET_STATE that bai: 1306\n"},
      {{"capture-start"}, vdd::kIoctlStartCapture, platform::STATUS_INVALID_DEVICE_REQUEST,
       "START_CAPTURE that bai: 1 (driver caps < 5?)\n"},
      {{"info"}, vdd::kIoctlGetInfo, platform::STATUS_BUFFER_TOO_SMALL, "GET_INFO that bai: 122 (driver caps < 3?)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    device_.Answer(c.code, c.status);
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

// The device is not published here. The arguments are valid, so each command gets as far as the
// search for the interface and fails there with the same message and nothing on stdout.
TEST_F(PanelctlTest, WithoutTheInterfaceDeviceCommandsFailButAdaptersWorks) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"plug"}, {"get-state"}, {"set-modes", "1x1@1"}, {"info"}, {"capture-test"}, {"cursor-info", "5"},
           {"selftest"}}) {
    SCOPED_TRACE(args[0]);
    RunResult r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, kListMessage);
    EXPECT_EQ(r.out, "");
  }

  // Listing adapters needs no device interface. Each 64-bit id holds the high half in its upper 32
  // bits, so 0x00000001'0000abcd is shown as 1:0000abcd.
  platform::gpu::SetAdapters({{0x00000001'0000abcdull, "Test GPU", 0x10DE, 0, 0},
                              {0x00000000'00000005ull, "Basic Render", platform::kBasicRenderVendorId,
                               platform::kAdapterFlagSoftware, 0}},
                             0);
  RunResult r = Run({"adapters"});
  EXPECT_EQ(r.code, 0) << r.err;
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  // rfind with position 0 is a starts-with test. The amount of memory is not checked, just the
  // text on both sides of it.
  EXPECT_EQ(lines[0].rfind("  1:0000abcd  Test GPU  (VRAM ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].back(), ')');
  EXPECT_EQ(lines[0].find("software"), std::string::npos);
  EXPECT_EQ(lines[1].rfind("  0:00000005  Basic Render  (VRAM ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find(" MB, software)"), std::string::npos) << lines[1];
}

// The fixture's own device stays unpublished, so this one, which admits nobody, is the device
// panelctl finds. The lookup succeeds and prints the path; the open then fails with error 5,
// before a request can be sent.
TEST_F(PanelctlTest, RefusedOpenPrintsTheSystemError) {
  ScriptedDevice closed(false);
  closed.Publish();
  RunResult r = Run({"plug"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, DeviceLine());
  EXPECT_EQ(r.err, "CreateFile loi: 5 (5=Access Denied -> kiem tra SDDL INF)\n");
  EXPECT_TRUE(closed.Requests().empty());
}

// Without a number, or with 0, the cursor is printed once. A clear visible flag is printed as
// "hidden" and a clear shape flag as "no-shape", while a clear supported flag prints nothing.
TEST_F(PanelctlTest, CursorInfoPrintsTheCursorOnce) {
  device_.Publish();
  vdd::VddCursorInfo c{};
  c.version = 1;
  c.flags = vdd::kCursorSupported | vdd::kCursorShapePresent;
  c.x = -3;
  c.y = 7;
  c.hotX = 1;
  c.hotY = 2;
  c.shapeId = 9;
  c.type = 2;
  c.width = 32;
  c.height = 32;
  c.pitch = 128;
  c.updates = 5;
  c.lastStatus = 0xC0000001;
  SetName(c.event, u"Global\\QelVddCursor_00012D4F");
  device_.AnswerWith(vdd::kIoctlGetCursor, c);
  RunResult r = Run({"cursor-info"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, DeviceLine() +
                       "GET_CURSOR: flags=supported hidden shape pos=-3,7 hot=1,2 shapeId=9 type=2 32x32 pitch=128 "
                       "updates=5 lastStatus=0xc0000001\n"
                       "  event=Global\\QelVddCursor_00012D4F\n");

  // An empty event name leaves out the event line, so two lines remain: the device path and the
  // cursor.
  c = {};
  c.flags = vdd::kCursorVisible;
  device_.AnswerWith(vdd::kIoctlGetCursor, c);
  r = Run({"cursor-info", "0"});
  EXPECT_EQ(Lines(r.out).back(),
            "GET_CURSOR: flags=visible no-shape pos=0,0 hot=0,0 shapeId=0 type=0 0x0 pitch=0 updates=0 "
            "lastStatus=0x00000000");
  EXPECT_EQ(Lines(r.out).size(), 2u);

  device_.Answer(vdd::kIoctlGetCursor, platform::STATUS_INVALID_DEVICE_REQUEST);
  r = Run({"cursor-info"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "GET_CURSOR that bai: 1 (driver caps < 6?)\n");
}

// The first reply is printed, the second is identical and prints nothing, and the standing reply
// with updates=6 is printed once however often it is read. With the device path and the polling
// note that makes four lines.
TEST_F(PanelctlTest, CursorWatchPrintsOnlyChanges) {
  device_.Publish();
  vdd::VddCursorInfo c{};
  c.flags = vdd::kCursorSupported | vdd::kCursorVisible;
  c.updates = 5;
  device_.AnswerFirst(vdd::kIoctlGetCursor, c);
  device_.AnswerFirst(vdd::kIoctlGetCursor, c);
  // Changing c does not touch the two queued replies, which were copied to bytes when they were
  // added.
  c.updates = 6;
  c.x = 40;
  device_.AnswerWith(vdd::kIoctlGetCursor, c);
  RunResult r = Run({"cursor-info", "1"});
  EXPECT_EQ(r.code, 0) << r.err;
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[2], "  (khong mo duoc event 0 -> poll 50 ms)");  // no event named
  const std::string tail = " ms GET_CURSOR: flags=supported visible no-shape pos=40,0 hot=0,0 shapeId=0 type=0 0x0 "
                           "pitch=0 updates=6 lastStatus=0x00000000";
  EXPECT_EQ(lines[3].rfind("  +", 0), 0u) << lines[3];
  // The line is "  +", a number padded to five characters, then the fixed tail. The elapsed time
  // varies from run to run, so its width is checked and its value is not; the tail starts at 3 + 5
  // = 8.
  EXPECT_EQ(lines[3].size(), 3 + 5 + tail.size()) << lines[3];  // "%5llu"
  EXPECT_EQ(lines[3].substr(8), tail);

  // With the driver's event the watch waits on it instead of polling.
  int error = 0;
  // The event must exist before the run and stay open until it ends, because panelctl opens it by
  // name. The security string lets the system account and the console user in.
  auto event = platform::NamedEvent::Create("Global\\QelVddCursor_00012D4F",
                                            "D:P(A;;GA;;;SY)(A;;GA;;;" + platform::security::ConsoleUserSid() + ")",
                                            false, false, &error);
  ASSERT_TRUE(event) << error;
  c.updates = 7;
  SetName(c.event, u"Global\\QelVddCursor_00012D4F");
  device_.AnswerFirst(vdd::kIoctlGetCursor, c);
  c.updates = 8;
  device_.AnswerWith(vdd::kIoctlGetCursor, c);
  r = Run({"cursor-info", "1"});
  EXPECT_EQ(r.code, 0) << r.err;
  lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;  // each cursor line with its event line, no polling note
  EXPECT_EQ(lines[2], "  event=Global\\QelVddCursor_00012D4F");
  EXPECT_NE(lines[3].find("updates=8"), std::string::npos) << lines[3];
  EXPECT_EQ(lines[4], lines[2]);

  // A later refusal ends the watch quietly.
  device_.AnswerFirst(vdd::kIoctlGetCursor, c);
  // One good reply is queued ahead of this refusal, so the first read works and the next one
  // fails. The watch then ends with code 0 and an empty stderr, long before the requested 600. The
  // path, the cursor and its event make the three lines.
  device_.Answer(vdd::kIoctlGetCursor, platform::STATUS_INVALID_DEVICE_REQUEST);
  r = Run({"cursor-info", "600"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Lines(r.out).size(), 3u) << r.out;
}

// The self-test against a device that accepts everything: every step prints
// one line, and the requests follow the step table.
TEST_F(PanelctlTest, SelfTestRunsEveryStepByCapabilityLevel) {
  device_.Publish();
  struct Case {
    uint32_t caps;
    size_t steps;
    size_t requests;
  } cases[] = {{6, 72, 62}, {5, 72, 62}, {4, 57, 50}};
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caps);
    vdd::VddInfoReply info{};
    info.caps = c.caps;
    info.flags = vdd::kInfoAdapterReady;
    info.color = 1;
    device_.AnswerWith(vdd::kIoctlGetInfo, info);
    // One refusal is planted so that a failing step can be seen: it must print error 50, count as
    // FAIL and turn the exit code to 1.
    device_.Answer(vdd::kIoctlUnplug, platform::STATUS_NOT_SUPPORTED);
    RunResult r = Run({"selftest"});
    EXPECT_EQ(r.code, 1);
    int pass = 0, fail = 0;
    bool skipLine = false;
    // Lines that start with neither mark, such as the skip note, are not counted. The totals are
    // then compared with the summary line that panelctl prints itself.
    for (const auto& line : Lines(r.out)) {
      if (line.rfind("  PASS  ", 0) == 0) ++pass;
      if (line.rfind("  FAIL  ", 0) == 0) ++fail;
      if (line == "  (bo qua chia se khung: driver caps " + std::to_string(c.caps) + " < 5)") skipLine = true;
    }
    EXPECT_EQ(static_cast<size_t>(pass + fail), c.steps);
    EXPECT_EQ(skipLine, c.caps < 5);
    EXPECT_EQ(Lines(r.out).back(),
              "selftest: " + std::to_string(pass) + " PASS, " + std::to_string(fail) + " FAIL");
    EXPECT_NE(r.out.find("  FAIL  UNPLUG (dua ve trang thai da rut) (err=50)\n"), std::string::npos);
    EXPECT_NE(r.out.find("  PASS  GET_INFO\n"), std::string::npos);
    // This step expects an unknown control code to be refused. The scripted device answers any
    // code without a reply with success, so the step fails with error 0.
    EXPECT_NE(r.out.find("  FAIL  IOCTL la bi tu choi (err=0)\n"), std::string::npos);
    // The 8-byte reply buffers are too small for the canned reply: refused as the step expects.
    EXPECT_NE(r.out.find("  PASS  GET_INFO buffer ra qua nho\n"), std::string::npos);
    auto all = device_.Requests();
    // The request list keeps growing over the three runs, so seen marks where the current run
    // began.
    EXPECT_EQ(all.size() - seen, c.requests);
    seen = all.size();
  }
}

// Pins the order and content of the self-test's requests. The indexes below are positions in the
// run at level 6, so a step that sends a request, if added or removed, shifts all that follow.
TEST_F(PanelctlTest, SelfTestRequestsCarryTheTableData) {
  device_.Publish();
  vdd::VddInfoReply info{};
  info.caps = 6;
  info.color = 1;
  device_.AnswerWith(vdd::kIoctlGetInfo, info);
  // The result is not checked: this device accepts even the malformed requests, so steps that
  // expect a refusal fail. What was sent is all that matters here.
  Run({"selftest"});
  auto reqs = device_.Requests();
  ASSERT_EQ(reqs.size(), 62u);

  // Requests in step order (check steps send none).
  const uint32_t expectCodes[] = {
      vdd::kIoctlUnplug, vdd::kIoctlGetInfo, 0x22A3FC, vdd::kIoctlGetState, vdd::kIoctlGetInfo, vdd::kIoctlSetModes,
      vdd::kIoctlSetModes, vdd::kIoctlSetCatalog, vdd::kIoctlSetEdid, vdd::kIoctlSetColor,
      vdd::kIoctlSetRenderAdapter};
  for (size_t i = 0; i < std::size(expectCodes); ++i) EXPECT_EQ(reqs[i].code, expectCodes[i]) << i;
  EXPECT_EQ(reqs[3].outCap, 8u);
  // Three input lengths that cannot hold the structure: 8 bytes and none for the mode list, and 4
  // bytes for the colour.
  EXPECT_EQ(reqs[5].input, std::vector<uint8_t>(8, 0));
  EXPECT_TRUE(reqs[6].input.empty());
  EXPECT_EQ(reqs[9].input.size(), 4u);

  auto modes = [&](size_t i) { return As<vdd::VddModeListRequest>(reqs[i].input); };
  // Each list breaks one rule: version 8 where 1 is used elsewhere, 65 modes for 64 slots, the
  // largest 32-bit count, which would overflow a careless size calculation, and a width of 70000,
  // which does not fit in 16 bits.
  EXPECT_EQ(modes(11).version, 8u);
  EXPECT_EQ(modes(13).modeCount, 65u);
  EXPECT_EQ(modes(14).modeCount, 0xFFFFFFFFu);
  EXPECT_EQ(modes(17).modes[0].width, 70000u);
  auto valid = modes(19);  // count 2, native out of range
  EXPECT_EQ(valid.modeCount, 2u);
  EXPECT_EQ(valid.nativeIdx, 99u);
  EXPECT_EQ(valid.modes[1].height, 720u);

  auto full = As<vdd::VddCatalogRequest>(reqs[24].input);
  // A full catalog. Mode i is (640 + 2i) by (480 + 2i), so the last one is 1662x1502. The next
  // request sets the catalog back to empty.
  EXPECT_EQ(full.modeCount, 512u);
  EXPECT_EQ(full.modes[511].width, 640u + 2 * 511);
  EXPECT_EQ(full.modes[511].height, 480u + 2 * 511);
  EXPECT_EQ(As<vdd::VddCatalogRequest>(reqs[25].input).modeCount, 0u);

  // An EDID block is 128 bytes that add up to 0 modulo 256, the last byte being chosen to make it
  // so. A nonzero result is a broken checksum.
  auto blockSum = [](const vdd::VddEdidRequest& e) {
    unsigned sum = 0;
    for (int i = 0; i < 128; ++i) sum += e.edid[i];
    return sum % 256;
  };
  auto badSum = As<vdd::VddEdidRequest>(reqs[30].input);
  EXPECT_EQ(badSum.size, 128u);
  EXPECT_NE(blockSum(badSum), 0u);
  auto wrongExt = As<vdd::VddEdidRequest>(reqs[31].input);
  // Byte 126 is the number of extension blocks that follow. The checksum is right here, so the
  // extension count is the one thing this request gets wrong.
  EXPECT_EQ(wrongExt.edid[126], 1);
  EXPECT_EQ(blockSum(wrongExt), 0u);
  auto good = As<vdd::VddEdidRequest>(reqs[32].input);
  const uint8_t header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x44, 0xAC, 0x01};
  EXPECT_TRUE(std::equal(std::begin(header), std::end(header), good.edid));
  EXPECT_EQ(good.edid[126], 0);
  EXPECT_EQ(blockSum(good), 0u);
  EXPECT_EQ(As<vdd::VddEdidRequest>(reqs[33].input).size, 0u);

  EXPECT_EQ(reqs[37].input, Bytes(vdd::VddColorRequest{1, 1}));  // back to the initial colour
  // An adapter id that is not expected to exist: low half DEADBEEF, high half 7FFF.
  EXPECT_EQ(reqs[39].input, Bytes(vdd::VddRenderAdapterRequest{1, 0xDEADBEEFu, 0x7FFF}));

  EXPECT_EQ(reqs[41].input, Bytes(vdd::VddCaptureRequest{8, 0}));
  EXPECT_EQ(reqs[43].input.size(), 4u);
  EXPECT_TRUE(reqs[44].input.empty());
  EXPECT_EQ(reqs[45].outCap, 8u);

  auto hot = modes(56);  // update while plugged; slot 1 keeps the earlier list's mode
  EXPECT_EQ(hot.modeCount, 1u);
  EXPECT_EQ(hot.nativeIdx, 0u);
  EXPECT_EQ(hot.modes[0].width, 1280u);
  EXPECT_EQ(hot.modes[1].width, 1280u);
  EXPECT_EQ(modes(57).modeCount, 0u);
  EXPECT_EQ(reqs[61].code, vdd::kIoctlGetInfo);
}

// Sharing must be switched off again on every way out. Even when the start itself is refused, the
// stop request follows it.
TEST_F(PanelctlTest, CaptureTestStopsSharingOnEveryFailure) {
  device_.Publish();
  device_.Answer(vdd::kIoctlStartCapture, platform::STATUS_NOT_SUPPORTED);
  RunResult r = Run({"capture-test", "1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "START_CAPTURE that bai: 50 (driver caps < 5?)\n");
  auto reqs = device_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].code, vdd::kIoctlStopCapture);
  EXPECT_EQ(reqs[1].input, Bytes(vdd::VddCaptureRequest{1, 0}));

  // Accepted, but no texture appears (monitor unplugged): gives up after 3 s.
  device_.Answer(vdd::kIoctlStartCapture, platform::STATUS_SUCCESS);
  vdd::VddCaptureInfo waiting{};
  waiting.version = 1;
  waiting.state = vdd::kCaptureWaiting;
  device_.AnswerWith(vdd::kIoctlGetCapture, waiting);
  // The counter may already have moved in this process, so the test compares the difference and
  // not the value.
  const uint64_t redraws = platform::display::RedrawRequests();
  r = Run({"capture-test"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(platform::display::RedrawRequests(), redraws + 1);  // the desktop is repainted once
  EXPECT_EQ(r.err, "Khong co texture sau 3 s (man ao da cam chua?)\n");
  EXPECT_EQ(Lines(r.out).back(),
            "GET_CAPTURE: state=waiting gen=0 0x0 format=0 gpu=0:00000000 frames=0 droppedBusy=0 "
            "lastError=0x00000000");
  reqs = device_.Requests();
  EXPECT_EQ(reqs[2].code, vdd::kIoctlStartCapture);
  // Two requests are left from the first run. The second adds the start, at least one state query
  // and the stop, which makes five or more.
  EXPECT_GT(reqs.size(), 4u);
  EXPECT_EQ(reqs.back().code, vdd::kIoctlStopCapture);
}

}  // namespace

namespace {

// A shared capture texture as the driver makes it, with a writer that hands
// every frame over under the keyed mutex (key 1) and takes it back at key 0.
class CaptureSource {
 public:
  // Split into 32-bit halves this is 1:0000abcd. Ready() reports the same id, so panelctl looks
  // for the GPU on which the texture really lives.
  static constexpr uint64_t kLuid = 0x00000001'0000abcdull;
  static constexpr const char* kName = "Global\\QelVddFrame_0000ABCD_1";

  // The steps depend on each other: the adapter must be registered before a device can be made on
  // it, then come the texture, its shared name and last the writer thread. Each failure is
  // recorded and the constructor returns early, as an ASSERT cannot be used in a constructor; the
  // writer is then not started.
  CaptureSource() {
    platform::gpu::SetAdapters({{kLuid, "Test GPU", 0x10DE, 0, 0}}, 0);
    namespace gpu = platform::gpu;
    EXPECT_EQ(gpu::CreateDevice(kLuid, 0, &device_), platform::S_OK);
    if (!device_) return;
    gpu::TextureDesc desc;
    desc.width = 64;
    desc.height = 32;
    desc.format = gpu::FORMAT_B8G8R8A8_TYPELESS;
    desc.bindFlags = gpu::kBindRenderTarget | gpu::kBindShaderResource;
    // The keyed mutex lets two processes take turns on the texture, and the NT handle is needed to
    // share it under a name.
    desc.miscFlags = gpu::kMiscSharedKeyedMutex | gpu::kMiscSharedNtHandle;
    EXPECT_EQ(device_->CreateTexture2D(desc, nullptr, 0, &texture_), platform::S_OK);
    if (!texture_) return;
    const std::string sddl = "D:P(A;;GA;;;SY)(A;;GA;;;" + platform::security::ConsoleUserSid() + ")";
    // The handle is kept in a member because the name can be opened just as long as something
    // holds the shared object.
    EXPECT_EQ(texture_->CreateSharedHandle(sddl, gpu::kSharedResourceRead | gpu::kSharedResourceWrite, kName, &shared_),
              platform::S_OK);
    writer_ = std::thread([this] {
      auto* mutex = texture_->GetKeyedMutex();
      while (!stop_) {
        // The wait is limited to 20 ms so that the loop looks at stop_ again even when a reader
        // keeps the texture. After a time-out the mutex is not owned, so the release must be
        // skipped.
        if (mutex->AcquireSync(vdd::kKeyFreeForDriver, 20) != platform::S_OK) continue;
        // Releasing with the other key wakes the reader. No pixels are drawn; the hand-over itself
        // is what counts as a new frame.
        mutex->ReleaseSync(vdd::kKeyFrameReady);
      }
    });
  }
  // The thread uses texture_, so it must have ended before the members are destroyed, and a
  // std::thread that is still joinable would end the process. It is not joinable when the
  // constructor returned early.
  ~CaptureSource() {
    stop_ = true;
    if (writer_.joinable()) writer_.join();
  }

  // A reply that matches the texture above in size, format, GPU and name. These must be kept in
  // step by hand, the name above all, as it is written once as narrow and once as UTF-16 text. The
  // generation is a parameter so that a test can pretend the texture was replaced.
  static vdd::VddCaptureInfo Ready(uint32_t gen) {
    vdd::VddCaptureInfo c{};
    c.version = 1;
    c.state = vdd::kCaptureReady;
    c.gen = gen;
    c.width = 64;
    c.height = 32;
    c.format = platform::gpu::FORMAT_B8G8R8A8_TYPELESS;
    c.gpuLow = static_cast<uint32_t>(kLuid);
    c.gpuHigh = static_cast<int32_t>(kLuid >> 32);
    c.frames = 10;
    c.droppedBusy = 2;
    SetName(c.name, u"Global\\QelVddFrame_0000ABCD_1");
    return c;
  }

 private:
  std::shared_ptr<platform::gpu::Device> device_;
  std::shared_ptr<platform::gpu::Texture2D> texture_;
  std::unique_ptr<platform::gpu::SharedHandle> shared_;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

// The frames are read from a real shared texture; the device supplies just the description of it.
TEST_F(PanelctlTest, CaptureTestCountsFramesFromTheSharedTexture) {
  CaptureSource source;
  device_.Publish();
  device_.AnswerWith(vdd::kIoctlGetCapture, CaptureSource::Ready(1));
  RunResult r = Run({"capture-test", "1"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Mo texture OK: 64x32 format=87 \xE2\x80\x94 doc khung 1 s"), std::string::npos) << r.out;
  const auto lines = Lines(r.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].rfind("Ket qua: ", 0), 0u) << r.out;
  // The number of frames depends on timing, so the test asks for anything but zero.
  EXPECT_EQ(lines[lines.size() - 2].find("Ket qua: 0 khung"), std::string::npos) << r.out;
  // The standing reply reports 10 frames and 2 dropped each time. The output says 0 and 0, so it
  // shows the change during the run and not the totals.
  EXPECT_EQ(lines.back(), "  driver chep 0 khung, bo 0 khung vi app dang giu texture");
  auto reqs = device_.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.front().code, vdd::kIoctlStartCapture);
  EXPECT_EQ(reqs.back().code, vdd::kIoctlStopCapture);
}

TEST_F(PanelctlTest, CaptureTestFailsWhenTheDriverReplacesTheTexture) {
  CaptureSource source;
  device_.Publish();
  // The first reply leads to a texture that opens, and all later ones report generation 2. That
  // ends the test with exit code 1 and without the closing driver counts.
  device_.AnswerFirst(vdd::kIoctlGetCapture, CaptureSource::Ready(1));
  device_.AnswerWith(vdd::kIoctlGetCapture, CaptureSource::Ready(2));
  RunResult r = Run({"capture-test", "5"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("Generation doi 1 -> 2 (driver dung lai texture: doi co / GPU / rut man)\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("driver chep"), std::string::npos);
  EXPECT_EQ(device_.Requests().back().code, vdd::kIoctlStopCapture);
}

// The adapter is registered but no texture is shared, so the two lookups can fail one after the
// other: first an unknown GPU, then a known GPU with a name nobody has created. Sharing is stopped
// in both cases.
TEST_F(PanelctlTest, CaptureTestNeedsTheReportedGpuAndTexture) {
  platform::gpu::SetAdapters({{CaptureSource::kLuid, "Test GPU", 0x10DE, 0, 0}}, 0);
  device_.Publish();
  vdd::VddCaptureInfo c = CaptureSource::Ready(1);
  c.gpuLow = 0xDEADBEEF;
  c.gpuHigh = 0x7FFF;
  device_.AnswerWith(vdd::kIoctlGetCapture, c);
  RunResult r = Run({"capture-test", "1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Khong thay GPU 7fff:deadbeef\n");
  EXPECT_EQ(device_.Requests().back().code, vdd::kIoctlStopCapture);

  device_.AnswerWith(vdd::kIoctlGetCapture, CaptureSource::Ready(1));  // nobody shares that name
  r = Run({"capture-test", "1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "OpenSharedResourceByName loi 0x80070002 (0x80070005 = DACL / namespace; 0x80070002 = khong thay ten)\n");
  EXPECT_EQ(device_.Requests().back().code, vdd::kIoctlStopCapture);
}

}  // namespace
