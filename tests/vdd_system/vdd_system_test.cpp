// The display driver as the system runs it: the driver host program loads the
// driver for the device node that qeldevnode installs, and this test process
// reads its frames, cursor and monitors from outside, as the main program does.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/devices/device_io.h"
#include "platform/devices/vdd_interface.h"
#include "platform/display/topology.h"
#include "platform/gpu/device.h"
#include "platform/security/identity.h"
#include "platform/sync/event.h"
#include "tests/gpu/fork_child.h"
#include "tests/support/child_process.h"
#include "tests/support/display_driver_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace platform;
using namespace platform::vdd;
using testing_support::Spawn;
using testing_support::WaitExit;
using testing_support::Narrow;
using testing_support::WaitFor;

// One request on a handle opened around it, as the application layer does.
struct Reply {
  bool ok = false;
  int error = 0;
  std::vector<uint8_t> out;
};

Reply Request(uint32_t code, const void* in, uint32_t inLen, uint32_t outCap) {
  Reply r;
  auto list = ListDeviceInterfaces(kInterfaceGuid);
  if (list.empty()) {
    r.error = ERROR_FILE_NOT_FOUND;
    return r;
  }
  auto h = OpenDevice(list.front(), &r.error);
  if (!h) return r;
  r.out.resize(outCap);
  uint32_t got = 0;
  r.ok = DeviceIoControl(*h, code, in, inLen, r.out.data(), outCap, &got, &r.error);
  r.out.resize(got);
  return r;
}

template <typename T>
std::optional<T> Get(uint32_t code) {
  Reply r = Request(code, nullptr, 0, sizeof(T));
  if (!r.ok || r.out.size() != sizeof(T)) return std::nullopt;
  T t;
  std::memcpy(&t, r.out.data(), sizeof t);
  return t;
}

bool Send(uint32_t code, const void* in = nullptr, uint32_t inLen = 0) { return Request(code, in, inLen, 0).ok; }

// Polls the capture every second, as a reader does, so the driver's 5 s lease holds while a
// test waits on slow child processes.
class CaptureLease {
 public:
  CaptureLease()
      : thread_([this] {
          std::unique_lock lock(mu_);
          while (!cv_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; }))
            Get<VddCaptureInfo>(kIoctlGetCapture);
        }) {}
  ~CaptureLease() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

class VddSystemTest : public DisplayDriverTest {
 protected:
  static VddCaptureInfo WaitCaptureReady() {
    VddCaptureInfo c{};
    WaitFor(
        [&] {
          auto r = Get<VddCaptureInfo>(kIoctlGetCapture);
          if (r) c = *r;
          return r && r->state == kCaptureReady;
        },
        10000);
    return c;
  }
};

// Runs a console tool to its end; its exit code and everything it printed.
struct ToolRun {
  int rc = -1;
  std::string output;
};
ToolRun RunCapture(const std::string& tool, const std::string& args) {
  ToolRun r;
  std::string cmd = "'" + (DisplayDriverTest::BinDir() / tool).string() + "' " + args + " 2>&1";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.output.append(buf, n);
  int status = ::pclose(f);
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Opens the capture texture as a reader in this process and reads the painted frame counter.
struct Reader {
  std::shared_ptr<gpu::Device> device;
  std::shared_ptr<gpu::Texture2D> shared;
  std::shared_ptr<gpu::Texture2D> staging;

  HResult Open(const VddCaptureInfo& c) {
    uint64_t luid = (uint64_t(uint32_t(c.gpuHigh)) << 32) | c.gpuLow;
    HResult hr = gpu::CreateDevice(luid, gpu::kCreateBgraSupport, &device);
    if (Failed(hr)) return hr;
    hr = device->OpenSharedResourceByName(Narrow(c.name, 64), gpu::kSharedResourceRead | gpu::kSharedResourceWrite,
                                          &shared);
    if (Failed(hr)) return hr;
    gpu::TextureDesc d = shared->Desc();
    d.usage = gpu::Usage::Staging;
    d.bindFlags = 0;
    d.miscFlags = 0;
    d.cpuAccessFlags = gpu::kCpuAccessRead;
    if (d.format == gpu::FORMAT_B8G8R8A8_TYPELESS) d.format = gpu::FORMAT_B8G8R8A8_UNORM;
    return device->CreateTexture2D(d, nullptr, 0, &staging);
  }
  // The frame number of the next frame the driver hands over; none on time-out.
  std::optional<uint64_t> NextFrame(uint32_t ms = 1000) {
    HResult hr = shared->GetKeyedMutex()->AcquireSync(kKeyFrameReady, ms);
    if (hr != S_OK && hr != gpu::HR_WAIT_ABANDONED) return std::nullopt;
    device->ImmediateContext()->CopyResource(staging.get(), shared.get());
    shared->GetKeyedMutex()->ReleaseSync(kKeyFreeForDriver);
    gpu::MappedSubresource m;
    if (Failed(device->ImmediateContext()->Map(staging.get(), 0, &m))) return std::nullopt;
    auto n = display::ReadFrameCounter(m.data, m.rowPitch, staging->Desc().width, staging->Desc().height);
    device->ImmediateContext()->Unmap(staging.get(), 0);
    return n;
  }
};

TEST_F(VddSystemTest, PluggedMonitorJoinsTheTopologyUntilUnplugOrLeaseLapse) {
  ASSERT_TRUE(Send(kIoctlPlug));
  ASSERT_TRUE(WaitFor([] { return testing_support::VirtualMonitorOnDesktop().has_value(); }, 5000));
  auto d = *testing_support::VirtualMonitorOnDesktop();
  EXPECT_EQ(display::EdidManufacturer(d.edid), "QEL");
  EXPECT_NE(d.monitorId.find("MONITOR\\QEL"), std::string::npos) << d.monitorId;
  EXPECT_NE(d.adapterId.find("ROOT\\QEL"), std::string::npos) << d.adapterId;
  EXPECT_EQ(d.mode, (display::Mode{1920, 1080, 60}));

  ASSERT_TRUE(Send(kIoctlUnplug));
  EXPECT_TRUE(WaitFor([] { return !testing_support::VirtualMonitorOnDesktop(); }, 5000));

  // A lease that nobody renews takes the monitor away.
  VddLeaseRequest lease{1, 3000};
  ASSERT_TRUE(Send(kIoctlSetDisplayLease, &lease, sizeof lease));
  ASSERT_TRUE(Send(kIoctlPlug));
  ASSERT_TRUE(WaitFor([] { return testing_support::VirtualMonitorOnDesktop().has_value(); }, 5000));
  EXPECT_TRUE(WaitFor([] { return !testing_support::VirtualMonitorOnDesktop(); }, 8000));
  auto info = Get<VddInfoReply>(kIoctlGetInfo);
  ASSERT_TRUE(info);
  EXPECT_GE(info->leaseExpired, 1u);
  EXPECT_FALSE(info->flags & kInfoPlugged);
}

TEST_F(VddSystemTest, FramesAndCursorReachAReaderInAnotherProcess) {
  ASSERT_TRUE(Send(kIoctlPlug));
  VddCaptureRequest start{1, 0};
  ASSERT_TRUE(Send(kIoctlStartCapture, &start, sizeof start));
  VddCaptureInfo c = WaitCaptureReady();
  ASSERT_EQ(c.state, kCaptureReady);
  EXPECT_EQ(c.width, 1920u);
  EXPECT_EQ(c.height, 1080u);
  Reader reader;
  ASSERT_EQ(reader.Open(c), S_OK);

  // The compositor's frame counter advances from frame to frame.
  std::vector<uint64_t> seen;
  for (int i = 0; i < 3; ++i) {
    auto n = reader.NextFrame();
    ASSERT_TRUE(n) << "frame " << i;
    seen.push_back(*n);
  }
  EXPECT_LT(seen[0], seen[1]);
  EXPECT_LT(seen[1], seen[2]);

  // A reader that holds the texture costs the driver frames, counted, never a wait.
  ASSERT_EQ(reader.shared->GetKeyedMutex()->AcquireSync(kKeyFrameReady, 1000), S_OK);
  uint32_t busyBefore = Get<VddCaptureInfo>(kIoctlGetCapture)->droppedBusy;
  EXPECT_TRUE(WaitFor([&] { return Get<VddCaptureInfo>(kIoctlGetCapture)->droppedBusy > busyBefore + 2; }, 5000));
  reader.shared->GetKeyedMutex()->ReleaseSync(kKeyFreeForDriver);

  // The cursor event fires when the pointer moves over the virtual monitor.
  auto cursor = Get<VddCursorInfo>(kIoctlGetCursor);
  ASSERT_TRUE(cursor);
  EXPECT_TRUE(cursor->flags & kCursorSupported);
  int err = 0;
  auto ev = NamedEvent::Open(Narrow(cursor->event, 64), security::kGenericExecute, &err);
  ASSERT_TRUE(ev) << err;
  auto d = *testing_support::VirtualMonitorOnDesktop();
  while (ev->Wait(0) == WAIT_OBJECT_0) {
  }
  display::MoveCursor(d.x + 40, d.y + 30);
  EXPECT_EQ(ev->Wait(3000), WAIT_OBJECT_0);
  EXPECT_TRUE(WaitFor(
      [] {
        auto ci = Get<VddCursorInfo>(kIoctlGetCursor);
        return ci && ci->x == 40 && ci->y == 30 && (ci->flags & kCursorVisible);
      },
      3000));

  // A mode change makes a new texture under a new name.
  VddModeListRequest modes{};
  modes.version = 1;
  modes.modeCount = 1;
  modes.modes[0] = {1280, 720, 60};
  ASSERT_TRUE(Send(kIoctlSetModes, &modes, sizeof modes));
  VddCaptureInfo after{};
  ASSERT_TRUE(WaitFor(
      [&] {
        auto r = Get<VddCaptureInfo>(kIoctlGetCapture);
        if (r) after = *r;
        return r && r->state == kCaptureReady && r->gen != c.gen;
      },
      5000));
  EXPECT_EQ(after.width, 1280u);
  EXPECT_NE(Narrow(after.name, 64), Narrow(c.name, 64));
}

TEST_F(VddSystemTest, PanelctlCommandsAsSeparateProcesses) {
  struct Case {
    const char* args;
    int rc;
    const char* expect;
  };
  const Case cases[] = {
      {"get-state", 0, "GET_STATE OK (version=6, plugged=0, nativeIdx=0, modeCount=2)"},
      {"plug", 0, "PLUG OK"},
      {"set-modes 1920x1080@60 1280x720@60", 0, "SET_MODES OK (2 modes, native=0)"},
      {"set-modes 1920x1080@60 abc", 1, "Mode khong hop le: abc (can WxH@R)"},
      {"set-catalog 2400x1080@120", 0, "SET_CATALOG OK (1 modes)"},
      {"set-edid default", 0, "SET_EDID OK (0 bytes)"},
      {"set-color sdr8", 0, "SET_COLOR OK (sdr8, ap o lan cam ke)"},
      {"set-color hdr12", 2, "set-color can sdr8 | hdr10"},
      {"set-render 7fff:deadbeef", 1, "SET_RENDER_ADAPTER that bai: 1168"},
      {"info", 0, "[adapterReady modes2 fp16 plugged ]"},
      {"adapters", 0, "Stand-in Graphics Adapter"},
      {"capture-start", 0, "START_CAPTURE OK"},
      {"capture-info", 0, "GET_CAPTURE: state="},
      {"capture-test 3", 0, "Ket qua: "},
      {"cursor-info", 0, "GET_CURSOR: flags=supported"},
      {"unplug", 0, "UNPLUG OK"},
      {"get-state", 0, "plugged=0"},
      {"Plug", 2, "panelctl plug"},
  };
  for (const auto& c : cases) {
    ToolRun r = RunCapture("panelctl", c.args);
    EXPECT_EQ(r.rc, c.rc) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.expect), std::string::npos) << c.args << "\n" << r.output;
  }
}

// Run as a child of the tests below (self-exec with a filter); does nothing in a normal run.
TEST(VddSystemChild, OpenCaptureTexture) {
  const char* act = std::getenv("QEL_VDD_CHILD");
  if (!act) GTEST_SKIP();
  auto c = Get<VddCaptureInfo>(kIoctlGetCapture);
  if (!c) std::_Exit(20);
  Reader r;
  HResult hr = r.Open(*c);
  if (std::string(act) == "open") std::_Exit(hr == S_OK ? 0 : hr == gpu::E_ACCESSDENIED ? 5 : 21);
  if (hr != S_OK) std::_Exit(21);
  if (std::string(act) == "wait") {
    // Wait on a key nobody releases until killed; the marker says the wait begins.
    std::ofstream(std::getenv("QEL_VDD_CHILD_MARK")) << "waiting";
    r.shared->GetKeyedMutex()->AcquireSync(7, 60000);
    std::_Exit(23);
  }
  // "hold": take the texture and die holding it.
  if (r.shared->GetKeyedMutex()->AcquireSync(kKeyFrameReady, 3000) != S_OK) std::_Exit(22);
  ::kill(::getpid(), SIGKILL);
}

pid_t StartChild(const std::string& action, const std::string& identity = "", const std::string& mark = "") {
  // Everything the child needs is prepared before fork: only exec runs in it.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("QEL_VDD_CHILD", 0) == 0 || kv.rfind("QEL_IDENTITY=", 0) == 0) continue;
    env.push_back(kv);
  }
  env.push_back("QEL_VDD_CHILD=" + action);
  if (!identity.empty()) env.push_back("QEL_IDENTITY=" + identity);
  if (!mark.empty()) env.push_back("QEL_VDD_CHILD_MARK=" + mark);
  std::vector<char*> envp;
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=VddSystemChild.OpenCaptureTexture";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execve(self.c_str(), argv, envp.data());
    ::_exit(127);
  }
  return pid;
}

// The child's exit code (128 + signal when killed); -1 when it did not end within 20 s.
int RunChild(const std::string& action, const std::string& identity = "") {
  const pid_t pid = StartChild(action, identity);
  int status = 0;
  if (!WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20000)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

TEST_F(VddSystemTest, OnlyTheConsoleUserOpensTheTextureAndADeadHolderDoesNotWedgeTheDriver) {
  ASSERT_TRUE(Send(kIoctlPlug));
  VddCaptureRequest start{1, 0};
  ASSERT_TRUE(Send(kIoctlStartCapture, &start, sizeof start));
  ASSERT_EQ(WaitCaptureReady().state, kCaptureReady);
  CaptureLease lease;

  EXPECT_EQ(RunChild("open"), 0);
  EXPECT_EQ(RunChild("open", "user:someone-else"), 5);

  // A reader killed while it holds the texture: the driver goes on copying frames.
  EXPECT_EQ(RunChild("hold"), 128 + SIGKILL);
  uint64_t framesBefore = Get<VddCaptureInfo>(kIoctlGetCapture)->frames;
  EXPECT_TRUE(WaitFor([&] { return Get<VddCaptureInfo>(kIoctlGetCapture)->frames > framesBefore + 2; }, 5000));
}

// Readers killed while they wait on the texture, while they hold it and in between, again
// and again: the driver keeps copying frames to the next reader and answers its requests.
TEST_F(VddSystemTest, KilledReadersNeverWedgeTheDriver) {
  ASSERT_TRUE(Send(kIoctlPlug));
  VddCaptureRequest start{1, 0};
  ASSERT_TRUE(Send(kIoctlStartCapture, &start, sizeof start));
  ASSERT_EQ(WaitCaptureReady().state, kCaptureReady);
  CaptureLease lease;
  const fs::path run = dir_ / "panelctl";
  fs::create_directories(run);
  auto readable = [&] {
    std::ifstream in(run / "out");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.find("Mo texture OK") != std::string::npos;
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // panelctl reading frames, killed mid-run: mostly inside its wait for the next frame.
    pid_t reader = testing_support::StartCaptured(BinDir() / "panelctl", {"capture-test", "20"}, run);
    ASSERT_TRUE(WaitFor(readable, 10000));
    ASSERT_TRUE(WaitFor([&] { return gpu_test::BlockedInFutex(reader); }, 10000));
    ::kill(reader, SIGKILL);
    testing_support::FinishCaptured(reader, run);

    // A reader killed surely inside its wait.
    const std::string mark = (dir_ / ("waiting" + std::to_string(round))).string();
    pid_t waiter = StartChild("wait", "", mark);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(mark) && gpu_test::BlockedInFutex(waiter); }, 10000));
    ::kill(waiter, SIGKILL);
    EXPECT_EQ(WaitExit(waiter, 10000), std::nullopt);

    // One killed while it holds the texture.
    EXPECT_EQ(RunChild("hold"), 128 + SIGKILL);

    // From other processes with a time limit: a wedged driver answers nothing.
    const auto next = testing_support::RunCaptured(BinDir() / "panelctl", {"capture-test", "1"}, run, 20000);
    EXPECT_EQ(next.code, 0) << next.out << next.err;
    EXPECT_NE(next.out.find("Ket qua: "), std::string::npos) << next.out;
    const auto info = testing_support::RunCaptured(BinDir() / "panelctl", {"capture-info"}, run, 20000);
    EXPECT_EQ(info.code, 0) << info.out << info.err;
  }
}

TEST_F(VddSystemTest, KillingTheDriverHostLeavesReadersStanding) {
  ASSERT_TRUE(Send(kIoctlPlug));
  VddCaptureRequest start{1, 0};
  ASSERT_TRUE(Send(kIoctlStartCapture, &start, sizeof start));
  VddCaptureInfo c = WaitCaptureReady();
  Reader reader;
  ASSERT_EQ(reader.Open(c), S_OK);
  ASSERT_TRUE(reader.NextFrame());

  auto cursor = Get<VddCursorInfo>(kIoctlGetCursor);
  ASSERT_TRUE(cursor);
  ASSERT_NE(cursor->event[0], 0);
  const fs::path texture = "/dev/shm" + ShmNameFor(Narrow(c.name, 64));
  const fs::path event = "/dev/shm" + ShmNameFor(Narrow(cursor->event, 64));

  ::kill(host_, SIGKILL);
  WaitExit(host_, 5000);
  host_ = -1;
  // Its texture and event stay named until the next driver host removes them.
  EXPECT_TRUE(fs::exists(texture));
  EXPECT_TRUE(fs::exists(event));
  // The device is gone; the mapping this reader holds stays readable and nothing hangs.
  EXPECT_FALSE(Get<VddCaptureInfo>(kIoctlGetCapture));
  reader.NextFrame(300);  // a frame the driver handed over before it died, if any
  EXPECT_FALSE(reader.NextFrame(300));
  EXPECT_TRUE(WaitFor([] { return !testing_support::VirtualMonitorOnDesktop(); }, 5000));

  // A new driver host brings the device back; the texture has a new name.
  StartHost();
  ASSERT_TRUE(WaitForReady());
  EXPECT_FALSE(fs::exists(texture));
  EXPECT_FALSE(fs::exists(event));
  ASSERT_TRUE(Send(kIoctlPlug));
  ASSERT_TRUE(Send(kIoctlStartCapture, &start, sizeof start));
  VddCaptureInfo again = WaitCaptureReady();
  EXPECT_EQ(again.state, kCaptureReady);
  EXPECT_NE(Narrow(again.name, 64), Narrow(c.name, 64));
}

}  // namespace
