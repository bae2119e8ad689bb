// Media sealing against the bare AEAD call, and the stream server (sealing, length prefix,
// TCP on loopback) against bare sends of the same frames.
#include "bench/loopback_link.h"
#include "bench/pair_runner.h"
#include "host/links/media/stream_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::vector<uint8_t> kKey(32, 0x42);

const uint8_t kAd[5] = {'Q', 'E', 'L', '2', 1};

// Opens one media frame (nonce, ciphertext, tag) with the bare call; empty when it does not open.
std::vector<uint8_t> BareOpen(const uint8_t* frame, size_t n) {
  if (n < host::kMediaFrameOverhead) return {};
  std::vector<uint8_t> plain(n - host::kMediaFrameOverhead);
  if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(plain.data(), nullptr, frame + 24, plain.size(),
                                                          frame + n - 16, kAd, 5, frame, kKey.data()) != 0)
    return {};
  return plain;
}

// The bare sealing of the baselines: counter i in the nonce, the frame after `headroom` bytes.
void BareSeal(const uint8_t* plain, size_t n, uint64_t i, uint8_t* out) {
  uint8_t nonce[24] = {};
  for (int b = 0; b < 8; ++b) nonce[16 + b] = static_cast<uint8_t>(i >> (56 - 8 * b));
  std::memcpy(out, nonce, 24);
  unsigned long long tagLen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out + 24, out + 24 + n, &tagLen, plain, n, kAd, 5, nullptr,
                                                      nonce, kKey.data());
}

void AddSealPairs() {
  for (size_t size : {64, 1024, 16384, 65536, 204800}) {
    const int count = static_cast<int>(std::max<size_t>(200, (8u << 20) / size));
    struct Sides {
      std::vector<uint8_t> plain, project, baseline;
      host::MediaFrameSealer sealer;
    };
    auto s = std::make_shared<Sides>();
    s->plain.assign(size, 'p');
    s->sealer.SetKey(kKey.data(), 1);
    bench::Pair pair{"media seal " + std::to_string(size) + " B", double(count) * double(size),
                     [s, count] {
                       for (int i = 0; i < count; ++i) {
                         s->sealer.Seal(s->plain.data(), s->plain.size(), s->project, 4);
                         bench::keep(s->project.data());
                       }
                     },
                     [s, count] {
                       s->baseline.resize(s->plain.size() + 44);
                       for (int i = 0; i < count; ++i) {
                         BareSeal(s->plain.data(), s->plain.size(), uint64_t(i), s->baseline.data() + 4);
                         bench::keep(s->baseline.data());
                       }
                     },
                     {}};
    // Both last frames open to the payload, and the sealer's with any opener of the stream.
    pair.check = [s] {
      host::MediaFrameOpener opener;
      opener.SetKey(kKey.data(), 1);
      std::vector<uint8_t> opened;
      return s->project.size() == s->plain.size() + 44 && s->baseline.size() == s->project.size() &&
             BareOpen(s->project.data() + 4, s->project.size() - 4) == s->plain &&
             BareOpen(s->baseline.data() + 4, s->baseline.size() - 4) == s->plain &&
             opener.Open(s->project.data() + 4, s->project.size() - 4, opened) && opened == s->plain;
    };
    bench::pairs().push_back(std::move(pair));
  }
}

// The device on loopback and the plain sender of the baselines.
using Drain = bench::LoopbackReader;
using BareLink = bench::PlainLoopbackLink;

void AddServerPairs() {
  constexpr size_t kFrame = 200 * 1024;
  constexpr int kCount = 200;
  constexpr uint64_t kWire = 4 + kFrame + 40;
  struct Rig {
    std::unique_ptr<host::StreamServer> server;
    std::unique_ptr<Drain> device;
    std::unique_ptr<BareLink> bare;
    std::vector<uint8_t> payload = std::vector<uint8_t>(kFrame, 'f');
    // What each side sent and its reader got in the last round.
    uint64_t projectSent = 0, projectRecords = 0, baseSent = 0, baseRecords = 0;
    uint64_t counter = 0;
  };
  auto rig = std::make_shared<Rig>();
  auto setUp = [rig] {
    if (rig->server) return;
    rig->server = std::make_unique<host::StreamServer>(0);
    rig->server->SetKey(kKey.data(), 1);
    rig->server->SetAllowedPeer("127.0.0.1");
    if (!rig->server->Start()) std::abort();
    rig->device = std::make_unique<Drain>(rig->server->BoundPort());
    while (rig->server->ClientCount() < 1) std::this_thread::yield();
    rig->bare = std::make_unique<BareLink>();
  };
  // The frames a queue took are the frames that must arrive (a full queue drops the others).
  auto project = [rig] {
    const uint64_t before = rig->device->records.load();
    uint64_t taken = 0;
    const uint64_t start = rig->device->received.load();
    for (int i = 0; i < kCount; ++i) taken += rig->server->Send(rig->payload.data(), rig->payload.size());
    rig->device->WaitFor(start + taken * kWire);
    rig->projectSent = taken;
    rig->projectRecords = rig->device->records.load() - before;
  };
  auto sendBare = [rig](bool seal) {
    std::vector<uint8_t> frame(kWire, 'f');
    const uint32_t body = kFrame + 40;
    for (int b = 0; b < 4; ++b) frame[b] = static_cast<uint8_t>(body >> (24 - 8 * b));
    const uint64_t before = rig->bare->reader->records.load();
    const uint64_t start = rig->bare->reader->received.load();
    for (int i = 0; i < kCount; ++i) {
      if (seal) BareSeal(rig->payload.data(), kFrame, rig->counter++, frame.data() + 4);
      rig->bare->SendAll(frame.data(), frame.size());
    }
    rig->bare->reader->WaitFor(start + kCount * kWire);
    rig->baseSent = kCount;
    rig->baseRecords = rig->bare->reader->records.load() - before;
  };
  // Every frame a side sent arrived whole, and one more of each reads back as sent.
  auto check = [rig, sendBare](bool sealed) {
    if (rig->projectSent == 0 || rig->projectRecords != rig->projectSent || rig->baseRecords != rig->baseSent)
      return false;
    std::vector<uint8_t> got;
    rig->device->Capture();
    if (!rig->server->Send(rig->payload.data(), rig->payload.size())) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!rig->device->Captured(&got))
      if (std::chrono::steady_clock::now() > end) return false;
    host::MediaFrameOpener opener;
    opener.SetKey(kKey.data(), 1);
    std::vector<uint8_t> opened;
    if (!opener.Open(got.data(), got.size(), opened) || opened != rig->payload) return false;
    rig->bare->reader->Capture();
    sendBare(sealed);
    if (!rig->bare->reader->Captured(&got)) return false;
    return sealed ? BareOpen(got.data(), got.size()) == rig->payload
                  : got == std::vector<uint8_t>(kFrame + 40, 'f');
  };
  // The same bytes on the wire, without sealing them.
  bench::Pair sends{"stream server 200 KiB vs sends", double(kCount) * kFrame, project, [sendBare] { sendBare(false); },
                    setUp};
  sends.check = [check] { return check(false); };
  bench::pairs().push_back(std::move(sends));
  // The bare AEAD call and the same sends: what the server adds around them.
  bench::Pair sealed{"stream server 200 KiB vs seal+send", double(kCount) * kFrame, project,
                     [sendBare] { sendBare(true); }, setUp};
  sealed.check = [check] { return check(true); };
  bench::pairs().push_back(std::move(sealed));
}

const bench::Register registered([] {
  if (sodium_init() < 0) std::abort();
  AddSealPairs();
  AddServerPairs();
});

}  // namespace
