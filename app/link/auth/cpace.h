#pragma once
// Code pairing: CPace over X25519 with SHA-512, bound to the AUTH2 transcript.
#include <QByteArray>
#include <QString>

#include <initializer_list>
#include <stdexcept>

namespace app {

// Domain separator of the X25519 suite.
inline const QByteArray kCpaceDsi = QByteArrayLiteral("CPace255");
// Channel identifier of AUTH2 pairing.
inline const QByteArray kAuth2PairCi = QByteArrayLiteral("QEL2-PAIR");
inline constexpr int kCpaceShareBytes = 32;
inline constexpr int kCpaceIskBytes = 64;

// The peer's share is unusable (wrong size, or a zero shared point).
class CpaceAbort : public std::runtime_error {
 public:
  CpaceAbort() : std::runtime_error("CpaceAbort") {}
};

// LEB128 length of x followed by x.
QByteArray cpacePrependLen(const QByteArray& x);
QByteArray cpaceLvCat(std::initializer_list<QByteArray> parts);

// lvCat(DSI, PRS, zpad zero bytes, CI, sid); zpad fills the first SHA-512 block.
QByteArray cpaceGeneratorString(const QByteArray& dsi, const QByteArray& prs, const QByteArray& ci,
                                const QByteArray& sid);
// The generator g: 32-byte little-endian u-coordinate.
QByteArray cpaceCalculateGenerator(const QByteArray& prs, const QByteArray& ci, const QByteArray& sid);
// The first 32 bytes of h with the top bit cleared (a little-endian number below 2^255).
QByteArray cpaceDecodeU(const QByteArray& hash);
// Elligator 2 onto Curve25519 (Z = 2): 32-byte u in, 32-byte x (reduced) out. Constant time.
QByteArray cpaceElligator2(const QByteArray& u);
// X25519(scalar, point); the scalar is clamped. All-zero bytes when the result is the zero point.
QByteArray cpaceScalarMult(const QByteArray& scalar, const QByteArray& point);
// lvCat(ya, "") || lvCat(yb, "").
QByteArray cpaceTranscriptIr(const QByteArray& ya, const QByteArray& yb);

class CpaceParty {
 public:
  // A fresh random scalar and its share scalar * g(prs, ci, sid).
  static CpaceParty start(const QByteArray& ci, const QByteArray& prs, const QByteArray& sid);

  CpaceParty(const CpaceParty&) = default;
  CpaceParty& operator=(const CpaceParty&) = default;
  ~CpaceParty();

  const QByteArray& share() const { return share_; }
  const QByteArray& sid() const { return sid_; }

  // K = X25519(scalar, peer share); throws CpaceAbort for a share that is not
  // 32 bytes or a K of all zero bytes.
  QByteArray secretPoint(const QByteArray& peerShare) const;
  // ISK = SHA-512(lvCat(DSI + "_ISK", sid, K) || transcriptIr(ya, yb)), 64 bytes.
  // ya is the initiator's share, yb the responder's. Throws CpaceAbort.
  QByteArray isk(const QByteArray& peerShare, const QByteArray& ya, const QByteArray& yb) const;

 private:
  CpaceParty() = default;
  QByteArray scalar_;
  QByteArray sid_;
  QByteArray share_;
};

// The party for a typed code: PRS = UTF-8 of the code, CI = kAuth2PairCi, sid = T.
CpaceParty auth2PairStart(const QString& code, const QByteArray& transcript);

}  // namespace app
