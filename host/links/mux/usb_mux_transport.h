#pragma once
// The mux over the accessory's bulk pipes: one overlapped read at a time, waited for in 500 ms
// slices so the link's timers keep running, and overlapped writes with a time-out and a cancel.
// The handle is the USB host's; the transport only keeps it referenced until Close.
#include <cstdint>
#include <memory>

#include "host/links/mux/mux_transport.h"
#include "platform/usb/usb.h"

namespace host {

class UsbMuxTransport final : public IMuxTransport {
 public:
  UsbMuxTransport(std::shared_ptr<platform::usb::Device> device, uint8_t in, uint8_t out);

  bool IsTcp() const override { return false; }
  void RunReader(MuxLink& link) override;
  bool Write(MuxLink& link, const uint8_t* data, uint32_t len, int timeoutMs, bool fatalOnTimeout) override;
  void Interrupt() override;
  void Close() override;

 private:
  std::shared_ptr<platform::usb::Device> device_;
  uint8_t in_;
  uint8_t out_;
};

}  // namespace host
