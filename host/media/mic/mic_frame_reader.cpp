/*
 * Reads one length-prefixed record per call and has the opener turn it into plaintext, checking
 * the length before any buffer grows.
 */
#include "host/media/mic/mic_frame_reader.h"

#include "host/media/mic/mic_receiver_plugin.h"

namespace host {

MicFrameReader::Result MicFrameReader::Next(const Read& read, MediaFrameOpener& opener) {
  uint8_t head[4];
  if (!read(head, 4)) return Result::Closed;
  // The bytes 00 00 03 C0 give 960.
  length_ = (uint64_t(head[0]) << 24) | (uint64_t(head[1]) << 16) | (uint64_t(head[2]) << 8) | head[3];
  if (length_ == 0) return Result::Empty;
  if (length_ > kMicMaxFrame) return Result::TooLong;
  // frame_ may be longer than this record, so length_ marks its end, not size().
  if (frame_.size() < length_) frame_.resize(length_);
  if (!read(frame_.data(), length_)) return Result::Closed;
  return opener.Open(frame_.data(), length_, plain_) ? Result::Frame : Result::Invalid;
}

}  // namespace host
