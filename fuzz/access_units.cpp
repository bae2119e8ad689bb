// Encoder packets through the access-unit writer: the Annex-B walk and the AV1 OBU walk on
// any bytes, with what the output must keep (never longer, never empty from a non-empty
// packet, configuration only when a parameter-set unit is there, AV1 untouched) and the
// configuration put in front of exactly the key frames that lack it.
#include "fuzz/fuzz_support.h"
#include "host/cast/encode/access_unit.h"

#include <vector>

namespace {

// A start code's last three bytes followed by a header whose type is a parameter set.
bool HasConfigUnit(int codec, const std::vector<uint8_t>& in) {
  for (size_t i = 0; i + 3 < in.size(); ++i) {
    if (in[i] != 0 || in[i + 1] != 0 || in[i + 2] != 1) continue;
    const uint8_t h = in[i + 3];
    if (codec == host::kAccessUnitH264 ? (h & 0x1F) == 7 : ((h >> 1) & 0x3F) == 32 || ((h >> 1) & 0x3F) == 33)
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int codec = in.ConsumeIntegralInRange<int>(0, 2);
  const bool key = in.ConsumeBool();
  const std::string configText = in.ConsumeRandomLengthString(16);
  const std::vector<uint8_t> config(configText.begin(), configText.end());
  const std::vector<uint8_t> packet = in.ConsumeRemainingBytes<uint8_t>();

  std::vector<uint8_t> out;
  const bool hasConfig = host::NormalizePacket(codec, packet.data(), packet.size(), out);
  FUZZ_CHECK(out.size() <= packet.size());
  FUZZ_CHECK(out.empty() == packet.empty());
  if (codec == host::kAccessUnitAv1) {
    FUZZ_CHECK(out == packet);
  } else {
    FUZZ_CHECK(!hasConfig || HasConfigUnit(codec, packet));
    FUZZ_CHECK(host::NalTypeList(codec, out.data(), out.size()).size() < 83);
  }

  host::AccessUnitWriter writer;
  host::AccessUnitWriter::Encoder enc;
  enc.codec = codec;
  enc.config = &config;
  int calls = 0;
  writer.EmitPacket(enc, {packet.data(), packet.size(), key, 42}, [&](const uint8_t* d, size_t n, int64_t pts) {
    ++calls;
    FUZZ_CHECK(pts == 42);
    std::vector<uint8_t> want;
    if (key && !hasConfig) want = config;
    want.insert(want.end(), out.begin(), out.end());
    FUZZ_CHECK(std::vector<uint8_t>(d, d + n) == want);
  });
  FUZZ_CHECK(calls == 1);
  return 0;
}
