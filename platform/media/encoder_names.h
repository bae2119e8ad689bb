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

}  // namespace platform::media
