/*
 * Supplies the emulator's cryptographic building blocks: hashes, HMAC, encodings, X25519, Ed25519
 * signatures and the Elligator 2 map. Most are thin wrappers that size the output buffer and hand
 * raw bytes to libsodium. The map is worked out with GMP integers instead, converting from
 * little-endian bytes and back. Malformed input is mostly reported as an empty optional or false,
 * while elligator2() throws on a wrong length.
 */
#include "tests/emulator/emu_crypto.h"

#include <gmp.h>
#include <sodium.h>

#include <stdexcept>
#include <vector>

namespace emu {

namespace {
const unsigned char* u8(const Bytes& b) { return reinterpret_cast<const unsigned char*>(b.data()); }
unsigned char* u8(Bytes& b) { return reinterpret_cast<unsigned char*>(b.data()); }
}  // namespace

void ensureSodium() {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
}

Bytes randomBytes(size_t n) {
  ensureSodium();
  Bytes out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

Bytes sha256(const Bytes& msg) {
  Bytes out(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(u8(out), u8(msg), msg.size());
  return out;
}

Bytes sha512(const Bytes& msg) {
  Bytes out(crypto_hash_sha512_BYTES, '\0');
  crypto_hash_sha512(u8(out), u8(msg), msg.size());
  return out;
}

Bytes hmacSha256(const Bytes& key, const Bytes& msg) {
  crypto_auth_hmacsha256_state st;
  // The multi-part interface takes a key of any length, whereas libsodium's one-shot call expects
  // exactly 32 bytes.
  crypto_auth_hmacsha256_init(&st, u8(key), key.size());
  crypto_auth_hmacsha256_update(&st, u8(msg), msg.size());
  Bytes out(crypto_auth_hmacsha256_BYTES, '\0');
  crypto_auth_hmacsha256_final(&st, u8(out));
  return out;
}

bool constantTimeEqual(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  // Differences are collected over the full length without an early exit, so the time taken does
  // not show where the first mismatch is. Only a difference in length returns early.
  for (size_t i = 0; i < a.size(); ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  return acc == 0;
}

std::string hexLower(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  // Reading as unsigned char keeps bytes from 0x80 upward from becoming negative indexes.
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string base64(const Bytes& b) {
  ensureSodium();
  const int variant = sodium_base64_VARIANT_ORIGINAL;
  std::string out(sodium_base64_encoded_len(b.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), u8(b), b.size(), variant);
  out.resize(out.size() - 1);  // terminating NUL
  return out;
}

std::optional<Bytes> unbase64(const std::string& text) {
  ensureSodium();
  // Decoded data is never longer than its base64 text, so the text length is room enough.
  Bytes out(text.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(u8(out), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // Because end is passed, the decoder can stop at a foreign character and still succeed, so
  // leftover text has to be rejected here.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

Bytes lv(const Bytes& x) {
  Bytes out;
  size_t n = x.size();
  // Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC
  // 0x02. The do-while makes a zero length still write one 0x00 byte.
  do {
    unsigned char byte = n & 0x7F;
    n >>= 7;
    if (n) byte |= 0x80;
    out += static_cast<char>(byte);
  } while (n);
  return out + x;
}

std::optional<Bytes> x25519(const Bytes& scalar, const Bytes& u) {
  ensureSodium();
  if (scalar.size() != 32 || u.size() != 32) return std::nullopt;
  Bytes out(32, '\0');
  if (crypto_scalarmult_curve25519(u8(out), u8(scalar), u8(u)) != 0) return std::nullopt;
  return out;
}

// The scalar must hold 32 bytes, since libsodium reads that many without being told the length.
Bytes x25519Base(const Bytes& scalar) {
  ensureSodium();
  Bytes out(32, '\0');
  crypto_scalarmult_curve25519_base(u8(out), u8(scalar));
  return out;
}

SigningKey SigningKey::generate() { return fromSeed(randomBytes(32)); }

SigningKey SigningKey::fromSeed(const Bytes& seed) {
  ensureSodium();
  SigningKey k;
  k.seed = seed;
  k.pk.assign(crypto_sign_PUBLICKEYBYTES, '\0');
  k.sk.assign(crypto_sign_SECRETKEYBYTES, '\0');
  // The seed must be 32 bytes; the same seed always gives the same key pair.
  crypto_sign_seed_keypair(u8(k.pk), u8(k.sk), u8(seed));
  return k;
}

Bytes SigningKey::sign(const Bytes& msg) const {
  Bytes sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(u8(sig), nullptr, u8(msg), msg.size(), u8(sk));
  return sig;
}

std::string SigningKey::id() const { return hexLower(sha256(pk)); }

bool verifySignature(const Bytes& pk, const Bytes& msg, const Bytes& sig) {
  ensureSodium();
  if (pk.size() != 32 || sig.size() != 64) return false;
  return crypto_sign_verify_detached(u8(sig), u8(msg), msg.size(), u8(pk)) == 0;
}

namespace {

// Small RAII wrapper over mpz_t.
struct Z {
  mpz_t v;
  Z() { mpz_init(v); }
  explicit Z(unsigned long x) { mpz_init_set_ui(v, x); }
  ~Z() { mpz_clear(v); }
  // mpz_t points to heap memory, so a member-wise copy would be cleared twice.
  Z(const Z&) = delete;
  Z& operator=(const Z&) = delete;
};

// The -1 means least significant byte first, in one-byte words.
void fromLe(Z& z, const Bytes& b) { mpz_import(z.v, b.size(), -1, 1, 0, 0, b.data()); }

Bytes toLe32(const Z& z) {
  Bytes out(32, '\0');
  size_t count = 0;
  std::vector<unsigned char> tmp((mpz_sizeinbase(z.v, 2) + 7) / 8 + 1);
  mpz_export(tmp.data(), &count, -1, 1, 0, 0, z.v);
  // mpz_export writes no leading zeros, so a small number fills only the low bytes and the rest of
  // out stays zero. The value zero exports nothing at all.
  for (size_t i = 0; i < count && i < 32; ++i) out[i] = static_cast<char>(tmp[i]);
  return out;
}

}  // namespace

Bytes elligator2(const Bytes& input) {
  if (input.size() != 32) throw std::invalid_argument("elligator2 needs 32 bytes");
  Z p, a, u, t, x1, gx1, tmp, e, leg, x;
  mpz_ui_pow_ui(p.v, 2, 255);
  mpz_sub_ui(p.v, p.v, 19);
  mpz_set_ui(a.v, 486662);

  Bytes in = input;
  // Field elements use 255 bits, so the top bit is dropped. The reduction below is still needed
  // for the few values from p up to 2^255 - 1.
  in[31] = static_cast<char>(static_cast<unsigned char>(in[31]) & 0x7F);
  fromLe(u, in);
  mpz_mod(u.v, u.v, p.v);

  // t = 1 + 2u^2; x1 = -A * t^(p-2)
  mpz_mul(t.v, u.v, u.v);
  mpz_mul_ui(t.v, t.v, 2);
  mpz_add_ui(t.v, t.v, 1);
  mpz_mod(t.v, t.v, p.v);
  // By Fermat's little theorem t^(p-2) is the inverse of t. It exists for every u, because -1/2 is
  // not a square modulo p and so t is never zero.
  mpz_sub_ui(e.v, p.v, 2);
  mpz_powm_sec(tmp.v, t.v, e.v, p.v);
  mpz_mul(x1.v, a.v, tmp.v);
  mpz_neg(x1.v, x1.v);
  // mpz_mod never returns a negative result, which brings the negated value back into 0..p-1.
  mpz_mod(x1.v, x1.v, p.v);

  // gx1 = x1^3 + A x1^2 + x1 = x1 (x1 (x1 + A) + 1)
  mpz_add(gx1.v, x1.v, a.v);
  mpz_mul(gx1.v, gx1.v, x1.v);
  mpz_add_ui(gx1.v, gx1.v, 1);
  mpz_mul(gx1.v, gx1.v, x1.v);
  mpz_mod(gx1.v, gx1.v, p.v);

  // Euler's criterion
  mpz_sub_ui(e.v, p.v, 1);
  // The exponent is (p-1)/2; the power is 1 for a nonzero square and p-1 for a non-square.
  mpz_fdiv_q_2exp(e.v, e.v, 1);
  if (mpz_sgn(gx1.v) == 0) {
    mpz_set_ui(leg.v, 0);
  } else {
    mpz_powm_sec(leg.v, gx1.v, e.v, p.v);
  }
  if (mpz_cmp_ui(leg.v, 1) == 0) {
    mpz_set(x.v, x1.v);
  } else {
    // When x1 is not on the curve, -x1 - A is: its right-hand side is gx1 times 2u^2, and a
    // non-square times a non-square is a square.
    mpz_neg(x.v, x1.v);
    mpz_sub(x.v, x.v, a.v);
    mpz_mod(x.v, x.v, p.v);
  }
  return toLe32(x);
}

}  // namespace emu
