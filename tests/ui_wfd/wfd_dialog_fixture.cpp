/*
 * Drives the dialog from end to end without real radios or real time. A test sets request texts on
 * the scripted Bluetooth plugin and opens the dialog, then moves the manual clock; after each step
 * the event queue is drained so that replies can trigger the next calls. Results are read from the
 * recorded channel methods, served states, log lines and hook calls. SetUp builds the services
 * before the controller that points at them, and TearDown removes the window before that
 * controller.
 */
#include "tests/ui_wfd/wfd_dialog_fixture.h"

#include "app/common/ui_language.h"
#include "app/controller/core/controller_context.h"
#include "app/controller/routes/route_upkeep.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/theme/qel_colors.h"

#include <QCoreApplication>
#include <QTest>
#include <QVBoxLayout>

#include <qcoro/qcorotask.h>

#include <algorithm>

namespace wfd_ui_test {
namespace {

// The flag is shared because the coroutine may outlive the caller: if runTask gives up waiting, a
// late finish still writes to valid memory.
QCoro::Task<> finish(QCoro::Task<> task, std::shared_ptr<bool> done) {
  co_await std::move(task);
  *done = true;
}

// Discards the result of a task so that runTask, which takes only Task<>, can wait for it.
template <typename T>
QCoro::Task<> drop(QCoro::Task<T> task) {
  (void)co_await std::move(task);
}

// Blocks until the task is done. The ASSERT returns from this function only, so after a timeout
// the failure is recorded but the calling code carries on.
void runTask(QCoro::Task<> task) {
  auto done = std::make_shared<bool>(false);
  app::spawn(finish(std::move(task), done));
  ASSERT_TRUE(testing_support::runUntil([&] { return *done; }));
}

}  // namespace

// ---- the Wi-Fi Direct plugin ----

WifiDirectPeer::WifiDirectPeer(engine::BinaryMessenger* outer)
    : plugin_(std::make_unique<wfd_test::ScriptedWifiDirect>(&inner_)), channel_(outer, "com.qel/wifi_direct") {
  channel_.SetMethodCallHandler([this](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
    // Recorded before the failure check, so calls answered with a scripted error are counted too.
    methods.push_back(call.method);
    if (auto f = failures.find(call.method); f != failures.end()) {
      result->Error(f->second.first, f->second.second);
      return;
    }
    // Only the link is cleared. The plugin's peers stay listed, so the peer just left can be found
    // and joined again.
    if (call.method == "leave_link") {
      auto& p = *plugin_;
      p.connected = false;
      p.localIp.clear();
      p.peerId.clear();
      result->Success();
      return;
    }
    // Shared ownership keeps the result alive until the inner plugin replies, which may be after
    // this handler has returned, and lets the lambda below be copied.
    std::shared_ptr<engine::MethodResult> answer(std::move(result));
    // The inner plugin listens on its own messenger, so using the same channel name does not lead
    // back into this handler.
    inner_.Invoke(engine::BinaryMessenger::Side::kApp, "com.qel/wifi_direct",
                  engine::MethodCall{call.method, call.arguments}, [answer](engine::MethodReply reply) {
                    switch (reply.kind) {
                      case engine::MethodReply::Kind::kSuccess: answer->Success(reply.value); break;
                      case engine::MethodReply::Kind::kError: answer->Error(reply.code, reply.message); break;
                      case engine::MethodReply::Kind::kNotImplemented: answer->NotImplemented(); break;
                    }
                  });
  });
}

int WifiDirectPeer::count(const std::string& method) const {
  return static_cast<int>(std::count(methods.begin(), methods.end(), method));
}

// ---- tablets ----

Tablet::Tablet(std::string n, std::string wd, std::string seed)
    : peer(emu::P2pPeer::Options{std::move(seed), wd, std::vector<std::string>{"wgo", "ago"}}),
      id(QString::fromStdString(peer.id())),
      name(std::move(n)),
      wdName(std::move(wd)) {}

std::string Tablet::request(const Json& extra, bool pair, const Json& req) const {
  Json j = Json::object();
  j["id"] = peer.id();
  j["name"] = name;
  j["pk"] = peer.publicKeyBase64();
  j["wdName"] = wdName;
  j["pair"] = pair;
  j["req"] = req;
  j["caps"] = Json::array({"wgo", "ago"});
  // Applied last, so an extra member can replace a standard one as well as add a new one. A
  // replaced key keeps its position in the text.
  for (const auto& [k, v] : extra.items()) j[k] = v;
  return j.dump();
}

std::string Tablet::sign(const std::string& nonce, const QByteArray& hostPk) const {
  return peer.signNonce(nonce, hostPk.toStdString());
}

// ---- fixture ----

void WfdDialogTest::SetUp() {
  testing_support::qtApp();
  tempEnv = std::make_unique<testing_support::TempEnv>();
  // The motion and language settings are static and outlast the fixture, so TearDown has to reset
  // each of them.
  app::QelMotion::setClock(&clock);
  app::QelMotion::setReduced(true);
  app::S::english = true;
  wfd = std::make_unique<WifiDirectPeer>(&messenger);
  ble = std::make_unique<ScriptedBle>(&messenger);
  prefs = std::make_unique<app::Preferences>(tempEnv->dir() / "prefs.json");
  identity = std::make_unique<app::DeviceIdentity>(secrets, QStringLiteral("DESKTOP-QEL"));
  // Waited for here so that the identity is complete before the controller gets a pointer to it.
  runTask(identity->init());
  trustStore = std::make_unique<app::WdTrustStore>(secrets, *prefs, clock);
  blocked = std::make_unique<app::BlockedDevices>(secrets, clock);
  runTask(blocked->load());
  wdClient = std::make_unique<app::WifiDirectClient>(&messenger, *prefs);
  bleClient = std::make_unique<app::BleClient>(&messenger);
  makeController();

  window = std::make_unique<QWidget>();
  window->resize(900, 700);
  auto* lay = new QVBoxLayout(window.get());
  behind = new QLineEdit(window.get());
  behind->setObjectName(QStringLiteral("behind"));
  lay->addWidget(behind);
  lay->addStretch();
  window->show();
  behind->setFocus();
  settle();
}

// The controller receives plain pointers, so all the services must exist by now and outlive it.
// The log hook and the role belong to the controller's own context, which is why they are set
// again for each new one.
void WfdDialogTest::makeController() {
  app::ControllerDeps deps;
  deps.messenger = &messenger;
  deps.clock = &clock;
  deps.prefs = prefs.get();
  deps.secrets = &secrets;
  deps.identity = identity.get();
  deps.trust = trustStore.get();
  deps.blocked = blocked.get();
  deps.wifiDirect = wdClient.get();
  deps.ble = bleClient.get();
  deps.interfaces = &interfaces;
  controller = std::make_unique<app::DashboardController>(deps, app::CloseAction::ask);
  ctx().nativeLog = [this](const QString& line) { native << line; };
  setRole(QStringLiteral("ago"));
}

void WfdDialogTest::TearDown() {
  // A dialog over the window holds an environment made from the controller, so the window goes
  // first and its pending events run while the controller is still alive.
  window.reset();
  settle();
  controller.reset();
  settle();
  app::QelMotion::setReduced(false);
  // The clock is a member of this fixture, so a pointer left behind would dangle once the test
  // ends.
  app::QelMotion::setClock(nullptr);
  app::S::english = false;
  app::QelColors::use(false);
}

app::WifiDirectHostEnv WfdDialogTest::env() {
  app::WifiDirectHostEnv e = app::WifiDirectHostEnv::of(*controller);
  // releaseAnswer is read at each call, so a test can change the answer while the dialog is open.
  e.releaseWifiDirect = [this](const QString& keep) {
    released << keep;
    return releaseAnswer;
  };
  e.noteWgoClient = [this](const QString& id, const QString& name) { noted << id + QLatin1Char('|') + name; };
  return e;
}

app::ui::QelModalRoute* WfdDialogTest::open(std::optional<QString> deviceId) {
  auto* route = app::showWifiDirectHostDialog(window.get(), env(), std::move(deviceId));
  settle();
  return route;
}

app::WifiDirectHostDialogState* WfdDialogTest::state() const {
  auto* d = dialog();
  return d ? d->state() : nullptr;
}

// Does not move the clock. A reply handled in one pass may post the next call, hence the repeated
// passes.
void WfdDialogTest::settle() {
  for (int i = 0; i < 16; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
  // processEvents does not carry out deleteLater when no event loop is running, so those deletions
  // are sent explicitly. The passes after it deliver whatever the destructors posted.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  for (int i = 0; i < 4; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void WfdDialogTest::run(qint64 ms, qint64 step) {
  settle();
  // Only whole steps are taken, so the time can overshoot: run(120) with the default step of 50
  // advances 150 ms.
  for (qint64 t = 0; t < ms; t += step) {
    clock.advance(step);
    settle();
  }
}

bool WfdDialogTest::runUntil(const std::function<bool()>& cond, qint64 limitMs, qint64 step) {
  settle();
  for (qint64 t = 0; t < limitMs && !cond(); t += step) {
    clock.advance(step);
    settle();
  }
  // Checked again so that a condition met by the very last step still counts. It can therefore be
  // evaluated twice in a row and should have no side effects.
  return cond();
}

void WfdDialogTest::trust(const Tablet& t) {
  runTask(drop(trustStore->remember(t.id, QByteArray::fromStdString(t.peer.publicKey()), QString::fromStdString(t.name))));
}

void WfdDialogTest::blockDevice(const QString& id, const QString& name) { runTask(drop(blocked->block(id, name))); }

void WfdDialogTest::setRole(const QString& role) { ctx().routes->switches.wifiDirectRole = role; }

app::PairCodeEntryPanel* WfdDialogTest::codePanel() const {
  const auto dialogs = window->findChildren<QWidget*>(QStringLiteral("pair-code-dialog"));
  // Hidden code dialogs can still be children of the window, so only a visible one counts.
  for (QWidget* d : dialogs)
    if (d->isVisible())
      if (auto* p = d->findChild<app::PairCodeEntryPanel*>()) return p;
  return nullptr;
}

void WfdDialogTest::typeCode(const QString& code) {
  // winId forces the native window to be created; without it windowHandle could be null.
  window->winId();
  QWindow* w = window->windowHandle();
  // Casting the character to a key works because the Qt key codes of digits equal their character
  // codes: '2' is 0x32, as is Qt::Key_2.
  for (const QChar ch : code) QTest::sendKeyEvent(QTest::Click, w, Qt::Key(ch.unicode()), QString(ch), Qt::NoModifier);
  QTest::keyClick(w, Qt::Key_Return);
  settle();
}

bool WfdDialogTest::logged(const QString& part) const { return loggedCount(part) > 0; }

int WfdDialogTest::loggedCount(const QString& part) const {
  // Counts lines, not occurrences: a line that contains the part twice adds one.
  return static_cast<int>(std::count_if(native.begin(), native.end(), [&](const QString& l) { return l.contains(part); }));
}

QString WfdDialogTest::phase() const {
  auto* s = state();
  return s ? app::wdPhaseName(s->phase()) : QStringLiteral("closed");
}

std::string WfdDialogTest::nonce() const {
  auto* s = state();
  return s ? s->nonce().toStdString() : std::string();
}

}  // namespace wfd_ui_test
