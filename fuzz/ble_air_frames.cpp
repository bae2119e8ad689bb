// Frames of the simulated Bluetooth LE air from any process: the decoder against the bytes cut
// into reads anywhere. Every frame it gives encodes back to the bytes it took, nothing is
// taken past a malformed frame, and every field stays in its bounds.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/radio/bluetooth/air_wire.h"

namespace wire = platform::ble::wire;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "ble_air_frames: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string stream = in.ConsumeRemainingBytesAsString();
  // The same bytes once whole and once in reads of the sizes the stream itself gives.
  for (int pass = 0; pass < 2; ++pass) {
    wire::Decoder dec;
    std::string taken;
    size_t at = 0;
    size_t fed = 0;
    bool broken = false;
    while (fed < stream.size() && !broken) {
      size_t n = stream.size() - fed;
      if (pass == 1) n = std::min<size_t>(n, 1 + static_cast<uint8_t>(stream[fed]) % 97);
      dec.Append(reinterpret_cast<const uint8_t*>(stream.data() + fed), n);
      fed += n;
      wire::Frame f;
      for (;;) {
        const auto r = dec.Next(&f);
        if (r == wire::Decoder::Result::NeedMore) break;
        if (r == wire::Decoder::Result::Broken) {
          broken = true;
          if (dec.Next(&f) != wire::Decoder::Result::Broken) fail("broken is not kept");
          break;
        }
        if (f.bytes.size() > wire::kMaxValue) fail("value past its bound");
        if (f.kind == wire::Kind::Hello && f.bytes.size() > wire::kMaxDeviceId) fail("device id past its bound");
        if ((f.kind == wire::Kind::Read || f.kind == wire::Kind::Write) && !wire::IsUuidText(f.uuid))
          fail("uuid not a uuid");
        const std::string again = wire::Encode(f);
        if (again.empty()) fail("a decoded frame does not encode");
        if (stream.compare(at, again.size(), again) != 0) fail("a frame does not encode to the bytes it took");
        at += again.size();
        taken += again;
      }
    }
    if (!broken && dec.Buffered() != stream.size() - at) fail("bytes lost between frames");
    if (taken.size() != at) fail("frames overlap");
  }
  return 0;
}
