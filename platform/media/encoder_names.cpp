/*
 * Translates hardware encoder names and their private options into software encoder terms, using
 * string comparisons and no shared state. A name first becomes a list of candidates; the chosen
 * candidate is then passed to EquivalentOption for each option and to TuningFor for its extra
 * settings. An empty optional means that an option has no counterpart.
 */
#include "platform/media/encoder_names.h"

#include <algorithm>
#include <string_view>

namespace platform::media {

namespace {
bool EndsWithVendor(std::string_view name, std::string_view prefix) {
  if (name.substr(0, prefix.size()) != prefix) return false;
  // The prefix matched, so the name is at least that long and substr can't throw. The rest must
  // equal a vendor suffix exactly: "h264_nvenc" passes and "h264_nvenc2" does not.
  const std::string_view rest = name.substr(prefix.size());
  return rest == "nvenc" || rest == "amf" || rest == "qsv";
}
}  // namespace

std::vector<std::string> EncoderCandidates(const std::string& name) {
  if (EndsWithVendor(name, "h264_")) return {"libx264"};
  if (EndsWithVendor(name, "hevc_")) return {"libx265"};
  if (EndsWithVendor(name, "av1_")) return {"libaom-av1", "libsvtav1"};
  return {name};
}

namespace {
using Setting = std::optional<std::pair<std::string, std::string>>;

// Speed presets of the hardware encoders ("p1" fastest .. "p7" slowest, "speed", "veryfast").
std::optional<int> SpeedRank(std::string_view value) {
  // Ranks count from 0, so "p1" gives 0 and "p7" gives 6.
  if (value.size() == 2 && value[0] == 'p' && value[1] >= '1' && value[1] <= '7') return value[1] - '1';
  if (value == "veryfast" || value == "speed") return 2;
  return std::nullopt;
}

// The flag says whether the target is libx264 or libx265. They share the preset, tune, IDR and
// profile mappings, while the ones after the x264 check apply to libx264 alone.
Setting X26xOption(bool x264, std::string_view option, std::string_view value) {
  // Indexed by SpeedRank, so it needs one entry for each rank from 0 to 6: "p4" has rank 3 and
  // becomes "faster".
  static const char* const kPresets[] = {"ultrafast", "superfast", "veryfast", "faster", "fast", "medium", "slow"};
  // A preset value without a rank is dropped rather than passed on, since hardware preset names
  // needn't exist in the software encoder.
  if (option == "preset" || (option == "quality" && value == "speed")) {
    if (auto r = SpeedRank(value)) return std::pair<std::string, std::string>{"preset", kPresets[*r]};
    return std::nullopt;
  }
  // One frame in, one packet out.
  if ((option == "tune" && value == "ull") || (option == "zerolatency" && value == "1") ||
      (option == "delay" && value == "0") || (option == "async_depth" && value == "1") ||
      (option == "usage" && (value == "ultralowlatency" || value == "lowlatency")))
    return std::pair<std::string, std::string>{"tune", "zerolatency"};
  if ((option == "forced-idr" || option == "forced_idr") && value == "1")
    return std::pair<std::string, std::string>{"forced-idr", "1"};
  if (option == "profile") return std::pair<std::string, std::string>{"profile", std::string(value)};
  if (!x264) return std::nullopt;
  if ((option == "intra-refresh" && value == "1") || (option == "int_ref_type" && value == "vertical") ||
      option == "intra_refresh_mb")
    return std::pair<std::string, std::string>{"intra-refresh", "1"};
  if (option == "rc" && value == "cbr") return std::pair<std::string, std::string>{"nal-hrd", "cbr"};
  return std::nullopt;
}
}  // namespace

std::optional<std::pair<std::string, std::string>> EquivalentOption(const std::string& softwareEncoder,
                                                                     const std::string& option,
                                                                     const std::string& value) {
  if (softwareEncoder == "libx264") return X26xOption(true, option, value);
  if (softwareEncoder == "libx265") return X26xOption(false, option, value);
  // The rank only has to exist, as each recognised speed maps to the same preset. The test is on
  // the optional, not the number, so "p1" with rank 0 passes too.
  if (softwareEncoder == "libsvtav1" && (option == "preset" || option == "quality") && SpeedRank(value))
    return std::pair<std::string, std::string>{"preset", "12"};
  if (softwareEncoder == "libaom-av1") {
    if ((option == "preset" || option == "quality") && SpeedRank(value))
      return std::pair<std::string, std::string>{"cpu-used", "8"};
    // Any usage value selects realtime here, unlike the x264 and x265 mapping, which accepts two
    // values.
    if (option == "usage" || (option == "tune" && value == "ull"))
      return std::pair<std::string, std::string>{"usage", "realtime"};
  }
  return std::nullopt;
}

// The thread count is kept between 1 and 4: 0 processors give 1 and 16 give 4. Encoders not named
// here get the default tuning.
SoftwareEncoderTuning TuningFor(const std::string& softwareEncoder, int cpus) {
  SoftwareEncoderTuning t;
  if (softwareEncoder == "libx264") {
    // Left alone, x264 starts 1.5 threads per processor plus look-ahead threads, all woken for
    // every frame: on a busy machine each frame waits for the slowest of them.
    t.threads = std::clamp(cpus, 1, 4);
    // Set together with sliced-threads in the parameter string below, so that the codec context
    // and x264 agree on the threading mode.
    t.sliceThreads = true;
    t.options.emplace_back("x264-params", "lookahead-threads=1:sliced-threads=1:rc-lookahead=0:sync-lookahead=0:mbtree=0");
  } else if (softwareEncoder == "libx265") {
    // x265 writes its own banner and settings to the console at every open.
    t.options.emplace_back("x265-params", "log-level=error");
  }
  return t;
}

}  // namespace platform::media
