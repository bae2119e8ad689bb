// The host identity: made once, kept in the secret store, never replaced.
#include "app/link/auth/device_identity.h"
#include "platform/stores/secret_store.h"
#include "tests/stores/store_fixtures.h"

#include <qcoro/qcorotask.h>
#include <sodium.h>

#include <QRegularExpression>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <vector>

namespace stores_test {
namespace {

using app::DeviceIdentity;
using app::IdentityError;

// The entry that holds the seed. Tests plant and inspect values under it directly.
const QString kSeed = QString::fromLatin1(DeviceIdentity::kSeedKey);

// Runs init to its end; the error text, empty on success.
std::string InitError(DeviceIdentity& identity) {
  // The exception is caught inside the coroutine and leaves as text. An error without text becomes
  // "?", so an empty result can only mean success.
  return QCoro::waitFor([](DeviceIdentity& id) -> QCoro::Task<std::string> {
    try {
      co_await id.init();
      co_return std::string();
    } catch (const IdentityError& e) {
      co_return std::string(e.what()).empty() ? std::string("?") : std::string(e.what());
    }
  }(identity));
}

// True when sign refuses (QCoro::waitFor cannot carry an exception out).
bool SignRefused(const DeviceIdentity& identity) {
  return QCoro::waitFor([](const DeviceIdentity& id) -> QCoro::Task<bool> {
    try {
      const QByteArray message("m");
      co_await id.sign(message);
      co_return false;
    } catch (const IdentityError&) {
      co_return true;
    }
  }(identity));
}

// Works out the id apart from the class: SHA-256 of the raw public key in lower-case hex, 32 bytes
// giving 64 digits.
QString ExpectedId(const QByteArray& publicKey) {
  unsigned char digest[32];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(publicKey.constData()), publicKey.size());
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), 32).toHex());
}

class DeviceIdentityTest : public StoreTest {
 protected:
  // Outlives the identities made within a test, so a second DeviceIdentity on it plays the part of
  // a later start.
  FakeSecretStorage store_;
};

TEST_F(DeviceIdentityTest, FirstStartStoresASeedThatLaterStartsReuse) {
  DeviceIdentity first(store_, QStringLiteral("desk-pc"));
  EXPECT_FALSE(first.ready());
  EXPECT_TRUE(first.id().isEmpty());
  ASSERT_EQ(InitError(first), "");
  ASSERT_TRUE(first.ready());
  EXPECT_EQ(first.name(), "desk-pc");

  const QByteArray text = store_.entries.at(kSeed);
  // Base64 turns 32 bytes into 11 groups of 4 characters, 44 with padding.
  EXPECT_EQ(text.size(), 44);
  EXPECT_EQ(QByteArray::fromBase64(text).size(), 32);
  EXPECT_EQ(first.publicKey().size(), 32);
  EXPECT_EQ(first.id(), ExpectedId(first.publicKey()));
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(first.id()).hasMatch());

  // Calling again does nothing.
  ASSERT_EQ(InitError(first), "");
  // The repeated init must touch the store neither for reading nor for writing.
  EXPECT_EQ(store_.writes, 1);
  EXPECT_EQ(store_.reads, 1);

  DeviceIdentity second(store_, QStringLiteral("desk-pc"));
  ASSERT_EQ(InitError(second), "");
  EXPECT_EQ(second.publicKey(), first.publicKey());
  EXPECT_EQ(second.id(), first.id());
  EXPECT_EQ(store_.writes, 1);

  const QByteArray message("transcript");
  const QByteArray sig = QCoro::waitFor(second.sign(message));
  // An ASSERT, because the verification below reads 64 bytes from this buffer.
  ASSERT_EQ(sig.size(), 64);
  // Signed by the second identity and verified with the first one's public key, which shows that
  // both derived the same key pair from the stored seed.
  EXPECT_EQ(crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.constData()),
                                        reinterpret_cast<const unsigned char*>(message.constData()), message.size(),
                                        reinterpret_cast<const unsigned char*>(first.publicKey().constData())),
            0);
}

// A first byte such as 0x0a has to come out as "0a". Dropping the zero would shorten the id to 63
// digits.
TEST_F(DeviceIdentityTest, IdKeepsLeadingZeroDigits) {
  // Find a seed whose key hashes to a first byte below 0x10.
  unsigned char seed[32] = {};
  unsigned char pk[32], sk[64], digest[32];
  // Counts through the first two seed bytes, low byte first: i = 300 gives 0x2C and 0x01. About
  // one hash in 16 qualifies, so the search is short, and it finds the same seed on each run.
  for (unsigned i = 0;; ++i) {
    seed[0] = static_cast<unsigned char>(i);
    seed[1] = static_cast<unsigned char>(i >> 8);
    crypto_sign_seed_keypair(pk, sk, seed);
    crypto_hash_sha256(digest, pk, 32);
    if (digest[0] < 0x10) break;
  }
  // Planted in the stored form, Base64 text, so init takes it over instead of making a seed.
  store_.entries[kSeed] = QByteArray(reinterpret_cast<const char*>(seed), 32).toBase64();
  DeviceIdentity identity(store_, QStringLiteral("pc"));
  ASSERT_EQ(InitError(identity), "");
  EXPECT_EQ(identity.id().size(), 64);
  EXPECT_EQ(identity.id().at(0), QLatin1Char('0'));
  EXPECT_EQ(identity.publicKey(), QByteArray(reinterpret_cast<const char*>(pk), 32));
}

// An entry without content counts as no seed at all, unlike the damaged ones in the next test,
// which must not be overwritten.
TEST_F(DeviceIdentityTest, EmptyEntryIsReplacedByANewSeed) {
  store_.entries[kSeed] = QByteArray();
  DeviceIdentity identity(store_, QStringLiteral("pc"));
  ASSERT_EQ(InitError(identity), "");
  EXPECT_EQ(QByteArray::fromBase64(store_.entries.at(kSeed)).size(), 32);
  EXPECT_EQ(store_.writes, 1);
}

TEST_F(DeviceIdentityTest, DamagedSeedKeepsFailingAndIsNeverReplaced) {
  // Valid Base64 that decodes to 31 bytes, one short of a seed, so the length check has to catch
  // it.
  const QByteArray shortSeed = QByteArray(31, '\x01').toBase64();
  for (const QByteArray& damaged : {QByteArray("not base64 at all!"), shortSeed}) {
    store_.entries[kSeed] = damaged;
    store_.writes = 0;
    DeviceIdentity identity(store_, QStringLiteral("pc"));
    EXPECT_NE(InitError(identity), "") << damaged.toStdString();
    // The second call must fail as well: the first failure may neither mark the identity as done
    // nor clear the entry.
    EXPECT_NE(InitError(identity), "") << damaged.toStdString();
    EXPECT_FALSE(identity.ready());
    EXPECT_TRUE(identity.id().isEmpty());
    // A new seed would mean a new public key and id, so the damaged text has to stay exactly as it
    // was.
    EXPECT_EQ(store_.entries.at(kSeed), damaged);
    EXPECT_EQ(store_.writes, 0);
    EXPECT_TRUE(SignRefused(identity));
  }
}

TEST_F(DeviceIdentityTest, StoreFailuresFailInitAndTheNextCallTriesAgain) {
  DeviceIdentity identity(store_, QStringLiteral("pc"));
  store_.failReads = true;
  EXPECT_NE(InitError(identity).find("store offline"), std::string::npos);
  EXPECT_TRUE(store_.entries.empty());

  store_.failReads = false;
  store_.failWrites = true;
  EXPECT_NE(InitError(identity).find("disk full"), std::string::npos);
  EXPECT_FALSE(identity.ready());
  // The key pair may not show before its seed is stored; otherwise this run would use an id that
  // the next start could not reproduce.
  EXPECT_TRUE(identity.publicKey().isEmpty());

  store_.failWrites = false;
  ASSERT_EQ(InitError(identity), "");
  EXPECT_TRUE(identity.ready());
  // One read for each init: the failed read, the failed write and the success. A failure is not
  // remembered in place of a new try.
  EXPECT_EQ(store_.reads, 3);
}

// Every failed init tells what is wrong and with which entry; a later success clears it.
TEST_F(DeviceIdentityTest, AFailedInitKeepsItsFaultUntilAnInitSucceeds) {
  using Kind = app::StoreFault::Kind;
  DeviceIdentity identity(store_, QStringLiteral("pc"));
  int watched = 0;
  identity.setFaultWatch([&] { ++watched; });
  struct Step {
    const char* what;
    std::function<void()> set;
    std::optional<Kind> kind;
  };
  // The steps run in order on one identity and build on each other: going offline first erases the
  // damaged seed, and each later step lifts the failure set before it.
  const std::vector<Step> steps = {
      {"seed not base64", [&] { store_.entries[kSeed] = "not base64 at all!"; }, Kind::damaged},
      {"truncated seed", [&] { store_.entries[kSeed] = QByteArray(16, '\x02').toBase64(); }, Kind::damaged},
      {"store offline",
       [&] {
         store_.entries.erase(kSeed);
         store_.failReads = true;
       },
       Kind::unavailable},
      {"seed cannot be written",
       [&] {
         store_.failReads = false;
         store_.failWrites = true;
       },
       Kind::unwritable},
      {"working again", [&] { store_.failWrites = false; }, std::nullopt},
  };
  int expectedWatches = 0;
  std::optional<app::StoreFault> before;
  for (const Step& step : steps) {
    step.set();
    const bool failed = !InitError(identity).empty();
    EXPECT_EQ(failed, step.kind.has_value()) << step.what;
    // An ASSERT, because the fault is dereferenced below.
    ASSERT_EQ(identity.fault().has_value(), step.kind.has_value()) << step.what;
    if (step.kind) {
      EXPECT_EQ(identity.fault()->kind, *step.kind) << step.what;
      EXPECT_EQ(identity.fault()->file, kSeed) << step.what << ": the store's location of the entry";
      EXPECT_FALSE(identity.fault()->detail.isEmpty()) << step.what;
    }
    // The watch is expected once for each change of the fault, not for each failed init. Going
    // from a fault to none is a change as well, so the last step counts.
    if (identity.fault() != before) ++expectedWatches;
    before = identity.fault();
    EXPECT_EQ(watched, expectedWatches) << step.what;
  }
  EXPECT_TRUE(identity.ready());
}

// The same through the user's file store: the fault names the sealed file or the key file.
TEST_F(DeviceIdentityTest, FaultsOfTheFileStoreNameTheFile) {
  const auto folders = platform::DefaultSecretFolders();
  const std::filesystem::path sealed = folders.data / "qel_ed25519_seed_v1.sealed";
  const std::filesystem::path key = folders.keys / "secret_store.key";
  {
    // The block ends the storage and the identity before the file is changed, so the next ones
    // start from what is on disk.
    app::PlatformSecretStorage storage(platform::OpenUserSecretStore());
    DeviceIdentity identity(storage, QStringLiteral("pc"));
    ASSERT_EQ(InitError(identity), "");
  }
  // Cuts the sealed file to 20 bytes; it still exists but can no longer be opened as a seed.
  std::filesystem::resize_file(sealed, 20);
  {
    app::PlatformSecretStorage storage(platform::OpenUserSecretStore());
    DeviceIdentity identity(storage, QStringLiteral("pc"));
    EXPECT_NE(InitError(identity), "");
    ASSERT_TRUE(identity.fault());
    EXPECT_EQ(identity.fault()->kind, app::StoreFault::Kind::damaged);
    EXPECT_EQ(identity.fault()->file, QString::fromStdString(sealed.string()));
  }
  // Now the key is gone and the sealed file is still cut short. The fault has to name the key
  // file, not the sealed one.
  std::filesystem::remove(key);
  app::PlatformSecretStorage storage(platform::OpenUserSecretStore());
  DeviceIdentity identity(storage, QStringLiteral("pc"));
  EXPECT_NE(InitError(identity), "");
  ASSERT_TRUE(identity.fault());
  EXPECT_EQ(identity.fault()->kind, app::StoreFault::Kind::keyUnusable);
  EXPECT_EQ(identity.fault()->file, QString::fromStdString(key.string()));
  EXPECT_EQ(std::filesystem::file_size(sealed), 20u) << "the damaged seed is left as it is";
}

TEST_F(DeviceIdentityTest, CallersArrivingTogetherShareOneRun) {
  DeviceIdentity identity(store_, QStringLiteral("pc"));
  // Keeps the store from answering, so all three calls are under way before any can finish.
  store_.hold();
  int finished = 0;
  // The lambda has a name because its coroutines reach the captured variables through it; it must
  // live until the three tasks are done.
  auto caller = [&]() -> QCoro::Task<void> {
    co_await identity.init();
    ++finished;
  };
  // A QCoro task starts at once, so each caller is already waiting inside init when the next
  // begins.
  auto a = caller();
  auto b = caller();
  auto c = caller();
  EXPECT_EQ(finished, 0);
  store_.release();
  QCoro::waitFor(std::move(a));
  QCoro::waitFor(std::move(b));
  QCoro::waitFor(std::move(c));
  EXPECT_EQ(finished, 3);
  // One read and one write for three callers: the later two joined the first run instead of
  // starting their own.
  EXPECT_EQ(store_.reads, 1);
  EXPECT_EQ(store_.writes, 1);
  EXPECT_TRUE(identity.ready());
}

// A null name stands for a host name that could not be read. The real lookup is only checked for
// returning something, as its value depends on the machine.
TEST_F(DeviceIdentityTest, UnreadableHostNameGivesWindows) {
  DeviceIdentity identity(store_, QString());
  EXPECT_EQ(identity.name(), "windows");
  EXPECT_FALSE(DeviceIdentity::systemHostName().isEmpty());
}

TEST_F(DeviceIdentityTest, SeedIsSealedInTheUserFileStore) {
  const auto folders = platform::DefaultSecretFolders();
  QString id;
  {
    app::PlatformSecretStorage storage(platform::OpenUserSecretStore());
    DeviceIdentity identity(storage, QStringLiteral("pc"));
    // Two callers at once through the real worker thread.
    auto other = identity.init();
    ASSERT_EQ(InitError(identity), "");
    QCoro::waitFor(std::move(other));
    id = identity.id();
  }
  std::ifstream in(folders.data / "qel_ed25519_seed_v1.sealed", std::ios::binary);
  std::stringstream sealed;
  sealed << in.rdbuf();
  // An empty file would pass the search below without proving anything.
  ASSERT_FALSE(sealed.str().empty());

  app::PlatformSecretStorage storage(platform::OpenUserSecretStore());
  auto read = QCoro::waitFor(storage.read(kSeed));
  ASSERT_EQ(read.status, app::SecretRead::Status::found);
  // The stored value is the Base64 text of the seed, and that text may not appear as it is in the
  // file.
  EXPECT_EQ(sealed.str().find(read.value.toStdString()), std::string::npos);
  // Goes through a newly opened store, so the same id shows that the sealed seed can be read back.
  DeviceIdentity again(storage, QStringLiteral("pc"));
  ASSERT_EQ(InitError(again), "");
  EXPECT_EQ(again.id(), id);
}

}  // namespace
}  // namespace stores_test
