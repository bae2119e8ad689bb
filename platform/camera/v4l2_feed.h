#pragma once
// Feeds a v4l2loopback device whose card label is "QEL Camera" from the stored camera of that
// name, as one more camera application, so that other Linux programs see the webcam. The
// loopback driver tells no one when a reader opens the device, so the format is fixed once
// (1280x720 NV12, kept by holding the device open) and opens are watched by scanning the
// processes' open files: the camera is read only while another process has the device open,
// and the camera's consumer status keeps its meaning.
//
// Lifetime: Start runs one thread; Stop (also the destructor) joins it and closes the camera
// and the device.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::camera {

inline constexpr const char* kLoopbackLabel = "QEL Camera";
inline constexpr uint32_t kLoopbackWidth = 1280;
inline constexpr uint32_t kLoopbackHeight = 720;

// An opened output device with its format set.
class IV4l2Output {
 public:
  virtual ~IV4l2Output() = default;
  // One whole frame; false when the device refused it.
  virtual bool Write(const uint8_t* data, size_t size) = 0;
};

// What the feed needs of V4L2 and of the process table (the seam tests script).
class IV4l2System {
 public:
  virtual ~IV4l2System() = default;
  // Device paths of the loopback devices labelled kLoopbackLabel.
  virtual std::vector<std::string> FindLoopbackDevices() = 0;
  // Opens the device for writing with the NV12 format of this size; nullptr with the reason.
  virtual std::unique_ptr<IV4l2Output> OpenOutput(const std::string& path, uint32_t width, uint32_t height,
                                                  std::string* why) = 0;
  // True while a process other than this one has the device open.
  virtual bool OpenedByOthers(const std::string& path) = 0;
};

// The machine's devices (VIDIOC_QUERYCAP, VIDIOC_S_FMT, write) and /proc/<pid>/fd.
std::shared_ptr<IV4l2System> RealV4l2System();

class V4l2Feed {
 public:
  explicit V4l2Feed(std::shared_ptr<IV4l2System> system, std::string cameraName = kLoopbackLabel,
                    uint32_t pollMs = 500);
  ~V4l2Feed();
  V4l2Feed(const V4l2Feed&) = delete;
  V4l2Feed& operator=(const V4l2Feed&) = delete;

  void SetLogger(std::function<void(const std::string&)> log);
  void Start();
  void Stop();
  // Frames written to the device so far.
  uint64_t FramesWritten() const;
  // True while the camera is open for a reader of the device.
  bool Feeding() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::camera
