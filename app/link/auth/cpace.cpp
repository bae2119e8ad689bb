/*
 * Turns a pairing code into a 64-byte shared key through CPace. auth2PairStart encodes the code
 * and calls CpaceParty::start, which hashes code, ci and sid to a curve point and multiplies it by
 * a fresh random scalar to get the share. Once shares are exchanged, isk gets the common point
 * from secretPoint and hashes it with sid and both shares. The two sides reach the same key only
 * if code, ci and sid agree, because these fix the generator.
 */
#include "app/link/auth/cpace.h"

#include "app/link/codec/crypto_util.h"
#include "app/link/auth/fe25519.h"

#include <sodium.h>

namespace app {

namespace {

const uint8_t* u8(const QByteArray& b) { return reinterpret_cast<const uint8_t*>(b.constData()); }

constexpr uint32_t kCurveA = 486662;
constexpr int kSha512BlockBytes = 128;

bool isZero(const QByteArray& b) {
  unsigned char acc = 0;
  for (char c : b) acc |= static_cast<unsigned char>(c);
  return acc == 0;
}

}  // namespace

QByteArray cpacePrependLen(const QByteArray& x) { return lvPrependLen(x); }

QByteArray cpaceLvCat(std::initializer_list<QByteArray> parts) { return lvCat(parts); }

QByteArray cpaceGeneratorString(const QByteArray& dsi, const QByteArray& prs, const QByteArray& ci,
                                const QByteArray& sid) {
  const qsizetype used = cpacePrependLen(prs).size() + cpacePrependLen(dsi).size();
  // The extra 1 leaves room for the length byte of the padding itself. With the 8-byte DSI and a
  // 6-byte code, used is 9 + 7 = 16 and zpad is 111; 16 + 1 + 111 = 128, so ci starts exactly at
  // the second block. A long code gives zpad 0.
  const qsizetype zpad = std::max<qsizetype>(0, kSha512BlockBytes - 1 - used);
  return cpaceLvCat({dsi, prs, QByteArray(zpad, '\0'), ci, sid});
}

QByteArray cpaceDecodeU(const QByteArray& hash) {
  QByteArray u = hash.left(32);
  if (u.size() < 32) u.append(QByteArray(32 - u.size(), '\0'));
  u[31] = static_cast<char>(static_cast<unsigned char>(u[31]) & 0x7F);
  return u;
}

QByteArray cpaceElligator2(const QByteArray& u) {
  using namespace fe25519;
  uint8_t in[32] = {0};
  for (int i = 0; i < 32 && i < u.size(); ++i) in[i] = static_cast<uint8_t>(u[i]);
  const Fe r = fromBytes(in);  // bit 255 ignored; reduced mod p by the arithmetic
  const Fe a = fromUint(kCurveA);
  // x1 = -A / (1 + 2 r^2); the denominator is never 0 since -1/2 is not a square.
  Fe den = sq(r);
  den = add(add(den, den), one());
  const Fe x1 = neg(mul(a, invert(den)));
  // g(x1) = x1^3 + A x1^2 + x1 = x1 (x1 (x1 + A) + 1)
  const Fe gx1 = mul(x1, add(mul(x1, add(x1, a)), one()));
  const uint64_t square = equalMask(legendre(gx1), one());
  // The second candidate, -x1 - A, is on the curve whenever x1 is not. Both are computed and cmov
  // picks one, so timing does not show which case the code led to.
  Fe x = sub(neg(x1), a);
  cmov(x, x1, square);
  QByteArray out(32, Qt::Uninitialized);
  toBytes(reinterpret_cast<uint8_t*>(out.data()), x);
  sodium_memzero(in, sizeof in);
  return out;
}

QByteArray cpaceCalculateGenerator(const QByteArray& prs, const QByteArray& ci, const QByteArray& sid) {
  QByteArray gs = cpaceGeneratorString(kCpaceDsi, prs, ci, sid);
  QByteArray h = sha512(gs);
  const QByteArray g = cpaceElligator2(cpaceDecodeU(h));
  wipeBytes(gs);
  wipeBytes(h);
  return g;
}

QByteArray cpaceScalarMult(const QByteArray& scalar, const QByteArray& point) {
  ensureSodium();
  QByteArray out(32, '\0');
  // A wrong size gives the same zero result as a low-order point, so secretPoint needs one test
  // for both.
  if (scalar.size() != 32 || point.size() != 32) return out;
  if (crypto_scalarmult_curve25519(reinterpret_cast<unsigned char*>(out.data()), u8(scalar), u8(point)) != 0)
    out.fill('\0');  // libsodium refuses low-order points: the zero point
  return out;
}

QByteArray cpaceTranscriptIr(const QByteArray& ya, const QByteArray& yb) {
  // The empty part after each share still adds its length byte 0, so two 32-byte shares give 34 +
  // 34 = 68 bytes.
  return cpaceLvCat({ya, QByteArray()}) + cpaceLvCat({yb, QByteArray()});
}

CpaceParty CpaceParty::start(const QByteArray& ci, const QByteArray& prs, const QByteArray& sid) {
  CpaceParty p;
  p.sid_ = QByteArray(sid.constData(), sid.size());
  QByteArray g = cpaceCalculateGenerator(prs, ci, sid);
  p.scalar_ = randomBytes(32);
  p.share_ = cpaceScalarMult(p.scalar_, g);
  wipeBytes(g);
  return p;
}

CpaceParty::~CpaceParty() { wipeBytes(scalar_); }

QByteArray CpaceParty::secretPoint(const QByteArray& peerShare) const {
  if (peerShare.size() != kCpaceShareBytes) throw CpaceAbort();
  QByteArray k = cpaceScalarMult(scalar_, peerShare);
  if (isZero(k)) throw CpaceAbort();
  return k;
}

QByteArray CpaceParty::isk(const QByteArray& peerShare, const QByteArray& ya, const QByteArray& yb) const {
  QByteArray k = secretPoint(peerShare);
  // Both sides must pass ya and yb in the same order, whichever share is their own, or the hashes
  // differ.
  QByteArray input = cpaceLvCat({kCpaceDsi + QByteArrayLiteral("_ISK"), sid_, k}) + cpaceTranscriptIr(ya, yb);
  const QByteArray out = sha512(input);
  wipeBytes(k);
  wipeBytes(input);
  return out;
}

CpaceParty auth2PairStart(const QString& code, const QByteArray& transcript) {
  QByteArray prs = code.toUtf8();
  CpaceParty p = CpaceParty::start(kAuth2PairCi, prs, transcript);
  wipeBytes(prs);
  return p;
}

}  // namespace app
