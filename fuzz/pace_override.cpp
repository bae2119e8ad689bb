// pace_override.txt as any bytes: every value lands inside its key's range, flags are 0 or 1,
// and the text applied line by line gives the same settings as applied whole.
#include "fuzz/fuzz_support.h"
#include "host/cast/pacing/pace_override.h"

#include <sstream>
#include <string>

namespace {

// Taken by reference because std::atomic cannot be copied; both bounds are inclusive.
bool InRange(const std::atomic<int32_t>& v, int lo, int hi) { return v >= lo && v <= hi; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built with an explicit length, so zero bytes inside the input stay part of the text.
  const std::string text(reinterpret_cast<const char*>(data), size);
  host::PaceSettings whole;
  std::istringstream in(text);
  host::ApplyPaceOverrideText(in, whole);
  // These ranges must hold for the defaults too, since an empty input reaches the checks with
  // nothing applied.
  FUZZ_CHECK(InRange(whole.cap, 0, 1000));
  FUZZ_CHECK(InRange(whole.idle, 0, 1000));
  FUZZ_CHECK(InRange(whole.fresh, 0, 1));
  FUZZ_CHECK(InRange(whole.lock, 0, 1));
  FUZZ_CHECK(InRange(whole.kick, 0, 1));
  FUZZ_CHECK(InRange(whole.target, 0, 20000));
  FUZZ_CHECK(InRange(whole.gain, 0, 100));
  FUZZ_CHECK(InRange(whole.kickpct, 10, 100));
  FUZZ_CHECK(InRange(whole.kickms, 500, 30000));
  FUZZ_CHECK(InRange(whole.kickrest, 0, 120000));

  // Starts from the same defaults as the first settings, so a key the text never sets still
  // compares equal.
  host::PaceSettings lines;
  size_t start = 0;
  // For "a\n\nb" start goes 0, 2, 3, 5: "a" is applied, the empty line skipped, "b" applied up to
  // the end of the text, and 5 > 4 ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) host::ApplyPaceOverrideLine(std::string_view(text).substr(start, end - start), lines);
    start = end + 1;
  }
  FUZZ_CHECK(lines.cap == whole.cap && lines.idle == whole.idle && lines.fresh == whole.fresh &&
             lines.lock == whole.lock && lines.kick == whole.kick && lines.target == whole.target &&
             lines.gain == whole.gain && lines.kickpct == whole.kickpct && lines.kickms == whole.kickms &&
             lines.kickrest == whole.kickrest);
  return 0;
}
