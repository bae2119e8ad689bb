#pragma once
// A receiver's TCP port that serves one connection at a time, from the allowed peer only. A
// connection that has not delivered a whole frame within the replace time gives way when
// another one from the allowed peer waits, so neither a silent client nor one that sends a byte
// now and then can hold the port. Connections from other addresses are closed as they come and
// never count as waiting.
//
// Listen and Close run while no worker does; NextClient, FrameDone, EndClient and ReadExact on
// the one worker; Shutdown on the stopping thread, to wake the worker from a poll or read.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "host/links/media/listen_socket.h"

namespace host {

class OneClientListener {
 public:
  // running: the owner's flag, false once the worker is to end (outlives this object).
  // replaceMs: how long a client may go without a whole frame while another waits.
  // receiveBuffer: SO_RCVBUF of each connection, 0 for the system's.
  OneClientListener(const std::atomic<bool>& running, int64_t replaceMs, int receiveBuffer = 0);
  ~OneClientListener() { Close(); }
  OneClientListener(const OneClientListener&) = delete;
  OneClientListener& operator=(const OneClientListener&) = delete;

  // Listens on the port, closing a socket still open first. With movable, a port taken by
  // another socket gives a free one instead (ListenSocket::moved).
  ListenSocket Listen(int port, int backlog, bool movable = false);

  // The next connection from allowedPeer ("" = any), made the client; -1 once the worker is to
  // end.
  int NextClient(const std::string& allowedPeer);
  // The client delivered a whole frame.
  void FrameDone();
  // Closes the client unless Close took it already.
  void EndClient(int fd);
  // Reads n bytes from the client; false when the connection ends, the stop came, or it gave way.
  bool ReadExact(int fd, uint8_t* out, size_t n);

  // Shuts both sockets down; they close in Close, after the worker is joined.
  void Shutdown();
  void Close();

 private:
  // Takes every connection pending on the listening socket: refused ones are closed, the newest
  // allowed one is kept as the waiting one. -1 (and errno) when the socket is shut or failed.
  int TakePending();

  const std::atomic<bool>& running_;
  const int64_t replaceMs_;
  const int receiveBuffer_;
  int listenFd_ = -1;
  std::mutex clientMu_;
  int clientFd_ = -1;
  // The worker's: the peer served, an allowed connection waiting for the port, and the time of
  // the client's start or last whole frame.
  std::string allowedPeer_;
  int waitingFd_ = -1;
  int64_t lastFrameMs_ = 0;
};

}  // namespace host
