#pragma once
// Primitives of the device emulator, on libsodium and GMP only (nothing of the host's code).
#include <cstdint>
#include <optional>
#include <string>

namespace emu {

// Raw bytes; std::string keeps concatenation and comparison short.
using Bytes = std::string;

void ensureSodium();
Bytes randomBytes(size_t n);

Bytes sha256(const Bytes& msg);
Bytes sha512(const Bytes& msg);
Bytes hmacSha256(const Bytes& key, const Bytes& msg);
bool constantTimeEqual(const Bytes& a, const Bytes& b);

std::string hexLower(const Bytes& b);
std::string base64(const Bytes& b);
// Standard alphabet with padding; none when the text is not exactly that.
std::optional<Bytes> unbase64(const std::string& text);

// Unsigned LEB128 length followed by the bytes; lvCat of several values.
Bytes lv(const Bytes& x);
template <typename... T>
Bytes lvCat(const T&... xs) {
  Bytes out;
  ((out += lv(Bytes(xs))), ...);
  return out;
}

// X25519 of RFC 7748; none when the result is all zero or a length is wrong.
std::optional<Bytes> x25519(const Bytes& scalar, const Bytes& u);
Bytes x25519Base(const Bytes& scalar);

struct SigningKey {
  Bytes seed;  // 32
  Bytes pk;    // 32
  Bytes sk;    // 64, libsodium form
  static SigningKey generate();
  static SigningKey fromSeed(const Bytes& seed);
  Bytes sign(const Bytes& msg) const;
  // Lowercase hex SHA-256 of the public key.
  std::string id() const;
};
bool verifySignature(const Bytes& pk, const Bytes& msg, const Bytes& sig);

// Field element modulo 2^255-19 and the Elligator 2 map onto Curve25519 (A = 486662, Z = 2).
Bytes elligator2(const Bytes& u32le);

}  // namespace emu
