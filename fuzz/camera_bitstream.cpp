// Camera payloads from the device: the key-frame scan, the parameter sets a recording keeps and
// the picture size read from an SPS, on any bytes, with what each must keep.
#include "fuzz/fuzz_support.h"
#include "host/media/camera/receiver/camera_payload.h"

#include <vector>

namespace {

bool IsParameterSetHeader(uint8_t b, bool h265) {
  const int type = h265 ? (b >> 1) & 0x3F : b & 0x1F;
  return h265 ? type >= 32 && type <= 34 : type == 7 || type == 8;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool h265 = in.ConsumeBool();
  const std::vector<uint8_t> unit = in.ConsumeRemainingBytes<uint8_t>();

  const bool key = host::IsCameraKeyFrame(unit.data(), unit.size(), h265);
  FUZZ_CHECK(!key || unit.size() > 3);

  const std::vector<uint8_t> sets = host::ExtractParameterSets(unit.data(), unit.size(), h265);
  // Start codes of three bytes become four: at most a third more.
  FUZZ_CHECK(sets.size() <= unit.size() + unit.size() / 3 + 1);
  if (!sets.empty()) {
    // Each kept unit sits behind 00 00 00 01 and is a parameter set.
    FUZZ_CHECK(sets.size() > 4 && sets[0] == 0 && sets[1] == 0 && sets[2] == 0 && sets[3] == 1);
    FUZZ_CHECK(IsParameterSetHeader(sets[4], h265));
    // Under H.265 every parameter set is a key-frame unit as well.
    if (h265) FUZZ_CHECK(key);
  }

  if (const auto picture = host::SpsPictureSize(unit.data(), unit.size(), h265)) {
    FUZZ_CHECK(picture->width >= 1 && picture->width <= host::kMaxSpsPictureSide);
    FUZZ_CHECK(picture->height >= 1 && picture->height <= host::kMaxSpsPictureSide);
  }
  return 0;
}
