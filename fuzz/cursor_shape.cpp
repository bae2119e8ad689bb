// A pointer shape from any bytes and geometry: conversion never reads past the buffer, and a
// converted shape's records have exactly the sizes of their layouts.
#include "fuzz/fuzz_support.h"
#include "host/cast/cursor/cursor_records.h"

// Fills a raw cursor shape from the input, converts it and, if the conversion accepts it, checks
// the buffer and record sizes against the pixel count. A 32 by 32 result has 1024 pixels, so 4096
// colour bytes, a 4117-byte colour record and a 1033-byte mask record.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  host::RawCursorShape s;
  s.type = in.ConsumeIntegralInRange<uint32_t>(0, 5);
  // Small sizes have a chance of fitting the bytes that follow; full 32-bit ones try the size
  // arithmetic at its extremes.
  s.width = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 80) : in.ConsumeIntegral<uint32_t>();
  s.height = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 160) : in.ConsumeIntegral<uint32_t>();
  s.pitch = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 400) : in.ConsumeIntegral<uint32_t>();
  s.hotX = in.ConsumeIntegral<int32_t>();
  s.hotY = in.ConsumeIntegral<int32_t>();
  std::string rest = in.ConsumeRemainingBytesAsString();
  s.bytes.assign(rest.begin(), rest.end());

  host::ConvertedCursor c;
  if (!host::ConvertCursorShape(s, &c)) return 0;
  const size_t pixels = static_cast<size_t>(c.width) * c.height;
  FUZZ_CHECK(c.rgba.size() == pixels * 4 && c.mask.size() == pixels);
  FUZZ_CHECK(host::CursorColourShapeRecord(c).size() == 21 + pixels * 4);
  FUZZ_CHECK(host::CursorInvertMaskRecord(c).size() == 9 + pixels);
  // A pixel marked in the mask must have zero alpha, so it is never drawn in colour as well.
  for (size_t i = 0; i < pixels; ++i) FUZZ_CHECK(c.mask[i] <= 1 && (!c.mask[i] || c.rgba[i * 4 + 3] == 0));
  (void)host::CursorShapeHash(c);
  (void)host::CursorShapeArt(s.type, c);
  return 0;
}
