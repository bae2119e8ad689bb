/*
 * Assembles a working host inside the test process, with secrets kept in memory and a clock that
 * tests move by hand. The transport accepts on loopback and reports link events, which are passed
 * to the link table; once authentication reports success, the link is activated and its commands
 * are collected for the tests to read. The parts refer to each other through callbacks that look
 * up their targets when called, so they can be built one after another. Everything advances on the
 * Qt event loop, so tests have to run that loop while they wait.
 */
#include "tests/e2e/host_harness.h"

#include "app/link/codec/control_codec.h"
#include "tests/support/qt_app.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QTimer>

#include <qcoro/qcorotask.h>

namespace e2e {

using namespace app;

// A missing key is reported as a status of its own, so callers can tell it from an entry with an
// empty value.
QCoro::Task<SecretRead> MemorySecretStorage::read(QString key) {
  SecretRead r;
  auto it = entries.find(key);
  if (it == entries.end()) {
    r.status = SecretRead::Status::absent;
  } else {
    r.status = SecretRead::Status::found;
    r.value = it->second;
  }
  co_return r;
}

QCoro::Task<SecretWrite> MemorySecretStorage::write(QString key, QByteArray value) {
  entries[key] = value;
  co_return SecretWrite{true, {}};
}

QCoro::Task<SecretWrite> MemorySecretStorage::remove(QString key) {
  // Removing a key that is not there succeeds as well.
  entries.erase(key);
  co_return SecretWrite{true, {}};
}

namespace {

// The parameters are held by value in the coroutine frame, so the code and the result slot survive
// even if the caller has dropped its copies. auth is a plain pointer and must outlive the call.
QCoro::Task<> submitInto(SessionAuthHost* auth, QString code, std::shared_ptr<std::optional<PairSubmitResult>> out) {
  *out = co_await auth->submitCode(code);
}

}  // namespace

bool waitUntil(const std::function<bool()>& pred, int timeoutMs) { return testing_support::runUntil(pred, timeoutMs); }

HostHarness::HostHarness() {
  // The Qt application has to exist before the objects below that depend on its event loop.
  testing_support::qtApp();
  prefs = std::make_unique<Preferences>(env.dir() / "prefs.json");
  identity = std::make_unique<DeviceIdentity>(secrets, QStringLiteral("pc-test"));
  trust = std::make_unique<WdTrustStore>(secrets, *prefs, clock);
  blocked = std::make_unique<BlockedDevices>(secrets, clock);
  auto log = [this](const QString& line) { logs << line; };

  LinkAdmission::Inputs in;
  in.sessions = &sessions;
  // links is still empty at this point; the callback reads it only when it is called.
  in.pendingLinks = [this] { return links->pendingCount(); };
  in.log = log;
  admission = std::make_unique<LinkAdmission>(in);

  AuthLinks::Functions lf;
  lf.kindOf = [this](const QString& host) {
    return transportKindFromHost(host, sessions.tetherPrefix(), sessions.pcRunsGroup());
  };
  lf.registerSession = [this](DeviceLink* link) {
    return sessions.registerSession(link->deviceId(), link->displayName(), link->remoteHost());
  };
  lf.sendInitialCommands = [this](DeviceLink* link) {
    // There may be no codec for the link, in which case nothing is sent.
    if (ControlCodec* codec = links->codecOf(link)) codec->sendCommand(encodeChannelPorts(activeChannelPorts()));
  };
  lf.dispatch = [this](DeviceLink* link, const QString& command) { dispatched.append({link->deviceId(), command}); };
  lf.closeLink = [this](DeviceLink* link) { closeLink(link); };
  lf.log = log;
  links = std::make_unique<AuthLinks>(lf, clock);

  SessionAuthHost::Functions fns;
  fns.send = [this](DeviceLink* link, const QString& command) { links->send(link, command); };
  fns.closeLink = [this](DeviceLink* link) { closeLink(link); };
  fns.onAuthenticated = [this](DeviceLink* link, const Auth2Keys& keys, bool paired, bool remembered) {
    // Stored before activation, so the keys are already there for whatever activation sets off. A
    // device that connects again replaces its earlier entry.
    hostKeys.insert_or_assign(link->deviceId(), keys);
    links->activate(link, keys, paired, remembered);
  };
  fns.log = log;
  fns.notify = [] {};
  fns.onAuthRejected = [this](const QString& name, const QString& reason) { rejections.append({name, reason}); };
  fns.onSaved = [](const QString&) {};
  fns.busy = [] { return false; };
  auth = std::make_unique<SessionAuthHost>(fns, clock, SessionAuthStores{identity.get(), trust.get(), blocked.get()});
  // Closes the circle: auth sends through links, and links hands its work to auth, so one of them
  // has to be given the other afterwards.
  links->setAuthHost(auth.get());

  TcpTransportOptions opts;
  // Port 0 lets the system choose a free port; port() returns the one it chose.
  opts.port = 0;
  opts.address = QHostAddress(QHostAddress::LocalHost);
  opts.mediaPortProbe = [](int port) { return std::optional<int>(port); };  // nothing bound for media
  transport = std::make_unique<TcpHostTransport>(admission->tcpAcceptFunction(), admission->rejectReasonFunction(),
                                                 clock, opts);
  QObject::connect(transport.get(), &HostTransport::logs, [this](const QString& line) { logs << line; });
  QObject::connect(transport.get(), &HostTransport::events, [this](const DeviceLinkEvent& ev) { onEvent(ev); });
}

HostHarness::~HostHarness() {
  // Authentication goes first, then the transport. Waiting for the stop can still deliver link
  // events to onEvent, so links has to stay usable until that is over.
  auth->dispose();
  QCoro::waitFor(transport->stop());
  links->dispose();
  // Objects released with deleteLater need an event loop to be destroyed, so their deletion is
  // forced here while the harness still exists.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  testing_support::spin();
}

bool HostHarness::start() {
  QCoro::waitFor(transport->start());
  return transport->isListening();
}

quint16 HostHarness::port() const { return transport->listeningPort(); }

std::optional<PairSubmitResult> HostHarness::submitCode(const QString& code) {
  auto out = startSubmit(code);
  // Runs the event loop until the answer arrives. If the wait times out first, the returned
  // optional is empty.
  waitUntil([&] { return out->has_value(); });
  return *out;
}

std::shared_ptr<std::optional<PairSubmitResult>> HostHarness::startSubmit(const QString& code) {
  auto out = std::make_shared<std::optional<PairSubmitResult>>();
  // The returned task is dropped on purpose: a QCoro task starts at once and keeps running without
  // its handle, and the result arrives in out.
  submitInto(auth.get(), code, out);
  return out;
}

void HostHarness::advance(qint64 ms) {
  clock.advance(ms);
  // Moving the clock is not enough by itself; work queued as a result runs only when the event
  // loop turns.
  testing_support::spin();
}

bool HostHarness::hasLog(const QString& part) const {
  for (const auto& l : logs)
    if (l.contains(part)) return true;
  return false;
}

QStringList HostHarness::codecFailures() const {
  // Matches the whole log line and captures the word in parentheses, so a line ending in
  // "(replay)" yields "replay". The pattern depends on the exact log text and has to change along
  // with it.
  static const QRegularExpression re(QStringLiteral("^Đóng link .*: gói mã hoá không hợp lệ \\((\\w+)\\)$"));
  QStringList out;
  for (const auto& l : logs) {
    const auto m = re.match(l);
    if (m.hasMatch()) out << m.captured(1);
  }
  return out;
}

int HostHarness::liveLinks() const { return static_cast<int>(transport->links().size()); }

bool HostHarness::isActive(const QString& deviceId) const {
  // A device counts as active only if its link object still exists, links has activated it and its
  // session is registered.
  for (const auto& [raw, weak] : live_) {
    auto link = weak.lock();
    if (link && link->deviceId() == deviceId && links->isActive(raw) && sessions.isRegistered(deviceId)) return true;
  }
  return false;
}

void HostHarness::onEvent(const DeviceLinkEvent& ev) {
  DeviceLink* raw = ev.link.get();
  switch (ev.type) {
    case DeviceLinkEventType::connected:
      ++connectedEvents;
      // Recorded before attach, so that closeLink can already find the link if attaching it leads
      // to a close.
      live_[raw] = ev.link;
      links->attach(ev.link);
      break;
    case DeviceLinkEventType::disconnected: {
      ++disconnectedEvents;
      // The session ends with its link here (the controller keeps it for a reconnect window).
      const bool wasActive = links->isActive(raw);
      // The active state is read before this call, since detaching may make links forget the link.
      // Only a link that had become active ends a session below.
      links->detach(raw);
      live_.erase(raw);
      if (wasActive) sessions.unregister(ev.link->deviceId());
      // The link may still be on the stack of its own signal: let it go on a later turn.
      QTimer::singleShot(0, [keep = ev.link] {});
      break;
    }
    case DeviceLinkEventType::rejected:
      rejectedGreetings.append({ev.deviceId, ev.reason});
      break;
  }
}

void HostHarness::closeLink(DeviceLink* link) {
  // The pointer serves only as a lookup key until it is found, so a link that is already gone is
  // ignored. The locked reference then keeps the link alive during close(), even if a disconnect
  // event removes its entry meanwhile.
  auto it = live_.find(link);
  if (it == live_.end()) return;
  if (auto l = it->second.lock()) l->close();
}

}  // namespace e2e
