#pragma once
// The microphone's noise suppression: speexdsp's preprocessor on 10 ms frames of 480 samples at
// 48000 Hz, denoise only (no gain control, no voice detection, no dereverberation).
// One thread at a time.
#include <cstdint>

struct SpeexPreprocessState_;

namespace host {

inline constexpr int kDenoiseFrame = 480;
// Noise is taken down by at most this much.
inline constexpr int kNoiseSuppressDb = -30;

class MicDenoiser {
 public:
  MicDenoiser() = default;
  ~MicDenoiser();
  MicDenoiser(const MicDenoiser&) = delete;
  MicDenoiser& operator=(const MicDenoiser&) = delete;

  // A fresh state; false when it cannot be made.
  bool Create();
  void Destroy();
  bool exists() const { return state_ != nullptr; }
  // Denoises one frame of kDenoiseFrame samples in place.
  void ProcessFrame(int16_t* frame);

 private:
  SpeexPreprocessState_* state_ = nullptr;
};

}  // namespace host
