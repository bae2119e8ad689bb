#include "host/links/media/media_frame.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace host {

namespace {

void EnsureSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

std::array<uint8_t, 5> Aad(uint8_t channel) { return {'Q', 'E', 'L', '2', channel}; }

void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v & 0xFF);
    v >>= 8;
  }
}

uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// Keyed hash of a stream key: tells whether a new key is the one the remembered ids belong to.
std::array<uint8_t, 32> KeyPrint(const uint8_t* key) {
  static constexpr char kLabel[] = "qel media opener remembered ids";
  std::array<uint8_t, 32> out{};
  crypto_generichash(out.data(), out.size(), key, kMediaKeyBytes, reinterpret_cast<const uint8_t*>(kLabel),
                     sizeof(kLabel) - 1);
  return out;
}

}  // namespace

void MediaFrameSealer::SetKey(const uint8_t* key, uint8_t channel) {
  EnsureSodium();
  sodium_memzero(key_.data(), key_.size());
  counter_ = 0;
  channel_ = channel;
  keyed_ = key != nullptr;
  if (!key) return;
  std::memcpy(key_.data(), key, key_.size());
  randombytes_buf(streamId_.data(), streamId_.size());
}

void MediaFrameSealer::Seal(const uint8_t* plain, uint64_t n, std::vector<uint8_t>& out, uint64_t headroom) {
  out.resize(headroom + n + kMediaFrameOverhead);
  uint8_t* f = out.data() + headroom;
  std::memcpy(f, streamId_.data(), streamId_.size());
  PutU64(f + kMediaStreamIdBytes, counter_++);
  const auto aad = Aad(channel_);
  unsigned long long tagLen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(f + kMediaHeaderBytes, f + kMediaHeaderBytes + n, &tagLen,
                                                      n ? plain : f, n, aad.data(), aad.size(), nullptr, f,
                                                      key_.data());
}

void MediaFrameSealer::Wipe() { sodium_memzero(key_.data(), key_.size()); }

MediaFrameOpener::~MediaFrameOpener() {
  sodium_memzero(key_.data(), key_.size());
  sodium_memzero(keyPrint_.data(), keyPrint_.size());
}

void MediaFrameOpener::SetKey(const uint8_t* key, int channel) {
  EnsureSodium();
  std::lock_guard lock(mu_);
  sodium_memzero(key_.data(), key_.size());
  channel_ = static_cast<uint8_t>(channel & 0xFF);
  hasStream_ = false;
  lastCounter_ = 0;
  keyed_ = key != nullptr;
  if (!key) return;
  std::memcpy(key_.data(), key, key_.size());
  const auto print = KeyPrint(key);
  if (!hasKeyPrint_ || sodium_memcmp(print.data(), keyPrint_.data(), print.size()) != 0) {
    remembered_.clear();
    keyPrint_ = print;
    hasKeyPrint_ = true;
  }
}

bool MediaFrameOpener::Open(const uint8_t* frame, uint64_t length, std::vector<uint8_t>& out) {
  std::lock_guard lock(mu_);
  if (!keyed_ || length < kMediaFrameOverhead) return false;
  const uint64_t n = length - kMediaFrameOverhead;
  out.resize(n);
  const auto aad = Aad(channel_);
  if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(n ? out.data() : nullptr, nullptr,
                                                          frame + kMediaHeaderBytes, n,
                                                          frame + kMediaHeaderBytes + n, aad.data(), aad.size(),
                                                          frame, key_.data()) != 0) {
    out.clear();
    return false;
  }
  const uint64_t counter = GetU64(frame + kMediaStreamIdBytes);
  MediaStreamId id;
  std::memcpy(id.data(), frame, id.size());
  if (hasStream_ && id == current_) {
    if (counter <= lastCounter_) {
      out.clear();
      return false;
    }
  } else {
    if (std::find(remembered_.begin(), remembered_.end(), id) != remembered_.end()) {
      out.clear();
      return false;
    }
    remembered_.push_back(id);
    if (remembered_.size() > kMediaRememberedStreams) remembered_.pop_front();
    current_ = id;
    hasStream_ = true;
  }
  lastCounter_ = counter;
  return true;
}

std::vector<uint8_t> HexToBytes(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

namespace {

// The AEAD_XChaCha20_Poly1305 example of the XChaCha draft (appendix A.3.1), as published.
constexpr std::string_view kVectorKey = "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f";
constexpr std::string_view kVectorNonce = "404142434445464748494a4b4c4d4e4f5051525354555657";
constexpr std::string_view kVectorAad = "50515253c0c1c2c3c4c5c6c7";
constexpr std::string_view kVectorPlain =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
    "be it.";
constexpr std::string_view kVectorCipher =
    "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c2"
    "16cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615c6"
    "8b13b52e";
constexpr std::string_view kVectorTag = "c0875924c1c7987947deafd8780acf49";

// Own known answers: a fixed key and stream id on channel 1; a 3-byte frame then an empty one.
constexpr std::string_view kTestKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr std::string_view kTestStreamId = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
constexpr std::string_view kTestPlain = "515a7e";
constexpr std::string_view kTestFrame43 =
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf0000000000000000459638da8b00d79fbd110444abc43e3570b198";
constexpr std::string_view kTestFrame40 =
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf00000000000000015bd505e95289317645a21de87870939b";

bool PublishedVector() {
  const auto key = HexToBytes(kVectorKey), nonce = HexToBytes(kVectorNonce), aad = HexToBytes(kVectorAad);
  std::vector<uint8_t> cipher(kVectorPlain.size()), tag(kMediaTagBytes);
  unsigned long long tagLen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
      cipher.data(), tag.data(), &tagLen, reinterpret_cast<const uint8_t*>(kVectorPlain.data()), kVectorPlain.size(),
      aad.data(), aad.size(), nullptr, nonce.data(), key.data());
  return cipher == HexToBytes(kVectorCipher) && tag == HexToBytes(kVectorTag);
}

struct WipedKey {
  std::vector<uint8_t> bytes = HexToBytes(kTestKey);
  ~WipedKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

}  // namespace

bool MediaFrameCipherSelfTest() {
  EnsureSodium();
  if (!PublishedVector()) return false;

  WipedKey key;
  const auto plain = HexToBytes(kTestPlain);
  const auto streamId = HexToBytes(kTestStreamId);
  MediaFrameSealer sealer;
  sealer.SetKey(key.bytes.data(), 1);
  std::copy(streamId.begin(), streamId.end(), sealer.streamId_.begin());
  std::vector<uint8_t> frame43, frame40;
  sealer.Seal(plain.data(), plain.size(), frame43);
  sealer.Seal(nullptr, 0, frame40);
  if (frame43 != HexToBytes(kTestFrame43) || frame40 != HexToBytes(kTestFrame40)) return false;

  MediaFrameOpener opener;
  opener.SetKey(key.bytes.data(), 1);
  std::vector<uint8_t> out;
  if (!opener.Open(frame43.data(), frame43.size(), out) || out.size() != 3 || out.back() != plain.back()) return false;
  if (!opener.Open(frame40.data(), frame40.size(), out) || !out.empty()) return false;
  if (opener.Open(frame43.data(), frame43.size(), out)) return false;

  MediaFrameSealer second;
  second.SetKey(key.bytes.data(), 1);
  std::vector<uint8_t> withRoom;
  second.Seal(plain.data(), plain.size(), withRoom, 4);
  std::vector<uint8_t> altered(withRoom.begin() + 4, withRoom.end());
  altered[30] ^= 1;
  if (opener.Open(altered.data(), altered.size(), out)) return false;
  altered[30] ^= 1;
  if (!opener.Open(altered.data(), altered.size(), out)) return false;

  MediaFrameOpener otherChannel;
  otherChannel.SetKey(key.bytes.data(), 4);
  return !otherChannel.Open(frame43.data(), frame43.size(), out);
}

}  // namespace host
