// The TCP control-link transport over loopback, with a manual clock for its timers.
#include "app/link/routes/tcp_host_transport.h"
#include "tests/support/qt_app.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_env.h"
#include "tests/support/peers/transport_recorder.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <sys/ioctl.h>

#include <chrono>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

using namespace app;
using testing_support::runUntil;

namespace {

// A device on the other end of the control port.
struct Device {
  std::unique_ptr<QTcpSocket> socket = std::make_unique<QTcpSocket>();
  QByteArray received;

  // From another loopback address when from is given.
  explicit Device(quint16 port, const QHostAddress& from = {}) {
    QObject::connect(socket.get(), &QTcpSocket::readyRead, [this] { received += socket->readAll(); });
    if (!from.isNull()) socket->bind(from);
    socket->connectToHost(QHostAddress::LocalHost, port);
  }
  void write(const QByteArray& bytes) {
    socket->write(bytes);
    socket->flush();
  }
  bool closed() const { return socket->state() == QAbstractSocket::UnconnectedState; }
  bool waitClosed() { return runUntil([this] { return closed(); }); }
  bool waitFor(const QByteArray& text) { return runUntil([&] { return received.contains(text); }); }
};

class TcpTransportTest : public ::testing::Test, protected testing_support::TransportRecorder {
 protected:
  TcpTransportTest() : TransportRecorder("BUSY") {}

  testing_support::ManualClock clock;
  // Event types and control data in the order the owner saw them.
  QStringList trail;
  std::unique_ptr<TcpHostTransport> transport;

  void SetUp() override { testing_support::qtApp(); }

  void TearDown() override {
    transport.reset();
    testing_support::spin(5);
  }

  TcpHostTransport::Options loopbackOptions(quint16 port = 0) {
    TcpHostTransport::Options options;
    options.port = port;
    options.address = QHostAddress(QHostAddress::LocalHost);
    options.mediaPortProbe = [](int p) -> std::optional<int> { return p == 0 ? std::nullopt : std::optional<int>(p); };
    return options;
  }

  void make(TcpHostTransport::Options options) {
    transport = std::make_unique<TcpHostTransport>(acceptFunction(), rejectReasonFunction(), clock, std::move(options));
    watch(
        transport.get(), [this](const DeviceLinkEvent& e) { trail << toString(e.type) + ":" + e.deviceId; },
        [this](const QByteArray& chunk) { trail << "data:" + QString::fromUtf8(chunk); });
  }

  quint16 startLoopback() {
    make(loopbackOptions());
    QCoro::waitFor(transport->start());
    EXPECT_TRUE(transport->isListening());
    return transport->listeningPort();
  }

  std::unique_ptr<Device> connectDevice(quint16 port, const QHostAddress& from = {}) {
    auto device = std::make_unique<Device>(port, from);
    EXPECT_TRUE(runUntil([&] { return device->socket->state() == QAbstractSocket::ConnectedState; }));
    // The listener is readable now; let the transport take the connection (and start its limit).
    testing_support::spin(3);
    return device;
  }

  std::unique_ptr<Device> linkDevice(quint16 port, const QByteArray& hello) {
    auto device = connectDevice(port);
    const size_t before = events.size();
    device->write(hello);
    EXPECT_TRUE(runUntil([&] { return events.size() > before; }));
    EXPECT_TRUE(device->waitFor("WELCOME\n"));
    return device;
  }
};

TEST_F(TcpTransportTest, AdmitsADeviceAndDeliversControlBytesAfterTheConnectedReport) {
  const quint16 port = startLoopback();
  EXPECT_EQ(activeControlPort(), port);
  EXPECT_FALSE(transport->controlPortMoved());
  EXPECT_TRUE(transport->isReady());
  EXPECT_TRUE(logs.contains(QString("Host transport lắng nghe port %1. Chờ thiết bị kết nối...").arg(port))) << logs.join("\n").toStdString();

  auto device = linkDevice(port, "HELLO:tab1:Study Tab\nCMD:PING:1\n");
  ASSERT_TRUE(runUntil([&] { return trail.size() >= 2; }));
  EXPECT_EQ(trail, (QStringList{"DeviceLinkEventType.connected:tab1", "data:CMD:PING:1\n"}));
  ASSERT_EQ(acceptCalls.size(), 1u);
  EXPECT_EQ(acceptCalls[0], std::make_tuple(QString("tab1"), QString("Study Tab"), QString("127.0.0.1")));
  EXPECT_EQ(device->received, "WELCOME\n");

  auto link = events[0].link;
  EXPECT_EQ(link->deviceId(), "tab1");
  EXPECT_EQ(link->displayName(), "Study Tab");
  EXPECT_EQ(link->remoteHost(), "127.0.0.1");
  EXPECT_EQ(link->state(), TransportState::connected);
  EXPECT_EQ(transport->links(), QList<DeviceLinkPtr>{link});
  EXPECT_EQ(link->nativeEndpoint(LogicalChannel::control), std::nullopt);
  EXPECT_EQ(link->nativeEndpoint(LogicalChannel::screen),
            (ChannelEndpoint{"0.0.0.0", *portOf(activeChannelPorts(), LogicalChannel::screen), ChannelEndpointKind::tcp}));
  EXPECT_TRUE(logged("Thiết bị kết nối: Study Tab (127.0.0.1:"));

  // Later bytes, in both directions.
  device->write("CMD:PING:2\n");
  ASSERT_TRUE(runUntil([&] { return trail.size() >= 3; }));
  EXPECT_EQ(trail.last(), "data:CMD:PING:2\n");
  QCoro::waitFor(link->send(LogicalChannel::screen, "CMD:PONG\n"));
  EXPECT_TRUE(device->waitFor("WELCOME\nCMD:PONG\n"));
}

TEST_F(TcpTransportTest, ReadsAGreetingSplitOverSegmentsWithinTheLimit) {
  const quint16 port = startLoopback();
  auto device = connectDevice(port);
  device->write("HEL");
  testing_support::spin();
  clock.advance(3000);
  device->write("LO:tab1:Ro");
  testing_support::spin();
  clock.advance(1999);
  device->write("om:2\r\n");
  ASSERT_TRUE(runUntil([&] { return !events.empty(); }));
  EXPECT_EQ(events[0].type, DeviceLinkEventType::connected);
  EXPECT_EQ(events[0].link->displayName(), "Room:2");
  // The greeting limit no longer applies once the link exists.
  clock.advance(2000);
  testing_support::spin();
  EXPECT_FALSE(device->closed());
}

TEST_F(TcpTransportTest, ClosesASilentOrSlowGreetingAfterFiveSecondsFromTheConnection) {
  const quint16 port = startLoopback();
  auto silent = connectDevice(port);
  const quint16 silentPort = silent->socket->localPort();
  clock.advance(2000);
  auto slow = connectDevice(port);
  testing_support::spin();
  clock.advance(2000);
  slow->write("HELLO:tab2:no line feed yet");
  testing_support::spin();
  clock.advance(999);  // silent is 1 ms short of its limit
  testing_support::spin();
  EXPECT_FALSE(silent->closed());
  clock.advance(1);
  EXPECT_TRUE(silent->waitClosed());
  EXPECT_FALSE(slow->closed());
  clock.advance(2000);  // slow connected 5 s ago; its bytes do not restart the limit
  EXPECT_TRUE(slow->waitClosed());
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(acceptCalls.empty());
  EXPECT_TRUE(logged(": không gửi HELLO trong 5s"));
  EXPECT_TRUE(logs.contains(QString("Đóng 127.0.0.1:%1: không gửi HELLO trong 5s").arg(silentPort))) << logs.join("\n").toStdString();
}

TEST_F(TcpTransportTest, ConnectionsThatHaveNotGreetedAreBoundedOldestFirstPerAddressAndInAll) {
  const quint16 port = startLoopback();
  auto linked = linkDevice(port, "HELLO:tab0:Linked\n");
  auto elsewhere = connectDevice(port, QHostAddress("127.0.0.2"));
  // One address: past its share its own oldest go, nobody else's.
  std::vector<std::unique_ptr<Device>> one;
  const int extra = 3;
  for (int i = 0; i < TcpHostTransport::kMaxUngreetedPerAddress + extra; ++i) one.push_back(connectDevice(port));
  for (int i = 0; i < extra; ++i) EXPECT_TRUE(one[i]->waitClosed()) << i;
  testing_support::spin(5);
  for (size_t i = extra; i < one.size(); ++i) EXPECT_FALSE(one[i]->closed()) << i;
  EXPECT_FALSE(elsewhere->closed());
  EXPECT_FALSE(linked->closed()) << "a linked device is not counted";

  // Many addresses: past the bound in all the oldest of all go; the newest can still greet.
  std::vector<std::unique_ptr<Device>> many;
  const int open = 1 + TcpHostTransport::kMaxUngreetedPerAddress;  // elsewhere and the last of `one`
  for (int i = 0; i < TcpHostTransport::kMaxUngreeted - open + 2; ++i)
    many.push_back(connectDevice(port, QHostAddress(QStringLiteral("127.0.1.%1").arg(i + 1))));
  EXPECT_TRUE(elsewhere->waitClosed());
  EXPECT_TRUE(one[extra]->waitClosed());
  testing_support::spin(5);
  for (size_t i = extra + 1; i < one.size(); ++i) EXPECT_FALSE(one[i]->closed()) << i;
  for (const auto& d : many) EXPECT_FALSE(d->closed());
  EXPECT_FALSE(linked->closed());
  EXPECT_TRUE(logged("kết nối chưa gửi HELLO")) << logs.join("\n").toStdString();
  // Logged once for the whole flood, not per connection.
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const QString& l) { return l.contains("chưa gửi HELLO"); }), 1);

  const size_t before = events.size();
  many.back()->write("HELLO:tab9:Late\n");
  EXPECT_TRUE(many.back()->waitFor("WELCOME\n"));
  EXPECT_EQ(events.size(), before + 1);
}

TEST_F(TcpTransportTest, AnswersBadGreetingsWithBadHelloAndNoEvent) {
  const quint16 port = startLoopback();
  const QByteArray bad[] = {"hello:tab1:x\n", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HELLO:tab1\n", "HELLO:t:\xff\xfe\n",
                            QByteArray("HELLO:t:") + QByteArray(5000, 'n')};
  for (const auto& bytes : bad) {
    auto device = connectDevice(port);
    device->write(bytes);
    EXPECT_TRUE(device->waitClosed()) << bytes.left(20).toStdString();
    EXPECT_EQ(device->received, "REJECT:BAD_HELLO\n") << bytes.left(20).toStdString();
  }
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(acceptCalls.empty());
  EXPECT_TRUE(transport->links().isEmpty());
  EXPECT_TRUE(logged(": handshake không hợp lệ (\"hello:tab1:x\")"));
  EXPECT_TRUE(logged(": handshake không hợp lệ (\"GET / HTTP/1.1\")"));
  EXPECT_TRUE(logged(": HELLO dài quá 4096 byte"));
}

TEST_F(TcpTransportTest, AcceptsAGreetingLineOfExactlyTheLimit) {
  const quint16 port = startLoopback();
  const QByteArray line = QByteArray("HELLO:t:") + QByteArray(kMaxHelloLineBytes - 8, 'n');
  auto device = linkDevice(port, line + "\nCMD:A\n");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].link->displayName().size(), kMaxHelloLineBytes - 8);
  ASSERT_TRUE(runUntil([&] { return trail.size() >= 2; }));
  EXPECT_EQ(trail[1], "data:CMD:A\n");
}

TEST_F(TcpTransportTest, ALargeBurstBehindTheGreetingArrivesWholeAndInOrder) {
  const quint16 port = startLoopback();
  QByteArray burst;
  for (int i = 0; i < 20000; ++i) burst += "CMD:" + QByteArray::number(i) + "\n";
  QByteArray got;
  QObject::connect(transport.get(), &HostTransport::events, [&](const DeviceLinkEvent& e) {
    if (e.type == DeviceLinkEventType::connected) {
      QObject::connect(e.link.get(), &DeviceLink::channelData, [&](const QByteArray& chunk) { got += chunk; });
    }
  });
  auto device = connectDevice(port);
  device->write("HELLO:a:A\n" + burst);
  EXPECT_TRUE(runUntil([&] { return got.size() >= burst.size(); }));
  EXPECT_EQ(got, burst);
}

TEST_F(TcpTransportTest, RefusedDeviceGetsTheOwnersReasonAndIsReportedWithItsName) {
  const quint16 port = startLoopback();
  admit = false;
  refusal = "MAX_DEVICES";
  auto device = connectDevice(port);
  device->write("HELLO:tab9:Kitchen\n");
  EXPECT_TRUE(device->waitClosed());
  EXPECT_EQ(device->received, "REJECT:MAX_DEVICES\n");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, DeviceLinkEventType::rejected);
  EXPECT_EQ(events[0].deviceId, "tab9");
  EXPECT_EQ(events[0].reason, "MAX_DEVICES");
  EXPECT_EQ(events[0].name, "Kitchen");
  EXPECT_EQ(events[0].link, nullptr);
  EXPECT_TRUE(transport->links().isEmpty());
  EXPECT_TRUE(logged("Từ chối Kitchen (127.0.0.1:"));
  EXPECT_TRUE(logged("): MAX_DEVICES"));
}

TEST_F(TcpTransportTest, DeviceSuppliedNamesCannotForgeLogLines) {
  const quint16 port = startLoopback();
  auto device = linkDevice(port, "HELLO:tab1:Evil\rThiết bị kết nối: Fake\x1b[2K\n");
  for (const auto& line : logs) {
    EXPECT_FALSE(line.contains('\r') || line.contains(QChar(0x1b))) << line.toStdString();
  }
  EXPECT_TRUE(logged("Thiết bị kết nối: EvilThiết bị kết nối: Fake[2K (127.0.0.1:"));
  // The name itself is kept as the device gave it.
  EXPECT_EQ(events[0].link->displayName(), QString::fromUtf8("Evil\rThiết bị kết nối: Fake\x1b[2K"));
}

TEST_F(TcpTransportTest, DropsOnlyLinksSilentForMoreThanTwelveSeconds) {
  const quint16 port = startLoopback();
  clock.advance(500);
  // Two devices may share an id; the transport does not compare them.
  auto quiet = linkDevice(port, "HELLO:tab1:Quiet\n");
  auto chatty = linkDevice(port, "HELLO:tab1:Chatty\n");
  ASSERT_EQ(transport->links().size(), 2);
  auto quietLink = events[0].link;
  auto chattyLink = events[1].link;
  clock.advance(600);  // t = 1100
  chatty->write("PING\n");
  ASSERT_TRUE(runUntil([&] { return trail.contains("data:PING\n"); }));
  bool closedSignal = false;
  QObject::connect(quietLink.get(), &DeviceLink::channelClosed, [&] { closedSignal = true; });

  clock.advance(10'900);  // t = 12000: quiet is 11.5 s silent
  EXPECT_EQ(transport->links().size(), 2);
  clock.advance(1000);  // t = 13000: quiet 12.5 s, chatty 11.9 s
  EXPECT_EQ(transport->links(), QList<DeviceLinkPtr>{chattyLink});
  EXPECT_EQ(quietLink->state(), TransportState::disconnected);
  EXPECT_TRUE(closedSignal);
  EXPECT_EQ(count(DeviceLinkEventType::disconnected), 1);
  EXPECT_EQ(events.back().link, quietLink);
  EXPECT_TRUE(logs.contains(QString("Đóng Quiet (127.0.0.1): im 12 s — thiết bị mất mà không báo"))) << logs.join("\n").toStdString();
  EXPECT_TRUE(quiet->waitClosed());
  testing_support::spin();
  EXPECT_EQ(count(DeviceLinkEventType::disconnected), 1);  // the socket's end reports nothing more

  clock.advance(1000);  // t = 14000: chatty 12.9 s
  EXPECT_TRUE(transport->links().isEmpty());
  EXPECT_TRUE(chatty->waitClosed());
  EXPECT_EQ(count(DeviceLinkEventType::disconnected), 2);
}

TEST_F(TcpTransportTest, ReportsEachEndOnceWhoeverEndsTheLink) {
  const quint16 port = startLoopback();
  auto leaving = linkDevice(port, "HELLO:a:Leaving\n");
  auto closedByHost = linkDevice(port, "HELLO:b:Closed\n");
  auto leavingLink = events[0].link;
  auto hostLink = events[1].link;

  leaving->socket->disconnectFromHost();
  ASSERT_TRUE(runUntil([&] { return count(DeviceLinkEventType::disconnected) == 1; }));
  EXPECT_EQ(events.back().link, leavingLink);
  EXPECT_TRUE(logs.contains(QString("Thiết bị ngắt kết nối: Leaving"))) << logs.join("\n").toStdString();

  QCoro::waitFor(hostLink->close());
  EXPECT_EQ(hostLink->state(), TransportState::disconnected);
  EXPECT_EQ(count(DeviceLinkEventType::disconnected), 2);
  EXPECT_TRUE(closedByHost->waitClosed());
  // Nothing is sent once the link is down, and a second close changes nothing.
  QCoro::waitFor(hostLink->send(LogicalChannel::control, "late\n"));
  QCoro::waitFor(hostLink->close());
  testing_support::spin();
  EXPECT_EQ(count(DeviceLinkEventType::disconnected), 2);
  EXPECT_TRUE(transport->links().isEmpty());
}

TEST_F(TcpTransportTest, OwnerMayCloseTheLinkInsideItsConnectedHandler) {
  const quint16 port = startLoopback();
  QObject::connect(transport.get(), &HostTransport::events, [](const DeviceLinkEvent& e) {
    if (e.type == DeviceLinkEventType::connected) QCoro::waitFor(e.link->close());
  });
  auto device = connectDevice(port);
  device->write("HELLO:a:A\nCMD:early\n");
  EXPECT_TRUE(device->waitClosed());
  EXPECT_EQ(trail, (QStringList{"DeviceLinkEventType.connected:a", "DeviceLinkEventType.disconnected:a"}));
}

TEST_F(TcpTransportTest, StopEndsLinksAndGreetingsAndAStartAgainListensAnew) {
  const quint16 port = startLoopback();
  auto linked = linkDevice(port, "HELLO:a:A\n");
  auto greeting = connectDevice(port);
  greeting->write("HELLO:b:");
  testing_support::spin();

  QCoro::waitFor(transport->stop());
  EXPECT_FALSE(transport->isListening());
  EXPECT_EQ(count(DeviceLinkEventType::disconnected), 1);
  EXPECT_TRUE(transport->links().isEmpty());
  EXPECT_TRUE(logs.contains(QString("Đã ngắt toàn bộ thiết bị. Host vẫn đang lắng nghe."))) << logs.join("\n").toStdString();
  EXPECT_EQ(logs.last(), "Host transport đã dừng.");
  EXPECT_TRUE(linked->waitClosed());
  // A connection caught in its greeting is closed too: it cannot be admitted by a stopped transport.
  EXPECT_TRUE(greeting->waitClosed());
  EXPECT_EQ(greeting->received, "");
  EXPECT_TRUE(acceptCalls.size() == 1u);
  EXPECT_EQ(count(DeviceLinkEventType::connected), 1);
  EXPECT_EQ(clock.pendingTimers(), 0);

  QCoro::waitFor(transport->start());
  ASSERT_TRUE(transport->isListening());
  auto again = linkDevice(transport->listeningPort(), "HELLO:c:C\n");
  EXPECT_EQ(count(DeviceLinkEventType::connected), 2);
}

TEST_F(TcpTransportTest, DisconnectAllKeepsListening) {
  const quint16 port = startLoopback();
  auto a = linkDevice(port, "HELLO:a:A\n");
  auto b = linkDevice(port, "HELLO:b:B\n");
  transport->disconnectAll();
  EXPECT_EQ(count(DeviceLinkEventType::disconnected), 2);
  EXPECT_EQ(events[2].deviceId, "a");
  EXPECT_EQ(events[3].deviceId, "b");
  EXPECT_TRUE(transport->isListening());
  auto c = linkDevice(port, "HELLO:c:C\n");
  EXPECT_EQ(transport->links().size(), 1);
}

TEST_F(TcpTransportTest, MovesToASystemPortWhenTheControlPortIsTaken) {
  QTcpServer squatter;
  ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, 0));
  const quint16 taken = squatter.serverPort();
  make(loopbackOptions(taken));
  EXPECT_FALSE(transport->isReady());
  bool readyDone = false;
  auto awaitReady = [&]() -> QCoro::Task<void> {
    co_await transport->ready();
    readyDone = true;
  };
  auto waiter = awaitReady();
  QCoro::waitFor(transport->start());
  EXPECT_TRUE(transport->isReady());
  EXPECT_TRUE(runUntil([&] { return readyDone; }));
  ASSERT_TRUE(transport->isListening());
  EXPECT_NE(transport->listeningPort(), taken);
  EXPECT_TRUE(transport->controlPortMoved());
  EXPECT_EQ(activeControlPort(), transport->listeningPort());
  ASSERT_FALSE(logs.isEmpty());
  EXPECT_TRUE(logs[0].startsWith(QString("Cổng %1 đang bị chương trình khác dùng (").arg(taken))) << logs[0].toStdString();
  EXPECT_TRUE(logs[0].endsWith(") → mở cổng khác"));
  auto device = linkDevice(transport->listeningPort(), "HELLO:a:A\n");
  EXPECT_EQ(count(DeviceLinkEventType::connected), 1);
}

TEST_F(TcpTransportTest, AFailedStartIsLoggedAndStillCompletesReady) {
  setActiveControlPort(5000);
  // Outside any network scope, which would move the listener to loopback; a bind to an address
  // the machine does not have fails before anything is sent.
  testing_support::EnvGuard open("QEL_NET_SCOPE", nullptr);
  auto options = loopbackOptions();
  options.address = QHostAddress("192.0.2.1");  // not an address of this machine: every bind fails
  make(options);
  QCoro::waitFor(transport->start());
  EXPECT_TRUE(transport->isReady());
  EXPECT_FALSE(transport->isListening());
  EXPECT_EQ(activeControlPort(), 5000);
  EXPECT_TRUE(logged("Lỗi mở host transport: "));
  EXPECT_EQ(clock.pendingTimers(), 0);
  QCoro::waitFor(transport->ready());  // already complete
}

TEST_F(TcpTransportTest, ASecondStartWhileListeningDoesNothing) {
  const quint16 port = startLoopback();
  const int lines = logs.size();
  QCoro::waitFor(transport->start());
  EXPECT_EQ(transport->listeningPort(), port);
  EXPECT_EQ(logs.size(), lines);
  EXPECT_EQ(clock.pendingTimers(), 1);  // one sweep timer
}

}  // namespace

TEST_F(TcpTransportTest, DropsALinkWhosePeerStopsReadingPastThePendingOutputLimit) {
  const quint16 port = startLoopback();
  auto reader = linkDevice(port, "HELLO:r:Reader\n");
  auto stalled = linkDevice(port, "HELLO:s:Stalled\n");
  auto readerLink = events[0].link;
  auto stalledLink = events[1].link;
  const QByteArray chunk(64 * 1024, 'x');

  // A peer that reads gets far more than the limit, one chunk at a time.
  const qsizetype total = 3 * TcpHostTransport::kMaxPendingOutputBytes;
  for (qsizetype sent = 0; sent < total; sent += chunk.size()) {
    QCoro::waitFor(readerLink->send(LogicalChannel::control, chunk));
    ASSERT_TRUE(runUntil([&] { return reader->received.size() >= qsizetype(strlen("WELCOME\n")) + sent + chunk.size(); }));
  }
  EXPECT_EQ(readerLink->state(), TransportState::connected);

  // A peer that never reads (but keeps talking): the kernel buffers fill, the host's queue passes
  // the limit and stays there while time passes.
  QObject::disconnect(stalled->socket.get(), &QTcpSocket::readyRead, nullptr, nullptr);
  stalled->socket->setReadBufferSize(1);
  // Each byte goes out at once: the clock here runs far ahead of the real one.
  for (auto* d : {reader.get(), stalled.get()}) d->socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  qsizetype offered = 0;
  while (stalledLink->state() == TransportState::connected && offered < 256 * 1024 * 1024) {
    QCoro::waitFor(stalledLink->send(LogicalChannel::control, chunk));
    offered += chunk.size();
    stalled->write("k");
    reader->write("k");
    testing_support::spin(1);
    clock.advance(250);
  }
  // Dropped by the stall rule, well before the bound on one turn's burst.
  EXPECT_LT(offered, TcpHostTransport::kMaxBurstOutputBytes);
  EXPECT_EQ(stalledLink->state(), TransportState::disconnected);
  EXPECT_EQ(count(DeviceLinkEventType::disconnected), 1);
  EXPECT_EQ(events.back().link, stalledLink);
  EXPECT_TRUE(logged("Đóng Stalled (127.0.0.1:")) << logs.join("\n").toStdString();
  EXPECT_TRUE(logged("byte chờ gửi vượt giới hạn 4 MiB")) << logs.join("\n").toStdString();
  EXPECT_EQ(transport->links(), QList<DeviceLinkPtr>{readerLink});
}

// The replies to one chunk of a burst are on their way to the device before the next chunk is
// handled: they do not wait for the rest of what the host read at once.
TEST_F(TcpTransportTest, RepliesToAChunkLeaveBeforeTheNextChunkOfABurstIsHandled) {
  const quint16 port = startLoopback();
  auto device = linkDevice(port, "HELLO:b:Burst\n");
  auto link = events[0].link;
  const QByteArray reply = "R\n";
  // What reached the device: read by it, in its socket's buffer, or still in the kernel.
  auto delivered = [&] {
    int kernel = 0;
    if (::ioctl(int(device->socket->socketDescriptor()), FIONREAD, &kernel) != 0) kernel = 0;
    return device->received.size() + device->socket->bytesAvailable() + kernel;
  };
  const qsizetype welcome = qsizetype(strlen("WELCOME\n"));
  int chunks = 0;
  std::vector<qsizetype> missing;  // per later chunk: reply bytes not yet on their way
  QObject::connect(link.get(), &DeviceLink::channelData, [&](const QByteArray&) {
    if (chunks > 0) {
      const qsizetype wanted = welcome + chunks * reply.size();
      // The kernel carries them on its own; a generous bound only ends a wait that would not end.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (delivered() < wanted && std::chrono::steady_clock::now() < end) std::this_thread::yield();
      missing.push_back(wanted - std::min(wanted, delivered()));
    }
    ++chunks;
    auto sent = link->send(LogicalChannel::control, reply);
  });
  device->write(QByteArray(3 * TcpHostTransport::kReadChunkBytes, 'p'));
  ASSERT_TRUE(runUntil([&] { return chunks >= 3 && device->received.size() >= welcome + chunks * reply.size(); }));
  EXPECT_EQ(missing, std::vector<qsizetype>(size_t(chunks - 1), 0));
}

// A device that reads all the time may ask, in one burst, for far more replies than the limit: its
// further lines wait until it has taken the replies, and it is never dropped as "không đọc".
TEST_F(TcpTransportTest, APeerThatKeepsReadingSurvivesABurstWhoseRepliesPassTheLimit) {
  const quint16 port = startLoopback();
  auto device = linkDevice(port, "HELLO:b:Burst\n");
  auto link = events[0].link;
  const QByteArray reply = QByteArray(399, 'r') + '\n';
  qsizetype lines = 0;
  QObject::connect(link.get(), &DeviceLink::channelData, [&](const QByteArray& chunk) {
    for (const char c : chunk) {
      if (c != '\n') continue;
      ++lines;
      auto sent = link->send(LogicalChannel::control, reply);
    }
  });
  constexpr int kLines = 40'000;
  ASSERT_GT(qint64(kLines) * reply.size(), 2 * TcpHostTransport::kMaxPendingOutputBytes);
  QByteArray burst;
  for (int i = 0; i < kLines; ++i) burst += "p\n";
  device->write(burst);
  const qsizetype expected = qsizetype(strlen("WELCOME\n")) + qsizetype(kLines) * reply.size();
  // Time passes while the device reads: it takes bytes all along, so it never counts as stalled.
  for (int turn = 0; turn < 20'000 && device->received.size() < expected && !device->closed(); ++turn) {
    testing_support::spin(1);
    if (turn % 10 == 0) clock.advance(100);
  }
  EXPECT_EQ(device->received.size(), expected);
  EXPECT_EQ(lines, kLines);
  EXPECT_EQ(link->state(), TransportState::connected);
  EXPECT_FALSE(logs.join("\n").contains("thiết bị không đọc")) << logs.join("\n").toStdString();
}
