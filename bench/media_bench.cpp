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
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::vector<uint8_t> kKey(32, 0x42);

void AddSealPairs() {
  for (size_t size : {64, 1024, 16384, 65536, 204800}) {
    const int count = static_cast<int>(std::max<size_t>(200, (8u << 20) / size));
    const std::vector<uint8_t> plain(size, 'p');
    auto sealer = std::make_shared<host::MediaFrameSealer>();
    sealer->SetKey(kKey.data(), 1);
    bench::pairs().push_back(
        {"media seal " + std::to_string(size) + " B", double(count) * double(size),
         [plain, count, sealer] {
           std::vector<uint8_t> out;
           for (int i = 0; i < count; ++i) {
             sealer->Seal(plain.data(), plain.size(), out, 4);
             bench::keep(out.data());
           }
         },
         [plain, count] {
           std::vector<uint8_t> out(plain.size() + 44);
           uint8_t nonce[24] = {};
           const uint8_t ad[5] = {'Q', 'E', 'L', '2', 1};
           for (int i = 0; i < count; ++i) {
             for (int b = 0; b < 8; ++b) nonce[16 + b] = static_cast<uint8_t>(uint64_t(i) >> (56 - 8 * b));
             std::memcpy(out.data() + 4, nonce, 24);
             unsigned long long tagLen = 0;
             crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out.data() + 28, out.data() + 28 + plain.size(),
                                                                 &tagLen, plain.data(), plain.size(), ad, 5, nullptr,
                                                                 nonce, kKey.data());
             bench::keep(out.data());
           }
         },
         {}});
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
  auto project = [rig] {
    const uint64_t target = rig->device->received.load() + kCount * kWire;
    for (int i = 0; i < kCount; ++i) rig->server->Send(rig->payload.data(), rig->payload.size());
    rig->device->WaitFor(target);
  };
  // The same bytes on the wire, without sealing them.
  bench::pairs().push_back({"stream server 200 KiB vs sends", double(kCount) * kFrame, project,
                            [rig] {
                              std::vector<uint8_t> frame(kWire, 'f');
                              const uint64_t target = rig->bare->reader->received.load() + kCount * kWire;
                              for (int i = 0; i < kCount; ++i) rig->bare->SendAll(frame.data(), frame.size());
                              rig->bare->reader->WaitFor(target);
                            },
                            setUp});
  // The bare AEAD call and the same sends: what the server adds around them.
  bench::pairs().push_back({"stream server 200 KiB vs seal+send", double(kCount) * kFrame, project,
                            [rig] {
                              std::vector<uint8_t> frame(kWire);
                              uint8_t nonce[24] = {};
                              const uint8_t ad[5] = {'Q', 'E', 'L', '2', 1};
                              const uint64_t target = rig->bare->reader->received.load() + kCount * kWire;
                              for (int i = 0; i < kCount; ++i) {
                                for (int b = 0; b < 8; ++b)
                                  nonce[16 + b] = static_cast<uint8_t>(uint64_t(i) >> (56 - 8 * b));
                                const uint32_t body = kFrame + 40;
                                for (int b = 0; b < 4; ++b) frame[b] = static_cast<uint8_t>(body >> (24 - 8 * b));
                                std::memcpy(frame.data() + 4, nonce, 24);
                                unsigned long long tagLen = 0;
                                crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
                                    frame.data() + 28, frame.data() + 28 + kFrame, &tagLen, rig->payload.data(),
                                    kFrame, ad, 5, nullptr, nonce, kKey.data());
                                rig->bare->SendAll(frame.data(), frame.size());
                              }
                              rig->bare->reader->WaitFor(target);
                            },
                            setUp});
}

const bench::Register registered([] {
  if (sodium_init() < 0) std::abort();
  AddSealPairs();
  AddServerPairs();
});

}  // namespace
