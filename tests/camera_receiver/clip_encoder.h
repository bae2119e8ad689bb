#pragma once
// Small camera clips for the tests: libx264/libx265 access units (Annex-B, parameter sets in
// front of every key frame) of a pattern whose first row carries the frame number.
#include <cstdint>
#include <string>
#include <vector>

namespace camera_test {

struct AccessUnit {
  std::vector<uint8_t> bytes;
  bool key = false;
};

// `frames` access units of width x height; a key frame every `gop` frames.
std::vector<AccessUnit> EncodeClip(bool h265, int width, int height, int frames, int gop = 10);

// The frame number drawn into a BGRA picture of that clip, read back from its first block row.
int FrameNumberOf(const uint8_t* bgra, int width, int height);

// Runs ffprobe on a file; its standard output (empty when it failed).
std::string Probe(const std::string& args, const std::string& path);

}  // namespace camera_test
