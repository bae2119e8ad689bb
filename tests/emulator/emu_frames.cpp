/*
 * Encrypts and decrypts single frames with XChaCha20-Poly1305. A frame is a 24-byte nonce, the
 * ciphertext and a 16-byte tag, and the nonce is a random stream id followed by a counter. Sealer
 * counts up within its stream, and Opener reads id and counter back from the nonce to refuse
 * repeated or out-of-order frames. Both ends need the same key and the same associated byte.
 */
#include "tests/emulator/emu_frames.h"

#include <sodium.h>

#include <stdexcept>

namespace emu {

namespace {
constexpr size_t kStreamIdLen = 16;
constexpr size_t kNonceLen = 24;
constexpr size_t kTagLen = 16;
}  // namespace

Bytes frameAad(uint8_t byte) { return Bytes("QEL2") + static_cast<char>(byte); }

Bytes sealFrame(const Bytes& key, uint8_t aadByte, const Bytes& streamId, uint64_t counter, const Bytes& plain) {
  ensureSodium();
  if (key.size() != 32 || streamId.size() != kStreamIdLen) throw std::invalid_argument("bad key or stream id");
  Bytes nonce = streamId;
  // Appends the counter as 8 bytes, highest first, which completes the 24-byte nonce; counter 1
  // adds seven zero bytes and then 0x01.
  for (int i = 7; i >= 0; --i) nonce += static_cast<char>((counter >> (8 * i)) & 0xFF);
  const Bytes ad = frameAad(aadByte);
  // The frame is 40 bytes longer than the plaintext, so 100 bytes become 140. Encryption writes
  // behind the space left for the nonce, which is filled in afterwards.
  Bytes out(kNonceLen + plain.size() + kTagLen, '\0');
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(out.data()) + kNonceLen, &clen,
      reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
      reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr,
      reinterpret_cast<const unsigned char*>(nonce.data()), reinterpret_cast<const unsigned char*>(key.data()));
  out.replace(0, kNonceLen, nonce);
  return out;
}

Sealer::Sealer(const Bytes& key, uint8_t aadByte) : key_(key), aad_(aadByte) { newStream(); }

void Sealer::newStream() {
  // A fresh id must accompany the counter's return to 0, or nonces would repeat under the same
  // key.
  streamId_ = randomBytes(kStreamIdLen);
  counter_ = 0;
}

Bytes Sealer::seal(const Bytes& plain) { return sealFrame(key_, aad_, streamId_, counter_++, plain); }

Opener::Opener(const Bytes& key, uint8_t aadByte) : key_(key), aad_(aadByte) {}

Opener::Result Opener::open(const Bytes& frame, Bytes& plain) {
  ensureSodium();
  // Exactly 40 bytes is allowed: that is a frame with empty plaintext.
  if (frame.size() < kNonceLen + kTagLen) return Result::shortFrame;
  const Bytes nonce = frame.substr(0, kNonceLen);
  const Bytes sid = frame.substr(0, kStreamIdLen);
  uint64_t counter = 0;
  for (size_t i = kStreamIdLen; i < kNonceLen; ++i) counter = (counter << 8) | static_cast<unsigned char>(frame[i]);
  const Bytes ad = frameAad(aad_);
  Bytes out(frame.size() - kNonceLen - kTagLen, '\0');
  unsigned long long mlen = 0;
  // The tag is checked before any replay state is touched, so a frame that fails here neither
  // advances last_ nor marks its stream as seen.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(out.data()), &mlen, nullptr,
          reinterpret_cast<const unsigned char*>(frame.data()) + kNonceLen, frame.size() - kNonceLen,
          reinterpret_cast<const unsigned char*>(ad.data()), ad.size(),
          reinterpret_cast<const unsigned char*>(nonce.data()),
          reinterpret_cast<const unsigned char*>(key_.data())) != 0)
    return Result::auth;
  if (haveLast_ && sid == current_) {
    // Gaps are fine but going back is not: after counter 5, 7 is accepted and a late 6 is then a
    // replay.
    if (counter <= last_) return Result::replay;
  } else if (seen_.count(sid)) {
    return Result::replay;
  } else {
    seen_.insert(sid);
    current_ = sid;
  }
  haveLast_ = true;
  last_ = counter;
  out.resize(mlen);
  // The caller's buffer changes only on success; every other result leaves it as it was.
  plain = out;
  return Result::ok;
}

const char* resultText(Opener::Result r) {
  switch (r) {
    case Opener::Result::ok: return "ok";
    case Opener::Result::shortFrame: return "short";
    case Opener::Result::auth: return "auth";
    case Opener::Result::replay: return "replay";
  }
  return "?";
}

}  // namespace emu
