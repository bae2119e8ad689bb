// Sealed control frames against the bare AEAD call, and whole AUTH2 handshakes.
#include "app/core/transport/cpace.h"
#include "app/core/transport/crypto_util.h"
#include "app/core/transport/handshake2.h"
#include "app/core/transport/secure_frame.h"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <vector>

using namespace app;

namespace {

const QByteArray kKey(32, '\x42');
const QByteArray kStream(16, '\xa1');

unsigned char* w(QByteArray& b) { return reinterpret_cast<unsigned char*>(b.data()); }
const unsigned char* r(const QByteArray& b) { return reinterpret_cast<const unsigned char*>(b.constData()); }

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

void sizes(benchmark::internal::Benchmark* b) {
  for (int n : {64, 1024, 16384, 65536}) b->Arg(n);
}

void BM_SealControlFrame(benchmark::State& state) {
  FrameSealer sealer(kKey);
  const QByteArray plain(static_cast<int>(state.range(0)), 'p');
  for (auto _ : state) benchmark::DoNotOptimize(sealer.seal(plain));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealControlFrame)->Apply(sizes);

void BM_RawAeadEncrypt(benchmark::State& state) {
  const QByteArray plain(static_cast<int>(state.range(0)), 'p');
  const QByteArray aad = secureAad(0);
  QByteArray nonce = kStream + QByteArray(8, '\0');
  QByteArray out(plain.size() + 16, Qt::Uninitialized);
  quint64 counter = 0;
  for (auto _ : state) {
    sealed_frame::writeCounter(nonce, counter++);
    unsigned long long clen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(w(out), &clen, r(plain), plain.size(), r(aad), aad.size(), nullptr,
                                               r(nonce), r(kKey));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawAeadEncrypt)->Apply(sizes);

// A pool of genuine frames with rising counters; a fresh opener when it runs out.
std::vector<QByteArray> framePool(int size) {
  const int count = std::clamp((64 << 20) / (size + 40), 16, 4096);
  std::vector<QByteArray> pool;
  const QByteArray plain(size, 'p');
  for (int i = 0; i < count; ++i) pool.push_back(deviceFrame(static_cast<quint64>(i), plain));
  return pool;
}

void BM_OpenControlFrame(benchmark::State& state) {
  const auto pool = framePool(static_cast<int>(state.range(0)));
  auto opener = std::make_unique<FrameOpener>(kKey);
  size_t i = 0;
  for (auto _ : state) {
    if (i == pool.size()) {
      state.PauseTiming();
      opener = std::make_unique<FrameOpener>(kKey);
      i = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(opener->open(pool[i++]));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenControlFrame)->Apply(sizes);

void BM_RawAeadDecrypt(benchmark::State& state) {
  const auto pool = framePool(static_cast<int>(state.range(0)));
  const QByteArray aad = secureAad(0x80);
  QByteArray out(static_cast<int>(state.range(0)), Qt::Uninitialized);
  size_t i = 0;
  for (auto _ : state) {
    const QByteArray& f = pool[i++ % pool.size()];
    unsigned long long plen = 0;
    const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(w(out), &plen, nullptr, r(f) + 24, f.size() - 24,
                                                              r(aad), aad.size(), r(f), r(kKey));
    benchmark::DoNotOptimize(rc);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawAeadDecrypt)->Apply(sizes);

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
  benchmark::DoNotOptimize(auth2HelloCommand(hello));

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
    benchmark::DoNotOptimize(auth2OkCommand(hostSig, keys.finished("H"), false, false));
    // Device: checks the host and answers.
    if (!auth2Verify(hostKey.pk, "H", tDevice, hostSig)) return false;
    const auto devKeys = Auth2Keys::derive(*devShared, tDevice);
    if (!constantTimeEqual(devKeys.finished("H"), keys.finished("H"))) return false;
    const auto fin = auth2ParseFin(auth2FinCommand(devKeys.finished("T")));
    return fin && constantTimeEqual(fin->finished, keys.finished("T"));
  }

  benchmark::DoNotOptimize(auth2PairCommand(hostSig));
  if (!auth2Verify(hostKey.pk, "H", tDevice, hostSig)) return false;
  // One code, typed right.
  const CpaceParty host = auth2PairStart(QStringLiteral("482910"), t);
  benchmark::DoNotOptimize(auth2PakeACommand(host.share(), 1));
  const CpaceParty device = auth2PairStart(QStringLiteral("482910"), tDevice);
  const QByteArray iskDevice = device.isk(host.share(), host.share(), device.share());
  const auto devKeys = Auth2Keys::derive(*devShared, tDevice, iskDevice);
  const auto answer = auth2ParsePakeB(auth2PakeBCommand(device.share(), devKeys.finished("T")));
  if (!answer || !answer->complete()) return false;
  const QByteArray iskHost = host.isk(answer->share, host.share(), answer->share);
  const auto keys = Auth2Keys::derive(*shared, t, iskHost);
  if (!constantTimeEqual(keys.finished("T"), answer->mac)) return false;
  benchmark::DoNotOptimize(auth2OkPairedCommand(keys.finished("H")));
  return constantTimeEqual(devKeys.finished("H"), keys.finished("H"));
}

void BM_Auth2Handshake(benchmark::State& state) {
  const LongTermKey hostKey, deviceKey;
  const bool pair = state.range(0) != 0;
  for (auto _ : state) {
    if (!handshake(hostKey, deviceKey, pair)) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
}
BENCHMARK(BM_Auth2Handshake)->Arg(0)->ArgName("pairing");
BENCHMARK(BM_Auth2Handshake)->Arg(1)->ArgName("pairing");

void BM_CpaceGenerator(benchmark::State& state) {
  const QByteArray sid(32, '\x22');
  for (auto _ : state) benchmark::DoNotOptimize(cpaceCalculateGenerator("482910", kAuth2PairCi, sid));
}
BENCHMARK(BM_CpaceGenerator);

}  // namespace
