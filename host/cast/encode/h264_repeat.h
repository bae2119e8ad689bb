#pragma once
// Repeats of an unchanged picture in an H.264 stream without encoding it again: a P frame in
// which every macroblock is skipped (no motion, no residual, no deblocking) decodes to an exact
// copy of the picture before it. The frame is a reference frame, so the encoder's next frames
// get their frame_num moved on by the number of repeats sent in between; the decoder's
// reference then holds the same pixels the encoder predicts from.
//
// Works on streams whose SPS has one reference frame, frame macroblocks only and a picture order
// taken from frame_num (an encoder without B frames), and whose PPS has a single slice group.
// Owned by one encoder and used on its thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace host {

class H264Repeat {
 public:
  // From the encoder's SPS and PPS (Annex B); null with the reason when a repeat frame cannot
  // follow this stream.
  static std::unique_ptr<H264Repeat> FromConfig(const uint8_t* config, size_t length, std::string* why);

  // An access unit of the encoder (Annex B), passed on before it is sent: its slices get the
  // frame_num that follows the repeats sent since its last IDR. Returns the bytes to send
  // (the unit itself or the rewritten copy), valid until the next call.
  const std::vector<uint8_t>& Follow(const uint8_t* unit, size_t length);

  // The repeat of the last picture (Annex B, one slice); null before the first picture.
  const std::vector<uint8_t>* Next();

  bool HasPicture() const { return havePicture_; }
  int widthInMbs() const { return widthMbs_; }
  int heightInMbs() const { return heightMbs_; }

 private:
  H264Repeat() = default;
  void BuildSlice(uint32_t frameNum);

  // SPS and PPS, as far as a P slice header needs them.
  int log2MaxFrameNum_ = 4;
  int chromaArrayType_ = 1;
  int widthMbs_ = 0, heightMbs_ = 0;
  int ppsId_ = 0;
  bool cabac_ = false;
  int refIdxDefault_ = 0;  // num_ref_idx_l0_default_active_minus1
  bool weightedPred_ = false;
  int initQp_ = 26;
  bool deblockingControl_ = false;
  bool redundantPicCnt_ = false;

  bool havePicture_ = false;
  uint32_t lastFrameNum_ = 0;  // frame_num of the last reference picture sent
  uint32_t shift_ = 0;         // repeats sent since the last IDR, modulo MaxFrameNum
  std::vector<uint8_t> out_;
  std::vector<uint8_t> rbsp_;
  std::vector<uint8_t> slice_;
};

}  // namespace host
