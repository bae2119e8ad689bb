#pragma once
// The device's side of the mux on a TCP connection the host dials: it listens on loopback,
// answers the host's SYN with ACK, sends keep-alives while up, and carries channel 0 to a local
// stream (for the device emulator). On demand it goes silent, sends raw bytes or restarts.
//
// Threads: an acceptor-reader, a keep-alive sender and (once bridged) a channel-0 pump; every
// accessor is thread-safe.
#include "tests/emulator/mux/mux_wire.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace emu::mux {

struct PeerOptions {
  bool answerSyn = true;     // ACK every SYN of the host
  bool synFirst = false;     // send a SYN of its own as soon as the host connects
  int keepAliveMs = 1000;    // while up; 0: never
  bool keepPayloads = true;  // false: only counts what the host sends
};

class MuxPeer {
 public:
  explicit MuxPeer(PeerOptions opts = {});
  ~MuxPeer();
  MuxPeer(const MuxPeer&) = delete;
  MuxPeer& operator=(const MuxPeer&) = delete;

  // Listens on a loopback address (port 0: any); gives the port, 0 on failure (also for an
  // address outside 127.0.0.0/8). Accepts one connection.
  uint16_t listen(uint16_t port = 0, const std::string& address = "127.0.0.1");
  uint16_t port() const { return port_; }

  // The device's side on a byte pipe instead of a socket (an accessory's bulk pipes): what the
  // host writes comes in through feed, what the device sends goes to toHost. Instead of listen.
  void attachPipe(std::function<void(const Bytes&)> toHost);
  void feed(const char* data, size_t len);

  // A local stream whose bytes ride channel 0 both ways (given to the device emulator); -1 on failure.
  int bridgeChannel0();

  bool connected() const { return connected_; }
  bool up() const { return up_; }
  bool closed() const { return closed_; }  // the host ended the connection
  bool broken() const;                     // the host sent something that does not parse
  // Control types the host sent, in order.
  std::vector<int> controlReceived() const;
  int controlCount(int type) const;
  // Payloads the host sent on a data channel, in order.
  std::vector<Bytes> received(uint8_t channel) const;
  uint64_t bytesReceived(uint8_t channel) const;

  // Hands every payload the host sends on `channel` to the handler (on the reader thread) instead
  // of keeping it; none clears it and waits for a call in progress. A handler must not set one.
  void setChannelHandler(uint8_t channel, std::function<void(const Bytes&)> handler);

  void send(uint8_t channel, const Bytes& payload);
  void sendRaw(const Bytes& bytes);
  // Sends nothing more of its own (no keep-alive, no ACK); raw sends still go out.
  void goSilent(bool silent = true) { silent_ = silent; }
  // Restarts its side: a new SYN on the link that is up.
  void restart();
  // Closes the connection from the device's side.
  void disconnect();

 private:
  void acceptAndRead();
  void onBytes(const char* data, size_t len);
  void keepAliveLoop();
  void pumpChannel0();
  bool writeAll(const Bytes& bytes);

  PeerOptions opts_;
  int listenFd_ = -1;
  int fd_ = -1;
  int bridgeFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> up_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> silent_{false};
  std::thread reader_;
  std::thread keepAlive_;
  std::thread pump_;
  std::mutex writeMu_;
  std::function<void(const Bytes&)> pipe_;
  std::mutex handlerMu_;  // held while a handler runs
  std::map<uint8_t, std::function<void(const Bytes&)>> handlers_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  FrameReader reader;
  std::vector<int> control_;
  std::map<uint8_t, std::vector<Bytes>> data_;
  std::map<uint8_t, uint64_t> dataBytes_;
};

}  // namespace emu::mux
