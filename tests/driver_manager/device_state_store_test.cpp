// The saved per-device display state: its bound, its order across a reload, and coalesced saves.
#include "app/services/display/device_state_store.h"

#include <gtest/gtest.h>

#include "tests/support/manual_clock.h"

namespace {

using app::DeviceStateStore;
using Json = DeviceStateStore::Json;

QStringList Ids(const DeviceStateStore::Entries& entries) {
  QStringList ids;
  for (const auto& [id, value] : entries) ids.append(id);
  return ids;
}

QString Id(int i) { return QStringLiteral("dev-%1").arg(i); }

class DeviceStateStoreTest : public ::testing::Test {
 protected:
  testing_support::ManualClock clock;
  QStringList writes;
  DeviceStateStore store{clock, [this](const QString& text) { writes.append(text); }};
};

TEST_F(DeviceStateStoreTest, KeepsTheNewestEntriesWithinTheBoundAcrossAReload) {
  const int n = DeviceStateStore::kMaxDevices;
  QStringList dropped;
  for (int i = 0; i < n + 6; ++i) dropped += store.put(QStringLiteral("panel"), Id(i), Json::array({i, 1, 0}));
  EXPECT_EQ(dropped, (QStringList{Id(0), Id(1), Id(2), Id(3), Id(4), Id(5)}));
  store.put(QStringLiteral("edid"), Id(0), Json{{"phys", "x"}, {"name", "Máy"}});

  // An unchanged value keeps its place; a changed one becomes the newest.
  EXPECT_TRUE(store.put(QStringLiteral("panel"), Id(6), Json::array({6, 1, 0})).isEmpty());
  EXPECT_EQ(store.entries(QStringLiteral("panel")).front().first, Id(6));
  EXPECT_TRUE(store.put(QStringLiteral("panel"), Id(6), Json::array({6, 2, 0})).isEmpty());
  const QStringList order = Ids(store.entries(QStringLiteral("panel")));
  ASSERT_EQ(order.size(), n);
  EXPECT_EQ(order.front(), Id(7));
  EXPECT_EQ(order.back(), Id(6));

  // The saved text reads back in the same order, and the next device drops the oldest.
  DeviceStateStore again(clock, nullptr);
  ASSERT_TRUE(again.load(store.text()));
  EXPECT_EQ(Ids(again.entries(QStringLiteral("panel"))), order);
  EXPECT_EQ(again.entries(QStringLiteral("panel")).back().second, Json::array({6, 2, 0}));
  EXPECT_EQ(again.entries(QStringLiteral("edid")).front().second["name"], "Máy");
  EXPECT_EQ(again.put(QStringLiteral("panel"), Id(100), Json::array({1, 1, 0})), QStringList{Id(7)});

  // A text longer than the bound (an older program's) keeps its last entries.
  Json big = Json::object();
  for (int i = 0; i < n + 10; ++i) big["vdd"][Id(i).toStdString()] = i;
  ASSERT_TRUE(again.load(QString::fromStdString(big.dump())));
  ASSERT_EQ(again.entries(QStringLiteral("vdd")).size(), size_t(n));
  EXPECT_EQ(again.entries(QStringLiteral("vdd")).front().first, Id(10));
  EXPECT_TRUE(again.entries(QStringLiteral("panel")).empty());
}

TEST_F(DeviceStateStoreTest, TextThatIsNoObjectIsRefusedAndChangesNothing) {
  store.put(QStringLiteral("panel"), Id(1), Json::array({1, 1, 0}));
  for (const char* bad : {"{not json", "[1, 2]", "", "\"text\""}) {
    QString error;
    EXPECT_FALSE(store.load(QString::fromLatin1(bad), &error)) << bad;
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(store.entries(QStringLiteral("panel")).size(), 1u);
  }
  // A section that is not an object is empty; other members stay.
  ASSERT_TRUE(store.load(QStringLiteral(R"({"panel": 5, "vdd": {"a": "x"}})")));
  EXPECT_TRUE(store.entries(QStringLiteral("panel")).empty());
  EXPECT_EQ(store.entries(QStringLiteral("vdd")).front().second, "x");
}

TEST_F(DeviceStateStoreTest, SavesAreCoalesced) {
  store.put(QStringLiteral("panel"), Id(1), Json::array({1, 1, 0}));
  store.saveSoon();
  store.put(QStringLiteral("panel"), Id(2), Json::array({2, 1, 0}));
  store.saveSoon();
  EXPECT_TRUE(writes.isEmpty());
  clock.advance(DeviceStateStore::kSaveDelayMs - 1);
  EXPECT_TRUE(writes.isEmpty());
  clock.advance(1);
  ASSERT_EQ(writes.size(), 1);
  EXPECT_EQ(writes[0], QStringLiteral(R"({"panel":{"dev-1":[1,1,0],"dev-2":[2,1,0]}})"));

  // A flush writes a waiting save at once, and only once.
  store.flush();
  EXPECT_EQ(writes.size(), 1);
  store.saveSoon();
  store.flush();
  EXPECT_EQ(writes.size(), 2);
  clock.advance(DeviceStateStore::kSaveDelayMs);
  EXPECT_EQ(writes.size(), 2);
  EXPECT_FALSE(store.savePending());
}

}  // namespace
