#pragma once
// The meter's 48 logarithmic spectrum bands from its newest 4096 samples (Hann window, 4096-point
// FFT), smoothed in the meter's band values.
#include <array>

namespace host {

class LevelMeter;

class SpectrumAnalyzer {
 public:
  // Called by LevelMeter::ReadLevels with the meter's lock held. Uses a scratch buffer of the
  // calling thread.
  static void Compute(LevelMeter& meter, float* output);
};

}  // namespace host
