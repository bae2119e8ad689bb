// The camera service with the camera source library: applications list, open, read and close
// "QEL Camera"; the main program's feed reaches them; applications, the service and loopback
// readers come and go at any moment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "camera_source/src/shared_frame_reader.h"
#include "host/media/camera/vcam/vcam_feed.h"
#include "platform/camera/camera_client.h"
#include "platform/camera/camera_protocol.h"
#include "platform/camera/camera_service.h"
#include "platform/camera/v4l2_feed.h"
#include "platform/media/shared_camera_frame.h"
#include "platform/mf/errors.h"
#include "platform/mf/system/startup.h"
#include "platform/mf/system/virtual_camera.h"
#include "platform/process/com.h"
#include "platform/security/identity.h"
#include "platform/stores/registry.h"
#include "platform/sync/event.h"
#include "platform/sync/named_section.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"

namespace {

namespace cf = platform::camframe;
namespace cam = platform::camera;
using testing_support::WaitFor;

constexpr const char* kClassId = "{A1B2C3D4-5E6F-4A7B-8C9D-E0F1A2B3C4D5}";

bool SectionExists() { return std::filesystem::exists("/dev/shm" + platform::ShmNameFor(cf::kSectionName)); }

// Average luma of a frame's middle row.
int MiddleLuma(const cam::CameraFrame& f) {
  const size_t row = f.height / 2;
  long sum = 0;
  for (size_t x = 0; x < f.width; ++x) sum += f.nv12[row * f.width + x];
  return int(sum / long(f.width));
}

class CameraServiceTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    ASSERT_GE(platform::mf::MFStartup(platform::mf::MF_VERSION), 0);
    // The registrar's work: the class and the stored camera, as an administrator.
    const char* old = std::getenv("QEL_IDENTITY");
    const std::string saved = old ? old : "";
    ::setenv("QEL_IDENTITY", "admin", 1);
    const auto clsid = platform::com::ParseGuid(kClassId);
    ASSERT_TRUE(clsid);
    ASSERT_TRUE(platform::WriteString(platform::Hive::LocalMachine,
                                      platform::com::ClassKey(*clsid) + "\\InprocServer32", "", QEL_VCAM_LIBRARY));
    platform::com::ComPtr<platform::mf::IMFVirtualCamera> camera;
    ASSERT_GE(platform::mf::MFCreateVirtualCamera(platform::mf::MFVirtualCameraType_SoftwareCameraSource,
                                                  platform::mf::MFVirtualCameraLifetime_System,
                                                  platform::mf::MFVirtualCameraAccess_AllUsers, "QEL Camera", kClassId,
                                                  nullptr, 0, camera.ReleaseAndGetAddressOf()),
              0);
    ASSERT_GE(camera->Start(nullptr), 0);
    if (saved.empty()) ::unsetenv("QEL_IDENTITY");
    else ::setenv("QEL_IDENTITY", saved.c_str(), 1);
  }
  void TearDown() override {
    service_.Stop();
    for (pid_t pid : kids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    // A service program started on first use (this process adopts it, see below).
    testing_support::KillAllWithEnv("QEL_SYSTEM_ROOT", root_.string());
    WaitFor([] { return ::waitpid(-1, nullptr, WNOHANG) <= 0; }, 2000);
    platform::RemoveAbandonedSections();
    EXPECT_FALSE(SectionExists());
    platform::mf::MFShutdown();
    TempRootTest::TearDown();
  }
  void StartService() {
    service_.SetLogger([this](const std::string& line) {
      std::lock_guard lock(logMu_);
      log_ += line + "\n";
    });
    std::string why;
    ASSERT_TRUE(service_.Start(&why)) << why;
  }
  std::string Log() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  cam::CameraService service_;
  std::mutex logMu_;
  std::string log_;
  std::vector<pid_t> kids_;
};

TEST_F(CameraServiceTest, AnApplicationGetsEachOfferedSizeAndThePreviewOnceTheFeedWrites) {
  StartService();
  cam::CameraClient app;
  ASSERT_TRUE(app.Connect(false));
  std::vector<cam::CameraListing> cams;
  ASSERT_TRUE(app.List(&cams));
  ASSERT_EQ(cams.size(), 1u);
  EXPECT_EQ(cams[0].name, "QEL Camera");

  EXPECT_EQ(app.Open("QEL Camera", 800, 600), platform::E_INVALIDARG);
  EXPECT_EQ(app.Open("Other Camera", 1280, 720), platform::E_NOTFOUND);

  // Without the main program: the moving bar, at every offered size.
  for (const auto& [w, h] : {std::pair{1280u, 720u}, std::pair{1920u, 1080u}, std::pair{640u, 480u}}) {
    ASSERT_EQ(app.Open("QEL Camera", w, h), platform::S_OK) << w;
    cam::CameraFrame a, b;
    ASSERT_EQ(app.ReadFrame(3000, &a), platform::S_OK);
    EXPECT_EQ(a.width, w);
    EXPECT_EQ(a.height, h);
    ASSERT_EQ(a.nv12.size(), size_t(w) * h * 3 / 2);
    ASSERT_TRUE(WaitFor([&] { return app.ReadFrame(3000, &b) == platform::S_OK && b.nv12 != a.nv12; }, 5000))
        << "the bar moves";
    ASSERT_EQ(app.Close(), platform::S_OK);
  }

  // The main program feeds a uniform grey picture: the application gets it.
  ASSERT_EQ(app.Open("QEL Camera", 1280, 720), platform::S_OK);
  cam::CameraFrame f;
  ASSERT_EQ(app.ReadFrame(3000, &f), platform::S_OK);
  host::VCamFeed feed;
  feed.SetFlip(false, false);
  ASSERT_TRUE(WaitFor(
      [&] {
        app.ReadFrame(3000, &f);
        if (!feed.OpenForWrite(1280, 720)) return false;
        feed.WriteFrame(1280, 720);  // the packed buffer is zero-filled: black luma
        return true;
      },
      5000));
  ASSERT_TRUE(WaitFor(
      [&] {
        if (feed.OpenForWrite(1280, 720)) feed.WriteFrame(1280, 720);
        return app.ReadFrame(3000, &f) == platform::S_OK && MiddleLuma(f) == 0;
      },
      5000));
  const auto st = host::ReadVirtualCameraStatus();
  EXPECT_TRUE(st.active);
  EXPECT_EQ(st.wantW, 1280u);
  EXPECT_EQ(st.wantH, 720u);
  EXPECT_GT(st.readRealCount, 0u);

  // Closing stops the main program's readback within 1.5 s (with a margin for a loaded machine).
  ASSERT_EQ(app.Close(), platform::S_OK);
  EXPECT_TRUE(WaitFor([&] { return !feed.OpenForWrite(1280, 720); }, 3000));
  feed.Close();
  EXPECT_TRUE(WaitFor([] { return !SectionExists(); }, 3000));
  const std::string log = Log();
  EXPECT_NE(log.find("opened QEL Camera at 1920x1080"), std::string::npos) << log;
  EXPECT_NE(log.find("closed QEL Camera"), std::string::npos) << log;
}

TEST_F(CameraServiceTest, AKilledApplicationHasItsSourceClosed) {
  StartService();
  const pid_t pid = ::fork();
  if (pid == 0) {
    cam::CameraClient app;
    cam::CameraFrame f;
    if (!app.Connect(false) || app.Open("QEL Camera", 640, 480) != platform::S_OK) ::_exit(1);
    for (;;) app.ReadFrame(1000, &f);
  }
  kids_.push_back(pid);
  ASSERT_TRUE(WaitFor([] { return host::ReadVirtualCameraStatus().readCount > 3; }, 10000));
  EXPECT_EQ(service_.ClientCount(), 1u);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  kids_.clear();
  // The service notices, shuts the source down, and with it the section goes.
  EXPECT_TRUE(WaitFor([&] { return service_.ClientCount() == 0 && !SectionExists(); }, 10000));
  EXPECT_NE(Log().find("application gone: closed QEL Camera"), std::string::npos) << Log();
}

TEST_F(CameraServiceTest, TheServiceProgramStartsOnFirstUseRunsOncePerRootAndItsDeathFreesTheApplications) {
  const char* binDir = std::getenv("QEL_BIN_DIR");
  const std::filesystem::path bin = binDir ? std::filesystem::path(binDir)
                                           : std::filesystem::read_symlink("/proc/self/exe").parent_path();
  // The service detaches from its starter; this process takes it in so that it can reap it.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  cam::CameraClient app;
  ASSERT_TRUE(app.Connect(true, 10000)) << "started on first use";
  ASSERT_EQ(app.Open("QEL Camera", 640, 480), platform::S_OK);
  cam::CameraFrame f;
  ASSERT_EQ(app.ReadFrame(3000, &f), platform::S_OK);

  const auto second = testing_support::RunCaptured(bin / "qel-camerasvc", {}, dir_, 10000);
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.out.find("already running"), std::string::npos) << second.out;

  // Kill the service (its pid from the root's process table is not known here: find it by root).
  testing_support::KillAllWithEnv("QEL_SYSTEM_ROOT", root_.string());
  const auto start = std::chrono::steady_clock::now();
  platform::HResult hr = platform::S_OK;
  while (hr == platform::S_OK && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
    hr = app.ReadFrame(1000, &f);
  EXPECT_EQ(hr, cam::HR_SERVICE_GONE);
  EXPECT_FALSE(app.Connected());
  // Its source died with it; the section is left to the sweep.
  EXPECT_TRUE(WaitFor([] { return platform::RemoveAbandonedSections(), !SectionExists(); }, 5000));
}

TEST_F(CameraServiceTest, MalformedRequestsEndOnlyThatConnection) {
  StartService();
  const std::string path = cam::ServiceSocketPath().string();
  for (const std::vector<uint8_t>& junk :
       {std::vector<uint8_t>{1, 2, 3}, std::vector<uint8_t>{9, 0, 0, 0, 0, 0, 0, 0},
        std::vector<uint8_t>{2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, std::vector<uint8_t>{2, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3}}) {
    cam::CameraClient probe;
    ASSERT_TRUE(probe.Connect(false));
    // Through a second raw connection: the junk, then nothing.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL), ssize_t(junk.size()));
    ::close(fd);
    std::vector<cam::CameraListing> cams;
    EXPECT_TRUE(probe.List(&cams));
    EXPECT_EQ(cams.size(), 1u);
  }
  EXPECT_TRUE(WaitFor([&] { return service_.ClientCount() == 0; }, 10000));
}

// ---- the loopback device, through a scripted V4L2 ----

class ScriptedV4l2 : public cam::IV4l2System {
 public:
  struct Output : cam::IV4l2Output {
    explicit Output(ScriptedV4l2* s) : s(s) {}
    bool Write(const uint8_t* data, size_t size) override {
      std::lock_guard lock(s->mu);
      s->frames.emplace_back(data, data + size);
      return !s->writeFails;
    }
    ScriptedV4l2* s;
  };
  std::vector<std::string> FindLoopbackDevices() override {
    std::lock_guard lock(mu);
    return devices;
  }
  std::unique_ptr<cam::IV4l2Output> OpenOutput(const std::string& path, uint32_t w, uint32_t h,
                                               std::string* why) override {
    std::lock_guard lock(mu);
    opens.push_back(path + " " + std::to_string(w) + "x" + std::to_string(h));
    if (refuse) {
      *why = path + " refused the format";
      return nullptr;
    }
    return std::make_unique<Output>(this);
  }
  bool OpenedByOthers(const std::string&) override {
    std::lock_guard lock(mu);
    return readers;
  }
  size_t FrameCount() {
    std::lock_guard lock(mu);
    return frames.size();
  }
  std::mutex mu;
  std::vector<std::string> devices;
  std::vector<std::string> opens;
  std::vector<std::vector<uint8_t>> frames;
  bool refuse = false;
  bool readers = false;
  bool writeFails = false;
};

TEST_F(CameraServiceTest, TheLoopbackDeviceIsFedOnlyWhileAProgramHasItOpen) {
  auto v4l2 = std::make_shared<ScriptedV4l2>();
  cam::V4l2Feed loop(v4l2, "QEL Camera", 20);
  std::mutex mu;
  std::string log;
  loop.SetLogger([&](const std::string& l) {
    std::lock_guard lock(mu);
    log += l + "\n";
  });
  loop.Start();
  // No device yet, then one that refuses the format, then one that takes it.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  {
    std::lock_guard lock(v4l2->mu);
    v4l2->devices = {"/dev/video7"};
    v4l2->refuse = true;
  }
  ASSERT_TRUE(WaitFor([&] { return std::lock_guard(mu), log.find("refused the format") != std::string::npos; }, 5000));
  {
    std::lock_guard lock(v4l2->mu);
    v4l2->refuse = false;
  }
  ASSERT_TRUE(WaitFor([&] { return v4l2->FrameCount() == 1; }, 5000));
  {
    std::lock_guard lock(v4l2->mu);
    EXPECT_EQ(v4l2->opens.back(), "/dev/video7 1280x720");
    ASSERT_EQ(v4l2->frames[0].size(), 1280u * 720 * 3 / 2);
    EXPECT_EQ(v4l2->frames[0][0], 16) << "a black first picture";
  }
  // Nobody reads: the camera stays closed and nothing more is written.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(v4l2->FrameCount(), 1u);
  EXPECT_FALSE(loop.Feeding());
  EXPECT_FALSE(host::ReadVirtualCameraStatus().active);

  // A program opens the device: frames flow and the webcam counts as in use.
  {
    std::lock_guard lock(v4l2->mu);
    v4l2->readers = true;
  }
  ASSERT_TRUE(WaitFor([&] { return v4l2->FrameCount() > 5; }, 10000));
  EXPECT_TRUE(loop.Feeding());
  EXPECT_TRUE(host::ReadVirtualCameraStatus().active);
  EXPECT_EQ(host::ReadVirtualCameraStatus().wantW, 1280u);

  // It closes the device: the camera closes, and the webcam's stamps stop.
  {
    std::lock_guard lock(v4l2->mu);
    v4l2->readers = false;
  }
  ASSERT_TRUE(WaitFor([&] { return !loop.Feeding(); }, 5000));
  EXPECT_TRUE(WaitFor([] { return !SectionExists(); }, 5000));
  loop.Stop();
  std::lock_guard lock(mu);
  EXPECT_NE(log.find("a program reads /dev/video7: camera opened"), std::string::npos) << log;
  EXPECT_NE(log.find("no program reads /dev/video7 any more: camera closed"), std::string::npos) << log;
}

TEST(LoopbackDevice, ARealDeviceTakesTheFormat) {
  auto real = cam::RealV4l2System();
  const auto devices = real->FindLoopbackDevices();
  if (devices.empty())
    GTEST_SKIP() << "no v4l2loopback device labelled \"QEL Camera\" (modprobe v4l2loopback card_label=\"QEL Camera\" "
                    "exclusive_caps=1)";
  std::string why;
  auto out = real->OpenOutput(devices[0], 1280, 720, &why);
  if (!out) GTEST_SKIP() << why;
  std::vector<uint8_t> black(1280 * 720 * 3 / 2, 128);
  EXPECT_TRUE(out->Write(black.data(), black.size()));
}

}  // namespace
