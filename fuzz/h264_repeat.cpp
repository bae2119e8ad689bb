// The repeat frames of an H.264 stream on any bytes: parameter sets that read or not, then
// access units whose slices get their frame numbers moved, and repeats in between. A repeat is
// one non-IDR slice behind a four-byte start code; nothing of a unit is lost.
#include "fuzz/fuzz_support.h"
#include "host/cast/encode/h264_repeat.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string config = in.ConsumeRandomLengthString(96);
  std::string why;
  auto repeat = host::H264Repeat::FromConfig(reinterpret_cast<const uint8_t*>(config.data()), config.size(), &why);
  FUZZ_CHECK(repeat || !why.empty());
  if (!repeat) return 0;
  FUZZ_CHECK(repeat->widthInMbs() > 0 && repeat->heightInMbs() > 0);
  while (in.remaining_bytes() > 0) {
    if (in.ConsumeBool()) {
      const std::vector<uint8_t>* unit = repeat->Next();
      FUZZ_CHECK(!unit == !repeat->HasPicture());
      if (unit) FUZZ_CHECK(unit->size() > 5 && (*unit)[4] == 0x41);
      continue;
    }
    const std::string unit = in.ConsumeRandomLengthString(256);
    const std::vector<uint8_t>& out = repeat->Follow(reinterpret_cast<const uint8_t*>(unit.data()), unit.size());
    FUZZ_CHECK(out.empty() == unit.empty());
  }
  return 0;
}
