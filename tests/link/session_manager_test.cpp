/*
 * Checks the table of connected devices and which of them holds a stream function. A device
 * registers with an id, a name and an address, the address decides its transport kind, and acquire
 * and release then hand the functions around. The fixture counts the changed signal, so a test can
 * tell a real change from a call that had no effect. registerThree fills the table and sets the
 * counter back to zero, which makes later counts start from a full table.
 */
#include "app/link/session/session_manager.h"

#include <gtest/gtest.h>

using namespace app;

namespace {

class SessionManagerTest : public ::testing::Test {
 protected:
  SessionManager sessions;
  int notified = 0;

  void SetUp() override { QObject::connect(&sessions, &SessionManager::changed, [this] { ++notified; }); }

  // Three is the limit, so a test that calls this starts with a full table. A failed ASSERT
  // returns from this helper only, and the test goes on.
  void registerThree() {
    ASSERT_TRUE(sessions.registerSession("a", "A", "10.0.0.2"));
    ASSERT_TRUE(sessions.registerSession("b", "B", "usb:aoa"));
    ASSERT_TRUE(sessions.registerSession("c", "C", "192.168.49.7"));
    notified = 0;
  }

  // The order is that of registration, which the tests rely on when they index sessions().
  QStringList ids() const {
    QStringList out;
    for (const auto& s : sessions.sessions()) out << s.id;
    return out;
  }
};

TEST_F(SessionManagerTest, AFourthDeviceFindsNoSession) {
  registerThree();
  ASSERT_TRUE(sessions.acquire(StreamFunction::screen, "b"));
  notified = 0;
  // A refused registration has no side effects: no signal, the same three devices, and b still
  // holds the screen.
  EXPECT_FALSE(sessions.registerSession("d", "D", "10.0.0.9"));
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(sessions.deviceCount(), 3);
  EXPECT_FALSE(sessions.isRegistered("d"));
  EXPECT_EQ(ids(), (QStringList{"a", "b", "c"}));
  EXPECT_EQ(sessions.holder(StreamFunction::screen), QString("b"));
  // Once a session is gone, the fourth device fits.
  sessions.unregister("a");
  EXPECT_TRUE(sessions.registerSession("d", "D", "10.0.0.9"));
  // The newcomer goes to the end of the list and does not take the freed first place.
  EXPECT_EQ(ids(), (QStringList{"b", "c", "d"}));
}

TEST_F(SessionManagerTest, AKnownDeviceRegistersAgainWithItsPlaceAndStreams) {
  registerThree();
  ASSERT_TRUE(sessions.acquire(StreamFunction::camera, "a"));
  notified = 0;
  // A known id is accepted although the table is full. Name and kind are replaced, the usb:aoa
  // address turning the kind to usb, while place and held functions stay.
  EXPECT_TRUE(sessions.registerSession("a", "A renamed", "usb:aoa"));
  EXPECT_EQ(notified, 1);
  const auto list = sessions.sessions();
  ASSERT_EQ(list.size(), 3);
  EXPECT_EQ(list[0].id, "a");
  EXPECT_EQ(list[0].name, "A renamed");
  EXPECT_EQ(list[0].kind, TransportKind::usb);
  EXPECT_EQ(list[0].functions, std::set<StreamFunction>{StreamFunction::camera});
  EXPECT_TRUE(list[2].functions.empty());
  EXPECT_EQ(list[2].kind, TransportKind::wifiDirect);
}

TEST_F(SessionManagerTest, AcquireKeepsOneHolderPerFunction) {
  registerThree();
  // A device that is not registered cannot hold anything, and the failed attempt sends no signal:
  // the next acquire brings the count to 1, not 2.
  EXPECT_FALSE(sessions.acquire(StreamFunction::screen, "stranger"));
  EXPECT_TRUE(sessions.acquire(StreamFunction::screen, "a"));
  EXPECT_EQ(notified, 1);
  EXPECT_TRUE(sessions.acquire(StreamFunction::screen, "a"));  // again: no change
  EXPECT_EQ(notified, 1);
  // A held function is not taken over. It has to be released first, which is a change of its own:
  // 2 after the release, 3 after b acquires.
  EXPECT_FALSE(sessions.acquire(StreamFunction::screen, "b"));
  EXPECT_TRUE(sessions.holds("a", StreamFunction::screen));
  EXPECT_FALSE(sessions.holds("b", StreamFunction::screen));
  sessions.release(StreamFunction::screen);
  EXPECT_EQ(notified, 2);
  EXPECT_TRUE(sessions.acquire(StreamFunction::screen, "b"));
  EXPECT_EQ(notified, 3);
  // One session may hold several functions.
  EXPECT_TRUE(sessions.acquire(StreamFunction::audio, "b"));
  EXPECT_EQ(sessions.sessions()[1].functions,
            (std::set<StreamFunction>{StreamFunction::screen, StreamFunction::audio}));
}

TEST_F(SessionManagerTest, NoOpsNotifyNobody) {
  registerThree();
  sessions.release(StreamFunction::mic);
  sessions.unregister("unknown");
  // The prefix and the group flag are inputs for later registrations, so setting them changes no
  // listed session and sends no signal.
  sessions.setTetherPrefix(QString("192.168.42."));
  sessions.setPcRunsGroup(true);
  EXPECT_EQ(notified, 0);
  EXPECT_FALSE(sessions.holder(StreamFunction::mic).has_value());
  EXPECT_FALSE(sessions.holds("a", StreamFunction::mic));
}

TEST_F(SessionManagerTest, UnregisterFreesEverythingInOneChange) {
  registerThree();
  ASSERT_TRUE(sessions.acquire(StreamFunction::camera, "b"));
  ASSERT_TRUE(sessions.acquire(StreamFunction::mic, "b"));
  ASSERT_TRUE(sessions.acquire(StreamFunction::screen, "c"));
  notified = 0;
  sessions.unregister("b");
  // Two functions and one device go away, yet listeners hear of it once.
  EXPECT_EQ(notified, 1);
  EXPECT_FALSE(sessions.holder(StreamFunction::camera));
  EXPECT_FALSE(sessions.holder(StreamFunction::mic));
  EXPECT_EQ(sessions.holder(StreamFunction::screen), QString("c"));
  EXPECT_EQ(ids(), (QStringList{"a", "c"}));
}

TEST_F(SessionManagerTest, KindIsFixedWhenTheSessionRegisters) {
  sessions.setTetherPrefix(QString("192.168.42."));
  ASSERT_TRUE(sessions.registerSession("t", "Tethered", "192.168.42.129"));
  ASSERT_TRUE(sessions.registerSession("h", "Hotspot", "192.168.137.5"));
  EXPECT_EQ(sessions.sessions()[0].kind, TransportKind::usb);
  EXPECT_EQ(sessions.sessions()[1].kind, TransportKind::hotspot);

  // Both inputs now differ from those used at registration, and the listed kinds must not move.
  sessions.setTetherPrefix(std::nullopt);
  sessions.setPcRunsGroup(true);
  EXPECT_EQ(sessions.sessions()[0].kind, TransportKind::usb);
  EXPECT_EQ(sessions.sessions()[1].kind, TransportKind::hotspot);
  // Registering again takes the new inputs.
  ASSERT_TRUE(sessions.registerSession("h", "Hotspot", "192.168.137.5"));
  // The same address is hotspot while the PC runs no group and wifiDirect once it does.
  EXPECT_EQ(sessions.sessions()[1].kind, TransportKind::wifiDirect);
}

TEST(StreamFunctionNames, TravelAsText) {
  EXPECT_EQ(streamFunctionName(StreamFunction::mic), "mic");
  EXPECT_EQ(streamFunctionFromName("camera"), StreamFunction::camera);
  // Names are matched with their case, and an unknown one gives no value instead of a default.
  EXPECT_EQ(streamFunctionFromName("Camera"), std::nullopt);
  EXPECT_EQ(allStreamFunctions()[0], StreamFunction::screen);
}

}  // namespace
