// The control-line echo: sealed lines from a device on loopback through TcpHostTransport
// and ControlCodec, opened and answered sealed, against a bare-libsodium echo of the
// same lines on a byte buffer.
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
      std::vector<char> buf(256 * 1024);
      int feeds = 0;
      while (feeds < count + 1) {  // "WELCOME" and one answer per line
        const ssize_t k = ::read(fd, buf.data(), buf.size());
        if (k <= 0) std::abort();
        feeds += int(std::count(buf.data(), buf.data() + k, '\n'));
      }
      writer.join();
      ::close(fd);
      QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    device.join();
  }
};

// The same echo on a byte buffer: strict base64, open, check, seal, base64, line feed.
struct BareEcho {
  std::vector<unsigned char> frame, plain, sealed;
  std::string out;
  const QByteArray openAad = secureAad(kDirectionDeviceToHost);
  const QByteArray sealAad = secureAad(kDirectionHostToDevice);

  void echo(const QByteArray& lines) {
    out.clear();
    quint64 sendCounter = 0;
    bool first = true;
    quint64 last = 0;
    const char* p = lines.constData();
    const char* end = p + lines.size();
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
      if (!nl || std::memcmp(p, "ENC:", 4) != 0) std::abort();
      const char* b64 = p + 4;
      frame.resize(size_t(nl - b64) / 4 * 3);
      size_t flen = 0;
      const char* b64End = nullptr;
      if (sodium_base642bin(frame.data(), frame.size(), b64, size_t(nl - b64), nullptr, &flen, &b64End,
                            sodium_base64_VARIANT_ORIGINAL) != 0 ||
          b64End != nl || flen < 40)
        std::abort();
      plain.resize(flen - 40);
      unsigned long long plen = 0;
      if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plen, nullptr, frame.data() + 24, flen - 24,
                                                     r(openAad.constData()), openAad.size(), frame.data(),
                                                     r(kDeviceKey.constData())) != 0)
        std::abort();
      quint64 counter = 0;
      for (int k = 0; k < 8; ++k) counter = (counter << 8) | frame[16 + k];
      if (!first && counter <= last) std::abort();
      first = false;
      last = counter;
      if (plen < 4 || std::memcmp(plain.data(), "CMD:", 4) != 0) std::abort();

      sealed.resize(24 + plen + 16);
      std::memcpy(sealed.data(), kHostStream.constData(), 16);
      for (int k = 0; k < 8; ++k) sealed[16 + k] = static_cast<unsigned char>(sendCounter >> (8 * (7 - k)));
      ++sendCounter;
      unsigned long long clen = 0;
      crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data() + 24, &clen, plain.data(), plen,
                                                 r(sealAad.constData()), sealAad.size(), nullptr, sealed.data(),
                                                 r(kHostKey.constData()));
      const size_t at = out.size();
      const size_t b64Len = sodium_base64_ENCODED_LEN(sealed.size(), sodium_base64_VARIANT_ORIGINAL);
      out.resize(at + 4 + b64Len);
      std::memcpy(out.data() + at, "ENC:", 4);
      sodium_bin2base64(out.data() + at + 4, b64Len, sealed.data(), sealed.size(), sodium_base64_VARIANT_ORIGINAL);
      out.resize(out.size() - 1);  // the terminating NUL
      out.push_back('\n');
      p = nl + 1;
    }
    bench::keep(out.data());
  }
};

const bench::Register registered([] {
  for (int size : {100, 1024, 16384}) {
    auto host = std::make_shared<std::unique_ptr<EchoHost>>();
    auto bare = std::make_shared<BareEcho>();
    auto lines = std::make_shared<QByteArray>();
    const int count = std::max(64, (1536 * 1024) / (size * 4 / 3 + 50));
    bench::pairs().push_back({"control line echo " + std::to_string(size) + " B", double(count) * size,
                              [host, lines, count] { (*host)->echo(*lines, count); },
                              [bare, lines] { bare->echo(*lines); },
                              [host, lines, size, count] {
                                ensureSodium();
                                if (!*host) *host = std::make_unique<EchoHost>();
                                if (lines->isEmpty()) *lines = deviceLines(count, size);
                              }});
  }
});

}  // namespace
