#include "host/links/mux/usb_mux_transport.h"

#include <vector>

#include "host/links/link_counters.h"
#include "host/links/mux/mux_link.h"

namespace host {

UsbMuxTransport::UsbMuxTransport(std::shared_ptr<platform::usb::Device> device, uint8_t in, uint8_t out)
    : device_(std::move(device)), in_(in), out_(out) {}

void UsbMuxTransport::RunReader(MuxLink& link) {
  std::vector<uint8_t> chunk(kMuxReadSize);
  std::vector<uint8_t> rx;
  rx.reserve(kMuxReassemblyReserve);
  while (link.running() && !link.failed()) {
    link.Tick();
    if (link.failed()) break;
    int err = 0;
    auto read = device_->SubmitBulk(in_, chunk.data(), kMuxReadSize, &err);
    if (!read) {
      if (link.running()) link.Fail("usb_disconnected");
      break;
    }
    // Stop clears running before it cancels; a read issued after that cancel ends here.
    if (!link.running()) read->Cancel();
    while (!read->Wait(kMuxWaitSliceMs)) {
      if (!link.running() || link.failed()) break;
      link.Tick();
      if (link.failed()) break;
    }
    if (!link.running() || link.failed()) read->Cancel();
    uint32_t got = 0;
    if (!read->Result(&got, &err, true)) {
      if (link.running() && !link.failed()) link.Fail("usb_disconnected");
      break;
    }
    if (link.failed()) break;
    if (got && !link.Receive(rx, chunk.data(), got)) break;
  }
}

bool UsbMuxTransport::Write(MuxLink& link, const uint8_t* data, uint32_t len, int timeoutMs, bool fatalOnTimeout) {
  int err = 0;
  // The buses only read an OUT buffer.
  auto write = device_->SubmitBulk(out_, const_cast<uint8_t*>(data), len, &err);
  if (!write) {
    if (link.running()) link.Fail("usb_disconnected");
    return false;
  }
  if (!write->Wait(timeoutMs)) {
    write->Cancel();
    write->Wait(-1);
    if (fatalOnTimeout && link.running()) link.Fail("mux_write_timeout");
    return false;
  }
  uint32_t done = 0;
  if (!write->Result(&done, &err, false)) {
    if (link.running()) link.Fail("usb_disconnected");
    return false;
  }
  if (done < len) {
    if (link.running()) link.Fail("usb_disconnected");
    return false;
  }
  BytesSentCounter += len;
  return true;
}

void UsbMuxTransport::Interrupt() {
  if (device_) device_->CancelAll();
}

void UsbMuxTransport::Close() { device_.reset(); }

}  // namespace host
