#pragma once
// The hardware video encoders of the GPU vendors are played by FFmpeg's
// software encoders on this platform: each vendor encoder name maps to the
// software encoders of the same codec, in the order they should be tried.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::media {

// "h264_nvenc", "h264_amf", "h264_qsv" -> {"libx264"}; the HEVC names ->
// {"libx265"}; the AV1 names -> {"libaom-av1", "libsvtav1"} (SVT-AV1 1.4 hangs
// when closed before its first frame, as every probe does). Any other name
// maps to itself.
std::vector<std::string> EncoderCandidates(const std::string& name);

// The software encoder's setting that does what a hardware encoder's private
// option does (option name and value), or nothing when it has no equivalent.
std::optional<std::pair<std::string, std::string>> EquivalentOption(const std::string& softwareEncoder,
                                                                     const std::string& option,
                                                                     const std::string& value);

// What a software encoder needs beyond the hardware options to run as one: threads sized for
// one frame in, one packet out (a few slice threads, one look-ahead thread, no look-ahead
// queue), and its own console logging turned down to errors.
struct SoftwareEncoderTuning {
  int threads = 0;            // the codec context's thread count; 0 leaves the encoder's choice
  bool sliceThreads = false;  // the threads share each frame (slices) rather than take frames in turn
  std::vector<std::pair<std::string, std::string>> options;  // private options, in order
};
// cpus: the processors the process may use.
SoftwareEncoderTuning TuningFor(const std::string& softwareEncoder, int cpus);

}  // namespace platform::media
