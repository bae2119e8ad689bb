#pragma once
// A receiver's TCP port that serves one connection at a time, from the allowed peer only. A
// connection that has sent nothing for the idle time gives way when another one waits in the
// backlog, so a silent client cannot hold the port.
//
// Listen and Close run while no worker does; NextClient, EndClient and ReadExact on the one
// worker; Shutdown on the stopping thread, to wake the worker from an accept, poll or read.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "host/links/media/listen_socket.h"

namespace host {

class OneClientListener {
 public:
  // running: the owner's flag, false once the worker is to end (outlives this object).
  // receiveBuffer: SO_RCVBUF of each connection, 0 for the system's.
  OneClientListener(const std::atomic<bool>& running, int64_t idleReplaceMs, int receiveBuffer = 0);
  ~OneClientListener() { Close(); }
  OneClientListener(const OneClientListener&) = delete;
  OneClientListener& operator=(const OneClientListener&) = delete;

  // Listens on the port, closing a socket still open first.
  ListenSocket Listen(int port, int backlog);

  // Waits for the next connection from allowedPeer ("" = any) and makes it the client; -1 once
  // the worker is to end.
  int NextClient(const std::string& allowedPeer);
  // Closes the client unless Close took it already.
  void EndClient(int fd);
  // Reads n bytes from the client; false when the connection ends, the stop came, or it gave way.
  bool ReadExact(int fd, uint8_t* out, size_t n);

  // Shuts both sockets down; they close in Close, after the worker is joined.
  void Shutdown();
  void Close();

 private:
  const std::atomic<bool>& running_;
  const int64_t idleReplaceMs_;
  const int receiveBuffer_;
  int listenFd_ = -1;
  std::mutex clientMu_;
  int clientFd_ = -1;
  // While serving (worker): a connection waits in the backlog, and the time of the last byte.
  bool otherWaiting_ = false;
  int64_t lastByteMs_ = 0;
};

}  // namespace host
