// The microphone stream from a device: length-prefixed sealed records read by the receiver's
// reader, genuine frames (sealed here from the wire format) among made-up lengths and bytes, and
// every opened block run through the processing with fuzzed gain, equaliser and noise
// suppression settings. Checks the reader's results against the record it was given and that
// the denoiser keeps less than one frame waiting.
#include "fuzz/fuzz_support.h"
#include "host/media/mic/mic_frame_reader.h"
#include "host/media/mic/mic_receiver_plugin.h"

#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string kKey(32, '\x2a');
const std::string kStream(16, '\x05');

std::string Seal(uint64_t counter, const std::string& plain) {
  return fuzz::deviceSealMedia(fuzz::bytes(kKey), fuzz::bytes(kStream), counter, fuzz::bytes(plain), host::kMicChannel)
      .toStdString();
}

std::string Length(uint32_t n) {
  return std::string{char(n >> 24), char((n >> 16) & 0xFF), char((n >> 8) & 0xFF), char(n & 0xFF)};
}

void Call(host::MicReceiverPlugin& plugin, const char* method, engine::EncodableMap args) {
  plugin.HandleMethodCall(engine::MethodCall{method, engine::EncodableValue(std::move(args))},
                          std::make_unique<engine::MethodResult>([](engine::MethodReply) {}));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return sodium_init() < 0 ? 1 : 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Kept for the process: the processing state carries over from input to input only where the
  // settings say so (ResetDsp below).
  static host::MicReceiverPlugin& plugin = *new host::MicReceiverPlugin;
  FuzzedDataProvider in(data, size);
  plugin.ResetDsp();
  using engine::EncodableValue;
  Call(plugin, "setGain", {{EncodableValue("db"), EncodableValue(in.ConsumeFloatingPoint<double>())}});
  std::vector<double> gains;
  for (int k = in.ConsumeIntegralInRange<int>(0, 12); k > 0; --k) gains.push_back(in.ConsumeFloatingPoint<double>());
  Call(plugin, "setEq", {{EncodableValue("enabled"), EncodableValue(in.ConsumeBool())},
                         {EncodableValue("gains"), EncodableValue(gains)}});
  Call(plugin, "setInVolume", {{EncodableValue("percent"), EncodableValue(in.ConsumeFloatingPoint<double>())}});
  FUZZ_CHECK(plugin.gain() >= 0.0f && plugin.gain() <= 1000.0f);
  for (int k = 0; k < host::kEqBands; ++k)
    FUZZ_CHECK(plugin.equalizer().gain(k) >= -12.0f && plugin.equalizer().gain(k) <= 12.0f);

  // The stream: genuine frames, made-up records and loose bytes.
  std::string stream;
  uint64_t counter = 0;
  while (in.remaining_bytes() > 0 && stream.size() < 65536) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: {
        counter += in.ConsumeIntegralInRange<uint64_t>(0, 2);
        const std::string frame = Seal(counter, in.ConsumeRandomLengthString(2048));
        stream += Length(uint32_t(frame.size())) + frame;
        break;
      }
      case 1: {
        const std::string body = in.ConsumeRandomLengthString(256);
        stream += Length(in.ConsumeBool() ? uint32_t(body.size()) : in.ConsumeIntegral<uint32_t>()) + body;
        break;
      }
      case 2:
        stream += Length(in.ConsumeIntegral<uint32_t>());
        break;
      default:
        stream += in.ConsumeRandomLengthString(64);
    }
  }

  host::MediaFrameOpener opener;
  opener.SetKey(reinterpret_cast<const uint8_t*>(kKey.data()), host::kMicChannel);
  host::MicFrameReader reader;
  size_t at = 0;
  const host::MicFrameReader::Read read = [&](uint8_t* out, size_t n) {
    if (stream.size() - at < n) return false;
    std::memcpy(out, stream.data() + at, n);
    at += n;
    return true;
  };
  std::vector<int16_t> block;
  bool suppress = false;
  for (;;) {
    const size_t before = at;
    const auto result = reader.Next(read, opener);
    if (result == host::MicFrameReader::Result::Closed) break;
    FUZZ_CHECK(at >= before + 4);
    if (result == host::MicFrameReader::Result::Empty) {
      FUZZ_CHECK(reader.length() == 0);
      continue;
    }
    if (result == host::MicFrameReader::Result::TooLong) {
      FUZZ_CHECK(reader.length() > host::kMicMaxFrame);
      break;  // the connection ends
    }
    FUZZ_CHECK(reader.length() >= 1 && reader.length() <= host::kMicMaxFrame && at == before + 4 + reader.length());
    if (result == host::MicFrameReader::Result::Invalid) break;
    FUZZ_CHECK(reader.plain().size() + host::kMediaFrameOverhead == reader.length());
    // Each block switches the suppression on or off by the low bit of its length.
    const bool on = (reader.length() & 1) != 0;
    if (on != suppress) {
      Call(plugin, "setNoiseSuppression", {{EncodableValue("on"), EncodableValue(on)}});
      suppress = on;
    }
    const size_t count = reader.plain().size() / 2;
    block.assign(count, 0);
    if (count) std::memcpy(block.data(), reader.plain().data(), count * 2);
    plugin.ProcessPcm(block.data(), reader.plain().size());
    FUZZ_CHECK(plugin.pendingSamples() < size_t(host::kDenoiseFrame));
  }
  return 0;
}
