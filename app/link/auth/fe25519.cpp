/*
 * Computes modulo 2^255 - 19 on numbers split into five 51-bit limbs, which leaves spare bits in
 * each 64-bit word for additions and carries. Limbs may stay slightly above 51 bits between
 * operations, and a value has several limb forms until toBytes reduces it fully. Products go
 * through reduceWide, sums and differences through carry, and both fold overflow above 2^255 back
 * in as a multiple of 19. invert and legendre are fixed powers computed by pow, and equalMask with
 * cmov replaces branches on values.
 */
#include "app/link/auth/fe25519.h"

namespace app::fe25519 {

namespace {

using u128 = unsigned __int128;
constexpr uint64_t kMask = (uint64_t(1) << 51) - 1;

uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void store64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// Moves the bits above 2^51 of limbs 0..3 into the next limb; limb 4 keeps its top.
void carryChain(std::array<uint64_t, 5>& t) {
  t[1] += t[0] >> 51;
  t[0] &= kMask;
  t[2] += t[1] >> 51;
  t[1] &= kMask;
  t[3] += t[2] >> 51;
  t[2] &= kMask;
  t[4] += t[3] >> 51;
  t[3] &= kMask;
}

// Brings every limb below 2^51 plus a small carry into limb 0.
void carry(std::array<uint64_t, 5>& t) {
  carryChain(t);
  // Bit 51 of limb 4 weighs 2^255, which equals 19 modulo p, so what overflows there returns to
  // limb 0 times 19.
  t[0] += 19 * (t[4] >> 51);
  t[4] &= kMask;
}

// Relies on input limbs of about 52 bits at most. Then r[0] is below 77 * 2^104, so its part above
// bit 51 stays under 2^60 and the casts to 64 bits lose nothing.
Fe reduceWide(const u128 r[5]) {
  u128 c0 = r[0], c1 = r[1], c2 = r[2], c3 = r[3], c4 = r[4];
  c1 += static_cast<uint64_t>(c0 >> 51);
  c2 += static_cast<uint64_t>(c1 >> 51);
  c3 += static_cast<uint64_t>(c2 >> 51);
  c4 += static_cast<uint64_t>(c3 >> 51);
  Fe out;
  out.v[0] = static_cast<uint64_t>(c0) & kMask;
  out.v[1] = static_cast<uint64_t>(c1) & kMask;
  out.v[2] = static_cast<uint64_t>(c2) & kMask;
  out.v[3] = static_cast<uint64_t>(c3) & kMask;
  out.v[4] = static_cast<uint64_t>(c4) & kMask;
  out.v[0] += static_cast<uint64_t>(c4 >> 51) * 19;
  out.v[1] += out.v[0] >> 51;
  out.v[0] &= kMask;
  return out;
}

// p - 2 and (p - 1) / 2, little-endian.
constexpr uint8_t kPMinus2[32] = {0xeb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
constexpr uint8_t kPMinus1Half[32] = {0xf6, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x3f};

}  // namespace

Fe zero() { return Fe{}; }

Fe one() { return fromUint(1); }

Fe fromUint(uint32_t x) {
  Fe r;
  r.v[0] = x;
  return r;
}

Fe fromBytes(const uint8_t in[32]) {
  const uint64_t t0 = load64(in), t1 = load64(in + 8), t2 = load64(in + 16), t3 = load64(in + 24);
  Fe r;
  r.v[0] = t0 & kMask;
  // Limb borders cut across the 64-bit words: t0 has 13 bits left over, and t1 supplies the other
  // 38 of the 51. The later limbs join 26 + 25 and 39 + 12 bits in the same way.
  r.v[1] = ((t0 >> 51) | (t1 << 13)) & kMask;
  r.v[2] = ((t1 >> 38) | (t2 << 26)) & kMask;
  r.v[3] = ((t2 >> 25) | (t3 << 39)) & kMask;
  r.v[4] = (t3 >> 12) & kMask;
  return r;
}

void toBytes(uint8_t out[32], const Fe& a) {
  std::array<uint64_t, 5> t = a.v;
  // The first pass can leave limb 0 above 51 bits through the folded 19, so a second one settles
  // it.
  carry(t);
  carry(t);
  // Now 0 <= t < 2^255. Add 19: bit 255 is set exactly when t >= p.
  t[0] += 19;
  // For t = p the sum is 2^255 and the carry folds it to 19; the steps below then give 2^255,
  // which drops to 0. For t = 5 the sum 24 does not wrap, and the result is 5 again.
  carry(t);
  // Subtract 19 again modulo 2^255 by adding 2^255 - 19 and dropping bit 255.
  t[0] += (uint64_t(1) << 51) - 19;
  t[1] += (uint64_t(1) << 51) - 1;
  t[2] += (uint64_t(1) << 51) - 1;
  t[3] += (uint64_t(1) << 51) - 1;
  t[4] += (uint64_t(1) << 51) - 1;
  carryChain(t);
  t[4] &= kMask;
  store64(out, t[0] | (t[1] << 51));
  store64(out + 8, (t[1] >> 13) | (t[2] << 38));
  store64(out + 16, (t[2] >> 26) | (t[3] << 25));
  store64(out + 24, (t[3] >> 39) | (t[4] << 12));
}

Fe add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  carry(r.v);
  return r;
}

Fe sub(const Fe& a, const Fe& b) {
  // a + 4p - b keeps every limb positive for carried inputs.
  Fe r;
  // The constants are the limbs of 4p: 4 * (2^51 - 19) here and 4 * (2^51 - 1) in the loop. The
  // unsigned limbs would wrap without them.
  r.v[0] = a.v[0] + 0x1FFFFFFFFFFFB4ULL - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + 0x1FFFFFFFFFFFFCULL - b.v[i];
  carry(r.v);
  return r;
}

Fe neg(const Fe& a) { return sub(zero(), a); }

Fe mul(const Fe& a, const Fe& b) {
  const uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
  const uint64_t b0 = b.v[0], b1 = b.v[1], b2 = b.v[2], b3 = b.v[3], b4 = b.v[4];
  // Products whose limb indexes add up to 5 or more weigh at least 2^255, so they move down five
  // places times 19: a1 * b4 lands in r[0].
  const uint64_t b1_19 = b1 * 19, b2_19 = b2 * 19, b3_19 = b3 * 19, b4_19 = b4 * 19;
  u128 r[5];
  r[0] = u128(a0) * b0 + u128(a1) * b4_19 + u128(a2) * b3_19 + u128(a3) * b2_19 + u128(a4) * b1_19;
  r[1] = u128(a0) * b1 + u128(a1) * b0 + u128(a2) * b4_19 + u128(a3) * b3_19 + u128(a4) * b2_19;
  r[2] = u128(a0) * b2 + u128(a1) * b1 + u128(a2) * b0 + u128(a3) * b4_19 + u128(a4) * b3_19;
  r[3] = u128(a0) * b3 + u128(a1) * b2 + u128(a2) * b1 + u128(a3) * b0 + u128(a4) * b4_19;
  r[4] = u128(a0) * b4 + u128(a1) * b3 + u128(a2) * b2 + u128(a3) * b1 + u128(a4) * b0;
  return reduceWide(r);
}

Fe sq(const Fe& a) { return mul(a, a); }

Fe mulSmall(const Fe& a, uint32_t k) {
  u128 r[5];
  for (int i = 0; i < 5; ++i) r[i] = u128(a.v[i]) * k;
  return reduceWide(r);
}

// Square and multiply from the top bit. For exponent 5, binary 101, r goes from 1 to a, then a^2,
// then a^4 * a = a^5. The multiplication runs for 0 bits too and cmov discards it, which keeps the
// work the same for any exponent.
Fe pow(const Fe& a, const uint8_t e[32]) {
  Fe r = one();
  for (int bit = 255; bit >= 0; --bit) {
    r = sq(r);
    const uint64_t set = (e[bit / 8] >> (bit % 8)) & 1;
    Fe m = mul(r, a);
    cmov(r, m, uint64_t(0) - set);
  }
  return r;
}

Fe invert(const Fe& a) { return pow(a, kPMinus2); }

Fe legendre(const Fe& a) { return pow(a, kPMinus1Half); }

uint64_t equalMask(const Fe& a, const Fe& b) {
  // Compares the reduced encodings, because equal values can have different limbs.
  uint8_t x[32], y[32];
  toBytes(x, a);
  toBytes(y, b);
  uint64_t diff = 0;
  for (int i = 0; i < 32; ++i) diff |= uint64_t(x[i] ^ y[i]);
  // diff == 0 -> all ones; otherwise 0.
  return ((diff | (uint64_t(0) - diff)) >> 63) - 1;
}

void cmov(Fe& r, const Fe& a, uint64_t mask) {
  // XOR with the difference turns r into a; with mask 0 the difference vanishes and r stays.
  for (int i = 0; i < 5; ++i) r.v[i] ^= mask & (r.v[i] ^ a.v[i]);
}

}  // namespace app::fe25519
