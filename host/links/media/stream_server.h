#pragma once
// One outgoing media stream: every payload sealed, framed with a 4-byte big-endian length
// on TCP (to the allowed peer only, to every client it has connected) or handed to the mux
// link on the stream's channel.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/links/media/media_frame.h"

namespace host {

inline constexpr int kStreamSendBuffer = 131072;
inline constexpr std::chrono::milliseconds kStreamSendWait{1500};
inline constexpr uint64_t kVideoDumpCap = 20971520;  // 20 MiB

// Sends one body on a mux channel; false when the link refuses it (not up, failed, too large).
using MuxSendFn = std::function<bool(uint8_t channel, const uint8_t* data, size_t size)>;
// Whether the mux link is up.
using MuxUpFn = std::function<bool()>;

class StreamServer {
 public:
  explicit StreamServer(int port);
  ~StreamServer();
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  // Sends on the mux instead of TCP (1 screen, 2 cursor, 4 audio). Before Start.
  void UseMux(uint8_t channel, MuxSendFn send, MuxUpFn up);
  // The stream key (32 bytes) and the associated-data channel. Before the first frame.
  void SetKey(const uint8_t* key, uint8_t channel);
  void SetAllowedPeer(std::string address);
  // Asked when a video frame cannot be delivered, so the encoder sends a key frame next.
  void SetKeyFrameRequest(std::function<void()> request);
  // Where the bytes sent on TCP are added up; none by default.
  void SetBytesSentCounter(std::atomic<uint64_t>* counter);
  // How long one frame may wait on a client that does not read before it is dropped.
  void SetSendWait(std::chrono::milliseconds wait);

  // Refused without a key, on TCP without an allowed peer, and when the port cannot be
  // bound or listened on. Not called again while running.
  bool Start();
  void Stop();

  // One payload as one frame; an empty payload sends nothing. False when refused
  // (no key, too large) or when the mux did not take it.
  bool Send(const uint8_t* data, uint64_t size);
  // The 8-byte video header (flags, low 56 bits of the timestamp) in front of the access unit.
  bool SendVideoPacket(const uint8_t* unit, uint64_t size, uint64_t timestamp, uint8_t flags);
  bool SendFrame(const uint8_t* data, uint64_t size);

  // On the mux: 1 while the link is up, else 0. On TCP: the connected clients.
  int ClientCount();
  // The port listened on (the bound one when constructed with 0); 0 when not listening.
  uint16_t BoundPort() const { return boundPort_.load(); }
  std::string LastError() const;

 private:
  bool SendBody(const uint8_t* data, uint64_t size, bool video);
  void AcceptLoop();
  bool SendToClient(int fd, const std::vector<uint8_t>& buf);
  void Fail(std::string text);

  const int port_;
  int listenFd_ = -1;
  std::atomic<bool> running_{false};
  std::atomic<uint16_t> boundPort_{0};
  std::vector<int> clients_;
  std::mutex clientMu_;
  std::thread acceptThread_;

  bool usbMode_ = false;
  uint8_t muxChannel_ = 0;
  MuxSendFn muxSend_;
  MuxUpFn muxUp_;
  bool muxRefusing_ = false;  // the last video frame was refused (logged once per run)

  std::mutex sealerMu_;
  MediaFrameSealer sealer_;
  std::string allowedPeer_;
  std::function<void()> keyFrameRequest_;
  std::atomic<uint64_t>* bytesSent_ = nullptr;
  std::atomic<int64_t> sendWaitMs_{kStreamSendWait.count()};

  mutable std::mutex errorMu_;
  std::string lastError_;
};

// The clear copy of the outgoing video for diagnosis: the access units back to back, with
// a log line when it starts, until the first write that reaches the cap.
class VideoDump {
 public:
  explicit VideoDump(std::string path, uint64_t cap = kVideoDumpCap);
  ~VideoDump();
  VideoDump(const VideoDump&) = delete;
  VideoDump& operator=(const VideoDump&) = delete;

  bool enabled() const { return !path_.empty(); }
  void Write(const uint8_t* data, size_t size);
  uint64_t written() const;

 private:
  const std::string path_;
  const uint64_t cap_;
  mutable std::mutex mu_;
  int fd_ = -1;
  bool opened_ = false;
  bool good_ = true;
  uint64_t written_ = 0;
};

// The dump of the process, from QEL_DUMP_H264 (read once; off when unset or empty).
VideoDump& ProcessVideoDump();
// Tests: reads QEL_DUMP_H264 again. Not while a stream is sending.
void ReloadProcessVideoDumpForTest();

}  // namespace host
