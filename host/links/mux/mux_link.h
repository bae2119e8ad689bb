#pragma once
// The mux link: one device link's logical channels over a single byte pipe (a dialled TCP
// socket, or the accessory's bulk pipes). Channel 0 is the application layer's control link,
// 1 to 5 carry media, 15 is link control (SYN/ACK/KEEPALIVE).
//
// Lifetime: one instance lives for the process (Instance); tests make their own. A start owns
// its transport and one reader thread; Stop (never on the reader thread) joins the reader and
// closes the transport. The reader runs Parse, Tick and the channel handlers; senders write
// under the write mutex, one whole frame at a time.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/links/mux/mux_clock.h"
#include "host/links/mux/mux_transport.h"
#include "platform/usb/usb.h"

namespace host {

inline constexpr uint8_t kMuxControlChannel = 15;
inline constexpr uint32_t kMuxMaxPayload = 0x400000;  // 4 MiB
inline constexpr uint8_t kMuxVersion = 2;
inline constexpr int64_t kMuxSynIntervalMs = 1000;
inline constexpr int64_t kMuxKeepAliveMs = 2000;
inline constexpr int64_t kMuxPeerSilenceMs = 6000;
inline constexpr int kMuxWriteTimeoutMs = 5000;
inline constexpr int kMuxSynStallRun = 15;
inline constexpr size_t kMuxQueueMaxPackets = 4096;
inline constexpr uint64_t kMuxQueueMaxBytes = 33554432;  // 32 MiB
// The longest a channel handler may hold the reader (a receiver waiting for room in its own
// queue): well under the peer's silence limit.
inline constexpr int64_t kMuxHandlerWaitLimitMs = 1000;

enum class MuxControlType : uint8_t { kSyn = 0, kAck = 1, kKeepAlive = 2 };

struct MuxPacket {
  uint8_t channel = 0;
  std::vector<uint8_t> data;
};

// Called on the reader thread with one frame's payload, valid only during the call.
using MuxChannelHandler = std::function<void(const uint8_t* data, uint64_t len)>;

class MuxLink {
 public:
  explicit MuxLink(const MuxClock& clock = SteadyMuxClock());
  ~MuxLink();
  MuxLink(const MuxLink&) = delete;
  MuxLink& operator=(const MuxLink&) = delete;

  static MuxLink& Instance();

  // Starts on a connected, blocking TCP socket; the socket is the link's in every case
  // (closed on refusal, else by Stop). False while a start runs and has not failed.
  bool StartTcp(int socket);
  // Starts on any transport (the TCP start above; the accessory's bulk pipes come through
  // here too). A loop test is up at once and runs no handshake or timers.
  bool Start(std::unique_ptr<IMuxTransport> transport, bool loopTest);
  // Starts on an opened accessory's bulk pipes, whose policies the caller has set (no transfer
  // time-out, short-packet termination on OUT). The handle stays the caller's; the link keeps a
  // reference until Stop. False while a start runs and has not failed.
  bool StartUsb(std::shared_ptr<platform::usb::Device> device, uint8_t in, uint8_t out, bool loopTest);
  void Stop();

  void SetChannelHandler(uint8_t channel, MuxChannelHandler handler);
  void ClearChannelHandler(uint8_t channel);
  // Called (on the thread that queued) when the queues for the application layer stop being
  // empty: once until they are taken again, however much is queued meanwhile.
  void SetNotify(std::function<void()> notify);

  // One frame on channel 0-5 (once up) or 15; false when refused or not wholly written.
  bool Send(uint8_t channel, const uint8_t* data, uint64_t len);
  // A frame on a channel the application layer names: only 0 to 5 are taken.
  bool SendAppData(int64_t channel, const uint8_t* data, uint64_t len);
  bool SendControl(MuxControlType type, int timeoutMs, bool fatalOnTimeout);

  std::vector<MuxPacket> TakePackets();
  std::vector<std::string> TakeEvents();

  bool IsLive() const { return running_ && !failed_; }
  bool running() const { return running_; }
  bool up() const { return up_; }
  bool tcp() const { return tcp_; }
  bool failed() const { return failed_; }
  uint64_t FramesSent() const { return framesSent_; }
  uint64_t FramesReceived() const { return framesReceived_; }

  // Used by the transports.
  // Consumes the whole frames at the front of buf; false on a frame that must be refused.
  bool Parse(std::vector<uint8_t>& buf);
  // Counts, appends and parses bytes a read brought; a refusal fails the link (mux_proto).
  bool Receive(std::vector<uint8_t>& buf, const uint8_t* data, size_t len);
  void Tick();
  void Fail(const std::string& reason);
  void FailTcp(const std::string& where, int code);
  bool ResetSession();

 private:
  void StopLocked();
  bool OnControl(const uint8_t* payload, uint32_t len);
  void Deliver(uint8_t channel, const uint8_t* payload, uint32_t len);
  void QueueEvent(const std::string& word);
  // The device restarted its mux while up: one event stands for every restart until the events
  // are taken, and the log line comes at most once a second.
  void QueuePeerRestart();
  void Notify();
  // Writes the first len bytes of the transmit buffer; write mutex held.
  bool Write(uint32_t len, int timeoutMs, bool fatalOnTimeout);

  const MuxClock& clock_;
  std::mutex lifeMu_;  // one start or stop at a time
  std::unique_ptr<IMuxTransport> transport_;
  bool loopTest_ = false;
  std::atomic<bool> tcp_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> up_{false};
  std::atomic<bool> failed_{false};
  std::thread reader_;

  std::mutex writeMu_;
  std::vector<uint8_t> tx_;

  std::atomic<int64_t> lastInput_{0};
  int64_t nextSyn_ = 0;
  int64_t nextKeepAlive_ = 0;
  int32_t synCount_ = 0;
  int32_t synUnwritten_ = 0;

  std::mutex queueMu_;
  std::vector<MuxPacket> packets_;
  uint64_t queuedBytes_ = 0;
  std::vector<std::string> events_;
  bool overflowReported_ = false;
  // A notice went out and the queues were not taken since.
  bool notified_ = false;
  int64_t restartLoggedMs_ = 0;
  bool restartLogged_ = false;

  std::mutex notifyMu_;
  std::function<void()> notify_;

  std::mutex handlerMu_;
  MuxChannelHandler handlers_[6];

  std::atomic<uint64_t> framesSent_{0};
  std::atomic<uint64_t> framesReceived_{0};
};

}  // namespace host
