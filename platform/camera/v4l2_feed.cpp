/*
 * Copies camera frames to a loopback video device while some other process has that device open. A
 * single worker thread, Run, holds the device and the camera session and decides on each round
 * which of them to open, use or close. Start and Stop steer it through a flag guarded by a mutex,
 * with a condition variable to cut its pauses short, while the frame count and feeding state are
 * atomics that other threads can read. The logger is not guarded, so it has to be set before
 * Start. Device and process access goes through IV4l2System, which lets the loop run without real
 * hardware.
 */
#include "platform/camera/v4l2_feed.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/camera/camera_session.h"
#include "platform/mf/system/virtual_camera.h"
#include "platform/process/com.h"

namespace platform::camera {

namespace fs = std::filesystem;

namespace {

// Also bounds how long a silent camera can hold up Stop during a frame read.
constexpr uint32_t kReadWaitMs = 1000;

// Owns the descriptor from construction on and closes it when destroyed.
class RealOutput final : public IV4l2Output {
 public:
  explicit RealOutput(int fd) : fd_(fd) {}
  ~RealOutput() override { ::close(fd_); }
  bool Write(const uint8_t* data, size_t size) override {
    // A write may accept only part of the frame, so the rest is sent in further calls. An
    // interrupted call is repeated, while a result of 0 counts as failure so that the loop cannot
    // spin.
    while (size > 0) {
      const ssize_t w = ::write(fd_, data, size);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      data += w;
      size -= static_cast<size_t>(w);
    }
    return true;
  }

 private:
  int fd_;
};

class RealSystem final : public IV4l2System {
 public:
  std::vector<std::string> FindLoopbackDevices() override {
    std::vector<std::string> found;
    std::error_code ec;
    // With the error_code form, a missing directory gives an empty result instead of an exception.
    // An entry named video10 whose name file holds the label becomes /dev/video10.
    for (const auto& e : fs::directory_iterator("/sys/class/video4linux", ec)) {
      std::ifstream nameFile(e.path() / "name");
      std::string name;
      std::getline(nameFile, name);
      if (name == kLoopbackLabel) found.push_back("/dev/" + e.path().filename().string());
    }
    return found;
  }

  std::unique_ptr<IV4l2Output> OpenOutput(const std::string& path, uint32_t width, uint32_t height,
                                          std::string* why) override {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      *why = "cannot open " + path + " for writing: " + std::strerror(errno);
      return nullptr;
    }
    v4l2_capability cap{};
    // Confirms through the opened descriptor that this is the labelled device. The comparison is
    // bounded by the size of the card field.
    if (::ioctl(fd, VIDIOC_QUERYCAP, &cap) != 0 ||
        std::strncmp(reinterpret_cast<const char*>(cap.card), kLoopbackLabel, sizeof cap.card) != 0) {
      *why = path + " is not the loopback device labelled \"" + kLoopbackLabel + "\"";
      ::close(fd);
      return nullptr;
    }
    // Describes the packed layout that ReadFrame produces: rows of exactly width bytes, and 1280 *
    // 720 * 3 / 2 = 1,382,400 bytes for a whole frame.
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    fmt.fmt.pix.width = width;
    fmt.fmt.pix.height = height;
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_NV12;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    fmt.fmt.pix.bytesperline = width;
    fmt.fmt.pix.sizeimage = width * height * 3 / 2;
    fmt.fmt.pix.colorspace = V4L2_COLORSPACE_REC709;
    // The driver may report success after adjusting the format, so the size and pixel format it
    // hands back are compared with those requested.
    if (::ioctl(fd, VIDIOC_S_FMT, &fmt) != 0 || fmt.fmt.pix.width != width || fmt.fmt.pix.height != height ||
        fmt.fmt.pix.pixelformat != V4L2_PIX_FMT_NV12) {
      *why = path + " refused the format NV12 " + std::to_string(width) + "x" + std::to_string(height);
      ::close(fd);
      return nullptr;
    }
    return std::make_unique<RealOutput>(fd);
  }

  // Looks through the descriptors of each other process for the same device number, so a reader
  // that opened the device under another path is found too. This process is left out because the
  // feed itself keeps the device open. Processes whose descriptors cannot be listed count as not
  // reading.
  bool OpenedByOthers(const std::string& path) override {
    struct stat dev {};
    if (::stat(path.c_str(), &dev) != 0) return false;
    const std::string self = std::to_string(::getpid());
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    bool found = false;
    while (dirent* p = ::readdir(proc)) {
      if (found) break;
      if (p->d_name[0] < '0' || p->d_name[0] > '9' || self == p->d_name) continue;
      const std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
      DIR* fds = ::opendir(fdDir.c_str());
      if (!fds) continue;  // another user's process, or gone
      while (dirent* f = ::readdir(fds)) {
        if (f->d_name[0] == '.') continue;
        struct stat st {};
        if (::stat((fdDir + "/" + f->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == dev.st_rdev) {
          // Leaves only the inner loop, so that the directory is still closed; the outer loop then
          // ends on its next pass.
          found = true;
          break;
        }
      }
      ::closedir(fds);
    }
    ::closedir(proc);
    return found;
  }
};

}  // namespace

std::shared_ptr<IV4l2System> RealV4l2System() { return std::make_shared<RealSystem>(); }

struct V4l2Feed::Impl {
  std::shared_ptr<IV4l2System> system;
  std::string cameraName;
  uint32_t pollMs = 500;
  std::function<void(const std::string&)> log = [](const std::string&) {};
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::atomic<uint64_t> written{0};
  std::atomic<bool> feeding{false};

  // Pauses for up to ms; returns true when the time ran out and false when a stop was requested.
  // The predicate handles spurious wake-ups and a stop requested before the wait began.
  bool Wait(uint32_t ms) {
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping; });
  }
  bool Stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }
  void Run();
};

void V4l2Feed::Impl::Run() {
  // CameraSession needs the multithreaded apartment. Declared first, this scope is destroyed last,
  // after the session and the device.
  ComScope com(Apartment::Mta);
  std::string path;
  std::unique_ptr<IV4l2Output> out;
  CameraSession session;
  // The last failure logged, so that a condition lasting over many polls does not repeat its line
  // on each one.
  std::string lastWhy;
  // Black in limited-range YUV: 921,600 luma bytes of 16, then 460,800 chroma bytes of 128. Zeros
  // in the chroma plane would show as green.
  const std::vector<uint8_t> black = [] {
    std::vector<uint8_t> f(size_t(kLoopbackWidth) * kLoopbackHeight * 3 / 2, 128);
    std::memset(f.data(), 16, size_t(kLoopbackWidth) * kLoopbackHeight);
    return f;
  }();
  CameraFrame frame;
  while (!Stopping()) {
    // Reached on the first round and again after a failed write; otherwise the device stays open,
    // which keeps its format.
    if (!out) {
      const auto devices = system->FindLoopbackDevices();
      for (const auto& d : devices) {
        std::string why;
        out = system->OpenOutput(d, kLoopbackWidth, kLoopbackHeight, &why);
        if (out) {
          path = d;
          // A first picture makes the device a capture device for its readers.
          out->Write(black.data(), black.size());
          log("feeding " + d + " (" + std::to_string(kLoopbackWidth) + "x" + std::to_string(kLoopbackHeight) +
              " NV12) while a program has it open");
          lastWhy.clear();
          break;
        }
        if (why != lastWhy) log(why);
        lastWhy = why;
      }
      if (!out) {
        Wait(pollMs);
        continue;
      }
    }
    // Checked before each frame, so the camera is closed on the first round that finds no reader.
    // The device itself stays open.
    if (!system->OpenedByOthers(path)) {
      if (session.IsOpen()) {
        session.Close();
        feeding = false;
        log("no program reads " + path + " any more: camera closed");
      }
      Wait(pollMs);
      continue;
    }
    if (!session.IsOpen()) {
      const auto cams = mf::ListVirtualCameras();
      // Remains the result when no enabled camera carries the name. Otherwise the first match
      // decides, even if opening it fails.
      HResult hr = E_NOTFOUND;
      for (const auto& c : cams)
        if (c.enabled && c.friendlyName == cameraName) {
          hr = session.Open(c.sourceId, c.symbolicLink, kLoopbackWidth, kLoopbackHeight);
          break;
        }
      if (Failed(hr)) {
        const std::string why = "cannot open the camera \"" + cameraName + "\" for " + path + " (" +
                                std::to_string(hr) + ")";
        if (why != lastWhy) log(why);
        lastWhy = why;
        Wait(pollMs);
        continue;
      }
      lastWhy.clear();
      feeding = true;
      log("a program reads " + path + ": camera opened");
    }
    // The camera sets the pace: this call blocks until a sample arrives, so a successful round
    // needs no pause.
    const HResult hr = session.ReadFrame(kReadWaitMs, &frame);
    if (Failed(hr)) {
      // Any failure, a time-out included, ends the session. If a reader is still there, the next
      // round opens the camera afresh.
      session.Close();
      feeding = false;
      Wait(pollMs);
      continue;
    }
    if (!out->Write(frame.nv12.data(), frame.nv12.size())) {
      log("writing to " + path + " failed: device closed");
      session.Close();
      feeding = false;
      out.reset();
      continue;
    }
    ++written;
  }
  session.Close();
  feeding = false;
}

V4l2Feed::V4l2Feed(std::shared_ptr<IV4l2System> system, std::string cameraName, uint32_t pollMs)
    : impl_(std::make_unique<Impl>()) {
  impl_->system = std::move(system);
  impl_->cameraName = std::move(cameraName);
  impl_->pollMs = pollMs;
}

V4l2Feed::~V4l2Feed() { Stop(); }

void V4l2Feed::SetLogger(std::function<void(const std::string&)> log) { impl_->log = std::move(log); }

void V4l2Feed::Start() {
  // A second Start while the thread exists does nothing. After Stop has joined it, Start can run
  // the feed again, which is why the flag is reset below.
  if (impl_->thread.joinable()) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = false;
  }
  impl_->thread = std::thread([this] { impl_->Run(); });
}

void V4l2Feed::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    // Changed under the mutex so that Wait cannot miss it between testing the flag and going to
    // sleep. The join then lasts until the camera or device call in progress returns.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
}

uint64_t V4l2Feed::FramesWritten() const { return impl_->written.load(); }

bool V4l2Feed::Feeding() const { return impl_->feeding.load(); }

}  // namespace platform::camera
