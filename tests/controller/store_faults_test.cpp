// Faults of the stored files reach the user as a notice that stays, names the file and says what
// to do; a damaged list can be started afresh from it, the damaged one kept beside it.
#include "app/controller/core/store_faults.h"
#include "tests/controller/device_links_fixture.h"

#include <gtest/gtest.h>

#include <fstream>

namespace links_test {
namespace {

using testing_support::runUntil;

const QString kTrust = QString::fromLatin1(app::WdTrustStore::kEntryKey);
const QString kBlock = QString::fromLatin1(app::BlockedDevices::kEntryKey);
const QString kSeed = QString::fromLatin1(app::DeviceIdentity::kSeedKey);

class StoreFaultsTest : public ::testing::Test {
 protected:
  bool noticeHas(const QString& part) const { return fx.noticeText().contains(part); }

  ControllerFixture fx;
};

TEST_F(StoreFaultsTest, ADamagedTrustListIsToldUntilTheUserStartsAFreshOne) {
  fx.secrets.entries[kTrust] = "{\"tab\":{\"pk\":";
  ASSERT_TRUE(fx.start());
  ASSERT_TRUE(runUntil([&] { return noticeHas(kTrust); })) << fx.noticeText().toStdString();
  EXPECT_FALSE(fx.c->notice()->actionLabel.isEmpty()) << "it offers a fresh list";
  EXPECT_TRUE(fx.hasLog(QStringLiteral("[store]")));
  EXPECT_TRUE(fx.hasLog(kTrust));

  // It stays: no timer ends it, and an ordinary notice only goes before it for its own time.
  fx.advance(120'000);
  EXPECT_TRUE(noticeHas(kTrust));
  fx.ctx().showNotice(QStringLiteral("Tab X đã kết nối"), 5'000, false);
  EXPECT_EQ(fx.noticeText(), QStringLiteral("Tab X đã kết nối"));
  EXPECT_TRUE(fx.c->notice()->actionLabel.isEmpty());
  fx.advance(5'000);
  EXPECT_TRUE(noticeHas(kTrust));

  QCoro::waitFor(fx.c->runNoticeAction());
  QString kept;
  for (const auto& [key, value] : fx.secrets.entries) {
    if (key.startsWith(kTrust + QStringLiteral(".corrupt-"))) kept = key;
  }
  ASSERT_FALSE(kept.isEmpty()) << "the damaged list is kept beside the fresh one";
  EXPECT_EQ(fx.secrets.entries.at(kept), "{\"tab\":{\"pk\":");
  EXPECT_EQ(fx.secrets.entries.at(kTrust), "{}");
  EXPECT_TRUE(noticeHas(kept)) << "the user is told where it went: " << fx.noticeText().toStdString();
  EXPECT_TRUE(fx.c->notice()->actionLabel.isEmpty());

  // The fresh list keeps pairings, and nothing is wrong any more.
  EXPECT_TRUE(QCoro::waitFor(fx.trust->remember(QStringLiteral("tab"), QByteArray(32, 'k'), QStringLiteral("Tab"))));
  fx.advance(60'000);
  EXPECT_FALSE(fx.c->notice()) << fx.noticeText().toStdString();
}

// A damaged identity seed may never be replaced: it is told with no action, before the other
// faults; closed, it stays closed, and the next fault shows.
TEST_F(StoreFaultsTest, ADamagedSeedGoesFirstOffersNothingAndStaysClosedOnceClosed) {
  fx.secrets.entries[kSeed] = "not base64 at all!";
  fx.secrets.entries[kBlock] = "[1,2]";
  ASSERT_TRUE(fx.start());
  ASSERT_TRUE(runUntil([&] { return noticeHas(kSeed); })) << fx.noticeText().toStdString();
  EXPECT_TRUE(fx.c->notice()->actionLabel.isEmpty());

  fx.c->dismissNotice();
  ASSERT_TRUE(noticeHas(kBlock)) << fx.noticeText().toStdString();
  EXPECT_FALSE(fx.c->notice()->actionLabel.isEmpty());

  // Another attempt at the identity fails alike: the closed notice does not come back.
  const bool failed = QCoro::waitFor([](app::DeviceIdentity& id) -> QCoro::Task<bool> {
    try {
      co_await id.init();
      co_return false;
    } catch (const app::IdentityError&) {
      co_return true;
    }
  }(*fx.identity));
  EXPECT_TRUE(failed);
  EXPECT_TRUE(noticeHas(kBlock));
  EXPECT_EQ(fx.secrets.entries.at(kSeed), "not base64 at all!");
}

// A full or read-only folder: a pairing that was not saved is told, and the notice ends once a
// save works again.
TEST_F(StoreFaultsTest, AListThatCannotBeSavedIsToldUntilASaveWorks) {
  ASSERT_TRUE(fx.start());
  ASSERT_TRUE(runUntil([&] { return fx.identity->ready(); }));
  EXPECT_FALSE(fx.c->notice());
  fx.secrets.failWrites = true;
  EXPECT_FALSE(QCoro::waitFor(fx.trust->remember(QStringLiteral("tab"), QByteArray(32, 'k'), QStringLiteral("Tab"))));
  ASSERT_TRUE(noticeHas(kTrust)) << fx.noticeText().toStdString();
  EXPECT_TRUE(fx.c->notice()->actionLabel.isEmpty()) << "the stored list is fine: nothing to start afresh";
  fx.secrets.failWrites = false;
  EXPECT_TRUE(QCoro::waitFor(fx.trust->remember(QStringLiteral("tab"), QByteArray(32, 'k'), QStringLiteral("Tab"))));
  EXPECT_FALSE(fx.c->notice()) << fx.noticeText().toStdString();
}

TEST_F(StoreFaultsTest, ADamagedPreferencesFileIsToldWithWhereItWent) {
  { std::ofstream(fx.env.dir() / "prefs.json", std::ios::trunc) << "{\"ui_light\": tr"; }
  fx.restart();
  ASSERT_TRUE(fx.start());
  const QString aside = fx.prefs->movedAside();
  ASSERT_TRUE(aside.contains(QStringLiteral("prefs.json.corrupt-")));
  EXPECT_TRUE(noticeHas(aside)) << fx.noticeText().toStdString();
  EXPECT_TRUE(fx.hasLog(aside)) << "and in the log";
}

// Faults of the whole secret store read alike whichever entry met them, and go first.
TEST(StoreFaultTextTest, StoreWideFaultsNameTheirFileAndOnlyDamagedListsOfferAFreshOne) {
  using Kind = app::StoreFault::Kind;
  using Store = app::StoreFaults::Store;
  const app::StoreFault lostKey{Kind::keyUnusable, QStringLiteral("/k/secret_store.key"), {}};
  const auto a = app::StoreFaults::tell(Store::identity, lostKey, false);
  const auto b = app::StoreFaults::tell(Store::trustList, lostKey, false);
  EXPECT_EQ(a.text, b.text);
  EXPECT_TRUE(a.text.contains(lostKey.file));
  const app::StoreFault marker{Kind::misconfigured, QStringLiteral("/d/secrets/backend"), {}};
  EXPECT_TRUE(app::StoreFaults::tell(Store::blockList, marker, false).text.contains(marker.file));
  const app::StoreFault noFile{Kind::misconfigured, {}, QStringLiteral("QEL_SECRET_BACKEND names no known back-end")};
  EXPECT_TRUE(app::StoreFaults::tell(Store::identity, noFile, false).text.contains(noFile.detail));

  for (Store store : {Store::identity, Store::trustList, Store::blockList, Store::preferences}) {
    for (Kind kind : {Kind::unavailable, Kind::damaged, Kind::keyUnusable, Kind::misconfigured, Kind::unwritable}) {
      const app::StoreFault f{kind, QStringLiteral("/x/file\r\nforged"), QStringLiteral("why")};
      const auto told = app::StoreFaults::tell(store, f, true);
      EXPECT_FALSE(told.text.isEmpty());
      EXPECT_FALSE(told.text.contains(QLatin1Char('\n'))) << "a file name cannot break the line";
      const bool fresh = kind == Kind::damaged && (store == Store::trustList || store == Store::blockList);
      EXPECT_EQ(!told.action.isEmpty(), fresh) << int(store) << " " << int(kind);
    }
  }
}

}  // namespace
}  // namespace links_test
