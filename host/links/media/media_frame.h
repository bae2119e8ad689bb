#pragma once
// Sealed media frames: XChaCha20-Poly1305 over one payload, the 24-byte nonce carried in
// front (16-byte stream id, 64-bit big-endian counter), associated data "QEL2" + channel.
#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>
#include <vector>

namespace host {

inline constexpr size_t kMediaKeyBytes = 32;
inline constexpr size_t kMediaStreamIdBytes = 16;
inline constexpr size_t kMediaHeaderBytes = 24;  // stream id + counter
inline constexpr size_t kMediaTagBytes = 16;
inline constexpr size_t kMediaFrameOverhead = kMediaHeaderBytes + kMediaTagBytes;  // 40
inline constexpr size_t kMediaRememberedStreams = 4096;

using MediaStreamId = std::array<uint8_t, kMediaStreamIdBytes>;

// Seals the frames of one outgoing stream. No lock: its owner serialises SetKey and Seal.
class MediaFrameSealer {
 public:
  MediaFrameSealer() = default;
  ~MediaFrameSealer() { Wipe(); }
  MediaFrameSealer(const MediaFrameSealer&) = delete;
  MediaFrameSealer& operator=(const MediaFrameSealer&) = delete;

  // Wipes the old key and restarts the counter; a key draws a fresh stream id, null unkeys.
  void SetKey(const uint8_t* key, uint8_t channel);
  // Writes one frame of n + 40 bytes into out after `headroom` bytes left to the caller.
  // The caller seals only a keyed sealer.
  void Seal(const uint8_t* plain, uint64_t n, std::vector<uint8_t>& out, uint64_t headroom = 0);
  void Wipe();

  bool keyed() const { return keyed_; }
  const MediaStreamId& streamId() const { return streamId_; }

 private:
  friend bool MediaFrameCipherSelfTest();
  bool keyed_ = false;
  std::array<uint8_t, kMediaKeyBytes> key_{};
  MediaStreamId streamId_{};
  uint8_t channel_ = 0;
  uint64_t counter_ = 0;
};

// Opens the frames of one incoming stream and refuses replays: within a stream the counter
// must rise; a stream id once left is refused while it is among the last 4096 seen under
// the key. Safe from several threads.
class MediaFrameOpener {
 public:
  MediaFrameOpener() = default;
  ~MediaFrameOpener();
  MediaFrameOpener(const MediaFrameOpener&) = delete;
  MediaFrameOpener& operator=(const MediaFrameOpener&) = delete;

  // A key starts a new stream state. The stream ids already seen are kept when the key is
  // the one they were seen under (also across a null in between), else forgotten.
  // Null leaves the opener unkeyed: every frame is refused.
  void SetKey(const uint8_t* key, int channel);
  // True when the frame is authentic and new; out then holds the plaintext. A refused
  // frame changes nothing of the replay state.
  bool Open(const uint8_t* frame, uint64_t length, std::vector<uint8_t>& out);

 private:
  std::mutex mu_;
  bool keyed_ = false;
  std::array<uint8_t, kMediaKeyBytes> key_{};
  uint8_t channel_ = 0;
  bool hasStream_ = false;
  MediaStreamId current_{};
  uint64_t lastCounter_ = 0;
  std::deque<MediaStreamId> remembered_;
  // Keyed hash of the key the remembered ids belong to; empty when none.
  bool hasKeyPrint_ = false;
  std::array<uint8_t, 32> keyPrint_{};
};

// Known-answer test of the cipher and of the sealer and opener. True when all steps pass.
bool MediaFrameCipherSelfTest();

// Pairs of lower-case hex digits to bytes; stops at the end or at an unpaired last digit.
std::vector<uint8_t> HexToBytes(std::string_view text);

}  // namespace host
