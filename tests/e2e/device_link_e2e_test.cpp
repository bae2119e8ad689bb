// A device on a real loopback TCP connection against the whole controller: its transport,
// codecs and authentication host as the program wires them.
#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include <QRegularExpression>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <iostream>

#include "app/link/codec/control_codec.h"
#include "app/link/session/session_manager.h"
#include "app/link/transport/composite_host_transport.h"
#include "tests/e2e/controller_e2e_fixture.h"

using namespace e2e;

namespace {

// Only the code is set here; every other option keeps the DeviceOptions default, and the log lines
// checked below expect the default name "Emu Tab".
DeviceOptions newDevice(const std::string& code) {
  DeviceOptions o;
  o.code = code;
  return o;
}

// Returns the outcome instead of asserting, so a caller wraps it in ASSERT_TRUE to stop at a wait
// that never came true. It uses runUntil's own time limit; the flood test calls runUntil directly
// because it needs 60'000.
bool waitUntil(const std::function<bool()>& pred) { return testing_support::runUntil(pred); }

// This process's sockets whose own port is the given one: the host's side of the control port.
// The host's sockets on the port. The test's own client sockets are left out by their fds: one of
// them, bound to another loopback address, may be given the same port number.
int socketsOnPort(quint16 port, const std::set<int>& clients = {}) {
  int n = 0;
  // Each entry here is named after an open descriptor number, which makes this Linux only. The
  // iterator's own directory descriptor may be listed too, but getsockname fails on it, so it
  // isn't counted.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    if (clients.count(fd)) continue;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // getsockname fails on files and pipes, which drops them. An accepted connection has the
    // listener's port as its local port, so the count covers the listening socket plus each
    // connection the host holds. Callers subtract a baseline to get the connections alone.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port)
      ++n;
  }
  return n;
}

// A connection from a loopback address that never says anything; it notices when the host ends it.
struct SilentPeer {
  int fd = -1;
  bool ended = false;
  // Non-blocking, so connect returns before the handshake ends and thousands of peers can be
  // started from the thread that also runs the host.
  SilentPeer(quint16 port, const char* from) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in host{};
    host.sin_family = AF_INET;
    host.sin_port = htons(port);
    host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&host), sizeof host);
  }
  // The object owns the descriptor, hence the deleted copies: a second owner would close the same
  // number again, perhaps after it had been reused.
  ~SilentPeer() { ::close(fd); }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  // Polls without blocking and remembers a positive answer, so a peer that has ended is not read
  // again.
  bool checkEnded() {
    if (ended) return true;
    char b;
    const ssize_t n = ::recv(fd, &b, 1, 0);
    // 0 bytes means the host closed in order, and an error such as ECONNRESET means it cut the
    // connection. The four excluded errors mean "nothing to read yet" or "still connecting", so a
    // peer waiting in the listen queue doesn't count as ended.
    ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINPROGRESS &&
                       errno != ENOTCONN);
    return ended;
  }
};

// Adds link helpers to the controller fixture. The usual path is trust, connect, wait for the
// sealed session, then watch, which fills the received list that dispatched looks into. Time moves
// through advance, so timeouts are stepped exactly, while waitUntil lets the real socket traffic
// happen.
class DeviceLinkE2E : public ControllerE2E {
 protected:
  // Connects a device the host already trusts and waits until both sides run sealed.
  void connectRemembered(DeviceEmulator& dev) {
    // Trust has to be stored before the connection, otherwise the host would ask for a code and
    // the wait below would never end.
    trustDevice(dev);
    ASSERT_TRUE(dev.connectTo(port()));
    // Both ends are checked because they finish at different moments: the device may consider
    // itself authenticated before the host has registered the session.
    ASSERT_TRUE(waitUntil([&] { return dev.authenticated() && isActive(qs(dev.id())); }));
    // Receiving this line sealed shows that the device can open what the host seals.
    ASSERT_TRUE(waitUntil([&] { return dev.hasSealedCommand("CHANNEL_PORTS:"); }));
    // Comes last, so received holds only what the test sends itself after the setup.
    watch(dev);
  }

  // Records what the device's session codec opens from now on.
  void watch(const DeviceEmulator& dev) {
    // The id is copied into the handler, so the emulator may be destroyed while the codec still
    // emits. The host must already have a codec for this id, so call this only once the link is
    // up.
    const QString id = qs(dev.id());
    // No context object is given, so the connection lasts as long as this codec object does.
    QObject::connect(ctx().codecOf.at(id).get(), &app::ControlCodec::commands,
                     [this, id](const QString& text, bool sealed) {
                       // Lines that came in clear are left out, so an entry in received stands for
                       // a line that arrived sealed.
                       if (sealed) received.append({id, text});
                     });
  }
  // The device's sealed command reached its session.
  bool dispatched(const DeviceEmulator& dev, const QString& text) const {
    // Matches the device and the whole text, so the same command from another device or a longer
    // line doesn't count.
    return received.contains({qs(dev.id()), text});
  }

  // Runs the event loop until the answer is there. If the wait runs out the optional is still
  // empty, and comparing it with any PairSubmitResult fails the expectation. It doesn't move the
  // clock, so a result that depends on a timeout needs startSubmit.
  std::optional<PairSubmitResult> submitCode(const QString& code) {
    auto out = startSubmit(code);
    waitUntil([&] { return out->has_value(); });
    return *out;
  }
  // Returns while the check may still be running; the slot stays empty until the result arrives.
  // Tests use it to step the clock or drop the link in the meantime.
  std::shared_ptr<std::optional<PairSubmitResult>> startSubmit(const QString& code) {
    auto out = std::make_shared<std::optional<PairSubmitResult>>();
    storeSubmit(c.get(), code, out);
    return out;
  }

  // Reasons of the codec failures that closed a link, from the log lines (oldest first).
  QStringList codecFailures() const {
    // Anchored at both ends and capturing just the word in brackets: a line ending in "(replay)"
    // yields "replay". The device name is matched by ".*", so one pattern serves every device.
    static const QRegularExpression re(QStringLiteral("^Đóng link .*: gói mã hoá không hợp lệ \\((\\w+)\\)$"));
    QStringList out;
    for (const QString& l : c->logs()) {
      const auto m = re.match(l);
      // The log lists the newest line first, so prepending turns the order round and last() gives
      // the most recent failure.
      if (m.hasMatch()) out.prepend(m.captured(1));
    }
    return out;
  }
  // Counts links that have not authenticated as well, so a refused device is still included until
  // its close delay has passed.
  int liveLinks() { return static_cast<int>(ctx().transport->links().size()); }
  // The device has an authenticated link and a session.
  bool isActive(const QString& id) { return c->isConnected(id) && ctx().sessions->isRegistered(id); }
  // The device's link is gone on both sides.
  bool linkGone(const DeviceEmulator& dev) { return dev.closed() && !c->isConnected(qs(dev.id())); }
  // Ends the session a lost link left in its reconnect wait.
  void endWait() { advance(app::DeviceLinks::kIdleWaitMs); }

  // Pairs of device id and command text in order of arrival. Nothing empties it during a test, so
  // a test with several devices can still look back at the end.
  QList<QPair<QString, QString>> received;
};

// Follows one pairing from the prompt to sealed traffic: a wrong code, the right code, matching
// keys on both sides, the stored trust entry and a command in each direction.
TEST_F(DeviceLinkE2E, NewDevicePairsWithTheRightCodeAndIsRemembered) {
  DeviceEmulator dev(newDevice("482913"));
  ASSERT_TRUE(dev.connectTo(port()));
  // The host's prompt and the device's pair request are awaited together, since they appear on
  // different ends of the socket in no fixed order.
  ASSERT_TRUE(waitUntil([&] { return c->pairingPrompt().has_value() && dev.pairRequested(); }));
  EXPECT_TRUE(dev.welcomed());
  EXPECT_EQ(c->pairingPrompt()->deviceId, qs(dev.id()));
  EXPECT_EQ(c->pairingPrompt()->attemptsLeft, 5);
  EXPECT_TRUE(hasLog("[auth] Emu Tab: can ghep -> cho nguoi dung go ma hien tren tablet"));

  // One wrong code first: it costs an attempt, the right one still pairs.
  EXPECT_EQ(submitCode("111111"), PairSubmitResult::wrong);
  // The device is told how many attempts remain: 5 minus the wrong one is 4.
  ASSERT_TRUE(waitUntil([&] { return dev.retries() == std::vector<int>{4}; }));
  EXPECT_EQ(c->pairingPrompt()->attemptsLeft, 4);
  // The dash is accepted: "482-913" pairs with a device whose code is "482913".
  EXPECT_EQ(submitCode("482-913"), PairSubmitResult::ok);
  ASSERT_TRUE(waitUntil([&] { return dev.authenticated(); }));
  EXPECT_TRUE(dev.paired());
  // Each submitted code opens a new numbered exchange, so one wrong and one right code give tries
  // 1 and 2.
  EXPECT_EQ(dev.pakeTries(), (std::vector<int>{1, 2}));
  EXPECT_FALSE(c->pairingPrompt().has_value());

  // Both sides derived the same media keys (the control and finished keys are proven by the traffic).
  ASSERT_EQ(ctx().keysOf.count(qs(dev.id())), 1u);
  const app::Auth2Keys& hk = *ctx().keysOf.at(qs(dev.id()));
  const emu::KeySchedule dk = *dev.keys();
  EXPECT_EQ(hk.screen(), qb(dk.key(emu::Purpose::screen)));
  EXPECT_EQ(hk.cursor(), qb(dk.key(emu::Purpose::cursor)));
  EXPECT_EQ(hk.camera(), qb(dk.key(emu::Purpose::camera)));
  EXPECT_EQ(hk.audio(), qb(dk.key(emu::Purpose::audio)));
  EXPECT_EQ(hk.mic(), qb(dk.key(emu::Purpose::mic)));

  // Remembered with the key it proved; the session runs sealed both ways.
  EXPECT_TRUE(ControllerFixture::trust->isTrusted(qs(dev.id()), qb(dev.key().pk)));
  EXPECT_TRUE(ctx().sessions->isRegistered(qs(dev.id())));
  EXPECT_TRUE(hasLog("[auth] Emu Tab: ma dung -> da ghep + luu (ma hoa bat)"));
  EXPECT_TRUE(hasLog("Đã ghép Emu Tab bằng mã — đã lưu thiết bị"));
  // Covers the host-to-device direction; the command sent below covers the other one.
  ASSERT_TRUE(waitUntil([&] { return dev.hasSealedCommand("CHANNEL_PORTS:screen="); }));
  // Has to precede the send, because commands that arrive before the handler is attached are not
  // recorded.
  watch(dev);
  dev.sendCommand("SCREEN_PHYS:{}");
  ASSERT_TRUE(waitUntil([&] { return dispatched(dev, "SCREEN_PHYS:{}"); }));
  EXPECT_TRUE(dev.errors().empty()) << dev.errors().front();
  EXPECT_TRUE(codecFailures().isEmpty());
}

TEST_F(DeviceLinkE2E, AFloodOfSilentConnectionsLeavesTheHostItsDescriptorsAndATabletStillPairs) {
  const quint16 control = port();
  // Baseline before any peer connects, so the later differences count accepted connections without
  // the listening socket itself.
  const int listening = socketsOnPort(control);
  // Thousands of connections that never greet, from one address and from many; the hello
  // limit never runs out meanwhile (the clock stands still).
  constexpr int kPeers = 3000;
  std::vector<std::unique_ptr<SilentPeer>> peers;
  std::vector<std::string> addresses;
  for (int i = 0; i < 60; ++i) addresses.push_back("127.0.2." + std::to_string(i + 1));
  for (int i = 0; i < kPeers; ++i) {
    const std::string from = i % 2 ? std::string("127.0.0.1") : addresses[size_t(i / 2) % addresses.size()];
    peers.push_back(std::make_unique<SilentPeer>(control, from.c_str()));
    // Room in the listen queue: the host takes each batch before the next comes.
    if (i % 32 == 31) testing_support::spin(3);
  }
  const auto ended = [&] {
    int n = 0;
    for (auto& p : peers) n += p->checkEnded();
    return n;
  };
  // The peers stay open until the test ends, so their descriptor numbers can't be reused by a host
  // socket and wrongly left out of the count.
  std::set<int> clients;
  for (const auto& p : peers) clients.insert(p->fd);
  // The host ended all but the newest few, oldest first, without waiting for their limit.
  ASSERT_TRUE(testing_support::runUntil([&] { return ended() >= kPeers - app::TcpHostTransport::kMaxUngreeted; },
                                        60'000))
      << ended() << " ended";
  // Connections the listener took but has not handed over yet are let in (and bounded) too.
  // A loaded machine takes a while to hand the last batches over and close what was ended.
  EXPECT_TRUE(testing_support::runUntil(
      [&] { return socketsOnPort(control, clients) - listening <= app::TcpHostTransport::kMaxUngreeted; }, 60'000))
      << socketsOnPort(control, clients) - listening;
  EXPECT_TRUE(hasLog("kết nối chưa gửi HELLO"));

  // Connects while the surviving silent peers still hold their places, so pairing has to work with
  // the ungreeted connections at their bound.
  DeviceEmulator dev(newDevice("482913"));
  ASSERT_TRUE(dev.connectTo(control));
  ASSERT_TRUE(waitUntil([&] { return c->pairingPrompt().has_value() && dev.pairRequested(); }));
  EXPECT_EQ(submitCode("482913"), PairSubmitResult::ok);
  ASSERT_TRUE(waitUntil([&] { return dev.authenticated() && isActive(qs(dev.id())); }));
  // One more than before: the paired device has greeted, so its link comes on top of the ungreeted
  // connections.
  EXPECT_TRUE(testing_support::runUntil(
      [&] { return socketsOnPort(control, clients) - listening <= app::TcpHostTransport::kMaxUngreeted + 1; }, 60'000))
      << socketsOnPort(control, clients) - listening;
}

// Uses up the attempts one by one and then steps through the close delay to its last millisecond.
TEST_F(DeviceLinkE2E, WrongCodesUseUpTheFiveAttempts) {
  DeviceEmulator dev(newDevice("482913"));
  ASSERT_TRUE(dev.connectTo(port()));
  ASSERT_TRUE(waitUntil([&] { return c->pairingPrompt().has_value(); }));

  // Not six digits: no attempt used.
  EXPECT_EQ(submitCode("12345"), PairSubmitResult::wrong);
  // The malformed code is answered as wrong without starting an exchange; the try list checked
  // below therefore still begins at 1 and ends at 5.
  EXPECT_EQ(c->pairingPrompt()->attemptsLeft, 5);
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(submitCode("000000"), PairSubmitResult::wrong) << "attempt " << i;
    // Waits for the device to hear of this failure before the next code goes out, so the retry
    // list grows by one entry per round.
    ASSERT_TRUE(waitUntil([&] { return dev.retries().size() == static_cast<size_t>(i); }));
    EXPECT_EQ(c->pairingPrompt()->attemptsLeft, 5 - i);
  }
  EXPECT_EQ(dev.retries(), (std::vector<int>{4, 3, 2, 1}));
  // The fifth wrong code returns failed rather than wrong: the pairing is over and no further code
  // can be entered.
  EXPECT_EQ(submitCode("000000"), PairSubmitResult::failed);
  ASSERT_TRUE(waitUntil([&] { return dev.authFail().has_value(); }));
  EXPECT_EQ(*dev.authFail(), "attempts");
  EXPECT_EQ(dev.pakeTries(), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(hasLog("[auth] Emu Tab: go sai ma qua 5 lan"));
  EXPECT_TRUE(hasLog("[auth] Emu Tab: tu choi (attempts)"));
  EXPECT_FALSE(c->pairingPrompt().has_value());

  // The link is closed 150 ms after the refusal; the device is not trusted.
  advance(149);
  // At 149 ms the link still stands although the device has its refusal already; the next
  // millisecond completes the delay.
  EXPECT_EQ(liveLinks(), 1);
  advance(1);
  ASSERT_TRUE(waitUntil([&] { return linkGone(dev); }));
  EXPECT_FALSE(dev.authenticated());
  EXPECT_FALSE(ControllerFixture::trust->publicKeyOf(qs(dev.id())).has_value());
  EXPECT_FALSE(ctx().sessions->isRegistered(qs(dev.id())));
}

TEST_F(DeviceLinkE2E, RememberedDeviceComesBackWithoutACode) {
  // One key is used by two emulators in turn, which makes them the same device to the host.
  const emu::SigningKey key = emu::SigningKey::generate();
  emu::Bytes hostPk;
  {
    // Pair once with this key.
    DeviceOptions o = newDevice("246810");
    o.key = key;
    DeviceEmulator dev(o);
    ASSERT_TRUE(dev.connectTo(port()));
    ASSERT_TRUE(waitUntil([&] { return c->pairingPrompt().has_value(); }));
    EXPECT_EQ(submitCode("246810"), PairSubmitResult::ok);
    ASSERT_TRUE(waitUntil([&] { return dev.authenticated(); }));
    // Read before the disconnect, as the key the host showed during this pairing; the second
    // connection must show the same one.
    hostPk = dev.hostHello()->pk;
    dev.disconnect();
    // The host must have let go of the first link, so that the return below isn't a second link
    // beside it.
    ASSERT_TRUE(waitUntil([&] { return liveLinks() == 0; }));
  }
  // The device holds the host's key from the pairing and refuses a host that shows another.
  DeviceOptions o = remembered(key);
  o.expectedHostPk = hostPk;
  // The emulator stops short of its proof until releaseProof, which keeps the link in the state
  // before authentication long enough to test the ping.
  o.holdProof = true;
  DeviceEmulator again(o);
  ASSERT_TRUE(again.connectTo(port()));
  // Before authentication the host answers a ping itself, in clear.
  ASSERT_TRUE(waitUntil([&] { return again.hostHello().has_value(); }));
  // The host repeats the number from the ping, so the expected answer starts with "PONG:7:".
  again.sendCommand("PING:7");
  ASSERT_TRUE(waitUntil([&] { return again.hasClearCommand("PONG:7:"); }));
  again.releaseProof();
  ASSERT_TRUE(waitUntil([&] { return again.authenticated() && isActive(qs(again.id())); }));
  // A remembered device gets in by its signature alone: no pairing, no pair request and no prompt.
  EXPECT_FALSE(again.paired());
  EXPECT_FALSE(again.pairRequested());
  EXPECT_FALSE(c->pairingPrompt().has_value());
  EXPECT_TRUE(hasLog("[auth] Emu Tab: may da luu, chu ky hop le -> OK (ma hoa bat)"));
  // Its sealed AUTH2_FIN was accepted: the link stays and carries commands.
  EXPECT_EQ(again.sentSealedLines().size(), 1u);
  // Attached only now, since the codec belongs to the link that has just been authenticated.
  watch(again);
  again.sendCommand("TABLET_BRIGHT_STATE:{}");
  ASSERT_TRUE(waitUntil([&] { return dispatched(again, "TABLET_BRIGHT_STATE:{}"); }));
  EXPECT_FALSE(again.authFail().has_value());
  EXPECT_TRUE(again.errors().empty());
}

TEST_F(DeviceLinkE2E, WrongFinishedValueClosesTheLink) {
  DeviceOptions o = remembered(emu::SigningKey::generate());
  // Only the finished value is spoiled. The device is trusted and its signature holds, so the
  // handshake gets as far as that last check before it is refused.
  o.corruptFin = true;
  DeviceEmulator dev(o);
  trustDevice(dev);
  ASSERT_TRUE(dev.connectTo(port()));
  ASSERT_TRUE(waitUntil([&] { return dev.authFail().has_value(); }));
  EXPECT_EQ(*dev.authFail(), "identity");
  EXPECT_TRUE(hasLog("[auth] Emu Tab: Finished cua tablet SAI -> dong"));
  advance(150);
  ASSERT_TRUE(waitUntil([&] { return dev.closed(); }));
}

// Runs the same refusal for an unknown and a trusted device: being on the trust list doesn't
// outweigh the block.
TEST_F(DeviceLinkE2E, BlockedDeviceIsRefused) {
  struct Case {
    const char* what;
    bool trusted;
  };
  for (const Case& tc : {Case{"new device asking to pair", false}, Case{"trusted device", true}}) {
    SCOPED_TRACE(tc.what);
    DeviceEmulator dev(tc.trusted ? remembered(emu::SigningKey::generate()) : newDevice("135790"));
    if (tc.trusted) trustDevice(dev);
    // Blocked by id before connecting, so the refusal meets the device during its handshake, not
    // in a running session.
    ASSERT_TRUE(QCoro::waitFor(blocked->block(qs(dev.id()), qs(dev.name()))));
    // Clears any notice standing at this point, so the empty text expected below speaks for the
    // connection attempt alone.
    c->dismissNotice();
    ASSERT_TRUE(dev.connectTo(port()));
    ASSERT_TRUE(waitUntil([&] { return dev.authFail().has_value(); }));
    EXPECT_EQ(*dev.authFail(), "blocked");
    EXPECT_FALSE(dev.pairRequested());
    EXPECT_FALSE(c->pairingPrompt().has_value());
    EXPECT_EQ(noticeText(), "");  // no notice for a blocked device
    advance(150);
    ASSERT_TRUE(waitUntil([&] { return linkGone(dev); }));
    EXPECT_FALSE(ctx().sessions->isRegistered(qs(dev.id())));
  }
}

// Each row sets what the device claims (known, pair) against what the host has stored (trusted,
// otherKey) and names the reason that must follow. The same silence gives "outdated" for an
// unknown device but "timeout" for a trusted one.
TEST_F(DeviceLinkE2E, RefusedHandshakesEndTheLink) {
  struct Case {
    const char* what;
    bool answerHello;
    bool trusted;       // on the trust list with the device's own key
    bool otherKey;      // on the trust list with another key
    bool known, pair;
    const char* reason;
    const char* log;
  };
  const Case cases[] = {
      {"app without AUTH2, unknown", false, false, false, false, true, "outdated",
       "khong tra loi AUTH2_HELLO -> ban app cu"},
      {"app without AUTH2, trusted", false, true, false, true, false, "timeout",
       "khong tra loi AUTH2_HELLO (may da ghep -> link mo coi) -> dong"},
      {"stored key differs", true, false, true, true, false, "identity", "khai khoa KHAC ban da luu -> tu choi"},
      {"trusted device forgot the host and does not ask to pair", true, true, false, false, false, "unpaired",
       "khong con luu may nay -> bo ban luu cu, ghep lai"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    DeviceOptions o;
    o.answerHello = tc.answerHello;
    o.known = tc.known;
    o.pair = tc.pair;
    DeviceEmulator dev(o);
    QCoro::waitFor(ControllerFixture::trust->load());
    if (tc.trusted) trustDevice(dev);
    // Made anew each round and kept, so the check at the end can compare the stored key with
    // exactly this value.
    const QByteArray otherKey = qb(emu::SigningKey::generate().pk);
    if (tc.otherKey) {
      ASSERT_TRUE(QCoro::waitFor(ControllerFixture::trust->remember(qs(dev.id()), otherKey, qs(dev.name()))));
    }
    ASSERT_TRUE(dev.connectTo(port()));
    // A device that doesn't answer is refused only by the timeout. The clock moves after the
    // host's hello has arrived, so the whole limit is spent waiting for the answer.
    if (!tc.answerHello) {
      ASSERT_TRUE(waitUntil([&] { return dev.hostHello().has_value(); }));
      advance(app::SessionAuthHost::kHelloTimeoutMs);
    }
    ASSERT_TRUE(waitUntil([&] { return dev.authFail().has_value(); }));
    EXPECT_EQ(*dev.authFail(), tc.reason);
    EXPECT_TRUE(hasLog(QString::fromUtf8(tc.log)));
    // Only an unknown device brings up this prompt. It is dismissed here so that it doesn't stand
    // into the next round.
    if (QString(tc.reason) == "outdated") {
      EXPECT_EQ(c->outdatedDevicePrompt(), qs(dev.name()));
      c->dismissOutdatedPrompt();
    }
    if (QString(tc.reason) == "unpaired") {
      EXPECT_EQ(noticeText(), "Emu Tab chưa ghép với máy này — bấm Nối trên thiết bị đó để ghép bằng mã.");
    }
    advance(app::SessionAuthHost::kCloseDelayMs);
    ASSERT_TRUE(waitUntil([&] { return linkGone(dev); }));
    EXPECT_FALSE(dev.authenticated());
    if (tc.otherKey) {
      EXPECT_EQ(ControllerFixture::trust->publicKeyOf(qs(dev.id())), otherKey);  // the stored key stays
    }
    // Picks the "unpaired" row alone: there the host drops its own old entry, so the device must
    // pair with a code to return.
    if (tc.trusted && tc.answerHello) {
      EXPECT_FALSE(ControllerFixture::trust->publicKeyOf(qs(dev.id())).has_value());
    }
  }
}

// Cancelling on the device is not a refusal: the link goes without a failure message and without
// waiting for the close delay.
TEST_F(DeviceLinkE2E, DeviceCancelsPairing) {
  DeviceEmulator dev(newDevice("123123"));
  ASSERT_TRUE(dev.connectTo(port()));
  ASSERT_TRUE(waitUntil([&] { return c->pairingPrompt().has_value() && dev.pairRequested(); }));
  dev.sendCommand("AUTH_CANCEL");
  ASSERT_TRUE(waitUntil([&] { return linkGone(dev); }));  // at once, no delay
  EXPECT_FALSE(dev.authFail().has_value());
  EXPECT_FALSE(c->pairingPrompt().has_value());
  EXPECT_TRUE(hasLog("[auth] Emu Tab huy ghep tren tablet"));
  // hasLog finds parts of lines, so this rules out a refusal with any reason.
  EXPECT_FALSE(hasLog("tu choi"));
  // The device's right code now finds no pairing to apply to, which is reported as none and not as
  // a wrong code.
  EXPECT_EQ(submitCode("123123"), PairSubmitResult::none);
}

// Every fault must end as "identity", whether it sits in the signed proof or in the answer to the
// code. The device gets no hint of which check failed, and nothing is stored for it.
TEST_F(DeviceLinkE2E, HostileHandshakeIsRefusedAsIdentity) {
  using emu::PakeFault;
  using emu::ProofFault;
  struct Case {
    const char* what;
    ProofFault proof;
    PakeFault pake;
    const char* log;  // besides the refusal line, when the host says more
  };
  const char* kBadSig = "[auth] Emu Tab: chu ky ban ghi / khoa tam thoi SAI";
  const Case cases[] = {
      {"proof signed over another transcript", ProofFault::badSignature, PakeFault::none, kBadSig},
      {"proof with an all-zero ephemeral key", ProofFault::zeroEphemeral, PakeFault::none, kBadSig},
      {"proof with a 15-byte nonce", ProofFault::shortNonce, PakeFault::none, nullptr},
      {"proof without a signature", ProofFault::missingSig, PakeFault::none, nullptr},
      {"proof with a key that is not the id's", ProofFault::foreignKey, PakeFault::none, nullptr},
      {"proof of another identity than the greeting's", ProofFault::otherId, PakeFault::none, nullptr},
      {"code answer with a 31-byte share", ProofFault::none, PakeFault::shortShare, nullptr},
      {"code answer with a small-order share", ProofFault::none, PakeFault::lowOrderShare, nullptr},
      {"code answer without its MAC", ProofFault::none, PakeFault::missingMac, nullptr},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    DeviceOptions o = newDevice("271828");
    o.proofFault = tc.proof;
    o.pakeFault = tc.pake;
    DeviceEmulator dev(o);
    // The log runs on through all rounds, so the refusal is measured as one line more than before.
    const int rejectionsBefore = logCount("[auth] Emu Tab: tu choi (identity)");
    ASSERT_TRUE(dev.connectTo(port()));
    // Faults in the proof are refused before a code is asked for. Faults in the code answer show
    // up only after a code has been submitted, so these rows need the prompt first.
    if (tc.pake != PakeFault::none) {
      // The right code: only the device's faulty answer can fail it.
      ASSERT_TRUE(waitUntil([&] { return c->pairingPrompt().has_value() && dev.pairRequested(); }));
      EXPECT_EQ(submitCode("271828"), PairSubmitResult::failed);
      EXPECT_EQ(dev.pakeTries(), std::vector<int>{1});
    }
    ASSERT_TRUE(waitUntil([&] { return dev.authFail().has_value(); }));
    EXPECT_EQ(*dev.authFail(), "identity");
    if (tc.proof != ProofFault::none) {
      // A proof that fails must not lead to a pairing request.
      EXPECT_FALSE(dev.pairRequested());
    }
    // A malformed answer ends the pairing at once; unlike a wrong code, it isn't offered another
    // attempt.
    EXPECT_TRUE(dev.retries().empty());
    if (tc.log) {
      EXPECT_TRUE(hasLog(QString::fromUtf8(tc.log)));
    }
    EXPECT_EQ(logCount("[auth] Emu Tab: tu choi (identity)"), rejectionsBefore + 1);
    EXPECT_FALSE(c->pairingPrompt().has_value());

    advance(app::SessionAuthHost::kCloseDelayMs);
    ASSERT_TRUE(waitUntil([&] { return linkGone(dev); }));
    EXPECT_FALSE(dev.authenticated());
    EXPECT_FALSE(ControllerFixture::trust->publicKeyOf(qs(dev.id())).has_value());
    EXPECT_FALSE(ctx().sessions->isRegistered(qs(dev.id())));
  }
}

// Covers the limit on the device's answer to a code and the pause that follows a failed pairing.
TEST_F(DeviceLinkE2E, UnansweredCodeTimesOutAndCoolsDown) {
  const emu::SigningKey key = emu::SigningKey::generate();
  DeviceOptions o = newDevice("314159");
  o.key = key;
  // The device receives the host's message for the code but never answers it.
  o.pakeFault = emu::PakeFault::silent;
  DeviceEmulator dev(o);
  ASSERT_TRUE(dev.connectTo(port()));
  ASSERT_TRUE(waitUntil([&] { return c->pairingPrompt().has_value() && dev.pairRequested(); }));
  // Not submitCode: the result comes only after the clock has been advanced, which submitCode
  // doesn't do while it waits.
  const auto result = startSubmit(QStringLiteral("314159"));
  // The exchange must have reached the device before the clock moves, so that the limit being
  // stepped is the one on its answer.
  ASSERT_TRUE(waitUntil([&] { return dev.pakeTries().size() == 1u; }));

  // One millisecond short of the limit nothing may have happened yet, neither a result nor a
  // refusal.
  advance(app::SessionAuthHost::kCodeAnswerMs - 1);
  EXPECT_FALSE(result->has_value());
  EXPECT_FALSE(dev.authFail().has_value());
  advance(1);
  ASSERT_TRUE(waitUntil([&] { return result->has_value() && dev.authFail().has_value(); }));
  EXPECT_EQ(**result, PairSubmitResult::failed);
  EXPECT_EQ(*dev.authFail(), "timeout");
  EXPECT_TRUE(hasLog("[auth] Emu Tab: tablet khong tra loi AUTH2_PAKE_A"));
  EXPECT_TRUE(hasLog("[auth] Emu Tab: tu choi (timeout)"));
  EXPECT_FALSE(c->pairingPrompt().has_value());
  advance(app::SessionAuthHost::kCloseDelayMs);
  ASSERT_TRUE(waitUntil([&] { return linkGone(dev); }));

  // The same device within the cooldown is turned away; after it, it may pair again.
  DeviceOptions again = newDevice("314159");
  // The same key makes the host recognise the device. The silent fault is not carried over, so
  // this time it would answer a code.
  again.key = key;
  DeviceEmulator early(again);
  ASSERT_TRUE(early.connectTo(port()));
  ASSERT_TRUE(waitUntil([&] { return early.authFail().has_value(); }));
  // Turned away before any pairing starts: the host neither asks for a code nor shows a prompt.
  EXPECT_EQ(*early.authFail(), "busy");
  EXPECT_FALSE(early.pairRequested());
  advance(app::SessionAuthHost::kCloseDelayMs);
  ASSERT_TRUE(waitUntil([&] { return linkGone(early); }));

  // Close delays have already passed since the failure, so a full cooldown on top is certainly
  // beyond its end.
  advance(app::SessionAuthHost::kCooldownMs);
  DeviceEmulator later(again);
  ASSERT_TRUE(later.connectTo(port()));
  ASSERT_TRUE(waitUntil([&] { return c->pairingPrompt().has_value() && later.pairRequested(); }));
  EXPECT_EQ(submitCode("314159"), PairSubmitResult::ok);
  ASSERT_TRUE(waitUntil([&] { return later.authenticated() && isActive(qs(later.id())); }));
}

TEST_F(DeviceLinkE2E, LinkDroppedMidPairingFreesThePairing) {
  struct Case {
    const char* what;
    bool codeSent;  // a code is being checked when the link drops
  };
  for (const Case& tc : {Case{"while the code is awaited", false}, Case{"while a code is being checked", true}}) {
    SCOPED_TRACE(tc.what);
    DeviceOptions o = newDevice("161803");
    // Keeps the code check open in the second case, so the link drops while the host is still
    // waiting; in the first case no code is sent and the fault doesn't matter.
    o.pakeFault = emu::PakeFault::silent;
    DeviceEmulator dev(o);
    ASSERT_TRUE(dev.connectTo(port()));
    ASSERT_TRUE(waitUntil([&] { return c->pairingPrompt().has_value() && dev.pairRequested(); }));
    std::shared_ptr<std::optional<PairSubmitResult>> result;
    if (tc.codeSent) {
      result = startSubmit(QStringLiteral("161803"));
      ASSERT_TRUE(waitUntil([&] { return dev.pakeTries().size() == 1u; }));
    }
    const int rejectionsBefore = logCount("tu choi");
    dev.disconnect();
    ASSERT_TRUE(waitUntil([&] { return liveLinks() == 0 && linkGone(dev); }));
    EXPECT_FALSE(c->pairingPrompt().has_value());
    // Set only when a code was sent. The pending submission must be completed with failed, or
    // whoever entered the code would wait forever.
    if (result) {
      ASSERT_TRUE(waitUntil([&] { return result->has_value(); }));
      EXPECT_EQ(**result, PairSubmitResult::failed);
    }
    EXPECT_EQ(logCount("tu choi"), rejectionsBefore);  // nothing to tell: the device left
    EXPECT_FALSE(ControllerFixture::trust->publicKeyOf(qs(dev.id())).has_value());
    // With the device gone there is no pairing left, so even its right code returns none.
    EXPECT_EQ(submitCode("161803"), PairSubmitResult::none);

    // No pairing is left behind: another device pairs at once.
    DeviceEmulator next(newDevice("141421"));
    ASSERT_TRUE(next.connectTo(port()));
    ASSERT_TRUE(waitUntil([&] { return c->pairingPrompt().has_value() && next.pairRequested(); }));
    EXPECT_EQ(c->pairingPrompt()->deviceId, qs(next.id()));
    EXPECT_EQ(submitCode("141421"), PairSubmitResult::ok);
    ASSERT_TRUE(waitUntil([&] { return next.authenticated() && isActive(qs(next.id())); }));
    // Leaves no live link behind, so the same wait in the next round again means that its own
    // device has gone.
    next.disconnect();
    ASSERT_TRUE(waitUntil([&] { return liveLinks() == 0; }));
  }
}

// Each row sends something the session codec must not accept and names the failure reason expected
// in the log. A fresh device is used per row, because the first failure ends the link.
TEST_F(DeviceLinkE2E, SealedLineThatDoesNotOpenClosesTheLink) {
  struct Case {
    const char* what;
    std::function<void(DeviceEmulator&)> misbehave;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"replay of an accepted line",
       [](DeviceEmulator& d) {
         // The last sealed line is "HELLO_APP:1", which the loop has already seen accepted;
         // sending its exact bytes again is the replay.
         const auto sent = d.sentSealedLines();
         d.sendLine(sent.back());
       },
       "replay"},
      {"two lines swapped",
       [](DeviceEmulator& d) {
         // Sealed in order but sent in reverse. "STEP:2" opens and moves the host's position
         // forward, so "STEP:1" then lies behind it and counts as a replay, although it was never
         // delivered.
         const std::string first = d.sealedLine("STEP:1");
         const std::string second = d.sealedLine("STEP:2");
         d.sendLine(second);
         d.sendLine(first);
       },
       "replay"},
      {"one byte of the ciphertext flipped",
       [](DeviceEmulator& d) { d.sendLine(DeviceEmulator::tamperedLine(d.sealedLine("STEP:1"), 30)); },
       "auth"},
      {"one byte of the tag flipped",
       [](DeviceEmulator& d) {
         // The frame is a 24-byte nonce, 10 bytes of ciphertext and a 16-byte tag, 50 in all.
         // Index 49 is thus the last tag byte, index 30 above falls in the ciphertext, and the 39
         // bytes kept further down are one less than nonce and tag alone.
         const std::string line = d.sealedLine("STEP:1");
         d.sendLine(DeviceEmulator::tamperedLine(line, 24 + 10 + 15));  // nonce, "CMD:STEP:1", last tag byte
       },
       "auth"},
      {"sealed under the device's own opening key",
       [](DeviceEmulator& d) {
         // Right direction byte, wrong key: a line must not open under the key meant for the
         // opposite direction.
         d.sendLine(d.sealedLineUnder(emu::Purpose::controlHostToTablet, emu::kDirDeviceToHost, "STEP:1"));
       },
       "auth"},
      {"sealed with the host's direction byte",
       [](DeviceEmulator& d) {
         // The reverse of the row above: the right key with the wrong direction byte, which shows
         // that the direction is bound into the seal as well.
         d.sendLine(d.sealedLineUnder(emu::Purpose::controlTabletToHost, emu::kDirHostToDevice, "STEP:1"));
       },
       "auth"},
      {"frame cut below the smallest frame",
       [](DeviceEmulator& d) { d.sendLine(DeviceEmulator::truncatedLine(d.sealedLine("STEP:1"), 39)); },
       "short"},
      {"frame cut by its last byte",
       [](DeviceEmulator& d) { d.sendLine(DeviceEmulator::truncatedLine(d.sealedLine("STEP:1"), 24 + 10 + 15)); },
       "auth"},
      {"an old stream id after a new one",
       [](DeviceEmulator& d) {
         // Sealed before the stream changes but held back. Once "STEP:2" has arrived on the new
         // stream, a line from the old one is refused as a replay.
         const std::string old = d.sealedLine("STEP:1");
         d.newSealStream();
         d.sendCommand("STEP:2");
         d.sendLine(old);
       },
       "replay"},
  };
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    // The counter gives each device its own name, so the log line checked below can belong to this
    // round only.
    DeviceEmulator dev(remembered(emu::SigningKey::generate(), "Tab " + std::to_string(++n)));
    connectRemembered(dev);
    // Proves that the link works before the fault and supplies the accepted line which the replay
    // row sends again.
    dev.sendCommand("HELLO_APP:1");
    ASSERT_TRUE(waitUntil([&] { return dispatched(dev, "HELLO_APP:1"); }));
    const int failuresBefore = codecFailures().size();

    tc.misbehave(dev);
    // A valid line right behind the bad one; it must not get through, since the link ends at the
    // first line that fails.
    dev.sendCommand("AFTER:1");
    ASSERT_TRUE(waitUntil([&] { return linkGone(dev); }));
    ASSERT_EQ(codecFailures().size(), failuresBefore + 1);
    EXPECT_EQ(codecFailures().last(), QString(tc.reason));
    EXPECT_TRUE(hasLog(QStringLiteral("Đóng link Tab %1: gói mã hoá không hợp lệ (%2)").arg(n).arg(tc.reason)));
    EXPECT_FALSE(dispatched(dev, "AFTER:1"));
    // A lost link leaves its session waiting for a reconnect. Without ending that wait the
    // sessions would add up, and the host takes only three devices while this loop connects more.
    endWait();
    EXPECT_FALSE(ctx().sessions->isRegistered(qs(dev.id())));
  }
  // A line that verified before the bad one was delivered (the later of two swapped lines).
  const auto& d = received;
  EXPECT_TRUE(std::find_if(d.begin(), d.end(), [](const auto& p) { return p.second == "STEP:2"; }) != d.end());
}

// Separates lines the host skips from those that end the link: plain junk and empty lines are
// passed over, while a line marked as sealed must decode.
TEST_F(DeviceLinkE2E, GarbageLinesAreIgnoredAndAnEndlessLineEndsTheLink) {
  DeviceEmulator dev(remembered(emu::SigningKey::generate()));
  connectRemembered(dev);
  dev.sendLine("%%% not a command %%%");
  dev.sendLine("");
  dev.sendClear("CLEAR:after-secure");  // clear lines no longer count
  dev.sendLine("ENC:@@not base64@@");   // fails the codec: bad base64
  ASSERT_TRUE(waitUntil([&] { return linkGone(dev); }));
  EXPECT_EQ(codecFailures(), QStringList{QStringLiteral("format")});
  EXPECT_FALSE(dispatched(dev, "CLEAR:after-secure"));

  DeviceEmulator big(remembered(emu::SigningKey::generate(), "Big Tab"));
  connectRemembered(big);
  big.sendLine("junk before");
  big.sendCommand("STILL:ok");
  // The command sent after the junk arrives, so the junk neither closed the link nor spoiled the
  // line that followed.
  ASSERT_TRUE(waitUntil([&] { return dispatched(big, "STILL:ok"); }));
  // Without a line feed the 1,048,576 bytes never form a line, so the codec ends the link for
  // "overflow" instead of collecting them.
  big.sendRaw(emu::Bytes(1 << 20, 'A'));  // a megabyte without a line feed
  ASSERT_TRUE(waitUntil([&] { return linkGone(big); }));
  EXPECT_EQ(codecFailures(), (QStringList{QStringLiteral("format"), QStringLiteral("overflow")}));
}

TEST_F(DeviceLinkE2E, GreetingThatIsNotHelloIsRejected) {
  DeviceOptions o;
  // Takes the place of the normal greeting, so the host refuses the connection before any
  // handshake.
  o.helloLine = "GARBAGE";
  DeviceEmulator dev(o);
  ASSERT_TRUE(dev.connectTo(port()));
  ASSERT_TRUE(waitUntil([&] { return dev.closed(); }));
  EXPECT_EQ(dev.rejectReason(), "BAD_HELLO");
  EXPECT_FALSE(hasLog("Thiết bị kết nối:"));
  // A failed greeting must not leave an entry among the links still waiting for authentication.
  EXPECT_EQ(links().pendingCount(), 0);

  // A greeting without an end: closed without a link.
  DeviceOptions silent;
  // The emulator sends no greeting of its own, so the 65,536 bytes below are the start of the
  // host's input and contain no line end.
  silent.sendHello = false;
  DeviceEmulator endless(silent);
  ASSERT_TRUE(endless.connectTo(port()));
  endless.sendRaw(emu::Bytes(64 * 1024, 'H'));
  ASSERT_TRUE(waitUntil([&] { return endless.closed(); }));
  EXPECT_FALSE(endless.welcomed());
  EXPECT_FALSE(hasLog("Thiết bị kết nối:"));
}

TEST_F(DeviceLinkE2E, SilentLinkIsDroppedAfterTwelveSeconds) {
  DeviceEmulator dev(remembered(emu::SigningKey::generate()));
  connectRemembered(dev);
  // Sending keeps the link; only received bytes count.
  advance(11'900);
  dev.sendCommand("PING:1");
  // The clock may move only after the host has read the line; otherwise the bytes would count as
  // arriving later than intended.
  ASSERT_TRUE(waitUntil([&] { return dispatched(dev, "PING:1"); }));
  // 23.8 s have passed in total but only 11.9 s since the last byte received, so the link must
  // still stand.
  advance(11'900);
  EXPECT_EQ(liveLinks(), 1);
  EXPECT_FALSE(dev.closed());
  // Over 12 s of silence: the next sweep drops it.
  advance(600);
  ASSERT_TRUE(waitUntil([&] { return linkGone(dev); }));
  EXPECT_EQ(liveLinks(), 0);
  // Exactly one such line: the loss is handled once, and the session is kept for the moment.
  EXPECT_EQ(logCount("Emu Tab rớt link → giữ phiên 2500 ms chờ nối lại"), 1);
  endWait();
  EXPECT_TRUE(hasLog("): im 12 s — thiết bị mất mà không báo"));
  EXPECT_FALSE(ctx().sessions->isRegistered(qs(dev.id())));
}

// The limit applies to devices, not links: a fourth device is rejected, while a known one may open
// a second link.
TEST_F(DeviceLinkE2E, FourthDeviceFindsNoSession) {
  std::vector<std::unique_ptr<DeviceEmulator>> devs;
  for (int i = 0; i < 3; ++i) {
    devs.push_back(std::make_unique<DeviceEmulator>(remembered(emu::SigningKey::generate(), "Tab " + std::to_string(i))));
    connectRemembered(*devs.back());
  }
  EXPECT_EQ(ctx().sessions->deviceCount(), 3);

  DeviceEmulator fourth(remembered(emu::SigningKey::generate(), "Tab 3"));
  // Trusted beforehand, so only the session limit can be the reason for the rejection.
  trustDevice(fourth);
  ASSERT_TRUE(fourth.connectTo(port()));
  ASSERT_TRUE(waitUntil([&] { return fourth.closed(); }));
  EXPECT_EQ(fourth.rejectReason(), "MAX_DEVICES");
  EXPECT_EQ(noticeText(), "Đã đủ 3 thiết bị — chưa nhận “Tab 3”. Ngắt một máy để nối máy này.");

  // One of the three comes back on a second link: it keeps its session.
  DeviceEmulator back(remembered(devs[0]->key(), "Tab 0"));
  // The first link of this device is still open. The same key leads to the session it already has,
  // so the count stays at three.
  ASSERT_TRUE(back.connectTo(port()));
  ASSERT_TRUE(waitUntil([&] { return back.authenticated() && back.hasSealedCommand("CHANNEL_PORTS:"); }));
  EXPECT_EQ(ctx().sessions->deviceCount(), 3);
}

// Here the limit is met after authentication instead of at the greeting, so the surplus device
// hears of it in a sealed message.
TEST_F(DeviceLinkE2E, DeviceThatAuthenticatesIntoAFullHostIsToldBye) {
  // Four devices pass the greeting while no session exists yet; the last to finish finds none.
  std::vector<std::unique_ptr<DeviceEmulator>> devs;
  for (int i = 0; i < 4; ++i) {
    DeviceOptions o = remembered(emu::SigningKey::generate(), "Tab " + std::to_string(i));
    // Holds all four before their proof. Without this the first three could already have sessions
    // when the fourth greets, and it would be rejected there.
    o.holdProof = true;
    devs.push_back(std::make_unique<DeviceEmulator>(o));
    trustDevice(*devs.back());
  }
  for (auto& d : devs) ASSERT_TRUE(d->connectTo(port()));
  ASSERT_TRUE(waitUntil([&] {
    int hellos = 0;
    for (auto& d : devs) hellos += d->hostHello() ? 1 : 0;
    return hellos == 4;
  }));
  // Greeted but not yet authenticated: all four are still pending, and none has a session.
  EXPECT_EQ(links().pendingCount(), 4);
  for (auto& d : devs) d->releaseProof();
  ASSERT_TRUE(waitUntil([&] {
    int done = 0;
    // All four authenticate, the surplus one too; it is turned away only when it needs a session.
    for (auto& d : devs) done += d->authenticated() ? 1 : 0;
    return done == 4;
  }));
  ASSERT_TRUE(waitUntil([&] {
    int bye = 0;
    // Which device comes last isn't fixed, so the test counts the goodbyes and later looks for the
    // one that received it.
    for (auto& d : devs) bye += d->hasSealedCommand("BYE:max_devices") ? 1 : 0;
    return bye == 1;
  }));
  EXPECT_EQ(ctx().sessions->deviceCount(), 3);
  // The goodbye comes before the close; its link ends after the delay, and the three with sessions
  // stay.
  advance(150);
  ASSERT_TRUE(waitUntil([&] {
    for (auto& d : devs)
      if (d->hasSealedCommand("BYE:max_devices")) return d->closed();
    return false;
  }));
  EXPECT_EQ(liveLinks(), 3);
}

}  // namespace
