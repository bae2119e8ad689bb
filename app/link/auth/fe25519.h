#pragma once
// Arithmetic modulo p = 2^255 - 19 in five 51-bit limbs. Every operation runs
// in time independent of the values (exponents are public constants).
#include <array>
#include <cstdint>

namespace app::fe25519 {

struct Fe {
  std::array<uint64_t, 5> v{};
};

Fe zero();
Fe one();
Fe fromUint(uint32_t x);
// 32 little-endian bytes; bit 255 is ignored.
Fe fromBytes(const uint8_t in[32]);
// The unique representative below p, little-endian.
void toBytes(uint8_t out[32], const Fe& a);

Fe add(const Fe& a, const Fe& b);
Fe sub(const Fe& a, const Fe& b);
Fe neg(const Fe& a);
Fe mul(const Fe& a, const Fe& b);
Fe sq(const Fe& a);
Fe mulSmall(const Fe& a, uint32_t k);
// a^e with e given as 32 little-endian bytes (public).
Fe pow(const Fe& a, const uint8_t e[32]);
// a^(p-2): the inverse, 0 for 0.
Fe invert(const Fe& a);
// a^((p-1)/2): 1 for a non-zero square, p-1 for a non-square, 0 for 0.
Fe legendre(const Fe& a);
// All-ones when a == b, else 0.
uint64_t equalMask(const Fe& a, const Fe& b);
// r = mask ? a : r, mask all-ones or 0.
void cmov(Fe& r, const Fe& a, uint64_t mask);

}  // namespace app::fe25519
