// The device lists kept in the secret store (trust list, block list), read from any
// stored text: an unreadable list stays empty and is never written over; a readable
// one takes a change and reads back the same from the store. Also the stored times
// and the Bluetooth pair requests.
#include "app/common/clock.h"
#include "app/services/links/pair_requests.h"
#include "app/common/store/preferences.h"
#include "app/common/store/secret_storage.h"
#include "app/common/store/store_text.h"
#include "app/link/trust/blocked_devices.h"
#include "app/link/transport/transport.h"
#include "app/link/trust/wd_trust_store.h"
#include "fuzz/fuzz_support.h"

#include <qcoro/qcorotask.h>

#include <cstdlib>
#include <filesystem>
#include <map>

namespace {

class FixedClock : public app::Clock {
 public:
  qint64 nowMs() const override { return 1000; }
  qint64 wallMs() const override { return 1'770'000'000'000; }
  std::unique_ptr<app::TimerHandle> schedule(qint64, bool, std::function<void()>) override { std::abort(); }
};

// Answers at once, from memory.
class MemorySecrets : public app::SecretStorage {
 public:
  std::map<QString, QByteArray> entries;
  int writes = 0;

  QCoro::Task<app::SecretRead> read(QString key) override {
    app::SecretRead r;
    if (auto it = entries.find(key); it != entries.end()) {
      r.status = app::SecretRead::Status::found;
      r.value = it->second;
    } else {
      r.status = app::SecretRead::Status::absent;
    }
    co_return r;
  }
  QCoro::Task<app::SecretWrite> write(QString key, QByteArray value) override {
    ++writes;
    entries[key] = value;
    co_return app::SecretWrite{true, {}};
  }
  QCoro::Task<app::SecretWrite> remove(QString key) override {
    entries.erase(key);
    co_return app::SecretWrite{true, {}};
  }
};

std::filesystem::path gPrefsDir;
FixedClock gClock;

bool readableText(const QByteArray& text) { return text.isEmpty() || app::store_text::parseRecordMap(text).has_value(); }

void trustList(const QByteArray& stored) {
  const QString key = QString::fromLatin1(app::WdTrustStore::kEntryKey);
  MemorySecrets secrets;
  secrets.entries[key] = stored;
  app::Preferences prefs(gPrefsDir / "prefs.json");
  app::WdTrustStore store(secrets, prefs, gClock);
  store.setLog([](const QString&) {});
  QCoro::waitFor(store.load());
  FUZZ_CHECK(store.loaded());
  FUZZ_CHECK(store.readable() == readableText(stored));
  const QByteArray pk(32, '\x61');
  const bool stored1 = QCoro::waitFor(store.remember(QStringLiteral("dev-1"), pk, QStringLiteral("Máy tính bảng")));
  if (!store.readable()) {
    FUZZ_CHECK(!stored1 && store.entries().isEmpty() && secrets.writes == 0 && secrets.entries[key] == stored);
    FUZZ_CHECK(!QCoro::waitFor(store.forget(QStringLiteral("dev-1"))));
    return;
  }
  FUZZ_CHECK(stored1 && store.isTrusted(QStringLiteral("dev-1"), pk));
  for (const auto& [id, name] : store.entries()) store.isTrusted(id, pk);
  // What was written reads back the same.
  app::WdTrustStore again(secrets, prefs, gClock);
  again.setLog([](const QString&) {});
  QCoro::waitFor(again.load());
  FUZZ_CHECK(again.readable() && again.isTrusted(QStringLiteral("dev-1"), pk));
  FUZZ_CHECK(again.entries() == store.entries());
  FUZZ_CHECK(again.entries().contains(qMakePair(QStringLiteral("dev-1"), QStringLiteral("Máy tính bảng"))));
}

void blockList(const QByteArray& stored) {
  const QString key = QString::fromLatin1(app::BlockedDevices::kEntryKey);
  MemorySecrets secrets;
  secrets.entries[key] = stored;
  app::BlockedDevices list(secrets, gClock);
  list.setLog([](const QString&) {});
  QCoro::waitFor(list.load());
  FUZZ_CHECK(list.readable() == readableText(stored));
  if (!list.readable()) {
    FUZZ_CHECK(list.devices().isEmpty());
    FUZZ_CHECK(!QCoro::waitFor(list.block(QStringLiteral("dev-2"), QStringLiteral("x"))));
    FUZZ_CHECK(secrets.writes == 0 && secrets.entries[key] == stored);
    return;
  }
  // An empty id is listed as stored but never counts as blocked.
  for (const auto& d : list.devices()) FUZZ_CHECK(list.isBlocked(d.id) == !d.id.isEmpty());
  FUZZ_CHECK(QCoro::waitFor(list.block(QStringLiteral("dev-2"), QStringLiteral("x"))));
  FUZZ_CHECK(list.isBlocked(QStringLiteral("dev-2")));
  app::BlockedDevices again(secrets, gClock);
  again.setLog([](const QString&) {});
  QCoro::waitFor(again.load());
  FUZZ_CHECK(again.readable() && again.isBlocked(QStringLiteral("dev-2")));
  FUZZ_CHECK(again.devices().size() == list.devices().size());
  FUZZ_CHECK(QCoro::waitFor(again.unblock(QStringLiteral("dev-2"))) && !again.isBlocked(QStringLiteral("dev-2")));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::initQt();
  char pattern[] = "/tmp/qel-fuzz-stores-XXXXXX";
  if (!mkdtemp(pattern)) std::abort();
  gPrefsDir = pattern;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(gPrefsDir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray raw = fuzz::bytes(data, size);
  trustList(raw);
  blockList(raw);

  const QString text = fuzz::text(data, size);
  if (const auto at = app::store_text::parseTime(text)) {
    FUZZ_CHECK(at->isValid());
    FUZZ_CHECK(app::store_text::parseTime(app::store_text::timeText(*at)) == at);
  }
  fuzz::checkLogSafe(text, app::kLogSafeMaxChars);

  if (const auto request = app::PairRequest::tryParse(text)) {
    FUZZ_CHECK(!request->id.isEmpty());
  }
  return 0;
}
