#pragma once
// The camera stream's way in: sealed frames on a TCP port (32-bit big-endian length, then the
// frame) or as the payloads of mux channel 3. Each frame is opened and its plaintext handed to
// the deliver function on the one worker thread: on TCP the accept thread, which also reads;
// on the mux a decode thread fed through a queue of at most 4 MiB, on which the mux reader
// waits while it is full. A frame that does not open ends a TCP connection; on the mux it is
// dropped.
//
// One connection is served at a time. A connection that has not delivered a whole frame for
// kCameraIdleReplaceMs gives way when another one from the device's address is waiting, so
// neither a silent nor a trickling client can hold the port.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/links/media/media_frame.h"
#include "host/links/media/one_client_listener.h"

namespace host {

class MuxLink;

inline constexpr uint8_t kCameraChannel = 3;
inline constexpr uint64_t kCameraMaxFrame = 10485760;       // 10 MiB
inline constexpr uint64_t kCameraUsbQueueBytes = 4194304;   // 4 MiB
inline constexpr int kCameraReceiveBuffer = 1048576;
inline constexpr int64_t kCameraIdleReplaceMs = 5000;

class CameraReception {
 public:
  using Deliver = std::function<void(const uint8_t* plain, size_t length)>;

  explicit CameraReception(Deliver deliver);
  ~CameraReception();
  CameraReception(const CameraReception&) = delete;
  CameraReception& operator=(const CameraReception&) = delete;

  // The stream key (32 bytes) for channel 3; forgets the streams seen before.
  void SetKey(const uint8_t* key);

  // Listens on the port now (0 = any free port; a port another socket holds gives a free one,
  // boundPort); false with *error when it cannot.
  bool Listen(int port, std::string* error);
  // Starts the accept thread on the listening socket; peer = the only address served ("" = any).
  void StartTcp(std::string allowedPeer);
  // Starts the decode thread and takes over mux channel 3.
  void StartUsb(MuxLink& mux);
  // Ends every loop and joins the worker; safe at any time and more than once.
  void Stop();

  bool running() const { return running_.load(); }
  int boundPort() const { return boundPort_; }

  // The mux handler's body (reader thread): queues a copy, waiting while the queue is full.
  void OnMuxPayload(const uint8_t* data, uint64_t length);
  uint64_t QueuedBytes();

 private:
  struct UsbQueue {
    std::mutex mu;
    std::condition_variable notEmpty;
    std::condition_variable space;
    std::deque<std::vector<uint8_t>> frames;
    uint64_t bytes = 0;
    bool running = false;
  };
  static void Push(UsbQueue& q, const uint8_t* data, uint64_t length);

  void AcceptLoop();
  void ReadFrames(int fd);
  void UsbDecodeLoop();

  Deliver deliver_;
  MediaFrameOpener opener_;
  std::vector<uint8_t> plain_;  // the worker's
  std::atomic<bool> running_{false};
  std::thread worker_;
  std::string allowedPeer_;

  OneClientListener tcp_{running_, kCameraIdleReplaceMs, kCameraReceiveBuffer};
  int boundPort_ = 0;

  bool usb_ = false;
  MuxLink* mux_ = nullptr;
  std::shared_ptr<UsbQueue> queue_ = std::make_shared<UsbQueue>();
};

}  // namespace host
