/*
 * Computes the device's half of an authenticated handshake. Both sides' hello and proof fields are
 * hashed into a transcript, which signedMessage() wraps for signing and KeySchedule mixes with the
 * shared secret to derive one key per purpose. For pairing by code, CpaceResponder turns the code
 * into a curve point, makes its share from it and derives a further secret that can be fed into
 * KeySchedule.
 */
#include "tests/emulator/emu_auth2.h"

namespace emu {

const char kCpaceDsi[] = "CPace255";
const char kPairCi[] = "QEL2-PAIR";

Bytes transcriptHash(const HelloFields& h, const ProofFields& p) {
  // Each field carries a length prefix, so bytes cannot shift between neighbours unnoticed. Both
  // ends must use this exact order.
  const Bytes all = lvCat(Bytes("QEL-AUTH2"), Bytes(1, '\x02'), h.hostId, h.hostName, h.pk, h.e, h.n,
                          p.id, p.name, p.pk, p.e, p.n, Bytes(1, p.known ? '\x01' : '\x00'),
                          Bytes(1, p.pair ? '\x01' : '\x00'));
  return sha256(all);
}

Bytes signedMessage(char role, const Bytes& t) { return Bytes("QEL-AUTH2|") + role + "|" + t; }

KeySchedule::KeySchedule(const Bytes& shared, const Bytes& t, const Bytes& isk)
    : prk_(hmacSha256(t, shared + isk)), t_(t) {}

Bytes KeySchedule::key(Purpose p) const { return hmacSha256(prk_, "QEL2 " + labelOf(p) + '\x01'); }

Bytes KeySchedule::finished(char role) const {
  // Any role other than 'H' selects the tablet's key.
  return hmacSha256(key(role == 'H' ? Purpose::finishedHost : Purpose::finishedTablet), t_);
}

Bytes cpaceGeneratorString(const std::string& code, const Bytes& ci, const Bytes& sid) {
  const Bytes dsi = kCpaceDsi;
  // Pads the part up to the zeros to one 128-byte SHA-512 block. A six-character code takes 7
  // bytes with its prefix and the label 9, so zpad is 111, plus its own length byte: 7 + 9 + 1 +
  // 111 = 128.
  long zpad = 127 - static_cast<long>(lv(code).size()) - static_cast<long>(lv(dsi).size());
  if (zpad < 0) zpad = 0;
  return lvCat(dsi, Bytes(code), Bytes(static_cast<size_t>(zpad), '\0'), ci, sid);
}

Bytes cpaceGenerator(const std::string& code, const Bytes& ci, const Bytes& sid) {
  const Bytes h = sha512(cpaceGeneratorString(code, ci, sid)).substr(0, 32);
  return elligator2(h);
}

Bytes cpaceIsk(const Bytes& sid, const Bytes& k, const Bytes& ya, const Bytes& yb) {
  // The initiator's share must come first; swapping ya and yb gives a different key.
  return sha512(lvCat(Bytes(kCpaceDsi) + "_ISK", sid, k) + lvCat(ya, Bytes()) + lvCat(yb, Bytes()));
}

CpaceResponder CpaceResponder::start(const std::string& code, const Bytes& sid) {
  CpaceResponder r;
  r.sid = sid;
  r.scalar = randomBytes(32);
  const auto share = x25519(r.scalar, cpaceGenerator(code, kPairCi, sid));
  r.share = share ? *share : Bytes(32, '\0');
  return r;
}

std::optional<Bytes> CpaceResponder::isk(const Bytes& initiatorShare) const {
  const auto k = x25519(scalar, initiatorShare);
  if (!k) return std::nullopt;
  return cpaceIsk(sid, *k, initiatorShare, share);
}

}  // namespace emu
