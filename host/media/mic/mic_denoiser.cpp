/*
 * Owns one Speex preprocessor state: Create replaces it, Destroy frees it and clears the pointer,
 * and ProcessFrame filters a frame in place in between.
 */
#include "host/media/mic/mic_denoiser.h"

#include <speex/speex_preprocess.h>

namespace host {

MicDenoiser::~MicDenoiser() { Destroy(); }

bool MicDenoiser::Create() {
  // Frees an earlier state first, so a repeated Create does not leak it.
  Destroy();
  state_ = speex_preprocess_state_init(kDenoiseFrame, 48000);
  if (!state_) return false;
  // Gain control, voice detection and dereverberation are off by default.
  spx_int32_t on = 1, suppress = kNoiseSuppressDb;
  speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DENOISE, &on);
  speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
  return true;
}

void MicDenoiser::Destroy() {
  if (state_) speex_preprocess_state_destroy(state_);
  state_ = nullptr;
}

// Without a state the samples stay as they are.
void MicDenoiser::ProcessFrame(int16_t* frame) {
  if (state_) speex_preprocess_run(state_, frame);
}

}  // namespace host
