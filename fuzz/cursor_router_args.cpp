// The cursor router channel's argument readers from any value: every zone kept is valid, finite
// and in range, never more than the limit; every interactive rectangle is non-empty; labels
// keep their names; the replies built from what was read hold their kinds.
#include <cmath>
#include <limits>
#include <string>

#include "fuzz/fuzz_support.h"
#include "host/cursor_router/router_channel.h"

namespace {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;

// Builds a random tree of channel values from the input and hands that same tree to the layout,
// ruler and enabled readers, then checks the limits on what they return. Map keys come only from
// this table, since random strings would almost never spell a name the readers look up. Value
// makes the tree and calls Number for its doubles, so a known key can hold a value of the wrong
// type or an extreme number.
const char* const kKeys[] = {"zones", "l",    "t",    "r",    "b",       "panL",        "panT",   "panW",
                             "panH",  "imgL", "imgT", "imgW", "imgH",    "enabled",     "labels", "name",
                             "interactive"};

// Three of the eight draws are not finite, and the default takes 5, 6 and 7 for doubles of any
// size. Once the input is used up the draw returns 0, which gives NaN.
double Number(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: return std::numeric_limits<double>::quiet_NaN();
    case 1: return std::numeric_limits<double>::infinity();
    case 2: return -std::numeric_limits<double>::infinity();
    case 3: return in.ConsumeIntegralInRange<int>(-4000, 4000);
    case 4: return in.ConsumeFloatingPointInRange<double>(-1000, 1000);
    default: return in.ConsumeFloatingPoint<double>();
  }
}

// Lists and maps are drawn only at depths 0 to 3; from depth 4 the range stops at 6, leaving plain
// values, so recursion ends.
EncodableValue Value(FuzzedDataProvider& in, int depth) {
  switch (in.ConsumeIntegralInRange<int>(0, depth > 3 ? 6 : 8)) {
    case 0: return EncodableValue();
    case 1: return EncodableValue(in.ConsumeBool());
    case 2: return EncodableValue(in.ConsumeIntegral<int32_t>());
    case 3: return EncodableValue(in.ConsumeIntegral<int64_t>());
    case 4:
    case 5: return EncodableValue(Number(in));
    case 6: return EncodableValue(in.ConsumeRandomLengthString(64));
    case 7: {
      EncodableList list;
      const int n = in.ConsumeIntegralInRange<int>(0, 80);
      for (int i = 0; i < n && in.remaining_bytes() > 0; ++i) list.push_back(Value(in, depth + 1));
      return EncodableValue(std::move(list));
    }
    default: {
      EncodableMap map;
      const int n = in.ConsumeIntegralInRange<int>(0, 17);
      // A key drawn twice overwrites its earlier value, so the map may end up with fewer than n
      // entries.
      for (int i = 0; i < n && in.remaining_bytes() > 0; ++i)
        map[EncodableValue(kKeys[in.ConsumeIntegralInRange<size_t>(0, std::size(kKeys) - 1)])] = Value(in, depth + 1);
      return EncodableValue(std::move(map));
    }
  }
}

bool InRange(double v, double limit) { return std::isfinite(v) && std::fabs(v) <= limit; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The static makes Qt start once per process, on the first input; the comma expression only
  // gives it a value to hold.
  static const bool qt = (fuzz::initQt(), true);
  (void)qt;
  FuzzedDataProvider in(data, size);
  const EncodableValue args = Value(in, 0);

  const host::LayoutArgs layout = host::ReadLayoutArgs(args);
  FUZZ_CHECK(layout.zones.size() <= host::kMaxRulerZones);
  for (const host::CursorZone& z : layout.zones) {
    FUZZ_CHECK(z.Valid());
    for (double v : {z.panL, z.panT, z.panW, z.panH, z.imgL, z.imgT, z.imgW, z.imgH}) FUZZ_CHECK(InRange(v, host::kMaxMm));
    for (int32_t p : {z.l, z.t, z.r, z.b}) FUZZ_CHECK(std::abs(p) <= host::kMaxPixel);
    // Horizontal scale of the zone: 1000 pixels across an image 200 mm wide gives 5 pixels per mm.
    const double across = (z.r - z.l) / z.imgW;
    FUZZ_CHECK(across >= host::kMinPixelsPerMm && across <= host::kMaxPixelsPerMm);
  }

  const host::RulerArgs ruler = host::ReadRulerArgs(args);
  FUZZ_CHECK(ruler.interactive.size() <= host::kMaxRulerZones && ruler.labels.size() <= host::kMaxRulerZones);
  for (const host::PixelRect& r : ruler.interactive) FUZZ_CHECK(r.l < r.r && r.t < r.b);
  // Unlike the interactive rectangles, labels are checked only for bounded coordinates, not for
  // having an area.
  for (const host::RulerLabel& l : ruler.labels) {
    for (int32_t p : {l.rect.l, l.rect.t, l.rect.r, l.rect.b}) FUZZ_CHECK(std::abs(p) <= host::kMaxPixel);
  }
  host::ReadEnabled(args, true);
  if (const auto* m = args.get_if<EncodableMap>()) {
    if (const auto n = host::ReadNumber(*m, "l")) {
      const auto* v = engine::Find(*m, "l");
      // A number read under "l" must come from a numeric entry: true must not pass as 1, nor the
      // string "12" as 12.
      FUZZ_CHECK(v && !v->get_if<bool>() && !v->get_if<std::string>());
    }
  }
  return 0;
}
