// The field arithmetic and the Elligator 2 map against a slow, generic
// big-integer reference (double-and-add modular arithmetic), and against
// libsodium's own Elligator 2 (which lands on the Edwards curve times 8).
#include "app/link/auth/cpace.h"
#include "app/link/auth/fe25519.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <random>

using namespace app;

namespace {

using U256 = std::array<uint64_t, 4>;  // little-endian limbs

const U256 kP = {0xffffffffffffffedULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0x7fffffffffffffffULL};

bool geq(const U256& a, const U256& b) {
  for (int i = 3; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return true;
}

U256 subRaw(const U256& a, const U256& b) {
  U256 r;
  uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned __int128 d = (unsigned __int128)a[i] - b[i] - borrow;
    r[i] = static_cast<uint64_t>(d);
    borrow = (d >> 64) ? 1 : 0;
  }
  return r;
}

U256 reduce(U256 a) {
  while (geq(a, kP)) a = subRaw(a, kP);
  return a;
}

// a, b < p: the sum fits in 256 bits.
U256 addMod(const U256& a, const U256& b) {
  U256 r;
  uint64_t c = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned __int128 s = (unsigned __int128)a[i] + b[i] + c;
    r[i] = static_cast<uint64_t>(s);
    c = static_cast<uint64_t>(s >> 64);
  }
  return reduce(r);
}

U256 negMod(const U256& a) { return reduce(subRaw(kP, reduce(a))); }
U256 subMod(const U256& a, const U256& b) { return addMod(a, negMod(b)); }

bool bit(const U256& a, int i) { return (a[i / 64] >> (i % 64)) & 1; }

U256 mulMod(const U256& a, const U256& b) {
  U256 r{};
  for (int i = 255; i >= 0; --i) {
    r = addMod(r, r);
    if (bit(b, i)) r = addMod(r, a);
  }
  return r;
}

U256 powMod(const U256& a, const U256& e) {
  U256 r = {1, 0, 0, 0};
  for (int i = 255; i >= 0; --i) {
    r = mulMod(r, r);
    if (bit(e, i)) r = mulMod(r, a);
  }
  return r;
}

U256 small(uint64_t v) { return {v, 0, 0, 0}; }
U256 invMod(const U256& a) { return powMod(a, subRaw(kP, small(2))); }

U256 fromLe(const uint8_t* b) {
  U256 r{};
  for (int i = 31; i >= 0; --i) {
    r[i / 8] |= uint64_t(b[i]) << (8 * (i % 8));
  }
  return r;
}

U256 fromLe(const QByteArray& b) { return fromLe(reinterpret_cast<const uint8_t*>(b.constData())); }

QByteArray toLe(const U256& a) {
  QByteArray out(32, '\0');
  for (int i = 0; i < 32; ++i) out[i] = static_cast<char>(a[i / 8] >> (8 * (i % 8)));
  return out;
}

const U256 kA = small(486662);

U256 curveRhs(const U256& x) {  // x^3 + A x^2 + x
  const U256 x2 = mulMod(x, x);
  return addMod(addMod(mulMod(x2, x), mulMod(kA, x2)), x);
}

U256 legendreRef(const U256& a) { return powMod(a, {0xfffffffffffffff6ULL, ~0ULL, ~0ULL, 0x3fffffffffffffffULL}); }

QByteArray elligatorRef(const QByteArray& uBytes) {
  U256 u = fromLe(uBytes);
  u[3] &= 0x7fffffffffffffffULL;
  u = reduce(u);
  const U256 den = addMod(small(1), mulMod(small(2), mulMod(u, u)));
  const U256 x1 = negMod(mulMod(kA, invMod(den)));
  const U256 x = legendreRef(curveRhs(x1)) == small(1) ? x1 : subMod(negMod(x1), kA);
  return toLe(x);
}

// x-only doubling on the Montgomery curve: x(2P) = (x^2 - 1)^2 / (4x (x^2 + A x + 1)).
U256 doubleX(const U256& x) {
  const U256 x2 = mulMod(x, x);
  const U256 num = mulMod(subMod(x2, small(1)), subMod(x2, small(1)));
  const U256 den = mulMod(mulMod(small(4), x), addMod(addMod(x2, mulMod(kA, x)), small(1)));
  return mulMod(num, invMod(den));
}

QByteArray feBytes(const fe25519::Fe& a) {
  QByteArray out(32, '\0');
  fe25519::toBytes(reinterpret_cast<uint8_t*>(out.data()), a);
  return out;
}

fe25519::Fe feOf(const U256& a) {
  const QByteArray b = toLe(a);
  return fe25519::fromBytes(reinterpret_cast<const uint8_t*>(b.constData()));
}

std::vector<U256> sampleValues() {
  std::vector<U256> v = {
      small(0), small(1), small(2), small(18), small(19), small(486662),
      subRaw(kP, small(1)), kP, addMod(kP, small(0)),  // p reduces to 0 via the arithmetic
      {0xfffffffffffffffeULL, ~0ULL, ~0ULL, 0x7fffffffffffffffULL},  // p + 17
      {~0ULL, ~0ULL, ~0ULL, 0x7fffffffffffffffULL},                   // 2^255 - 1 = p + 18
      {0x0007ffffffffffffULL, 0, 0, 0}, {0x0008000000000000ULL, 0, 0, 0}, {0, 0x40, 0, 0},
  };
  std::mt19937_64 rng(2024);
  for (int i = 0; i < 40; ++i) v.push_back({rng(), rng(), rng(), rng() & 0x7fffffffffffffffULL});
  return v;
}

}  // namespace

TEST(Fe25519, CanonicalEncodingTable) {
  for (const U256& a : sampleValues()) {
    EXPECT_EQ(feBytes(feOf(a)), toLe(reduce(a))) << toLe(a).toHex().constData();
  }
  // Bit 255 is ignored on input.
  QByteArray top(32, '\0');
  top[31] = static_cast<char>(0x80);
  top[0] = 5;
  EXPECT_EQ(feBytes(fe25519::fromBytes(reinterpret_cast<const uint8_t*>(top.constData()))), toLe(small(5)));
}

TEST(Fe25519, OperationsMatchTheReference) {
  const auto values = sampleValues();
  for (size_t i = 0; i < values.size(); ++i) {
    for (size_t j = i; j < values.size(); j += 3) {
      const U256 a = reduce(values[i]), b = reduce(values[j]);
      const auto fa = feOf(values[i]), fb = feOf(values[j]);
      EXPECT_EQ(feBytes(fe25519::add(fa, fb)), toLe(addMod(a, b)));
      EXPECT_EQ(feBytes(fe25519::sub(fa, fb)), toLe(subMod(a, b)));
      EXPECT_EQ(feBytes(fe25519::mul(fa, fb)), toLe(mulMod(a, b)));
    }
    const U256 a = reduce(values[i]);
    const auto fa = feOf(values[i]);
    EXPECT_EQ(feBytes(fe25519::neg(fa)), toLe(negMod(a)));
    EXPECT_EQ(feBytes(fe25519::sq(fa)), toLe(mulMod(a, a)));
    EXPECT_EQ(feBytes(fe25519::mulSmall(fa, 486662)), toLe(mulMod(a, kA)));
  }
}

TEST(Fe25519, InverseAndLegendre) {
  const auto values = sampleValues();
  for (size_t i = 0; i < values.size(); i += 2) {
    const U256 a = reduce(values[i]);
    const auto fa = feOf(values[i]);
    EXPECT_EQ(feBytes(fe25519::invert(fa)), toLe(invMod(a)));
    EXPECT_EQ(feBytes(fe25519::legendre(fa)), toLe(legendreRef(a)));
    if (a != small(0)) {
      EXPECT_EQ(feBytes(fe25519::mul(fa, fe25519::invert(fa))), toLe(small(1)));
    }
  }
  EXPECT_EQ(feBytes(fe25519::invert(fe25519::zero())), toLe(small(0)));
  // 2 is not a square modulo p (p = 5 mod 8); 4 is.
  EXPECT_EQ(feBytes(fe25519::legendre(fe25519::fromUint(2))), toLe(subRaw(kP, small(1))));
  EXPECT_EQ(feBytes(fe25519::legendre(fe25519::fromUint(4))), toLe(small(1)));
}

TEST(Fe25519, EqualMaskAndCmov) {
  const auto one = fe25519::one();
  const auto pPlusOne = feOf({0xffffffffffffffeeULL, ~0ULL, ~0ULL, 0x7fffffffffffffffULL});
  EXPECT_EQ(fe25519::equalMask(one, pPlusOne), ~0ULL);  // same value, other representation
  EXPECT_EQ(fe25519::equalMask(one, fe25519::fromUint(2)), 0ULL);
  auto r = fe25519::fromUint(7);
  fe25519::cmov(r, one, 0);
  EXPECT_EQ(feBytes(r), toLe(small(7)));
  fe25519::cmov(r, one, ~0ULL);
  EXPECT_EQ(feBytes(r), toLe(small(1)));
}

TEST(Elligator2, MatchesTheReferenceAndLandsOnTheCurve) {
  std::vector<QByteArray> inputs = {
      QByteArray(32, '\0'),                            // u = 0 -> x1 = -A
      toLe(small(1)),
      toLe(subRaw(kP, small(1))),                      // u = -1
      toLe(kP),                                        // u = p = 0
      toLe({~0ULL, ~0ULL, ~0ULL, 0x7fffffffffffffffULL}),  // 2^255 - 1
      QByteArray(32, '\xff'),                          // bit 255 set: ignored
  };
  std::mt19937_64 rng(99);
  for (int i = 0; i < 60; ++i) {
    QByteArray b(32, '\0');
    for (auto& c : b) c = static_cast<char>(rng());
    inputs.push_back(b);
  }
  for (const QByteArray& u : inputs) {
    const QByteArray x = cpaceElligator2(u);
    EXPECT_EQ(x, elligatorRef(u)) << u.toHex().constData();
    // x lies on the curve: x^3 + A x^2 + x is a square.
    const U256 chi = legendreRef(curveRhs(fromLe(x)));
    EXPECT_TRUE(chi == small(1) || chi == small(0)) << u.toHex().constData();
    EXPECT_LT(static_cast<unsigned char>(x[31]), 0x80);
  }
}

TEST(Elligator2, AgreesWithLibsodiumAfterTheCofactor) {
  // libsodium's from_uniform runs the same map (Z = 2) on the 255 low bits,
  // moves the point to edwards25519 and multiplies it by 8. Our x times 8,
  // by three x-only doublings, must be that point's u = (1 + y) / (1 - y).
  ASSERT_GE(sodium_init(), 0);
  std::mt19937_64 rng(5);
  for (int i = 0; i < 12; ++i) {
    QByteArray r(32, '\0');
    for (auto& c : r) c = static_cast<char>(rng());
    unsigned char ed[32];
    ASSERT_EQ(crypto_core_ed25519_from_uniform(ed, reinterpret_cast<const unsigned char*>(r.constData())), 0);
    U256 y = fromLe(ed);
    y[3] &= 0x7fffffffffffffffULL;
    const U256 u = mulMod(addMod(small(1), y), invMod(subMod(small(1), y)));
    U256 x8 = fromLe(cpaceElligator2(r));
    for (int k = 0; k < 3; ++k) x8 = doubleX(x8);
    EXPECT_EQ(toLe(x8), toLe(u)) << r.toHex().constData();
  }
}
