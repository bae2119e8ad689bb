// The display driver's cursor-shape reply from any bytes: a shape that parses never reads
// past the reply and its pixels cover its rows.
#include "fuzz/fuzz_support.h"
#include "host/cast/capture/capture_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto shape = host::ParseDriverCursorShape(data, size);
  if (!shape) return 0;
  FUZZ_CHECK(shape->width > 0 && shape->height > 0);
  FUZZ_CHECK(shape->pitch >= uint64_t{shape->width} * 4);
  FUZZ_CHECK(shape->bytes.size() == uint64_t{shape->height} * shape->pitch);
  FUZZ_CHECK(shape->bytes.size() <= 65536);
  FUZZ_CHECK(shape->type == 2 || shape->type == 4);
  return 0;
}
