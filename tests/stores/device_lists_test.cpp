// The trust list and the block list: loading once, writing through, and never
// saving over a stored list that could not be read.
#include "app/common/store/preferences.h"
#include "app/common/store/secret_storage.h"
#include "app/link/trust/blocked_devices.h"
#include "app/link/trust/wd_trust_store.h"
#include "tests/stores/store_fixtures.h"
#include "platform/stores/secret_store.h"
#include "tests/support/manual_clock.h"

#include <QRegularExpression>
#include <QSignalSpy>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace stores_test {
namespace {

using app::BlockedDevices;
using app::WdTrustStore;
using nlohmann::ordered_json;

// The keys come from the classes' own constants, so a renamed entry follows through here.
// kTrustKey and kBlockKey index secrets_.entries, while kLegacyKey names a value in the preference
// file.
const QString kTrustKey = QString::fromLatin1(WdTrustStore::kEntryKey);
const QString kLegacyKey = QString::fromLatin1(WdTrustStore::kLegacyPrefKey);
const QString kBlockKey = QString::fromLatin1(BlockedDevices::kEntryKey);

// Makes a key of one repeated byte. The size argument gives keys that share every byte they have
// with the normal one and differ in length alone, such as Key('k', 31) against Key('k').
QByteArray Key(char fill, int size = 32) { return QByteArray(size, fill); }

// Both lists sit on one fake secret storage and one manual clock; the trust list also gets the
// preferences. SetUp builds the lists without loading them, so each test decides what is stored,
// and whether reads or writes fail, before the first read. The lists are declared after what they
// work on and so are destroyed before it.
class DeviceListTest : public StoreTest {
 protected:
  void SetUp() override {
    // The base fixture goes first because the preference path below is built on its root_.
    StoreTest::SetUp();
    prefs_ = std::make_unique<app::Preferences>(std::filesystem::path(root_) / "prefs.json");
    trust_ = std::make_unique<WdTrustStore>(secrets_, *prefs_, clock_);
    // Both lists log into the same logs_, so a test that counts lines or ties them to one step has
    // to clear it first.
    trust_->setLog([this](const QString& line) { logs_ << line; });
    blocked_ = std::make_unique<BlockedDevices>(secrets_, clock_);
    blocked_->setLog([this](const QString& line) { logs_ << line; });
  }

  // Blocks until the coroutine has finished and hands on its result, as do the three helpers
  // below. No load is needed beforehand: a list that has not been read yet is read as part of the
  // call.
  bool Remember(const QString& id, const QByteArray& pk, const QString& name) {
    return QCoro::waitFor(trust_->remember(id, pk, name));
  }
  bool Forget(const QString& id) { return QCoro::waitFor(trust_->forget(id)); }
  bool Block(const QString& id, const QString& name) { return QCoro::waitFor(blocked_->block(id, name)); }
  bool Unblock(const QString& id) { return QCoro::waitFor(blocked_->unblock(id)); }
  // Parses what the fake storage really holds, not what a list has in memory. at() throws if the
  // entry was never written, which fails the test. ordered_json keeps the keys in their stored
  // order, which the record layout check relies on.
  ordered_json Stored(const QString& key) { return ordered_json::parse(secrets_.entries.at(key).toStdString()); }

  FakeSecretStorage secrets_;
  testing_support::ManualClock clock_;
  std::unique_ptr<app::Preferences> prefs_;
  std::unique_ptr<WdTrustStore> trust_;
  std::unique_ptr<BlockedDevices> blocked_;
  QStringList logs_;
};

// ---------------------------------------------------------------- trust list

TEST_F(DeviceListTest, TrustListMovesOnceFromTheOldPreference) {
  // The placeholder takes the base64 form of the 32-byte key, the form in which "pk" is stored.
  const QString old = QStringLiteral(R"({"dev1":{"pk":"%1","name":"Tab A","at":"2024-01-02T03:04:05.006"}})")
                          .arg(QString::fromLatin1(Key('a').toBase64()));
  ASSERT_TRUE(prefs_->setString(kLegacyKey, old));
  // Nothing is in secret storage yet, so the load falls back to the old preference, stores its
  // text and then removes the preference.
  QCoro::waitFor(trust_->load());
  // Compared byte for byte: the text is moved as it was, not parsed and written out again.
  EXPECT_EQ(secrets_.entries.at(kTrustKey), old.toUtf8());
  EXPECT_FALSE(prefs_->contains(kLegacyKey));
  EXPECT_TRUE(trust_->isTrusted(QStringLiteral("dev1"), Key('a')));
  EXPECT_EQ(trust_->nameOf(QStringLiteral("dev1")), "Tab A");
}

TEST_F(DeviceListTest, OldPreferenceStaysUntilTheListIsStored) {
  const QString old = QStringLiteral(R"({"dev1":{"pk":"%1","name":"Tab A","at":"x"}})")
                          .arg(QString::fromLatin1(Key('a').toBase64()));
  ASSERT_TRUE(prefs_->setString(kLegacyKey, old));
  // Set before the load, so that the old text is found but cannot be moved. The list still works
  // from memory, and the preference stays because it is the only lasting copy.
  secrets_.failWrites = true;
  QCoro::waitFor(trust_->load());
  EXPECT_TRUE(prefs_->contains(kLegacyKey));
  EXPECT_TRUE(trust_->isTrusted(QStringLiteral("dev1"), Key('a')));

  secrets_.failWrites = false;
  // The next save that succeeds completes the move: it writes dev1, so far held only in memory and
  // the preference, together with dev2. Removing the preference any earlier could lose dev1.
  ASSERT_TRUE(Remember(QStringLiteral("dev2"), Key('b'), QStringLiteral("Tab B")));
  EXPECT_FALSE(prefs_->contains(kLegacyKey));
  EXPECT_TRUE(Stored(kTrustKey).contains("dev1"));
  EXPECT_TRUE(Stored(kTrustKey).contains("dev2"));
}

TEST_F(DeviceListTest, UnreadableTrustListIsKeptAndNeverSavedOver) {
  // The cases are text that is not JSON, an array in place of an object, a record that is a
  // string, and a list where one record is an object and the other a number. The last shows that
  // one bad record makes the whole list unreadable; no partial list is offered.
  for (const QByteArray& stored : {QByteArray("{not json"), QByteArray("[1,2]"), QByteArray(R"({"a":"b"})"),
                                   QByteArray(R"({"a":{"pk":"x"},"b":7})")}) {
    secrets_.entries[kTrustKey] = stored;
    // A list of its own for each case, so that nothing read in the round before can answer for
    // this one.
    WdTrustStore trust(secrets_, *prefs_, clock_);
    trust.setLog([this](const QString& line) { logs_ << line; });
    // Emptied so that the check after the load can be met only by a line from this round.
    logs_.clear();
    QCoro::waitFor(trust.load());
    EXPECT_TRUE(trust.entries().isEmpty());
    EXPECT_FALSE(trust.readable());
    EXPECT_FALSE(logs_.isEmpty());
    // With an unreadable list, a save could write only what is in memory, which would replace the
    // stored records with just this one. Both changes therefore report failure and leave memory
    // unchanged too.
    EXPECT_FALSE(QCoro::waitFor(trust.remember(QStringLiteral("dev"), Key('k'), QStringLiteral("n"))));
    EXPECT_FALSE(QCoro::waitFor(trust.forget(QStringLiteral("a"))));
    EXPECT_FALSE(trust.isTrusted(QStringLiteral("dev"), Key('k')));
    EXPECT_EQ(secrets_.entries.at(kTrustKey), stored);
    // The counter is shared by all rounds, so zero here also covers the cases already done.
    EXPECT_EQ(secrets_.writes, 0);
  }
}

TEST_F(DeviceListTest, TrustListReadAgainAfterTheStoreRecovers) {
  ordered_json saved = {{"dev1", {{"pk", Key('a').toBase64().toStdString()}, {"name", "A"}, {"at", "1"}}}};
  secrets_.entries[kTrustKey] = QByteArray::fromStdString(saved.dump());
  // The stored text is good; only the reading fails. The list cannot know what it would overwrite,
  // so it refuses to save just as it does for damaged text.
  secrets_.failReads = true;
  QCoro::waitFor(trust_->load());
  EXPECT_FALSE(trust_->readable());
  EXPECT_FALSE(Remember(QStringLiteral("dev2"), Key('b'), QStringLiteral("B")));
  EXPECT_EQ(secrets_.writes, 0);

  secrets_.failReads = false;
  // There is no second load() here: remember() tries the read again by itself, then adds dev2 to
  // what it found. Had the failed read been taken for an empty list, dev1 would be gone after this
  // save.
  ASSERT_TRUE(Remember(QStringLiteral("dev2"), Key('b'), QStringLiteral("B")));
  EXPECT_TRUE(trust_->isTrusted(QStringLiteral("dev1"), Key('a')));
  EXPECT_TRUE(Stored(kTrustKey).contains("dev1"));
  EXPECT_TRUE(Stored(kTrustKey).contains("dev2"));
}

// A damaged list (either one) is told as such and can be started afresh, the damaged text kept
// beside it under another name.
TEST_F(DeviceListTest, ADamagedListStartsAfreshWithTheDamagedOneKeptBeside) {
  for (const QString& entry : {kTrustKey, kBlockKey}) {
    const bool trust = entry == kTrustKey;
    // The round before leaves a fresh list and a set-aside copy behind. Clearing them gives the
    // second list a missing entry, which counts as empty and not as a fault.
    secrets_.entries.clear();
    secrets_.entries[entry] = "{\"dev\":[";
    WdTrustStore t(secrets_, *prefs_, clock_);
    BlockedDevices b(secrets_, clock_);
    // Both watches raise the same counter. A count of 1 after the two loads therefore shows that
    // the damaged list reported its fault and that the healthy one stayed quiet.
    int watched = 0;
    t.setFaultWatch([&] { ++watched; });
    b.setFaultWatch([&] { ++watched; });
    QCoro::waitFor(t.load());
    QCoro::waitFor(b.load());
    const auto fault = trust ? t.fault() : b.fault();
    ASSERT_TRUE(fault) << entry.toStdString();
    EXPECT_EQ(fault->kind, app::StoreFault::Kind::damaged);
    // The fake storage gives the entry's key as its location; with the file store the same field
    // holds a path.
    EXPECT_EQ(fault->file, entry) << "the store's location of the entry";
    EXPECT_EQ(watched, 1);
    EXPECT_TRUE(trust ? t.canStartFresh() : b.canStartFresh());
    EXPECT_FALSE(trust ? b.fault().has_value() : t.fault().has_value()) << "the other list is fine";

    // Only the chosen branch runs, so just one list is started afresh. The tag is added to the
    // entry name after a dot, which gives names ending in ".corrupt-7".
    const app::SecretWrite fresh = QCoro::waitFor(trust ? t.startFresh(QStringLiteral("corrupt-7"))
                                                       : b.startFresh(QStringLiteral("corrupt-7")));
    ASSERT_TRUE(fresh.ok) << fresh.error.toStdString();
    EXPECT_EQ(fresh.keptAt, entry + QStringLiteral(".corrupt-7"));
    EXPECT_EQ(secrets_.entries.at(entry + QStringLiteral(".corrupt-7")), "{\"dev\":[");
    // The fresh list is written at once as an empty object, so the entry exists and reads well
    // even before a device is added.
    EXPECT_EQ(secrets_.entries.at(entry), "{}");
    EXPECT_FALSE(trust ? t.fault().has_value() : b.fault().has_value());
    // The watch also runs when a fault goes away: once for the damage, once for its end.
    EXPECT_EQ(watched, 2);
    EXPECT_TRUE(trust ? t.readable() : b.readable());
    if (trust) {
      EXPECT_TRUE(QCoro::waitFor(t.remember(QStringLiteral("dev"), Key('k'), QStringLiteral("Tab"))));
    } else {
      EXPECT_TRUE(QCoro::waitFor(b.block(QStringLiteral("dev"), QStringLiteral("Tab"))));
      EXPECT_EQ(b.devices().size(), 1);
    }
    EXPECT_TRUE(Stored(entry).contains("dev"));
    // The list now holds "dev" and has no fault, so starting afresh is refused, and the missing
    // ".corrupt-8" entry shows that nothing was moved before the refusal.
    EXPECT_FALSE(QCoro::waitFor(trust ? t.startFresh(QStringLiteral("corrupt-8"))
                                      : b.startFresh(QStringLiteral("corrupt-8")))
                     .ok)
        << "a list that reads is never replaced";
    EXPECT_EQ(secrets_.entries.count(entry + QStringLiteral(".corrupt-8")), 0u);
  }
}

TEST_F(DeviceListTest, AListTheStoreCannotReadIsNeverStartedAfresh) {
  secrets_.entries[kTrustKey] = R"({"dev":{"pk":"a2V5","name":"A","at":"1"}})";
  // Here the storage gives no answer, which says nothing about the text itself. The fault is
  // "unavailable" and not "damaged", and a fresh start is refused because the list behind it may
  // be whole, as it is here.
  secrets_.failReads = true;
  QCoro::waitFor(trust_->load());
  ASSERT_TRUE(trust_->fault());
  EXPECT_EQ(trust_->fault()->kind, app::StoreFault::Kind::unavailable);
  EXPECT_FALSE(trust_->canStartFresh());
  EXPECT_FALSE(QCoro::waitFor(trust_->startFresh(QStringLiteral("corrupt-1"))).ok);
  EXPECT_EQ(secrets_.writes, 0);
  secrets_.failReads = false;
  // A load that failed does not count as done: calling load() again reads the storage again, and
  // success clears the fault.
  QCoro::waitFor(trust_->load());
  EXPECT_FALSE(trust_->fault()) << "read again once the store answers";
  EXPECT_TRUE(trust_->publicKeyOf(QStringLiteral("dev")));
}

TEST_F(DeviceListTest, AFailedWriteIsAFaultUntilAWriteSucceeds) {
  int watched = 0;
  trust_->setFaultWatch([&] { ++watched; });
  QCoro::waitFor(trust_->load());
  EXPECT_FALSE(trust_->fault());
  // The list has been read and is empty, so from here on the fault can come only from writing.
  secrets_.failWrites = true;
  EXPECT_FALSE(Remember(QStringLiteral("dev1"), Key('a'), QStringLiteral("A")));
  ASSERT_TRUE(trust_->fault());
  EXPECT_EQ(trust_->fault()->kind, app::StoreFault::Kind::unwritable);
  // The text is the fake storage's own error, passed through unchanged.
  EXPECT_EQ(trust_->fault()->detail, QStringLiteral("disk full"));
  EXPECT_FALSE(trust_->canStartFresh()) << "nothing is wrong with the stored list";
  EXPECT_FALSE(Remember(QStringLiteral("dev2"), Key('b'), QStringLiteral("B")));
  // The second failed save leaves the list in the same faulty state, so the watch is not run
  // again. It reports a change of state, not each failure.
  EXPECT_EQ(watched, 1);
  secrets_.failWrites = false;
  EXPECT_TRUE(Remember(QStringLiteral("dev1"), Key('a'), QStringLiteral("A")));
  EXPECT_FALSE(trust_->fault());
  // The successful save ends the fault, and that is the second change.
  EXPECT_EQ(watched, 2);
}

// Through the user's file store: a damaged sealed list is named by its file and kept, sealed as
// it was, beside the fresh list, which later starts read.
TEST_F(DeviceListTest, ADamagedSealedListIsKeptAsItWasBesideTheFreshOne) {
  const auto folders = platform::DefaultSecretFolders();
  // The file store names an entry's file by its key with ".sealed" added.
  const std::filesystem::path sealed = folders.data / "wd_trusted_peers_v2.sealed";
  {
    // The inner scope ends the store and the list before the file is cut, so the next part has to
    // work from what is on disk.
    app::PlatformSecretStorage storage(platform::OpenUserSecretStore());
    WdTrustStore trust(storage, *prefs_, clock_);
    ASSERT_TRUE(QCoro::waitFor(trust.remember(QStringLiteral("dev1"), Key('a'), QStringLiteral("A"))));
  }
  // Cutting the file leaves a sealed value that can no longer be opened. The fault is then found
  // by the store and not by the JSON parser, yet the list reports the same "damaged" kind.
  std::filesystem::resize_file(sealed, 30);
  // The bytes are taken before the fresh start, as that is the moment they have to survive.
  std::string damaged;
  {
    std::ifstream in(sealed, std::ios::binary);
    damaged.assign(std::istreambuf_iterator<char>(in), {});
  }
  {
    app::PlatformSecretStorage storage(platform::OpenUserSecretStore());
    WdTrustStore trust(storage, *prefs_, clock_);
    trust.setLog([this](const QString& line) { logs_ << line; });
    QCoro::waitFor(trust.load());
    ASSERT_TRUE(trust.fault());
    EXPECT_EQ(trust.fault()->kind, app::StoreFault::Kind::damaged);
    EXPECT_EQ(trust.fault()->file, QString::fromStdString(sealed.string()));
    ASSERT_TRUE(trust.canStartFresh());
    const app::SecretWrite fresh = QCoro::waitFor(trust.startFresh(QStringLiteral("corrupt-5")));
    ASSERT_TRUE(fresh.ok) << fresh.error.toStdString();
    // The tag follows the whole file name, ".sealed" included, so the copy no longer has an
    // entry's file name.
    const std::filesystem::path aside = folders.data / "wd_trusted_peers_v2.sealed.corrupt-5";
    EXPECT_EQ(fresh.keptAt, QString::fromStdString(aside.string()));
    std::ifstream in(aside, std::ios::binary);
    // Equal bytes show that the file was moved without being opened or sealed again, which would
    // not have been possible with a value that cannot be read.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
    EXPECT_TRUE(QCoro::waitFor(trust.remember(QStringLiteral("dev2"), Key('b'), QStringLiteral("B"))));
  }
  // A third opening sees only the disk. It finds dev2 but not dev1, whose record stays in the
  // set-aside file and is not merged back.
  app::PlatformSecretStorage storage(platform::OpenUserSecretStore());
  WdTrustStore trust(storage, *prefs_, clock_);
  QCoro::waitFor(trust.load());
  EXPECT_FALSE(trust.fault());
  EXPECT_TRUE(trust.isTrusted(QStringLiteral("dev2"), Key('b')));
  EXPECT_FALSE(trust.publicKeyOf(QStringLiteral("dev1")));
}

TEST_F(DeviceListTest, KeysMatchOnlyWhenEqualInFull) {
  QCoro::waitFor(trust_->load());
  ASSERT_TRUE(Remember(QStringLiteral("dev"), Key('k'), QStringLiteral("Tab")));
  EXPECT_TRUE(trust_->isTrusted(QStringLiteral("dev"), Key('k')));
  // With 31 and 33 bytes one key is the start of the other, so a comparison over the shorter
  // length would accept both. The key of 'j' has the right length but the wrong bytes.
  EXPECT_FALSE(trust_->isTrusted(QStringLiteral("dev"), Key('k', 31)));
  EXPECT_FALSE(trust_->isTrusted(QStringLiteral("dev"), Key('k', 33)));
  EXPECT_FALSE(trust_->isTrusted(QStringLiteral("dev"), Key('j')));
  EXPECT_FALSE(trust_->isTrusted(QStringLiteral("dev"), QByteArray()));
  EXPECT_FALSE(trust_->isTrusted(QStringLiteral("other"), Key('k')));
  EXPECT_EQ(trust_->publicKeyOf(QStringLiteral("dev")), Key('k'));
  EXPECT_FALSE(trust_->publicKeyOf(QStringLiteral("other")));
  EXPECT_EQ(trust_->nameOf(QStringLiteral("other")), "");

  // A record whose "pk" is empty counts as not stored.
  secrets_.entries[kTrustKey] = R"({"dev":{"pk":"","name":"Tab"}})";
  // trust_ has already loaded and answers from memory, so the changed entry can be seen only
  // through a new list.
  WdTrustStore reread(secrets_, *prefs_, clock_);
  QCoro::waitFor(reread.load());
  EXPECT_FALSE(reread.publicKeyOf(QStringLiteral("dev")));
  // Stored and offered key are both empty and so equal as bytes, but this must not count as trust.
  // The name of the same record can still be read.
  EXPECT_FALSE(reread.isTrusted(QStringLiteral("dev"), QByteArray()));
  EXPECT_EQ(reread.nameOf(QStringLiteral("dev")), "Tab");

  // An empty id or an empty key is refused before it can become a record.
  EXPECT_FALSE(Remember(QString(), Key('k'), QStringLiteral("x")));
  EXPECT_FALSE(Remember(QStringLiteral("x"), QByteArray(), QStringLiteral("x")));
}

TEST_F(DeviceListTest, TrustRecordsAreStoredCompactNewestFirst) {
  QCoro::waitFor(trust_->load());
  ASSERT_TRUE(Remember(QStringLiteral("first"), Key('1'), QStringLiteral("One")));
  // The clock stands still unless it is moved. Without these steps all records would carry the
  // same time and newest first would have nothing to sort by.
  clock_.advance(1000);
  ASSERT_TRUE(Remember(QStringLiteral("second"), Key('2'), QStringLiteral("Two")));
  clock_.advance(1000);
  ASSERT_TRUE(Remember(QStringLiteral("third"), Key('3'), QStringLiteral("Three")));
  using Pair = QPair<QString, QString>;
  EXPECT_EQ(trust_->entries(), (QList<Pair>{{"third", "Three"}, {"second", "Two"}, {"first", "One"}}));

  // Pairing again replaces the record, with its new key and time.
  clock_.advance(1000);
  // "first" was the oldest record at time 0 and is now the newest at 3000 ms, so it goes from last
  // place to first. The old key is replaced, not kept beside the new one.
  ASSERT_TRUE(Remember(QStringLiteral("first"), Key('9'), QStringLiteral("Uno")));
  EXPECT_EQ(trust_->entries().first(), Pair("first", "Uno"));
  EXPECT_TRUE(trust_->isTrusted(QStringLiteral("first"), Key('9')));

  const QByteArray text = secrets_.entries.at(kTrustKey);
  // This works as a test for compact JSON because none of the ids and names used here contains a
  // space.
  EXPECT_FALSE(text.contains(' '));
  const ordered_json record = Stored(kTrustKey)["first"];
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"pk", "name", "at"}));
  EXPECT_EQ(record["pk"], Key('9').toBase64().toStdString());
  // The time has three digits of milliseconds and no zone suffix, the same form as in the old
  // preference.
  EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}$)"))
                  .match(QString::fromStdString(record["at"].get<std::string>()))
                  .hasMatch());

  ASSERT_TRUE(Forget(QStringLiteral("second")));
  EXPECT_FALSE(Stored(kTrustKey).contains("second"));
  EXPECT_EQ(trust_->entries().size(), 2);
}

TEST_F(DeviceListTest, FailedTrustWriteIsReportedAndNotKept) {
  QCoro::waitFor(trust_->load());
  ASSERT_TRUE(Remember(QStringLiteral("dev1"), Key('a'), QStringLiteral("A")));
  secrets_.failWrites = true;
  logs_.clear();
  // The name carries a line break followed by text that looks like a log line of its own. The loop
  // below checks that no logged line contains a break, so a device name cannot start a new line in
  // the log.
  EXPECT_FALSE(Remember(QStringLiteral("dev2"), Key('b'), QStringLiteral("B\r\n[auth] forged")));
  // Memory follows storage: a failed save leaves dev2 out and a failed removal leaves dev1 in, so
  // the list does not differ from what a later start would read.
  EXPECT_FALSE(trust_->isTrusted(QStringLiteral("dev2"), Key('b')));
  EXPECT_FALSE(Forget(QStringLiteral("dev1")));
  EXPECT_TRUE(trust_->isTrusted(QStringLiteral("dev1"), Key('a')));
  // One line for each of the two failed changes.
  ASSERT_EQ(logs_.size(), 2);
  for (const QString& line : logs_) {
    EXPECT_FALSE(line.contains(QLatin1Char('\n')) || line.contains(QLatin1Char('\r'))) << line.toStdString();
  }
  EXPECT_TRUE(logs_.first().contains(QStringLiteral("disk full")));
}

TEST_F(DeviceListTest, HandshakesStartingTogetherShareOneReadAndKeepEveryRecord) {
  ordered_json saved = {{"old", {{"pk", Key('o').toBase64().toStdString()}, {"name", "Old"}, {"at", "1"}}}};
  secrets_.entries[kTrustKey] = QByteArray::fromStdString(saved.dump());
  // Reads now wait until release(), which lets both handshakes get as far as the first read before
  // either can go on.
  secrets_.hold();
  // The id and key are taken by value, so each coroutine frame owns its copies across the waits.
  // The captured this lives in the lambda object, which therefore has to outlive both tasks.
  auto handshake = [this](QString id, QByteArray pk) -> QCoro::Task<bool> {
    co_await trust_->load();
    const bool sawOld = trust_->isTrusted(QStringLiteral("old"), Key('o'));
    const bool stored = co_await trust_->remember(id, pk, id);
    co_return sawOld && stored;
  };
  // A QCoro task starts running when it is called, so both are already waiting on the held read
  // before the release.
  auto a = handshake(QStringLiteral("a"), Key('a'));
  auto b = handshake(QStringLiteral("b"), Key('b'));
  secrets_.release();
  EXPECT_TRUE(QCoro::waitFor(std::move(a)));
  EXPECT_TRUE(QCoro::waitFor(std::move(b)));
  EXPECT_EQ(secrets_.reads, 1);
  const ordered_json stored = Stored(kTrustKey);
  // If each handshake saved from its own copy of the list, the later save would hold "old" and one
  // new record and drop the other. Finding all three shows that both changes went through one
  // list.
  EXPECT_TRUE(stored.contains("old") && stored.contains("a") && stored.contains("b"));
}

// ---------------------------------------------------------------- block list

TEST_F(DeviceListTest, BlockListIsPublishedNewestFirst) {
  // One record has a time that cannot be parsed, one has no name, and one has microseconds. None
  // of these makes the list unreadable: the time becomes the epoch, the name becomes empty. By
  // time the order is 2023, 2020, 1970, so "bad" comes last.
  secrets_.entries[kBlockKey] =
      R"({"bad":{"name":"Bad","at":"not a time"},"old":{"at":"2020-05-06T07:08:09.123"},)"
      R"("new":{"name":"New","at":"2023-05-06T07:08:09.123456"}})";
  QSignalSpy spy(blocked_.get(), &BlockedDevices::devicesChanged);
  QCoro::waitFor(blocked_->load());
  ASSERT_EQ(spy.count(), 1);
  const auto list = blocked_->devices();
  ASSERT_EQ(list.size(), 3);
  EXPECT_EQ(list[0].id, "new");
  EXPECT_EQ(list[1].id, "old");
  EXPECT_EQ(list[1].name, "");
  EXPECT_EQ(list[2].id, "bad");
  EXPECT_EQ(list[2].at.toMSecsSinceEpoch(), 0);
  EXPECT_EQ(list[1].at, QDateTime(QDate(2020, 5, 6), QTime(7, 8, 9, 123)));
  EXPECT_TRUE(blocked_->isBlocked(QStringLiteral("bad")));
  EXPECT_FALSE(blocked_->isBlocked(QString()));
}

TEST_F(DeviceListTest, BlockingTwiceKeepsOneEntryAndUnblockingNothingWritesNothing) {
  QSignalSpy spy(blocked_.get(), &BlockedDevices::devicesChanged);
  // block() loads the list by itself, and that load publishes once. This is the first of the three
  // signals counted below.
  ASSERT_TRUE(Block(QStringLiteral("dev"), QStringLiteral("Tab")));
  const auto firstAt = blocked_->devices().first().at;
  clock_.advance(5000);
  ASSERT_TRUE(Block(QStringLiteral("dev"), QStringLiteral("Tab")));
  ASSERT_EQ(blocked_->devices().size(), 1);
  // Blocking again renews the time of the one entry instead of adding another.
  EXPECT_EQ(firstAt.msecsTo(blocked_->devices().first().at), 5000);
  EXPECT_EQ(Stored(kBlockKey).size(), 1u);
  EXPECT_EQ(spy.count(), 3);  // load, block, block

  const int writes = secrets_.writes;
  // Unblocking an unknown id succeeds, since it is not blocked afterwards, but without a write or
  // a signal because nothing changed.
  EXPECT_TRUE(Unblock(QStringLiteral("someone-else")));
  EXPECT_EQ(secrets_.writes, writes);
  EXPECT_EQ(spy.count(), 3);

  EXPECT_TRUE(Unblock(QStringLiteral("dev")));
  EXPECT_FALSE(blocked_->isBlocked(QStringLiteral("dev")));
  EXPECT_TRUE(blocked_->devices().isEmpty());
  // Removing the last device leaves an empty object in storage; the entry itself is not deleted.
  EXPECT_EQ(Stored(kBlockKey), ordered_json::object());
  EXPECT_EQ(spy.count(), 4);
  EXPECT_FALSE(Block(QString(), QStringLiteral("x")));
}

TEST_F(DeviceListTest, UnreadableBlockListIsKeptAndNeverSavedOver) {
  // The text is valid JSON, but the record is an array where an object is expected.
  secrets_.entries[kBlockKey] = "{\"dev\":[]}";
  QSignalSpy spy(blocked_.get(), &BlockedDevices::devicesChanged);
  QCoro::waitFor(blocked_->load());
  // A failed load is published as well, so a listener is told when loading ends either way.
  EXPECT_EQ(spy.count(), 1);
  EXPECT_FALSE(blocked_->readable());
  EXPECT_FALSE(Block(QStringLiteral("other"), QStringLiteral("x")));
  // On a list that reads, an unknown id would give true. Here it is not known whether "dev" is
  // blocked, so success cannot be claimed.
  EXPECT_FALSE(Unblock(QStringLiteral("dev")));
  EXPECT_EQ(secrets_.entries.at(kBlockKey), "{\"dev\":[]}");
  EXPECT_EQ(secrets_.writes, 0);
  EXPECT_FALSE(logs_.isEmpty());
}

TEST_F(DeviceListTest, FailedBlockWriteIsReportedAndNotPublished) {
  ASSERT_TRUE(Block(QStringLiteral("dev"), QStringLiteral("Tab")));
  secrets_.failWrites = true;
  // Created after the first block, so it counts only signals from the two failing changes.
  QSignalSpy spy(blocked_.get(), &BlockedDevices::devicesChanged);
  EXPECT_FALSE(Block(QStringLiteral("other"), QStringLiteral("Other")));
  EXPECT_FALSE(blocked_->isBlocked(QStringLiteral("other")));
  EXPECT_FALSE(Unblock(QStringLiteral("dev")));
  EXPECT_TRUE(blocked_->isBlocked(QStringLiteral("dev")));
  EXPECT_EQ(spy.count(), 0);
  EXPECT_EQ(blocked_->devices().size(), 1);
}

TEST_F(DeviceListTest, BlockListCallersShareOneRead) {
  secrets_.entries[kBlockKey] = R"({"dev":{"name":"Tab","at":"2024-01-01T00:00:00.000"}})";
  secrets_.hold();
  auto loadA = blocked_->load();
  auto loadB = blocked_->load();
  // The block joins the read that the two loads are waiting for, and then writes. Its save must
  // hold "dev" from that read as well as "c".
  auto blockC = blocked_->block(QStringLiteral("c"), QStringLiteral("C"));
  EXPECT_FALSE(blocked_->loaded());
  secrets_.release();
  QCoro::waitFor(std::move(loadA));
  QCoro::waitFor(std::move(loadB));
  EXPECT_TRUE(QCoro::waitFor(std::move(blockC)));
  EXPECT_EQ(secrets_.reads, 1);
  EXPECT_TRUE(blocked_->isBlocked(QStringLiteral("dev")));
  EXPECT_TRUE(Stored(kBlockKey).contains("dev"));
  EXPECT_TRUE(Stored(kBlockKey).contains("c"));
}

}  // namespace
}  // namespace stores_test
