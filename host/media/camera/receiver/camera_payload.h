#pragma once
// One camera payload: an H.264 or H.265 access unit in Annex-B form (NAL units behind
// 00 00 01 or 00 00 00 01). Readers of device bytes: every length is checked.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace host {

// True when a start code 00 00 01 is followed by an IDR slice or SPS (H.264), or by an IRAP
// slice (16-21) or VPS/SPS/PPS (H.265). A four-byte start code is found through its last three.
bool IsCameraKeyFrame(const uint8_t* data, size_t length, bool h265);

// The parameter-set units (H.264 SPS and PPS; H.265 VPS, SPS and PPS), in stream order, each
// behind 00 00 00 01; empty when there are none.
std::vector<uint8_t> ExtractParameterSets(const uint8_t* data, size_t length, bool h265);

struct PictureSize {
  int width = 0;
  int height = 0;
};
inline constexpr int kMaxSpsPictureSide = 16384;

// The displayed size (cropping applied) from the first SPS of the payload; none when there is
// no SPS, it is cut short, or the size is not within 1..16384 on both sides.
std::optional<PictureSize> SpsPictureSize(const uint8_t* data, size_t length, bool h265);

}  // namespace host
