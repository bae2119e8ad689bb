// Sealed control frames against the bare AEAD calls, and AUTH2 handshakes against
// the sum of the primitives they are made of.
#include "app/link/auth/cpace.h"
#include "app/link/codec/crypto_util.h"
#include "app/link/auth/handshake2.h"
#include "app/link/codec/secure_frame.h"
#include "bench/pair_runner.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

using namespace app;

namespace {

const QByteArray kKey(32, '\x42');
const QByteArray kStream(16, '\xa1');

unsigned char* w(QByteArray& b) { return reinterpret_cast<unsigned char*>(b.data()); }
const unsigned char* r(const QByteArray& b) { return reinterpret_cast<const unsigned char*>(b.constData()); }

template <typename T>
void keep(const T& v) {
  bench::keep(&v);
}

// A frame as the device seals it (direction byte 0x80).
QByteArray deviceFrame(quint64 counter, const QByteArray& plain) {
  QByteArray nonce = kStream;
  for (int i = 7; i >= 0; --i) nonce.append(static_cast<char>((counter >> (8 * i)) & 0xFF));
  const QByteArray aad = secureAad(0x80);
  QByteArray out(24 + plain.size() + 16, Qt::Uninitialized);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(w(out) + 24, &clen, r(plain), plain.size(), r(aad), aad.size(),
                                             nullptr, r(nonce), r(kKey));
  return out;
}

// Frames per round: about 2 MiB of plaintext, at least 200 frames.
int framesPerRound(int size) { return std::max(200, (2 << 20) / size); }

// Opens a frame with the bare call; empty when it does not open.
QByteArray bareOpen(const QByteArray& f, int direction) {
  if (f.size() < 40) return {};
  const QByteArray aad = secureAad(direction);
  QByteArray out(f.size() - 40, Qt::Uninitialized);
  unsigned long long plen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(w(out), &plen, nullptr, r(f) + 24, f.size() - 24, r(aad),
                                                 aad.size(), r(f), r(kKey)) != 0)
    return {};
  return out;
}

void addFramePairs() {
  for (int size : {64, 1024, 16384, 65536}) {
    const int count = framesPerRound(size);
    const double bytes = double(count) * size;
    const QByteArray plain(size, 'p');
    // Each side's last frame (or plaintext), for the check.
    struct Last {
      QByteArray project, baseline;
    };
    auto sealed = std::make_shared<Last>();
    bench::Pair seal{"seal " + std::to_string(size) + " B", bytes,
                     [plain, count, sealed] {
                       FrameSealer sealer(kKey);
                       for (int i = 0; i < count; ++i) {
                         sealed->project = sealer.seal(plain);
                         keep(sealed->project);
                       }
                     },
                     [plain, count, sealed] {
                       const QByteArray aad = secureAad(0);
                       QByteArray nonce = kStream + QByteArray(8, '\0');
                       for (int i = 0; i < count; ++i) {
                         QByteArray out(24 + plain.size() + 16, Qt::Uninitialized);
                         sealed_frame::writeCounter(nonce, quint64(i));
                         std::copy(nonce.begin(), nonce.end(), out.begin());
                         unsigned long long clen = 0;
                         crypto_aead_xchacha20poly1305_ietf_encrypt(w(out) + 24, &clen, r(plain), plain.size(),
                                                                    r(aad), aad.size(), nullptr, r(nonce), r(kKey));
                         sealed->baseline = out;
                         keep(sealed->baseline);
                       }
                     },
                     {}};
    // Both last frames open to the plaintext under the host's direction byte, with the last counter.
    seal.check = [sealed, plain, count] {
      return bareOpen(sealed->project, kDirectionHostToDevice) == plain &&
             bareOpen(sealed->baseline, kDirectionHostToDevice) == plain &&
             sealed_frame::readCounter(sealed->project) == quint64(count - 1) &&
             sealed_frame::readCounter(sealed->baseline) == quint64(count - 1);
    };
    bench::pairs().push_back(std::move(seal));

    auto pool = std::make_shared<std::vector<QByteArray>>();
    auto opened = std::make_shared<Last>();
    bench::Pair open{"open " + std::to_string(size) + " B", bytes,
                     [pool, opened] {
                       FrameOpener opener(kKey);
                       for (const auto& f : *pool) {
                         opened->project = opener.open(f);
                         keep(opened->project);
                       }
                     },
                     [pool, opened] {
                       const QByteArray aad = secureAad(0x80);
                       quint64 last = 0;
                       for (const auto& f : *pool) {
                         QByteArray out(f.size() - 40, Qt::Uninitialized);
                         unsigned long long plen = 0;
                         const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
                             w(out), &plen, nullptr, r(f) + 24, f.size() - 24, r(aad), aad.size(), r(f), r(kKey));
                         const quint64 counter = sealed_frame::readCounter(f);
                         if (rc != 0 || (counter <= last && counter != 0)) std::abort();
                         last = counter;
                         opened->baseline = out;
                         keep(opened->baseline);
                       }
                     },
                     [pool, size, count] {
                       if (!pool->empty()) return;
                       const QByteArray plain(size, 'p');
                       for (int i = 0; i < count; ++i) pool->push_back(deviceFrame(quint64(i), plain));
                     }};
    // Both opened the last frame to its plaintext; the opener still refuses a frame played again.
    open.check = [pool, opened, plain] {
      FrameOpener opener(kKey);
      bool replayRefused = false;
      try {
        opener.open(pool->front());
        opener.open(pool->front());
      } catch (const SecureFrameError&) {
        replayRefused = true;
      }
      return opened->project == plain && opened->baseline == plain && replayRefused;
    };
    bench::pairs().push_back(std::move(open));
  }
}

struct LongTermKey {
  QByteArray pk = QByteArray(32, '\0');
  QByteArray sk = QByteArray(64, '\0');
  LongTermKey() {
    ensureSodium();
    crypto_sign_keypair(w(pk), w(sk));
  }
  QByteArray sign(const QByteArray& m) const {
    QByteArray sig(64, '\0');
    crypto_sign_detached(w(sig), nullptr, r(m), m.size(), r(sk));
    return sig;
  }
};

// Everything both sides compute in one handshake; the long-term keys exist already.
bool handshake(const LongTermKey& hostKey, const LongTermKey& deviceKey, bool pair) {
  // Host: hello.
  const auto hostEph = Auth2Ephemeral::generate();
  const Auth2HelloFields hello{toHex(sha256(hostKey.pk)), QStringLiteral("PC"), hostKey.pk, hostEph.publicKey(),
                               auth2Nonce()};
  keep(auth2HelloCommand(hello));

  // Device: proof.
  const auto devEph = Auth2Ephemeral::generate();
  const Auth2ProofFields mine{toHex(sha256(deviceKey.pk)), QStringLiteral("Tablet"), deviceKey.pk,
                              devEph.publicKey(), auth2Nonce(), !pair, pair};
  const QByteArray tDevice = auth2Transcript(hello, mine);
  const QString proofText = auth2ProofCommand(mine, deviceKey.sign(auth2SignedMessage("T", tDevice)));

  // Host: checks the proof.
  const auto proof = auth2ParseProof(proofText);
  if (!proof || !proof->complete() || toHex(sha256(proof->fields.publicKey)) != proof->fields.id) return false;
  const QByteArray t = auth2Transcript(hello, proof->fields);
  if (!auth2Verify(proof->fields.publicKey, "T", t, proof->signature)) return false;
  const auto shared = hostEph.agree(proof->fields.ephemeralPublicKey);
  if (!shared) return false;
  const QByteArray hostSig = hostKey.sign(auth2SignedMessage("H", t));
  const auto devShared = devEph.agree(hello.ephemeralPublicKey);

  if (!pair) {
    const auto keys = Auth2Keys::derive(*shared, t);
    keep(auth2OkCommand(hostSig, keys.finished("H"), false, false));
    // Device: checks the host and answers.
    if (!auth2Verify(hostKey.pk, "H", tDevice, hostSig)) return false;
    const auto devKeys = Auth2Keys::derive(*devShared, tDevice);
    if (!constantTimeEqual(devKeys.finished("H"), keys.finished("H"))) return false;
    const auto fin = auth2ParseFin(auth2FinCommand(devKeys.finished("T")));
    return fin && constantTimeEqual(fin->finished, keys.finished("T"));
  }

  keep(auth2PairCommand(hostSig));
  if (!auth2Verify(hostKey.pk, "H", tDevice, hostSig)) return false;
  // One code, typed right.
  const CpaceParty host = auth2PairStart(QStringLiteral("482910"), t);
  keep(auth2PakeACommand(host.share(), 1));
  const CpaceParty device = auth2PairStart(QStringLiteral("482910"), tDevice);
  const QByteArray iskDevice = device.isk(host.share(), host.share(), device.share());
  const auto devKeys = Auth2Keys::derive(*devShared, tDevice, iskDevice);
  const auto answer = auth2ParsePakeB(auth2PakeBCommand(device.share(), devKeys.finished("T")));
  if (!answer || !answer->complete()) return false;
  const QByteArray iskHost = host.isk(answer->share, host.share(), answer->share);
  const auto keys = Auth2Keys::derive(*shared, t, iskHost);
  if (!constantTimeEqual(keys.finished("T"), answer->mac)) return false;
  keep(auth2OkPairedCommand(keys.finished("H")));
  return constantTimeEqual(devKeys.finished("H"), keys.finished("H"));
}


// The same handshake as bare primitive calls, in the same numbers, with none of
// the project's encoding, parsing and checking around them. Counted from
// handshake() above: two ephemeral key pairs (a random draw and a base
// multiplication each) and two nonces; SHA-256 of the three id checks and of the
// transcript on each side; two signatures and two checks; one X25519 agreement on
// each side; HMAC-SHA256: an extract per side and two (an expand and the MAC)
// for each finished value handshake() computes.
struct Primitives {
  const LongTermKey& host;
  const LongTermKey& device;
  unsigned char buf[512] = {};
  // A valid peer point and scalar, made once: an agreement is one multiplication.
  unsigned char peerSk[32] = {}, peerPk[32] = {};

  Primitives(const LongTermKey& h, const LongTermKey& d) : host(h), device(d) {
    randombytes_buf(peerSk, sizeof peerSk);
    crypto_scalarmult_curve25519_base(peerPk, peerSk);
  }
  void x25519Keypair() {
    unsigned char sk[32], pk[32];
    randombytes_buf(sk, sizeof sk);
    crypto_scalarmult_curve25519_base(pk, sk);
    keep(pk);
  }
  void x25519(int n) {
    unsigned char out[32];
    for (int i = 0; i < n; ++i) {
      if (crypto_scalarmult_curve25519(out, peerSk, peerPk) != 0) std::abort();
    }
    keep(out);
  }
  void sha256(int n, size_t len) {
    unsigned char out[32];
    for (int i = 0; i < n; ++i) crypto_hash_sha256(out, buf, len);
    keep(out);
  }
  void sha512(int n, size_t len) {
    unsigned char out[64];
    for (int i = 0; i < n; ++i) crypto_hash_sha512(out, buf, len);
    keep(out);
  }
  void hmac(int n) {
    unsigned char key[32] = {1}, out[32];
    for (int i = 0; i < n; ++i) crypto_auth_hmacsha256(out, buf, 64, key);
    keep(out);
  }
  bool signAndVerify() {
    unsigned char sig[64];
    crypto_sign_detached(sig, nullptr, buf, 40, r(device.sk));
    bool ok = crypto_sign_verify_detached(sig, buf, 40, r(device.pk)) == 0;
    crypto_sign_detached(sig, nullptr, buf, 40, r(host.sk));
    return crypto_sign_verify_detached(sig, buf, 40, r(host.pk)) == 0 && ok;
  }
  bool run(bool pair) {
    unsigned char nonce[16];
    for (int i = 0; i < 2; ++i) {
      x25519Keypair();
      randombytes_buf(nonce, sizeof nonce);
    }
    sha256(3, 32);   // the two ids and the host's check of the device's
    sha256(2, 300);  // the transcript, on each side
    const bool signed_ = signAndVerify();
    x25519(2);       // the shared secret, on each side
    if (!pair) {
      // Extracts: host, device. Finished values: the host's H (sent), the device's H
      // (compared) and T (sent), the host's T (compared); two HMACs each.
      hmac(2 + 4 * 2);
      return signed_;
    }
    // Code pairing on each side: the generator (a hash and one map to the curve),
    // a share and the secret point, and the key from the transcript.
    unsigned char point[32], uniform[32] = {7};
    for (int i = 0; i < 2; ++i) {
      sha512(1, 200);
      if (crypto_core_ed25519_from_uniform(point, uniform) != 0) std::abort();
      keep(point);
    }
    x25519(4);
    sha512(2, 200);
    // Extracts: device, host. Finished values: the device's T (sent), the host's T
    // (compared) and H (sent), the device's H (compared); two HMACs each.
    hmac(2 + 4 * 2);
    return signed_;
  }
};

void addHandshakePairs() {
  static const LongTermKey hostKey, deviceKey;
  for (bool pair : {false, true}) {
    auto done = std::make_shared<std::array<int, 2>>();
    bench::Pair p{pair ? "AUTH2 with code pairing x20" : "AUTH2 known device x20", 0,
                  [pair, done] {
                    (*done)[0] = 0;
                    for (int i = 0; i < 20; ++i) (*done)[0] += handshake(hostKey, deviceKey, pair);
                  },
                  [pair, done] {
                    Primitives p(hostKey, deviceKey);
                    (*done)[1] = 0;
                    for (int i = 0; i < 20; ++i) (*done)[1] += p.run(pair);
                  },
                  {}};
    // Every handshake agreed on its keys; every signature of the primitives checked.
    p.check = [done] { return (*done)[0] == 20 && (*done)[1] == 20; };
    bench::pairs().push_back(std::move(p));
  }
}

const bench::Register registered([] {
  ensureSodium();
  addFramePairs();
  addHandshakePairs();
});

}  // namespace
