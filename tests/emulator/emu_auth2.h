#pragma once
// AUTH2 and CPace computed from the device's side.
#include "tests/emulator/emu_crypto.h"

#include <optional>
#include <string>

namespace emu {

struct HelloFields {
  std::string hostId;
  std::string hostName;
  Bytes pk, e, n;
};

struct ProofFields {
  std::string id;
  std::string name;
  Bytes pk, e, n;
  bool known = false;
  bool pair = false;
};

Bytes transcriptHash(const HelloFields& h, const ProofFields& p);
// "QEL-AUTH2|" + role + "|" + T
Bytes signedMessage(char role, const Bytes& t);

enum class Purpose { controlHostToTablet, controlTabletToHost, screen, cursor, camera, audio, mic, finishedHost, finishedTablet };
std::string labelOf(Purpose p);

class KeySchedule {
 public:
  KeySchedule(const Bytes& shared, const Bytes& t, const Bytes& isk = {});
  Bytes key(Purpose p) const;
  // role 'H' (host) or 'T' (device)
  Bytes finished(char role) const;

 private:
  Bytes prk_;
  Bytes t_;
};

// CPace over X25519/SHA-512, the device being the responder.
extern const char kCpaceDsi[];
extern const char kPairCi[];
Bytes cpaceGeneratorString(const std::string& code, const Bytes& ci, const Bytes& sid);
Bytes cpaceGenerator(const std::string& code, const Bytes& ci, const Bytes& sid);
Bytes cpaceIsk(const Bytes& sid, const Bytes& k, const Bytes& ya, const Bytes& yb);

struct CpaceResponder {
  Bytes sid;
  Bytes scalar;
  Bytes share;
  static CpaceResponder start(const std::string& code, const Bytes& sid);
  // ISK from the initiator's share; none for a bad share or a zero point.
  std::optional<Bytes> isk(const Bytes& initiatorShare) const;
};

}  // namespace emu
