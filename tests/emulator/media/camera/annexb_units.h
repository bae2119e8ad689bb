#pragma once
// Annex-B access units as the device's encoder writes them, and the malformed ones a test sends:
// NAL units behind 00 00 01 / 00 00 00 01 start codes.
#include <cstdint>
#include <string>
#include <vector>

namespace emu::media {

using Bytes = std::string;

struct NalUnit {
  int type = 0;  // H.264: byte & 0x1F; H.265: (byte >> 1) & 0x3F
  Bytes bytes;   // header and payload, without the start code
};

std::vector<NalUnit> SplitNalUnits(const Bytes& unit, bool hevc);
Bytes JoinNalUnits(const std::vector<NalUnit>& units);

bool IsParameterSet(int type, bool hevc);
// The unit holds an IDR/IRAP slice or a parameter set.
bool IsKeyUnit(const Bytes& unit, bool hevc);
// The unit without its VPS, SPS and PPS.
Bytes WithoutParameterSets(const Bytes& unit, bool hevc);
// The unit with its SPS replaced by one announcing a picture of width x height luma samples.
Bytes WithSpsOfSize(const Bytes& unit, bool hevc, uint32_t width, uint32_t height);
// An SPS NAL unit (header included, emulation prevention applied) for width x height.
Bytes SpsOfSize(bool hevc, uint32_t width, uint32_t height);

}  // namespace emu::media
