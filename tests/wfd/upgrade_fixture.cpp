/*
 * Drives the upgrade host through a simulated world in which time passes by the manual clock and
 * replies arrive by pumping the Qt event loop. SetUp builds the stores, the scripted plugin and
 * the client before the host, because the host is constructed from them. A test feeds a device's
 * line in through say(), and the host's answers come back through the actions() callbacks into
 * sent and logs. The query helpers then search those two records. Waiting happens in run() and
 * runUntil(), which alternate a clock step with a settle() so that work started by a timer
 * finishes before time moves again.
 */
#include "tests/wfd/upgrade_fixture.h"

#include <QCoreApplication>

namespace wfd_test {

// A missing key is reported through the status and leaves value at its default, so callers have to
// look at status first.
QCoro::Task<app::SecretRead> MemorySecrets::read(QString key) {
  app::SecretRead r;
  if (auto it = entries.find(key); it != entries.end()) {
    r.status = app::SecretRead::Status::found;
    r.value = it->second;
  } else {
    r.status = app::SecretRead::Status::absent;
  }
  co_return r;
}

QCoro::Task<app::SecretWrite> MemorySecrets::write(QString key, QByteArray value) {
  entries[key] = value;
  co_return app::SecretWrite{true, {}};
}

QCoro::Task<app::SecretWrite> MemorySecrets::remove(QString key) {
  entries.erase(key);
  co_return app::SecretWrite{true, {}};
}

namespace {

// The flag is shared rather than referenced because this coroutine may still be suspended when
// runTask gives up and returns.
QCoro::Task<void> finish(QCoro::Task<void> task, std::shared_ptr<bool> done) {
  co_await std::move(task);
  *done = true;
}

}  // namespace

void runTask(QCoro::Task<void> task) {
  auto done = std::make_shared<bool>(false);
  // A QCoro task starts at once and keeps running after its Task object is dropped, so discarding
  // the result here does not cancel it.
  finish(std::move(task), done);
  // A timed-out ASSERT leaves just this function; the calling test carries on with the failure
  // recorded.
  ASSERT_TRUE(testing_support::runUntil([&] { return *done; }));
}

void UpgradeTest::SetUp() {
  testing_support::qtApp();
  env = std::make_unique<testing_support::TempEnv>();
  plugin = std::make_unique<ScriptedWifiDirect>(&messenger);
  prefs = std::make_unique<app::Preferences>(env->dir() / "prefs.json");
  trust = std::make_unique<app::WdTrustStore>(secrets, *prefs, clock);
  trust->setLog([this](const QString& line) { logs << line; });
  identity = std::make_unique<app::DeviceIdentity>(secrets, QStringLiteral("DESKTOP-QEL"));
  wd = std::make_unique<app::WifiDirectClient>(&messenger, *prefs);
  trustDevice(device);
  onLan.insert(id(device));
  makeHost();
}

void UpgradeTest::TearDown() {
  // The host goes first because it was built on wd and the stores. Settling next lets already
  // posted events run while the client and the plugin still exist.
  host.reset();
  settle();
  wd.reset();
  plugin.reset();
}

// The callbacks read the fixture's fields when called, so a test can change role, enabled or onLan
// after the host has been built.
app::P2pUpgradeActions UpgradeTest::actions() {
  app::P2pUpgradeActions a;
  a.send = [this](const QString& deviceId, const QString& text) { sent.emplace_back(deviceId, text); };
  a.log = [this](const QString& text) { logs << text; };
  a.isEnabled = [this] { return enabled; };
  a.role = [this] { return role; };
  a.hostWdName = [this] { return hostWdName; };
  a.isOnLan = [this](const QString& d) { return onLan.count(d) > 0; };
  a.isOnUsb = [this](const QString& d) { return onUsb.count(d) > 0; };
  a.otherOnWifiDirect = [this](const QString& d) {
    for (const auto& other : onWifiDirect) {
      if (other != d) return true;
    }
    return false;
  };
  a.pairingDialogOpen = [this] { return dialogOpen; };
  a.reachabilityHint = [this] { ++hints; };
  return a;
}

void UpgradeTest::makeHost() {
  host = std::make_unique<app::P2pUpgradeHost>(actions(), *wd, *trust, *identity, *prefs, clock);
}

void UpgradeTest::trustDevice(const emu::P2pPeer& peer, const QString& name) {
  // The lambda captures nothing and takes its data as parameters, which are copied into the
  // coroutine frame. Captures would live in the temporary lambda object instead.
  runTask([](app::WdTrustStore* t, QString id, QByteArray pk, QString n) -> QCoro::Task<void> {
    co_await t->remember(id, pk, n);
  }(trust.get(), id(peer), QByteArray::fromStdString(peer.publicKey()), name));
}

void UpgradeTest::untrustDevice(const emu::P2pPeer& peer) {
  runTask([](app::WdTrustStore* t, QString id) -> QCoro::Task<void> { co_await t->forget(id); }(trust.get(), id(peer)));
}

void UpgradeTest::settle() {
  // Handling one event may post another, hence several passes; the fixed count keeps a
  // self-renewing event from hanging the test.
  for (int i = 0; i < 12; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void UpgradeTest::run(qint64 ms, qint64 step) {
  settle();
  // Time moves in whole steps, so a duration that is not a multiple is rounded up: 120 ms in steps
  // of 50 advances 150.
  for (qint64 t = 0; t < ms; t += step) {
    clock.advance(step);
    settle();
  }
}

bool UpgradeTest::runUntil(const std::function<bool()>& cond, qint64 limitMs, qint64 step) {
  settle();
  // The condition is tested before the clock moves, so something already true after settling costs
  // no simulated time.
  for (qint64 t = 0; t < limitMs && !cond(); t += step) {
    clock.advance(step);
    settle();
  }
  return cond();
}

void UpgradeTest::say(const emu::P2pPeer& p, const std::string& line, const QString& name) {
  // The clock stands still here, so an answer seen right after say() needed no timer.
  host->onCommand(id(p), name, QString::fromStdString(line));
  settle();
}

std::vector<std::string> UpgradeTest::linesTo(const emu::P2pPeer& p) const {
  std::vector<std::string> out;
  for (const auto& [to, line] : sent) {
    if (to == id(p)) out.push_back(line.toStdString());
  }
  return out;
}

std::optional<std::string> UpgradeTest::lastTo(const emu::P2pPeer& p) const {
  auto lines = linesTo(p);
  if (lines.empty()) return std::nullopt;
  return lines.back();
}

bool UpgradeTest::sentTo(const emu::P2pPeer& p, const std::string& line) const {
  for (const auto& l : linesTo(p)) {
    if (l == line) return true;
  }
  return false;
}

int UpgradeTest::countTo(const emu::P2pPeer& p, const std::string& prefix) const {
  int n = 0;
  for (const auto& l : linesTo(p)) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

std::optional<emu::P2pPeer::Go> UpgradeTest::goFor(const emu::P2pPeer& p) const {
  auto lines = linesTo(p);
  // Searches from the newest line back, since a restarted attempt leaves an older P2P_GO in the
  // record.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->rfind("P2P_GO:", 0) == 0) return emu::P2pPeer::parseGo(*it);
  }
  return std::nullopt;
}

std::optional<emu::P2pPeer::Up> UpgradeTest::upFor(const emu::P2pPeer& p) const {
  auto lines = linesTo(p);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->rfind("P2P_UP:", 0) == 0) return emu::P2pPeer::parseUp(*it);
  }
  return std::nullopt;
}

bool UpgradeTest::logged(const QString& fragment) const {
  for (const auto& l : logs) {
    if (l.contains(fragment)) return true;
  }
  return false;
}

}  // namespace wfd_test
