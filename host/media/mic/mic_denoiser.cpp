#include "host/media/mic/mic_denoiser.h"

#include <speex/speex_preprocess.h>

namespace host {

MicDenoiser::~MicDenoiser() { Destroy(); }

bool MicDenoiser::Create() {
  Destroy();
  state_ = speex_preprocess_state_init(kDenoiseFrame, 48000);
  if (!state_) return false;
  spx_int32_t on = 1, off = 0, suppress = kNoiseSuppressDb;
  speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DENOISE, &on);
  speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
  speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_AGC, &off);
  speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_VAD, &off);
  speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DEREVERB, &off);
  return true;
}

void MicDenoiser::Destroy() {
  if (state_) speex_preprocess_state_destroy(state_);
  state_ = nullptr;
}

void MicDenoiser::ProcessFrame(int16_t* frame) {
  if (state_) speex_preprocess_run(state_, frame);
}

}  // namespace host
