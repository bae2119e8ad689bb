#pragma once
// Sealed frames as the device writes and reads them: stream id (16) | counter (8, big-endian) |
// XChaCha20-Poly1305 ciphertext | tag (16), associated data "QEL2" + one byte.
#include "tests/emulator/emu_crypto.h"

#include <cstdint>
#include <set>

namespace emu {

constexpr uint8_t kDirHostToDevice = 0x00;
constexpr uint8_t kDirDeviceToHost = 0x80;

Bytes frameAad(uint8_t byte);
// Seals one frame with an explicit nonce; the building block of both classes below.
Bytes sealFrame(const Bytes& key, uint8_t aadByte, const Bytes& streamId, uint64_t counter, const Bytes& plain);

class Sealer {
 public:
  Sealer(const Bytes& key, uint8_t aadByte);
  Bytes seal(const Bytes& plain);
  // Starts a fresh random stream id with the counter back at 0.
  void newStream();
  const Bytes& streamId() const { return streamId_; }
  uint64_t counter() const { return counter_; }

 private:
  Bytes key_;
  uint8_t aad_;
  Bytes streamId_;
  uint64_t counter_ = 0;
};

class Opener {
 public:
  enum class Result { ok, shortFrame, auth, replay };
  Opener(const Bytes& key, uint8_t aadByte);
  // Opens one frame; on anything but ok the state is left as it was.
  Result open(const Bytes& frame, Bytes& plain);

 private:
  Bytes key_;
  uint8_t aad_;
  std::set<Bytes> seen_;
  Bytes current_;
  bool haveLast_ = false;
  uint64_t last_ = 0;
};

const char* resultText(Opener::Result r);

}  // namespace emu
