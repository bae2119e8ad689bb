// The command path: sealed command lines, as a device sends them, fed as bytes into the
// control codec and on to the controller's dispatcher, against the codec alone opening and
// decoding the same lines.
#include "app/common/clock.h"
#include "app/controller/dashboard_controller.h"
#include "app/controller/devices/command_dispatcher.h"
#include "app/link/codec/control_codec.h"
#include "app/link/codec/crypto_util.h"
#include "app/link/codec/secure_frame.h"
#include "app/link/discovery/net_interfaces.h"
#include "bench/bench_figures.h"
#include "bench/pair_runner.h"
#include "engine/method_channel.h"

#include <QCoreApplication>

#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace app;

namespace {

const QByteArray kDeviceKey(32, '\x41');  // device -> host
const QByteArray kHostKey(32, '\x42');    // host -> device
const QByteArray kDeviceStream(16, '\x3c');
const QString kHolder = QStringLiteral("bench-holder-0001");
const QString kOther = QStringLiteral("bench-other-0002");
constexpr int kLines = 20'000;
constexpr qsizetype kChunk = 64 * 1024;

const unsigned char* u(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

// "ENC:" lines of the given commands with rising counters, sealed with the device's key.
QByteArray sealedLines(const QString& command, int count) {
  QByteArray out;
  const QByteArray aad = secureAad(kDirectionDeviceToHost);
  const QByteArray plain = "CMD:" + command.toUtf8();
  for (int i = 0; i < count; ++i) {
    QByteArray frame(24 + plain.size() + 16, Qt::Uninitialized);
    std::memcpy(frame.data(), kDeviceStream.constData(), 16);
    for (int k = 0; k < 8; ++k) frame[16 + k] = static_cast<char>((quint64(i) >> (8 * (7 - k))) & 0xFF);
    unsigned long long clen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(frame.data()) + 24, &clen,
                                               u(plain.constData()), plain.size(), u(aad.constData()), aad.size(),
                                               nullptr, u(frame.constData()), u(kDeviceKey.constData()));
    out += "ENC:" + frame.toBase64() + "\n";
  }
  return out;
}

class NoInterfaces : public NetInterfaceSource {
 public:
  std::optional<QList<NetInterface>> adapters() override { return QList<NetInterface>{}; }
  std::optional<QList<NetInterface>> addresses() override { return QList<NetInterface>{}; }
};

// A controller that is built but not started, with two registered devices; one holds the screen.
// Without a preference store: a controller that is not started reads and writes none.
struct Host {
  engine::BinaryMessenger messenger;
  NoInterfaces interfaces;
  std::unique_ptr<DashboardController> controller;

  Host() {
    ControllerDeps deps;
    deps.messenger = &messenger;
    deps.clock = &Clock::system();
    deps.interfaces = &interfaces;
    controller = std::make_unique<DashboardController>(deps, CloseAction::ask);
    auto& ctx = controller->context();
    ctx.nativeLog = [](const QString&) {};
    for (const QString& id : {kHolder, kOther}) ctx.sessions->registerSession(id, id, QStringLiteral("127.0.0.1"));
    if (!ctx.sessions->acquire(StreamFunction::screen, kHolder)) std::abort();
  }
};

// Two devices with codecs, the second one's answers counted: what another device sees while
// one floods the controller.
struct FloodHost {
  engine::BinaryMessenger messenger;
  NoInterfaces interfaces;
  std::unique_ptr<DashboardController> controller;
  std::shared_ptr<ControlCodec> flooder, other;
  int otherAnswers = 0;

  FloodHost() {
    ControllerDeps deps;
    deps.messenger = &messenger;
    deps.clock = &Clock::system();
    deps.interfaces = &interfaces;
    controller = std::make_unique<DashboardController>(deps, CloseAction::ask);
    auto& ctx = controller->context();
    ctx.nativeLog = [](const QString&) {};
    ctx.addLog = [](const QString&) {};
    for (const QString& id : {kHolder, kOther}) ctx.sessions->registerSession(id, id, QStringLiteral("127.0.0.1"));
    flooder = std::make_shared<ControlCodec>([](const QString&) {}, [](const QByteArray&) {});
    other = std::make_shared<ControlCodec>([](const QString&) {}, [this](const QByteArray&) { ++otherAnswers; });
    ctx.codecOf[kHolder] = flooder;
    ctx.codecOf[kOther] = other;
  }
};

// What one socket read of a device gone wrong hands over: costly commands and pings.
QStringList floodLines() {
  QStringList out;
  const QStringList costly = {QStringLiteral("VTOUCH_ENABLE"), QStringLiteral("START_AUDIO_STREAM"),
                              QStringLiteral("VTOUCH_CHECK"), QStringLiteral("ROUTES_ALLOW:usb")};
  for (int i = 0; i < 600; ++i) {
    out += costly;
    out << QStringLiteral("PING:f") + QString::number(i);
  }
  return out;
}

// Feeds the lines, in socket-sized chunks, to a fresh secure codec; every command goes to sink.
template <typename Sink>
int run(const QByteArray& lines, Sink sink) {
  int seen = 0;
  ControlCodec codec([](const QString&) { std::abort(); }, [](const QByteArray&) {});
  QObject::connect(&codec, &ControlCodec::commands, &codec, [&](const QString& text, bool) {
    ++seen;
    sink(text);
  });
  codec.enableSecure(kDeviceKey, kHostKey);
  for (qsizetype at = 0; at < lines.size(); at += kChunk) codec.feed(lines.mid(at, kChunk));
  return seen;
}

struct Case {
  const char* name;
  QString device;
  QString command;
};

const bench::Register registered([] {
  const Case cases[] = {
      {"command to dispatcher, gated", kOther, QStringLiteral("SCREEN_STATS:recv=120,rend=118,decUs=2100,ping=4")},
      {"command to dispatcher, stats", kHolder, QStringLiteral("SCREEN_STATS:recv=120,rend=118,decUs=2100,ping=4")},
  };
  // Made on first use and kept to the end of the program (its dispose needs the event loop).
  static Host* host = nullptr;
  for (const auto& c : cases) {
    auto lines = std::make_shared<QByteArray>();
    const QString device = c.device;
    const QString command = c.command;
    bench::Pair pair;
    pair.name = c.name;
    pair.linesPerRound = kLines;
    auto seen = std::make_shared<std::array<int, 2>>();
    pair.project = [lines, device, seen] {
      CommandDispatcher& dispatcher = *host->controller->context().dispatcher;
      dispatcher.clientStats = {};
      (*seen)[0] = run(*lines, [&](const QString& text) { dispatcher.onCommand(device, text); });
      // What waits for later turns is part of the cost.
      while (dispatcher.waitingOf(device) > 0) QCoreApplication::processEvents();
    };
    pair.baseline = [lines, seen, command] {
      int other = 0;
      (*seen)[1] = run(*lines, [&](const QString& text) {
        other += text != command;  // a line that decoded to another command
        bench::keep(&text);
      });
      (*seen)[1] -= other;
    };
    // Both sides decoded every line; the holder's figures reached the dispatcher's statistics,
    // the other device's were turned away.
    const bool holder = device == kHolder;
    pair.check = [seen, holder] {
      const ClientStats& s = host->controller->context().dispatcher->clientStats;
      const bool taken = s.received == 120 && s.rendered == 118 && s.decodeUs == 2100 && s.pingMs == 4;
      const bool untouched = s.received == 0 && s.rendered == 0 && s.decodeUs == 0;
      return (*seen)[0] == kLines && (*seen)[1] == kLines && (holder ? taken : untouched);
    };
    pair.setUp = [lines, command] {
      ensureSodium();
      if (!host) host = new Host();
      if (lines->isEmpty()) *lines = sealedLines(command, kLines);
    };
    bench::pairs().push_back(std::move(pair));
  }
});

// Another device's ping, sent while a flood of 3000 commands from the first is in hand, against
// the same ping to an idle controller: both run until the ping is answered and the controller has
// nothing left to do. The time to the answer is printed beside them.
const bench::Register floodRegistered([] {
  static FloodHost* host = nullptr;
  static bench::Series underFlood, idle;
  static int rounds = 0;
  auto lines = std::make_shared<QStringList>();
  auto ping = [](bench::Series& into) {
    const int before = host->otherAnswers;
    const auto t0 = std::chrono::steady_clock::now();
    host->controller->context().dispatcher->onCommand(kOther, QStringLiteral("PING:b"));
    while (host->otherAnswers == before) QCoreApplication::processEvents();
    into.v.push_back(bench::Ms(t0, std::chrono::steady_clock::now()));
  };
  auto drain = [] {
    CommandDispatcher& d = *host->controller->context().dispatcher;
    while (d.waitingOf(kHolder) > 0) QCoreApplication::processEvents();
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  };
  bench::Pair pair;
  pair.name = "another device's ping under a flood";
  pair.setUp = [lines] {
    if (!host) host = new FloodHost();
    if (lines->isEmpty()) *lines = floodLines();
  };
  pair.project = [lines, ping, drain] {
    CommandDispatcher& d = *host->controller->context().dispatcher;
    const auto t0 = std::chrono::steady_clock::now();
    for (const QString& line : *lines) d.onCommand(kHolder, line);
    ping(underFlood);
    // From the flood's first line, as a device that pings right after it sees it.
    underFlood.v.back() = bench::Ms(t0, std::chrono::steady_clock::now());
    drain();
    ++rounds;
  };
  pair.baseline = [ping, drain] {
    ping(idle);
    drain();
  };
  pair.check = [] {
    std::fprintf(stderr, "  answer to the other device: %.2f ms median, %.2f ms p99 under the flood; %.3f ms idle (%d rounds)\n",
                underFlood.Median(), underFlood.P99(), idle.Median(), rounds);
    return !underFlood.v.empty() && underFlood.v.size() == idle.v.size();
  };
  bench::pairs().push_back(std::move(pair));
});

}  // namespace
