/*
 * Checks DiagPeerLink in both directions: collecting diagnostic bundles from devices, and serving
 * the host's own bundle to a device that asks. The fixture joins the link and emulated peers with
 * two callbacks, so a line sent by one side becomes input to the other without a real transport.
 * Timeouts and pauses run on a manual clock, so a test first advances the clock and then spins to
 * let waiting coroutines continue. Shared lists of log texts and served ids show what the link
 * reported to its owner.
 */
#include "app/link/diag/diag_peer_link.h"
#include "tests/emulator/device_messages_peer.h"
#include "tests/support/manual_clock.h"
#include "tests/support/qt_app.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

using namespace app;
using device_emulator::DeviceMessagesPeer;
using testing_support::spin;

namespace {

// Gives repeatable bytes, so a reordered or lost chunk shows up in a comparison. With seed 1 the
// first two bytes are 17 and 148; another small seed shifts every byte, which keeps bundles of
// equal length distinct.
QByteArray pattern(int n, int seed = 1) {
  QByteArray b(n, Qt::Uninitialized);
  for (int i = 0; i < n; ++i) b[i] = static_cast<char>((i * 131 + seed * 17) & 0xFF);
  return b;
}

// Both parameters are taken by value because they must live in the coroutine frame across the
// suspension; a reference to a local of start() would dangle once start() has returned.
template <typename T>
QCoro::Task<void> into(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> out) {
  *out = co_await task;
}

// Starts the task and gives where its value lands.
template <typename T>
std::shared_ptr<std::optional<T>> start(QCoro::Task<T> task) {
  // An empty optional means that the task is still waiting. Tests therefore check *result before
  // they read **result.
  auto out = std::make_shared<std::optional<T>>();
  // A QCoro task starts running at the call and goes on after its Task object is discarded, so
  // nothing has to keep the return value.
  into(std::move(task), out);
  return out;
}

class DiagLinkTest : public ::testing::Test {
 protected:
  testing_support::ManualClock clock;
  // Filled on demand by device(). An id that was never passed to device() has no peer, and lines
  // sent to it vanish.
  std::map<QString, std::unique_ptr<DeviceMessagesPeer>> devices;
  QByteArray hostBundle = pattern(1000, 9);
  std::function<QCoro::Task<QByteArray>()> build = [this]() -> QCoro::Task<QByteArray> { co_return QByteArray(hostBundle); };
  QStringList logs;
  QStringList served;
  // Declared last and so destroyed first, while the clock, the peers and the lists used by its
  // callbacks still exist.
  std::unique_ptr<DiagPeerLink> link;

  void SetUp() override {
    testing_support::qtApp();
    // The lambda looks up build at each call, so a test can replace build after SetUp and the next
    // serve uses the new one.
    link = std::make_unique<DiagPeerLink>(
        [this]() { return build(); }, [this](const QString& t) { logs << t; },
        [this](const QString& id) { served << id; },
        [this](const QString& id, const QString& line) {
          if (auto it = devices.find(id); it != devices.end()) it->second->fromHost(line);
        },
        clock);
  }

  // Creates the peer on first use; later calls return the same one, so its settings and received
  // lines persist. The peer reaches the link through the fixture's pointer, so it must not send
  // anything after link.reset().
  DeviceMessagesPeer& device(const QString& id) {
    auto& d = devices[id];
    if (!d) d = std::make_unique<DeviceMessagesPeer>([this, id](const QString& line) { link->handle(id, line); });
    return *d;
  }

  // Moves the clock in 4 ms steps until the serve is over.
  void finishServe() {
    // The step limit turns a serve that never ends into a test failure instead of a hang.
    for (int i = 0; i < 10000 && link->isServing(); ++i) {
      clock.advance(DiagPeerLink::kServePauseMs);
      spin(2);
    }
    // A fatal assertion in a helper leaves only the helper; the calling test still runs on.
    ASSERT_FALSE(link->isServing());
  }
};

// The return value of handle() tells the caller whether the line belonged to this protocol, not
// whether it was useful. The prefix is case sensitive, and a bare or unknown DIAG_ line is still
// consumed.
TEST_F(DiagLinkTest, NonDiagLinesAreNotConsumedAndDiagLinesAlwaysAre) {
  EXPECT_FALSE(link->handle("a", "CAMERA_CAPS:{}"));
  EXPECT_FALSE(link->handle("a", "diag_req:abcdef01"));
  EXPECT_TRUE(link->handle("a", "DIAG_"));
  EXPECT_TRUE(link->handle("a", "DIAG_NOPE"));
  EXPECT_TRUE(link->handle("a", "DIAG_ERR:whatever"));
}

TEST_F(DiagLinkTest, RequestGathersEveryDevicesAnswerUnderOneId) {
  const QByteArray a = pattern(120000, 1);
  device("A").setBundle(a);
  // The text after the id becomes the error of that device, without the prefix and the colon.
  device("B").setDiagAnswer([](const QString& id) { return QStringList{"DIAG_ERR:" + id + ":no logs"}; });
  device("C").setBundle({});
  auto result = start(link->request({"A", "B", "C"}));
  spin();
  ASSERT_TRUE(*result);
  const auto& map = **result;
  ASSERT_EQ(map.size(), 3);
  // One id is shared by all devices of a request, so each answer is matched by device and id
  // together.
  const QString id = device("A").diagRequests().value(0);
  EXPECT_TRUE(isValidDiagReqId(id));
  EXPECT_EQ(device("B").diagRequests(), QStringList{id});
  EXPECT_EQ(device("C").diagRequests(), QStringList{id});
  EXPECT_EQ(map["A"].id, id);
  EXPECT_EQ(map["A"].bytes, a);
  EXPECT_EQ(map["B"].error, "no logs");
  // An empty bundle counts as a success: bytes is set and holds an empty array, whereas a failed
  // transfer leaves bytes unset.
  EXPECT_EQ(map["C"].bytes, QByteArray());
  EXPECT_EQ(link->pendingCount(), 0);
  EXPECT_FALSE(link->hasAssembler("A"));
}

TEST_F(DiagLinkTest, ABrokenTransferGivesItsErrorForThatDeviceOnly) {
  device("A").setDiagAnswer([](const QString& id) {
    QStringList l = DeviceMessagesPeer::bundleLines(id, pattern(60000));
    // Uppercases the whole closing line and then restores its prefix and id. The line is still
    // recognised as the end of this transfer, and only the part after the id differs, which gives
    // the error "hash".
    l.last() = l.last().toUpper().replace("DIAG_END:" + id.toUpper(), "DIAG_END:" + id);
    return l;
  });
  device("B").setBundle(pattern(10));
  auto result = start(link->request({"A", "B"}));
  spin();
  ASSERT_TRUE(*result);
  EXPECT_EQ((**result)["A"].error, "hash");
  EXPECT_TRUE((**result)["B"].ok());
}

TEST_F(DiagLinkTest, ASilentDeviceTimesOutAfter30sAndItsLateLinesAreDropped) {
  device("A").setBundle(pattern(10));
  // A held peer keeps its answer back until flush().
  device("B").setHold(true);
  device("B").setBundle(pattern(5000));
  auto result = start(link->request({"A", "B"}));
  spin();
  // A has answered already, but the request yields a single map and so waits for B as well.
  EXPECT_FALSE(*result);
  // Stops one millisecond short of the limit, so the next step of 1 proves the exact boundary.
  clock.advance(DiagPeerLink::kRequestTimeoutMs - 1);
  spin();
  EXPECT_FALSE(*result);
  clock.advance(1);
  spin();
  ASSERT_TRUE(*result);
  EXPECT_TRUE((**result)["A"].ok());
  EXPECT_EQ((**result)["B"].error, "timeout");
  EXPECT_EQ(link->pendingCount(), 0);

  device("B").flush();  // the answer comes too late
  EXPECT_FALSE(link->hasAssembler("B"));
  // A finished request must also leave no timer behind.
  EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST_F(DiagLinkTest, ATransferStillRunningAtTheLimitIsDropped) {
  device("A").setHold(true);
  device("A").setBundle(pattern(100000));
  auto result = start(link->request({"A"}));
  // The id can be read without spinning, because the request goes out before the task first
  // suspends.
  const QString id = device("A").diagRequests().value(0);
  link->handle("A", "DIAG_BEGIN:" + id + ":100000");
  // Element 0 is the begin line, so element 1 is the first data line. The transfer is now half
  // done, and the timeout has to discard the partial bytes too.
  link->handle("A", DeviceMessagesPeer::bundleLines(id, pattern(100000))[1]);
  EXPECT_TRUE(link->hasAssembler("A"));
  clock.advance(DiagPeerLink::kRequestTimeoutMs);
  spin();
  ASSERT_TRUE(*result);
  EXPECT_EQ((**result)["A"].error, "timeout");
  EXPECT_FALSE(link->hasAssembler("A"));
}

TEST_F(DiagLinkTest, ADroppedDeviceEndsItsWaitAtOnce) {
  device("A").setHold(true);
  device("B").setHold(true);
  auto result = start(link->request({"A", "B"}));
  // The clock is not moved here: the last drop alone completes the request and cancels its timer.
  link->dropDevice("A");
  link->dropDevice("B");
  spin();
  ASSERT_TRUE(*result);
  EXPECT_EQ((**result)["A"].error, "disconnected");
  EXPECT_EQ((**result)["B"].error, "disconnected");
  EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST_F(DiagLinkTest, DestroyingTheLinkEndsWaitingRequests) {
  device("A").setHold(true);
  auto result = start(link->request({"A"}));
  link.reset();
  spin();
  ASSERT_TRUE(*result);
  EXPECT_EQ((**result)["A"].error, "disconnected");
  // Goes well past the limit to show that no timer still calls into the destroyed link.
  clock.advance(DiagPeerLink::kRequestTimeoutMs * 2);
}

TEST_F(DiagLinkTest, ABundleIsTakenOnlyInAnswerToOurOwnRequest) {
  // Nobody asked: nothing is kept, whatever size is announced.
  EXPECT_TRUE(link->handle("X", "DIAG_BEGIN:abcdef0123:16777216"));
  EXPECT_FALSE(link->hasAssembler("X"));
  EXPECT_TRUE(link->handle("X", "DIAG_DATA:abcdef0123:AAAA"));
  EXPECT_FALSE(link->hasAssembler("X"));

  // Asked, but another id or another device: ignored, the real transfer goes on.
  device("A").setHold(true);
  const QByteArray bundle = pattern(70000);
  device("A").setBundle(bundle);
  auto result = start(link->request({"A"}));
  const QString id = device("A").diagRequests().value(0);
  link->handle("A", "DIAG_BEGIN:" + id + ":70000");
  // The first line has a well-formed id that was not asked for, the second the right id from a
  // device that was not asked. Neither may open an assembler or disturb the one already open for
  // A.
  link->handle("A", "DIAG_BEGIN:0000000000:16777216");
  link->handle("B", "DIAG_BEGIN:" + id + ":16777216");
  EXPECT_FALSE(link->hasAssembler("B"));
  EXPECT_EQ(link->pendingCount(), 1);
  // Skips the begin line, which was already fed in by hand above.
  for (const QString& l : DeviceMessagesPeer::bundleLines(id, bundle).mid(1)) link->handle("A", l);
  spin();
  ASSERT_TRUE(*result);
  EXPECT_EQ((**result)["A"].bytes, bundle);
}

TEST_F(DiagLinkTest, AnOversizedOrMalformedAnswerEndsTheRequestWithItsError) {
  struct Case {
    const char* name;
    std::function<QStringList(const QString&)> answer;
    QString error;
  };
  // Each answer breaks one rule: 16777217 is 16 MiB plus one byte, 100 bytes arrive against 99
  // announced, 100 against 101, a lone "A" is no complete base64 group, and an error without text
  // falls back to the word "error".
  const std::vector<Case> cases = {
      {"too_big", [](const QString& id) { return QStringList{"DIAG_BEGIN:" + id + ":16777217"}; }, "size"},
      {"beyond_announced",
       [](const QString& id) {
         QStringList l = DeviceMessagesPeer::bundleLines(id, pattern(100));
         l[0] = "DIAG_BEGIN:" + id + ":99";
         return l;
       },
       "size"},
      {"short",
       [](const QString& id) {
         QStringList l = DeviceMessagesPeer::bundleLines(id, pattern(100));
         l[0] = "DIAG_BEGIN:" + id + ":101";
         return l;
       },
       "short"},
      {"bad_base64", [](const QString& id) { return QStringList{"DIAG_BEGIN:" + id + ":3", "DIAG_DATA:" + id + ":A"}; },
       "format"},
      {"error_no_colon", [](const QString& id) { return QStringList{"DIAG_ERR:" + id}; }, "error"},
  };
  // The cases share one link and one device, so state left over from one case would upset the
  // next.
  for (const Case& c : cases) {
    device("A").setDiagAnswer(c.answer);
    auto result = start(link->request({"A"}));
    spin();
    ASSERT_TRUE(*result) << c.name;
    EXPECT_EQ((**result)["A"].error, c.error) << c.name;
    EXPECT_FALSE((**result)["A"].bytes) << c.name;
    EXPECT_FALSE(link->hasAssembler("A")) << c.name;
  }
}

TEST_F(DiagLinkTest, TheHostServesItsBundleToADeviceThatAsks) {
  hostBundle = pattern(5 * 49152 + 10, 3);  // 6 data lines, 8 lines in all
  auto& a = device("A");
  a.askHostForBundle("0123456789abcdef");
  // Four lines, then a 4 ms pause.
  EXPECT_EQ(a.received().size(), 4);
  clock.advance(3);
  spin();
  EXPECT_EQ(a.received().size(), 4);
  clock.advance(1);
  spin();
  // The second batch completes the begin line, six data lines and the end line.
  EXPECT_EQ(a.received().size(), 8);
  finishServe();
  EXPECT_EQ(a.hostBundle("0123456789abcdef"), hostBundle);
  EXPECT_EQ(logs, QStringList{QString("[diag] gửi log %1 B cho A").arg(hostBundle.size())});
  EXPECT_EQ(served, QStringList{"A"});
}

TEST_F(DiagLinkTest, RequestIdsOutsideTheFormAreNotAnswered) {
  auto& a = device("A");
  // In turn: uppercase, 7 digits, 17 digits, empty, letters beyond f, and an extra field. Accepted
  // ids are 8 to 16 lowercase hex digits; a bad one gets silence, not an error line.
  for (const char* id : {"ABCDEF01", "abcdef0", "0123456789abcdef0", "", "abcdefgh", "abcdef01:x"}) {
    a.askHostForBundle(id);
    finishServe();
  }
  EXPECT_TRUE(a.received().isEmpty());
  a.askHostForBundle("00000000");
  finishServe();
  EXPECT_TRUE(a.hostBundle("00000000"));
}

TEST_F(DiagLinkTest, ASecondRequestWhileServingIsBusy) {
  // Four data lines make six lines in all, so the serve is still waiting in its pause after the
  // first four.
  hostBundle = pattern(4 * 49152, 4);
  device("A").askHostForBundle("aaaaaaaa");
  ASSERT_TRUE(link->isServing());
  device("B").askHostForBundle("bbbbbbbb");
  // The device being served is refused as well. Its busy line arrives in the middle of the running
  // transfer and carries its own id, so the two do not mix.
  device("A").askHostForBundle("cccccccc");
  EXPECT_EQ(device("B").received(), QStringList{"DIAG_ERR:bbbbbbbb:busy"});
  EXPECT_EQ(device("A").hostError("cccccccc"), "busy");
  finishServe();
  EXPECT_EQ(device("A").hostBundle("aaaaaaaa"), hostBundle);
  device("B").askHostForBundle("dddddddd");
  finishServe();
  EXPECT_EQ(device("B").hostBundle("dddddddd"), hostBundle);
}

TEST_F(DiagLinkTest, AFailedBuildIsAnsweredWithACleanErrorLine) {
  build = []() -> QCoro::Task<QByteArray> {
    // The message is 231 characters long and holds colons and a line break, which would damage a
    // line of colon-separated fields. Each such character becomes one space, and the text is cut
    // to 120 characters.
    throw std::runtime_error("zip: cannot open C:\\logs\r\nfile " + std::string(200, 'x'));
    // Unreachable, but co_return makes this lambda a coroutine, so the exception is stored in the
    // task and surfaces where the task is awaited.
    co_return QByteArray();
  };
  device("A").askHostForBundle("abcdef01");
  finishServe();
  ASSERT_EQ(device("A").received().size(), 1);
  const QString line = device("A").received()[0];
  const QString text = line.mid(QString("DIAG_ERR:abcdef01:").size());
  EXPECT_TRUE(line.startsWith("DIAG_ERR:abcdef01:zip  cannot open C \\logs  file xxx"));
  EXPECT_EQ(text.size(), 120);
  EXPECT_FALSE(text.contains(':'));
  EXPECT_TRUE(served.isEmpty());
  // The flag is clear again.
  build = [this]() -> QCoro::Task<QByteArray> { co_return QByteArray(hostBundle); };
  device("A").askHostForBundle("abcdef02");
  finishServe();
  EXPECT_TRUE(device("A").hostBundle("abcdef02"));
}

TEST_F(DiagLinkTest, DroppingTheServedDeviceStopsTheServe) {
  // Twelve lines in all, so eight are still unsent when the device is dropped.
  hostBundle = pattern(10 * 49152, 5);
  device("A").askHostForBundle("abcdef01");
  ASSERT_EQ(device("A").received().size(), 4);
  link->dropDevice("A");
  EXPECT_FALSE(link->isServing());
  device("B").askHostForBundle("abcdef02");  // a new serve may start at once
  ASSERT_TRUE(link->isServing());
  finishServe();
  EXPECT_EQ(device("A").received().size(), 4);
  EXPECT_TRUE(device("B").hostBundle("abcdef02"));
  // An abandoned serve is not reported as served; only the one that ran to its end is.
  EXPECT_EQ(served, QStringList{"B"});
}

TEST_F(DiagLinkTest, DestroyingTheLinkMidServeStopsQuietly) {
  hostBundle = pattern(10 * 49152, 6);
  device("A").askHostForBundle("abcdef01");
  link.reset();
  // Covers 25 pauses, far more than the remaining eight lines would need.
  clock.advance(100);
  spin();
  EXPECT_EQ(device("A").received().size(), 4);
  EXPECT_TRUE(served.isEmpty());
}

}  // namespace
