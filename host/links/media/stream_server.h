#pragma once
// One outgoing media stream: every payload sealed, framed with a 4-byte big-endian length
// on TCP (to the allowed peer only, to every client it has connected) or handed to the mux
// link on the stream's channel.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/links/media/listen_socket.h"
#include "host/links/media/media_frame.h"

namespace host {

inline constexpr int kStreamSendBuffer = 131072;
inline constexpr std::chrono::milliseconds kStreamSendWait{1500};
// What may wait for one client (or the mux) before new frames are dropped.
inline constexpr size_t kStreamQueueFrames = 16;
inline constexpr size_t kStreamQueueBytes = 16u << 20;
inline constexpr uint64_t kVideoDumpCap = 20971520;  // 20 MiB
// Connections served at once; a newer one from the allowed address takes the oldest one's place.
inline constexpr size_t kStreamMaxClients = 2;
// A frame up to this size leaves on the sending thread when the client's sender is idle.
inline constexpr size_t kStreamDirectSendBytes = 16384;

// Sends one body on a mux channel; false when the link refuses it (not up, failed, too large).
using MuxSendFn = std::function<bool(uint8_t channel, const uint8_t* data, size_t size)>;
// Whether the mux link is up.
using MuxUpFn = std::function<bool()>;

// Lifetime: the owner's sending thread seals each frame and queues it for every client (or for
// the mux); each client has its own sender thread, and the mux one, that drains its queue. A
// full queue drops the frame for that client. A small frame for a client whose queue is empty
// and whose sender is idle is written on the sending thread without waiting (what the socket
// does not take at once is queued for the sender). Stop ends the accept thread and the senders; a
// sender waiting on a client is woken by shutting the socket, so Stop never waits on a peer.
// On the mux Stop waits for the one write the link may be doing (bounded by the link).
// At most kStreamMaxClients are served: a newer connection from the allowed address drops the
// oldest client (a device that redialled is on the newest).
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
  // Asked when a video frame is dropped for a client or refused by the mux, so the encoder
  // sends a key frame next. Called on the sending thread or a sender thread. Before Start.
  void SetKeyFrameRequest(std::function<void()> request);
  // Where the bytes sent on TCP are added up; none by default.
  void SetBytesSentCounter(std::atomic<uint64_t>* counter);
  // A payload every TCP client gets as its first frame (a stream header a receiver needs before
  // anything else), sealed in turn with the other frames; empty for none. Any time.
  void SetJoinFrame(std::vector<uint8_t> payload);
  // How long one frame may take to leave for a client before the client is dropped.
  void SetSendWait(std::chrono::milliseconds wait);
  // The bounds of each queue. Before Start.
  void SetQueueLimits(size_t frames, size_t bytes);
  // Serves the connections of a socket the owner listens on (and keeps open) instead of
  // binding the port. Before Start.
  void UseListener(std::shared_ptr<HeldListener> listener);
  // A port another socket holds gives a free one (BoundPort) instead of a failed start.
  // Before Start.
  void SetPortMovable(bool movable);

  // Refused without a key, on TCP without an allowed peer, and when the port cannot be
  // bound or listened on (LastError). Not called again while running.
  bool Start();
  void Stop();

  // One payload as one frame; an empty payload sends nothing (true). False when refused (not
  // running, no key, too large) or when no queue took it: no client connected, or every
  // client's queue full (the frame is dropped for them).
  bool Send(const uint8_t* data, uint64_t size);
  // The 8-byte video header (flags, low 56 bits of the timestamp) in front of the access unit.
  bool SendVideoPacket(const uint8_t* unit, uint64_t size, uint64_t timestamp, uint8_t flags);
  bool SendFrame(const uint8_t* data, uint64_t size);

  // On the mux: 1 while the link is up, else 0. On TCP: the connected clients.
  int ClientCount();
  // The port listened on (the bound one when constructed with 0); 0 when not listening.
  uint16_t BoundPort() const { return boundPort_.load(); }
  std::string LastError() const;
  // Frames dropped because a queue was full, since construction.
  uint64_t DroppedFrames() const { return dropped_.load(); }

 private:
  using Buffer = std::shared_ptr<const std::vector<uint8_t>>;
  // A sealed frame, shared only once a queue keeps it.
  struct Outgoing {
    std::vector<uint8_t> bytes;
    Buffer shared;
    const std::vector<uint8_t>& view() const { return shared ? *shared : bytes; }
    const Buffer& Share();
  };
  struct Queued {
    Buffer buf;
    size_t offset = 0;  // bytes already written
    bool video = false;
  };
  // One queue and the thread that drains it: a TCP client, or the mux.
  struct Sender {
    int fd = -1;
    std::thread thread;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Queued> queue;
    size_t queuedBytes = 0;  // not yet written
    bool busy = false;       // the thread is writing a frame it took from the queue
    bool stopping = false;
    bool droppedLast = false;  // the last frame offered was dropped (logged once per run)
    bool needsJoin = false;    // the join frame has not gone to it yet; client mutex
    std::atomic<bool> dead{false};
  };

  bool SendBody(const uint8_t* data, uint64_t size, bool video);
  // False when the queue is full: the frame is dropped for this sender.
  bool Offer(Sender& s, Outgoing& frame, bool video);
  // What the socket takes at once of the bytes; -1 when it failed.
  int64_t WriteNow(int fd, const uint8_t* data, size_t size);
  void AcceptLoop();
  void CloseListener();
  void RunClient(Sender& s);
  void RunMux(Sender& s);
  bool SendToClient(int fd, const uint8_t* data, size_t size);
  static void Retire(std::unique_ptr<Sender>& s);
  // Joins the senders of dropped clients; client mutex held.
  void ReapLocked();
  // Seals the join frame for the clients that still need it; client mutex held.
  void OfferJoinLocked();
  void AskKeyFrame();
  void Fail(std::string text);

  const int port_;
  int listenFd_ = -1;
  std::shared_ptr<HeldListener> held_;  // when set, listenFd_ is its socket
  bool movable_ = false;
  int wakeFd_ = -1;  // ends the accept thread's wait
  std::atomic<bool> running_{false};
  std::atomic<uint16_t> boundPort_{0};
  std::vector<std::unique_ptr<Sender>> clients_;
  std::mutex clientMu_;
  std::thread acceptThread_;
  // Guarded by the client mutex; joinSet_ lets a stream without one skip that mutex while sealing.
  std::vector<uint8_t> joinFrame_;
  std::atomic<bool> joinSet_{false};

  bool usbMode_ = false;
  uint8_t muxChannel_ = 0;
  MuxSendFn muxSend_;
  MuxUpFn muxUp_;
  std::unique_ptr<Sender> mux_;
  bool muxRefusing_ = false;  // the last video frame was refused (logged once per run); mux sender only

  std::mutex sealerMu_;
  MediaFrameSealer sealer_;
  std::string allowedPeer_;
  std::function<void()> keyFrameRequest_;
  std::atomic<uint64_t>* bytesSent_ = nullptr;
  std::atomic<int64_t> sendWaitMs_{kStreamSendWait.count()};
  size_t queueFrames_ = kStreamQueueFrames;
  size_t queueBytes_ = kStreamQueueBytes;
  std::atomic<uint64_t> dropped_{0};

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
