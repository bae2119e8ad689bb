// The control-line echo: sealed lines from a device on loopback through TcpHostTransport
// and ControlCodec, opened and answered sealed, against a plain echo server on another
// loopback socket doing the same work with bare calls (Qt's base64, libsodium's AEAD).
// The device is the same on both sides: it writes every line, then opens each answer
// and checks that it is its own command, in order.
#include "app/common/clock.h"
#include "app/link/codec/control_codec.h"
#include "app/link/codec/crypto_util.h"
#include "app/link/codec/secure_frame.h"
#include "app/link/routes/tcp_host_transport.h"
#include "bench/pair_runner.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace app;

namespace {

const QByteArray kDeviceKey(32, '\x31');  // device -> host
const QByteArray kHostKey(32, '\x32');    // host -> device
const QByteArray kDeviceStream(16, '\x5a');
const QByteArray kHostStream(16, '\x6b');

const unsigned char* r(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

// Opens the "ENC:" line's frame (stream id, counter, nonce tail, cipher text): its text and
// counter. Any fault ends the run.
std::pair<QByteArray, quint64> OpenLine(const QByteArray& line, const QByteArray& aad, const QByteArray& key) {
  const auto frame = QByteArray::fromBase64Encoding(line.mid(4), QByteArray::AbortOnBase64DecodingErrors);
  if (!frame || frame.decoded.size() < 40) std::abort();
  QByteArray plain(frame.decoded.size() - 40, Qt::Uninitialized);
  unsigned long long plen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plen, nullptr,
                                                 r(frame.decoded.constData()) + 24, frame.decoded.size() - 24,
                                                 r(aad.constData()), aad.size(), r(frame.decoded.constData()),
                                                 r(key.constData())) != 0)
    std::abort();
  quint64 counter = 0;
  for (int b = 0; b < 8; ++b) counter = (counter << 8) | quint8(frame.decoded[16 + b]);
  return {plain, counter};
}

// Lines as the device writes them, with rising counters.
QByteArray deviceLines(int count, int textSize) {
  QByteArray out;
  const QByteArray aad = secureAad(kDirectionDeviceToHost);
  for (int i = 0; i < count; ++i) {
    QByteArray plain = "CMD:" + QByteArray::number(i).rightJustified(8, '0');
    plain += QByteArray(std::max(0, textSize - 8), 'x');
    QByteArray frame(24 + plain.size() + 16, Qt::Uninitialized);
    std::memcpy(frame.data(), kDeviceStream.constData(), 16);
    for (int k = 0; k < 8; ++k) frame[16 + k] = static_cast<char>((quint64(i) >> (8 * (7 - k))) & 0xFF);
    unsigned long long clen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(frame.data()) + 24, &clen,
                                               r(plain.constData()), plain.size(), r(aad.constData()), aad.size(),
                                               nullptr, r(frame.constData()), r(kDeviceKey.constData()));
    out += "ENC:" + frame.toBase64() + "\n";
  }
  return out;
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t k = ::write(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

// The device: connects, greets, writes the lines from a second thread and reads the
// answers, opening each one and checking it against the command it sent.
int runDevice(quint16 port, const QByteArray& lines, int count) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  const char hello[] = "HELLO:bench:Bench\n";
  if (!writeAll(fd, hello, sizeof hello - 1)) std::abort();
  std::thread writer([&] {
    if (!writeAll(fd, lines.constData(), size_t(lines.size()))) std::abort();
  });
  const QByteArray aad = secureAad(kDirectionHostToDevice);
  std::vector<char> buf(256 * 1024);
  QByteArray pending;
  int answers = 0;
  quint64 last = 0;
  // The commands in the order they were sent, read back from the device's own lines.
  const char* sent = lines.constData();
  const char* sentEnd = sent + lines.size();
  while (answers < count) {
    const ssize_t k = ::read(fd, buf.data(), buf.size());
    if (k <= 0) std::abort();
    pending.append(buf.data(), k);
    qsizetype at = 0;
    for (qsizetype nl; (nl = pending.indexOf('\n', at)) >= 0; at = nl + 1) {
      const QByteArray line = pending.mid(at, nl - at);
      if (!line.startsWith("ENC:")) continue;  // the greeting's answer
      const auto [plain, counter] = OpenLine(line, aad, kHostKey);
      if (answers > 0 && counter <= last) std::abort();
      last = counter;
      // The answer is the command of the device's next line.
      const char* nextLine = static_cast<const char*>(std::memchr(sent, '\n', size_t(sentEnd - sent)));
      if (!nextLine) std::abort();
      const auto mine = QByteArray::fromBase64Encoding(QByteArray(sent + 4, nextLine - sent - 4));
      sent = nextLine + 1;
      QByteArray command(mine.decoded.size() - 40, Qt::Uninitialized);
      unsigned long long clen = 0;
      const QByteArray deviceAad = secureAad(kDirectionDeviceToHost);
      if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(command.data()), &clen, nullptr,
                                                     r(mine.decoded.constData()) + 24, mine.decoded.size() - 24,
                                                     r(deviceAad.constData()), deviceAad.size(),
                                                     r(mine.decoded.constData()), r(kDeviceKey.constData())) != 0 ||
          command != plain)
        std::abort();
      ++answers;
    }
    pending.remove(0, at);
  }
  writer.join();
  ::close(fd);
  return answers;
}

// The host: one transport on loopback; every link gets a codec that answers each
// command with the same command, sealed.
struct EchoHost {
  std::unique_ptr<TcpHostTransport> transport;
  quint16 port = 0;

  EchoHost() {
    TcpTransportOptions options;
    options.port = 0;
    options.address = QHostAddress(QHostAddress::LocalHost);
    options.mediaPortProbe = [](int p) -> std::optional<int> { return p; };
    transport = std::make_unique<TcpHostTransport>([](const QString&, const QString&, const QString&) { return true; },
                                                   [] { return QString(); }, Clock::system(), options);
    QObject::connect(transport.get(), &HostTransport::events, transport.get(), [](const DeviceLinkEvent& e) {
      if (e.type != DeviceLinkEventType::connected) return;
      const DeviceLinkPtr link = e.link;
      std::weak_ptr<DeviceLink> weak = link;
      auto* codec = new ControlCodec([](const QString&) { std::abort(); },
                                     [weak](const QByteArray& bytes) {
                                       if (auto l = weak.lock()) l->send(LogicalChannel::control, bytes);
                                     });
      QObject::connect(link.get(), &DeviceLink::channelData, codec, &ControlCodec::feed);
      QObject::connect(link.get(), &DeviceLink::channelClosed, codec, &QObject::deleteLater);
      QObject::connect(codec, &ControlCodec::commands, codec,
                       [codec](const QString& text, bool) { codec->sendCommand(text); });
      codec->enableSecure(kDeviceKey, kHostKey);
    });
    QCoro::waitFor(transport->start());
    port = transport->listeningPort();
    if (port == 0) std::abort();
  }

  // One device connects, writes every line, and reads until every answer is in.
  void echo(const QByteArray& lines, int count) {
    QEventLoop loop;
    std::thread device([&] {
      answered = runDevice(port, lines, count);
      QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    device.join();
  }
  int answered = 0;  // in the last round, each opened and compared with its command
};

// The plain echo server: one loopback listener, a thread per round that takes the
// device's connection, answers the greeting and then each line: strict base64, open,
// check the counter, seal the same command, base64, line feed, written per read.
struct PlainEcho {
  int listener = -1;
  quint16 port = 0;
  const QByteArray openAad = secureAad(kDirectionDeviceToHost);
  const QByteArray sealAad = secureAad(kDirectionHostToDevice);

  PlainEcho() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      std::abort();
    port = ntohs(addr.sin_port);
  }
  ~PlainEcho() { ::close(listener); }

  void serve() {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) std::abort();
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<char> buf(64 * 1024);
    QByteArray pending, out;
    quint64 sendCounter = 0, last = 0;
    bool first = true, greeted = false;
    for (;;) {
      const ssize_t k = ::read(fd, buf.data(), buf.size());
      if (k <= 0) break;  // the device is done
      pending.append(buf.data(), k);
      out.clear();
      qsizetype at = 0;
      for (qsizetype nl; (nl = pending.indexOf('\n', at)) >= 0; at = nl + 1) {
        const QByteArray line = pending.mid(at, nl - at);
        if (!greeted) {
          if (!line.startsWith("HELLO:")) std::abort();
          greeted = true;
          out += "WELCOME\n";
          continue;
        }
        if (!line.startsWith("ENC:")) std::abort();
        const auto [plain, counter] = OpenLine(line, openAad, kDeviceKey);
        if (!first && counter <= last) std::abort();
        first = false;
        last = counter;
        if (!plain.startsWith("CMD:")) std::abort();
        QByteArray sealed(24 + plain.size() + 16, Qt::Uninitialized);
        std::memcpy(sealed.data(), kHostStream.constData(), 16);
        for (int b = 0; b < 8; ++b) sealed[16 + b] = char(sendCounter >> (8 * (7 - b)));
        ++sendCounter;
        unsigned long long clen = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(sealed.data()) + 24, &clen,
                                                   r(plain.constData()), plain.size(), r(sealAad.constData()),
                                                   sealAad.size(), nullptr, r(sealed.constData()),
                                                   r(kHostKey.constData()));
        out += "ENC:" + sealed.toBase64() + "\n";
      }
      pending.remove(0, at);
      if (!out.isEmpty() && !writeAll(fd, out.constData(), size_t(out.size()))) break;
    }
    ::close(fd);
  }

  void echo(const QByteArray& lines, int count) {
    std::thread server([this] { serve(); });
    answered = runDevice(port, lines, count);
    server.join();
  }
  int answered = 0;
};

const bench::Register registered([] {
  for (int size : {100, 1024, 16384}) {
    auto host = std::make_shared<std::unique_ptr<EchoHost>>();
    auto plainEcho = std::make_shared<std::unique_ptr<PlainEcho>>();
    auto lines = std::make_shared<QByteArray>();
    const int count = std::max(64, (1536 * 1024) / (size * 4 / 3 + 50));
    bench::Pair pair{"control line echo " + std::to_string(size) + " B", double(count) * size,
                     [host, lines, count] { (*host)->echo(*lines, count); },
                     [plainEcho, lines, count] { (*plainEcho)->echo(*lines, count); },
                     [host, plainEcho, lines, size, count] {
                       ensureSodium();
                       if (!*host) *host = std::make_unique<EchoHost>();
                       if (!*plainEcho) *plainEcho = std::make_unique<PlainEcho>();
                       if (lines->isEmpty()) *lines = deviceLines(count, size);
                     }};
    pair.check = [host, plainEcho, count] { return (*host)->answered == count && (*plainEcho)->answered == count; };
    bench::pairs().push_back(pair);
  }
});

}  // namespace
