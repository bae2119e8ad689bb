#pragma once
// The mux over one connected TCP socket (the reverse dial's), which it owns.
#include "host/links/mux/mux_transport.h"

namespace host {

class TcpMuxTransport final : public IMuxTransport {
 public:
  // Sets the link's socket options: 5 s send time-out, no delay, keep-alive, 1 MiB send buffer.
  explicit TcpMuxTransport(int socket);
  ~TcpMuxTransport() override;

  bool IsTcp() const override { return true; }
  void RunReader(MuxLink& link) override;
  bool Write(MuxLink& link, const uint8_t* data, uint32_t len, int timeoutMs, bool fatalOnTimeout) override;
  void Interrupt() override;
  void Close() override;

 private:
  int fd_;
};

}  // namespace host
