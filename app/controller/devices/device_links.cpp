/*
 * Turns link events into device sessions and ends those sessions again. A connected link gets a
 * record in AuthLinks; once it is authenticated, the records call back through the hooks set in
 * the constructor to register the session, send the first commands and report the activation. From
 * then on ctx_.linkOf names the device's current link and ctx_.codecOf the codec its session sends
 * on, so events of a replaced link can be told apart. Losing the current link starts a timed wait,
 * which a new registration cancels or finalizeDisconnect follows.
 */
#include "app/controller/devices/device_links.h"

#include "app/controller/audio/audio_settings.h"
#include "app/controller/audio/audio_streams.h"
#include "app/controller/camera/camera_capture.h"
#include "app/controller/camera/camera_stream.h"
#include "app/controller/core/controller_prefs.h"
#include "app/controller/devices/command_dispatcher.h"
#include "app/controller/display/virtual_display.h"
#include "app/controller/input/touch_settings.h"
#include "app/controller/routes/route_upkeep.h"
#include "app/controller/streams/screen_stream.h"
#include "app/controller/streams/stream_requests.h"
#include "app/l10n/bidi.h"
#include "app/link/codec/control_codec.h"
#include "app/link/diag/diag_peer_link.h"
#include "app/link/session/session_manager.h"
#include "app/link/session/stream_switch_gate.h"
#include "app/link/transport/composite_host_transport.h"
#include "app/link/trust/blocked_devices.h"
#include "app/controller/wfd/wifi_direct_upkeep.h"
#include "app/link/wfd/p2p_upgrade_host.h"
#include "app/services/audio/audio_caster_client.h"
#include "app/services/audio/mic_receiver_client.h"
#include "app/services/desktop/devices/input_injector_client.h"
#include "app/services/desktop/devices/pen_curve.h"
#include "app/services/desktop/devices/virtual_hid_health.h"
#include "app/services/display/driver_manager.h"
#include "app/services/links/wifi_direct_client.h"
#include "app/services/screen/stream_engine.h"

#include <QTimer>

namespace app {
namespace {

// Hotspot and LAN links share one label, as both are plain Wi-Fi to the user. The return after the
// switch covers a value outside the listed kinds.
QString connectedLabel(TransportKind kind) {
  switch (kind) {
    case TransportKind::usb: return QStringLiteral("USB");
    case TransportKind::wifiDirect: return QStringLiteral("Wi-Fi Direct");
    case TransportKind::hotspot:
    case TransportKind::wifiLan: return QStringLiteral("Wi-Fi");
  }
  return QStringLiteral("Wi-Fi");
}

// A one-shot timer's handle taken out in its own callback: released on a later turn.
void releaseLater(std::unique_ptr<TimerHandle> handle) {
  if (!handle) return;
  // The zero-delay shot keeps the handle alive until the event loop runs again, so the callback
  // that is still running does not lose its own timer. The shared_ptr makes the lambda copyable,
  // which a captured unique_ptr would not allow.
  QTimer::singleShot(0, [keep = std::shared_ptr<TimerHandle>(std::move(handle))] {});
}

// Decides between the long and the short reconnect wait in onDisconnected: a single held stream is
// enough for the long one.
bool holdsAnyStream(const SessionManager& sessions, const QString& deviceId) {
  for (StreamFunction f : allStreamFunctions()) {
    if (sessions.holds(deviceId, f)) return true;
  }
  return false;
}

}  // namespace

DeviceLinks::DeviceLinks(ControllerContext& ctx) : ctx_(ctx) {
  // The switches are read through ctx_ on each call, so a change by the user counts for the next
  // link. Without a routes object every route counts as enabled.
  LinkAdmission::Inputs in;
  in.usbEnabled = [this] { return ctx_.routes ? ctx_.routes->switches.usb : true; };
  in.lanEnabled = [this] { return ctx_.routes ? ctx_.routes->switches.lan : true; };
  in.wifiDirectEnabled = [this] { return ctx_.routes ? ctx_.routes->switches.wifiDirect : true; };
  in.pcRunsGroup = [this] { return pcRunsGroup(); };
  // records_ is still null at this point and is created further down, so this hook may only be
  // called once the constructor has finished.
  in.pendingLinks = [this] { return records_->pendingCount(); };
  in.log = [this](const QString& line) { ctx_.addLog(line); };
  in.sessions = ctx_.sessions;
  admission_ = std::make_unique<LinkAdmission>(in);

  // These hooks are the path back from the records during activation. They capture this, so the
  // records must not call them after this object is gone.
  AuthLinks::Functions f;
  f.kindOf = [this](const QString& host) { return kindOf(host); };
  f.registerSession = [this](DeviceLink* link) { return registerSession(link); };
  f.sendInitialCommands = [this](DeviceLink* link) { sendInitialCommands(link); };
  f.activated = [this](DeviceLink* link, bool paired) { onActivated(link, paired); };
  f.dispatch = [this](DeviceLink* link, const QString& command) { dispatch(link, command); };
  f.closeLink = [this](DeviceLink* link) { closeLink(link); };
  f.log = [this](const QString& line) { ctx_.addLog(line); };
  records_ = std::make_unique<AuthLinks>(f, ctx_.clock);
}

DeviceLinks::~DeviceLinks() { dispose(); }

// ---- admission ----

bool DeviceLinks::pcRunsGroup() const {
  // Needs both the Wi-Fi Direct switch and the "wgo" role. Without routes the answer is false,
  // unlike the route switches above, which then default to true.
  return ctx_.routes && ctx_.routes->switches.wifiDirect &&
         ctx_.routes->switches.wifiDirectRole == QLatin1String("wgo");
}

TransportKind DeviceLinks::kindOf(const QString& remoteHost) const {
  // The tether prefix and the group role both feed the classification, so the same host address
  // can give a different kind after either of them changes.
  const std::optional<QString> prefix = ctx_.sessions ? ctx_.sessions->tetherPrefix() : std::nullopt;
  return transportKindFromHost(remoteHost, prefix, pcRunsGroup());
}

bool DeviceLinks::acceptTcp(const QString& deviceId, const QString& name, const QString& remoteHost) {
  return admission_->acceptTcp(deviceId, name, remoteHost);
}

bool DeviceLinks::acceptUsb(const QString& deviceId, const QString& name, const QString& remoteHost) {
  return admission_->acceptUsb(deviceId, name, remoteHost);
}

QString DeviceLinks::lastRefusal() const {
  const QString reason = admission_->rejectReason();
  // An empty reason is reported as "MAX_DEVICES", the same string for which onLinkEvent shows the
  // host-full notice.
  return reason.isEmpty() ? QStringLiteral("MAX_DEVICES") : reason;
}

// ---- authentication hooks ----

SessionAuthHost::Functions DeviceLinks::authFunctions() {
  // The returned functions capture this and are held by the authentication host, so this object
  // has to outlive their use.
  SessionAuthHost::Functions f;
  f.send = [this](DeviceLink* link, const QString& command) { records_->send(link, command); };
  f.closeLink = [this](DeviceLink* link) { closeLink(link); };
  f.onAuthenticated = [this](DeviceLink* link, const Auth2Keys& keys, bool paired, bool remembered) {
    onAuthenticated(link, keys, paired, remembered);
  };
  f.log = [this](const QString& line) {
    ctx_.addLog(line);
    // The native log is skipped once the controller is disposed, while the in-app log above still
    // gets the line.
    if (!ctx_.disposed && ctx_.nativeLog) ctx_.nativeLog(line);
  };
  f.notify = [this] { ctx_.notify(); };
  f.onAuthRejected = [this](const QString& name, const QString& reason) { onAuthRejected(name, reason); };
  f.onSaved = [this](const QString& name) {
    // The name comes from the device, so it passes through logSafe before it is logged or shown.
    // The notice also isolates it, so that a right-to-left name does not reorder the text around
    // it.
    const QString safe = logSafe(name);
    ctx_.addLog(QStringLiteral("Đã tin cậy ") + safe + QStringLiteral(" qua cáp USB — đã lưu thiết bị"));
    ctx_.showNotice(
        app::tr(QStringLiteral("Đã tin cậy \"") + app::isolated(safe) +
                    QStringLiteral("\" qua cáp USB — lần sau nối Wi-Fi / Wi-Fi Direct không cần mã. Không phải máy "
                                   "của bạn? Mở Kết nối để Quên hoặc Chặn."),
                QStringLiteral("Trusted \"") + app::isolated(safe) +
                    QStringLiteral("\" over the USB cable — Wi-Fi / Wi-Fi Direct will connect without a code. Not "
                                   "your device? Open Connections to Forget or Block it.")),
        NoticeQueue::kDefaultDurMs, false);
  };
  // Reports busy while the Wi-Fi Direct client has a dialog open; without that client the answer
  // is false.
  f.busy = [this] { return ctx_.deps.wifiDirect && ctx_.deps.wifiDirect->dialogOpen(); };
  return f;
}

void DeviceLinks::ensureAuthHost() {
  if (authSet_ || !ctx_.auth) return;
  records_->setAuthHost(ctx_.auth);
  authSet_ = true;
}

void DeviceLinks::closeLink(DeviceLink* link) {
  // The raw pointer serves only as a lookup key and is not dereferenced, so a pointer to a link
  // that is already gone is harmless here. The weak reference must still lock before the close is
  // started.
  const auto it = live_.find(link);
  if (it == live_.end()) return;
  if (auto l = it->second.lock()) ctx_.spawn(l->close());
}

void DeviceLinks::onAuthRejected(const QString& name, const QString& reason) {
  if (ctx_.disposed) return;
  // Two reasons reach the user: "unpaired" as a passing notice, and "outdated" as a prompt that
  // stays until dismissOutdatedPrompt resets it. Any other reason is ignored here.
  if (reason == QLatin1String("unpaired")) {
    const QString safe = logSafe(name);
    ctx_.showNotice(app::tr(safe + QStringLiteral(" chưa ghép với máy này — bấm Nối trên thiết bị đó để ghép bằng mã."),
                            safe + QStringLiteral(" is not paired with this PC — tap Connect on that device to pair "
                                                  "with a code.")),
                    NoticeQueue::kDefaultDurMs, false);
  } else if (reason == QLatin1String("outdated")) {
    outdatedDevicePrompt = name;
    ctx_.notify();
  }
}

// ---- link events ----

void DeviceLinks::onLinkEvent(const DeviceLinkEvent& event) {
  if (ctx_.disposed) return;
  ensureAuthHost();
  switch (event.type) {
    case DeviceLinkEventType::connected:
      if (!event.link) return;
      // Entered before attach, because closeLink and registerSession look the link up in live_ and
      // would not find it if authentication acted on it during the attach.
      live_[event.link.get()] = event.link;
      records_->attach(event.link);
      return;
    case DeviceLinkEventType::disconnected:
      if (event.link) onDisconnected(event.link);
      return;
    case DeviceLinkEventType::rejected:
      // Other refusal reasons pass without a notice. A device that sent no name is shown by its
      // id.
      if (event.reason == QLatin1String("MAX_DEVICES")) {
        noticeHostFull(event.deviceId, event.name.isEmpty() ? event.deviceId : event.name);
      }
      return;
  }
}

// Every lost link is removed from live_, the authentication host and the records, but only the
// loss of the device's current link starts a reconnect wait. The session stays registered and
// keeps its codec and streams until that wait ends.
void DeviceLinks::onDisconnected(const DeviceLinkPtr& link) {
  DeviceLink* raw = link.get();
  live_.erase(raw);
  if (ctx_.auth) ctx_.auth->onLinkGone(raw);
  const QString id = link->deviceId();
  const auto current = ctx_.linkOf.find(id);
  // Its record goes; a session in its reconnect wait keeps the codec it holds.
  records_->detach(raw);
  if (current == ctx_.linkOf.end() || current->second.get() != raw) return;  // pending, refused or superseded

  // The device's current link was lost: keep the session for a while.
  ctx_.linkOf.erase(current);
  // What its link left waiting goes with it.
  if (ctx_.dispatcher) ctx_.dispatcher->forgetDevice(id);
  if (ctx_.wfd) ctx_.wfd->onWdSessionDropped(id);
  // The mark, the deadline and the timer belong together: clearReconnect removes all three, and
  // stopReconnectWait takes the timer's presence as the sign that a wait is running.
  reconnecting.insert(id);
  reconnectTimers_.erase(id);
  // Touch and pen of the screen holder lift now, not when the wait ends.
  if (ctx_.sessions && ctx_.sessions->holds(id, StreamFunction::screen) && ctx_.injector) ctx_.injector->liftAll();
  const bool holder = ctx_.sessions && holdsAnyStream(*ctx_.sessions, id);
  // A device holding a stream gets 10,000 ms to come back, an idle one 2,500 ms, so an idle device
  // gives up its session sooner.
  const qint64 waitMs = holder ? kHolderWaitMs : kIdleWaitMs;
  ctx_.addLog(logSafe(ctx_.deviceName(id)) + QStringLiteral(" rớt link → giữ phiên ") + QString::number(waitMs) +
              QStringLiteral(" ms chờ nối lại") + (holder ? QStringLiteral(" (đang giữ luồng)") : QString()));
  // The deadline is wall-clock time for the views, while the timer runs on the duration. For a
  // stream holder lost at wall time 1,000,000 the views count down to 1,010,000.
  reconnectDeadlines[id] = ctx_.clock.wallMs() + waitMs;
  // The callback captures the id by value, because the link it was read from may be gone when the
  // timer fires.
  reconnectTimers_[id] = ctx_.clock.schedule(waitMs, false, [this, id, waitMs] { onReconnectExpired(id, waitMs); });
  // Told once the wait's end is known, so views show the wait with its deadline.
  ctx_.notify();
}

// Runs inside the timer's own callback, and deviceId refers to the string that callback captured.
// The handle is therefore moved out of the map and released on a later turn, which keeps the id
// valid through finalizeDisconnect.
void DeviceLinks::onReconnectExpired(const QString& deviceId, qint64 waitMs) {
  auto timer = reconnectTimers_.extract(deviceId);
  if (!timer.empty()) releaseLater(std::move(timer.mapped()));
  reconnectDeadlines.erase(deviceId);
  if (ctx_.disposed) return;
  // A current link means the device is back, so its session must not be ended by an old wait.
  if (ctx_.linkOf.count(deviceId)) return;  // it came back
  reconnecting.remove(deviceId);
  ctx_.addLog(logSafe(ctx_.deviceName(deviceId)) + QStringLiteral(" không nối lại sau ") + QString::number(waitMs) +
              QStringLiteral(" ms → dọn phiên"));
  finalizeDisconnect(deviceId);
}

// ---- activation ----

void DeviceLinks::onAuthenticated(DeviceLink* link, const Auth2Keys& keys, bool paired, bool remembered) {
  if (ctx_.disposed) return;
  // The keys are parked here only while activate runs, so that registerSession, which gets no keys
  // as an argument, can store them in ctx_.keysOf. The reset afterwards stops a later activation
  // from picking up keys of another link.
  activatingKeys_ = std::make_shared<const Auth2Keys>(keys);
  records_->activate(link, keys, paired, remembered);
  activatingKeys_.reset();
}

// Makes this link the device's current one and returns false if the session manager has no room.
// The older state of the device is dropped only after registration succeeded, so a refusal leaves
// it untouched.
bool DeviceLinks::registerSession(DeviceLink* link) {
  if (ctx_.disposed || !ctx_.sessions) return false;
  const QString id = link->deviceId();
  const QString name = link->displayName();
  // Must be read before registration and before clearReconnect, as those change both answers. A
  // device returning within its wait is not new and gets no connected toast in onActivated.
  activatingNew_ = !ctx_.sessions->isRegistered(id) && !reconnectTimers_.count(id);
  if (!ctx_.sessions->registerSession(id, name, link->remoteHost())) {
    ctx_.addLog(QStringLiteral("Từ chối ") + logSafe(name) + QStringLiteral(": đã đủ số thiết bị tối đa"));
    noticeHostFull(id, name);
    return false;  // the records send "BYE:max_devices" and close the link 150 ms later
  }

  // Cancels the wait first, otherwise its timer could still fire for a session that has just
  // resumed. Commands and diagnostics left from the previous link are dropped along with the old
  // codec.
  clearReconnect(id);
  dropSessionCodec(id);
  if (ctx_.dispatcher) ctx_.dispatcher->forgetDevice(id);
  if (ctx_.diag) ctx_.diag->dropDevice(id);

  const auto live = live_.find(link);
  DeviceLinkPtr strong = live == live_.end() ? nullptr : live->second.lock();
  // Set before the older links are closed below. Their disconnected events then find a different
  // current link in onDisconnected and return without starting a reconnect wait.
  if (strong) ctx_.linkOf[id] = strong;
  ctx_.codecOf[id] = records_->codecOf(link);
  if (activatingKeys_) ctx_.keysOf[id] = activatingKeys_;
  if (ctx_.wfd) {
    // The transport kind is taken from the session just registered, so the Wi-Fi Direct upkeep
    // learns which route the device now uses.
    for (const SessionInfo& s : ctx_.sessions->sessions()) {
      if (s.id == id) {
        ctx_.wfd->onWdSessionReplaced(id, s.kind);
        break;
      }
    }
  }

  // Older links of the same device go.
  for (const DeviceLinkPtr& other : liveLinksOf(id)) {
    if (other.get() == link) continue;
    ctx_.addLog(QStringLiteral("Đóng link cũ của ") + logSafe(name) + QStringLiteral(" (máy vừa nối lại)"));
    closeLink(other.get());
  }
  return true;
}

// Brings a newly activated device in line with the PC's current settings: microphone processing,
// touch keyboard, pen curve, camera save target and channel ports. All but the virtual-touch state
// go out directly.
void DeviceLinks::sendInitialCommands(DeviceLink* link) {
  const std::shared_ptr<ControlCodec> codec = records_->codecOf(link);
  if (!codec) return;
  codec->sendCommand(ctx_.audioSettings->micDspCommand());
  codec->sendCommand(ctx_.touch->touchKeyboardCommand());
  codec->sendCommand(penCurveCommand(ctx_.touch->penCurve));
  // The virtual-touch state follows once the health is read, on this codec while it is still
  // the device's.
  auto tellTouchState = [](ControllerContext& ctx, QString id, std::weak_ptr<ControlCodec> sent) -> QCoro::Task<> {
    // The lambda captures nothing and takes its values as parameters, because those live in the
    // coroutine frame while the lambda object ends with this function. The guard tells after the
    // wait whether ctx still exists.
    const auto guard = ctx.lifetime.guard();
    const bool off = co_await ctx.touch->refreshVirtualTouch();
    if (!guard || ctx.disposed) co_return;
    const std::shared_ptr<ControlCodec> codec = sent.lock();
    const auto it = ctx.codecOf.find(id);
    // Comparing codecs, not just ids, catches a device that reconnected during the wait: its new
    // codec is sent the state by its own activation.
    if (!codec || it == ctx.codecOf.end() || it->second != codec) co_return;
    codec->sendCommand(virtualTouchCommand(off));
  };
  ctx_.spawn(tellTouchState(ctx_, link->deviceId(), codec));
  codec->sendCommand(QStringLiteral("CAMERA_SAVE_TARGET:") + captureTargetName(ctx_.capture->captureTarget));
  codec->sendCommand(encodeChannelPorts(activeChannelPorts()));
}

void DeviceLinks::onActivated(DeviceLink* link, bool paired) {
  const QString id = link->deviceId();
  const QString name = app::isolated(logSafe(link->displayName()));
  // activatingNew_ was set by registerSession in the same activation, so a device resuming after a
  // short drop shows no toast.
  if (activatingNew_) {
    const QString label = connectedLabel(kindOf(link->remoteHost()));
    const QString text = app::tr(name + QStringLiteral(" đã kết nối qua ") + label,
                                 name + QStringLiteral(" connected over ") + label);
    ctx_.showNotice(text, 4'000, false);
    // The sequence number starts at 1 and grows with each toast, so two toasts with the same text
    // still differ, for example when one device connects twice.
    deviceConnected = ConnectedToast{deviceConnected ? deviceConnected->seq + 1 : 1, text};
  }
  activatingNew_ = false;
  autoScreen(id);
  // Clear commands received before authentication were counted and dropped by the records;
  // they never run with the rights of the authenticated device.
  ctx_.notify();
}

void DeviceLinks::autoScreen(const QString& deviceId) {
  if (!ctx_.prefs) return;
  // Read before rememberDevice adds the id; the other way round every device would count as known.
  // A device's first connection therefore only records it, and the screen can start by itself from
  // the second one on.
  const bool known = ctx_.prefs->knownDevices().contains(deviceId);
  ctx_.prefs->rememberDevice(deviceId);
  if (!ctx_.prefs->autoStartScreen || !known) return;
  // Assigning to the map replaces a timer still waiting for this device, so quick reconnects lead
  // to one start, 1,200 ms after the last activation.
  autoScreenTimers_[deviceId] = ctx_.clock.schedule(kAutoScreenDelayMs, false, [this, deviceId] {
    auto timer = autoScreenTimers_.extract(deviceId);
    if (!timer.empty()) releaseLater(std::move(timer.mapped()));
    // Everything is checked again because 1,200 ms have passed: the setting may be off, the link
    // lost, or the screen taken or requested by another device.
    if (ctx_.disposed || !ctx_.prefs->autoStartScreen || !ctx_.linkOf.count(deviceId)) return;
    if (ctx_.sessions->holder(StreamFunction::screen)) return;
    if (ctx_.streams && ctx_.streams->pendingOf(StreamFunction::screen)) return;
    ctx_.addLog(QStringLiteral("Tự bật stream màn hình → ") + logSafe(ctx_.deviceName(deviceId)));
    ctx_.spawn(ctx_.screen->setScreenDevice(deviceId, QStringLiteral("auto-usb")));
  });
}

// Commands from a link that was replaced are dropped, so an old connection cannot act for the
// session the newer one took over.
void DeviceLinks::dispatch(DeviceLink* link, const QString& command) {
  if (ctx_.disposed) return;
  const QString id = link->deviceId();
  const auto it = ctx_.linkOf.find(id);
  if (it == ctx_.linkOf.end() || it->second.get() != link) return;  // not the device's current link
  if (ctx_.dispatcher) ctx_.dispatcher->onCommand(id, command);
}

// ---- host-full notice ----

void DeviceLinks::noticeHostFull(const QString& deviceId, const QString& name) {
  // Blocked devices are left out before the rate gate is asked, so they raise no notice and use up
  // no turn.
  if (ctx_.deps.blocked && ctx_.deps.blocked->isBlocked(deviceId)) return;
  const qint64 now = ctx_.clock.nowMs();
  // The gate works per device on the monotonic clock with a 60,000 ms spacing, so a device that
  // retries every few seconds does not flood the user with notices.
  if (!hostFullNoticeAt_.allow(deviceId, now)) return;
  const QString n = QString::number(SessionManager::kMaxSessions);
  const QString safe = logSafe(name);
  ctx_.showNotice(
      app::tr(QStringLiteral("Đã đủ ") + n + QStringLiteral(" thiết bị — chưa nhận “") + safe +
                  QStringLiteral("”. Ngắt một máy để nối máy này."),
              QStringLiteral("Already ") + n + QStringLiteral(" devices connected — “") + safe +
                  QStringLiteral("” was not accepted. Disconnect one to connect it.")),
      NoticeQueue::kDefaultDurMs, false);
}

// ---- end of a session ----

void DeviceLinks::clearReconnect(const QString& deviceId) {
  // Erasing the handle is what cancels the timer. This must not be called from inside that timer's
  // callback, which is why onReconnectExpired removes the entry in its own way.
  reconnectTimers_.erase(deviceId);
  reconnectDeadlines.erase(deviceId);
  reconnecting.remove(deviceId);
}

void DeviceLinks::dropSessionCodec(const QString& deviceId) {
  // A link still connected keeps its record (and the codec) until it is gone.
  ctx_.codecOf.erase(deviceId);
}

// Ends a session whether or not its link still stands. The order matters: what the device held is
// read and its streams are told before unregister, since the holder checks depend on the session,
// and the display is restored only afterwards.
void DeviceLinks::finalizeDisconnect(const QString& deviceId) {
  // With the entry gone, a later disconnected event for the link no longer matches a current link
  // and starts no reconnect wait.
  ctx_.linkOf.erase(deviceId);
  if (ctx_.dispatcher) ctx_.dispatcher->forgetDevice(deviceId);
  ctx_.keysOf.erase(deviceId);
  if (ctx_.wfd) ctx_.wfd->onWdSessionEnded(deviceId);
  if (ctx_.p2p) {
    ctx_.p2p->onDeviceGone(deviceId);
    ctx_.spawn(ctx_.p2p->dropWgoClient(deviceId));
  }
  SessionManager& sessions = *ctx_.sessions;
  if (ctx_.streams) ctx_.streams->dropDeviceMarks(deviceId);
  // The camera holder's codec, kept to tell it how a running recording ended.
  std::shared_ptr<ControlCodec> cameraCodec;
  // Copied before dropSessionCodec erases the map entry; the shared pointer keeps the codec alive
  // for the camera stream.
  if (const auto it = ctx_.codecOf.find(deviceId); it != ctx_.codecOf.end()) cameraCodec = it->second;
  dropSessionCodec(deviceId);
  if (ctx_.diag) ctx_.diag->dropDevice(deviceId);
  // Remembered now, because after unregister the session manager can no longer say that this
  // device held the screen.
  const bool heldScreen = sessions.holds(deviceId, StreamFunction::screen);
  if (sessions.holds(deviceId, StreamFunction::camera) && ctx_.camStream) {
    ctx_.camStream->onHolderGone(deviceId, std::move(cameraCodec));
  }
  // The cast and the receiver stop now, outside their queues; a start still under way stops
  // again when it ends.
  if (ctx_.audioStreams) {
    ctx_.audioStreams->onHolderGone(deviceId, StreamFunction::audio);
    ctx_.audioStreams->onHolderGone(deviceId, StreamFunction::mic);
  }
  sessions.unregister(deviceId);
  if (ctx_.routes) ctx_.routes->removeAllowed(deviceId);
  if (ctx_.switchGate) ctx_.switchGate->removeDevice(deviceId);
  if (heldScreen) {
    // Started once the session is gone: a restore that ends at once must not find this device
    // still holding the screen.
    auto cleanUp = [](ControllerContext& ctx, Lifetime::Guard guard) -> QCoro::Task<> {
      // A cast that did not stop keeps the monitor it captures.
      const bool stopped = co_await ctx.stream->stopEngine();
      // A stop reported as failed ends the cleanup only while the cast is still running; if
      // nothing is casting, the restore goes ahead.
      if (!guard || ctx.disposed || (!stopped && ctx.stream->casting())) co_return;
      if (ctx.sessions->holder(StreamFunction::screen)) co_return;
      co_await ctx.vdisplay->restoreExtend(QStringLiteral("máy giữ màn hình rớt"));
      // The holder is checked again after each wait, as another device may have taken the screen
      // meanwhile and would lose its display to the unplug below.
      if (!guard || ctx.disposed || ctx.sessions->holder(StreamFunction::screen)) co_return;
      ctx.vdisplay->driverManager().unplug();
      co_await ctx.vdisplay->checkDriverStatus();
    };
    ctx_.spawn(cleanUp(ctx_, ctx_.lifetime.guard()));
  }
  ctx_.notify();
}

void DeviceLinks::stopReconnectWait(const QString& deviceId) {
  // Does nothing unless a wait is running, so a second press, or one that comes after the device
  // is back, does not end a session.
  if (!reconnectTimers_.count(deviceId)) return;
  clearReconnect(deviceId);
  ctx_.addLog(logSafe(ctx_.deviceName(deviceId)) + QStringLiteral(": người dùng bấm Dừng chờ nối lại → dọn phiên"));
  finalizeDisconnect(deviceId);
}

// Joins the transport's links with those reported connected here and removes duplicates by
// pointer, so a link known to just one side is still found. The strong references keep the links
// alive while the caller works through the list.
QList<DeviceLinkPtr> DeviceLinks::liveLinksOf(const QString& deviceId) const {
  QList<DeviceLinkPtr> out;
  if (ctx_.transport) {
    for (const DeviceLinkPtr& l : ctx_.transport->links()) {
      if (l && l->deviceId() == deviceId) out.append(l);
    }
  }
  for (const auto& [raw, weak] : live_) {
    auto l = weak.lock();
    if (!l || l->deviceId() != deviceId) continue;
    bool seen = false;
    for (const auto& o : out) seen = seen || o.get() == raw;
    if (!seen) out.append(l);
  }
  return out;
}

void DeviceLinks::endSessionNow(const QString& deviceId) {
  // Collected before the session is ended, so the links to close are known whatever the cleanup
  // changes.
  const QList<DeviceLinkPtr> links = liveLinksOf(deviceId);
  // Any one of the three traces counts. A device in its reconnect wait has no entry in linkOf but
  // still has its session and codec, and is ended too.
  const bool hasSession = ctx_.sessions->isRegistered(deviceId) || ctx_.codecOf.count(deviceId) ||
                          ctx_.linkOf.count(deviceId);
  clearReconnect(deviceId);
  // Runs before the links are closed, so that their disconnected events find no current link and
  // no reconnect wait begins.
  if (hasSession) finalizeDisconnect(deviceId);
  for (const DeviceLinkPtr& l : links) {
    // A link still authenticating is refused by the authentication host with its own reason.
    if (records_->isPending(l.get())) continue;
    if (ctx_.auth) ctx_.auth->onLinkGone(l.get());
    ctx_.spawn(l->close());
  }
}

// ---- dispose ----

void DeviceLinks::cancelTimers() {
  reconnectTimers_.clear();
  reconnectDeadlines.clear();
  cancelAutoScreenTimers();
}

void DeviceLinks::cancelAutoScreenTimers() { autoScreenTimers_.clear(); }

void DeviceLinks::dispose() {
  // Timers go first, so that none fires while the records and codecs are being taken down.
  cancelTimers();
  records_->dispose();
  for (const auto& [id, codec] : ctx_.codecOf) {
    if (codec) codec->dispose();
  }
  // Emptying the map also makes a second call harmless for the codecs, which matters because the
  // destructor calls dispose again.
  ctx_.codecOf.clear();
}

// ---- the controller's getters ----

std::optional<QString> DashboardController::outdatedDevicePrompt() const { return links_->outdatedDevicePrompt; }
std::optional<ConnectedToast> DashboardController::deviceConnected() const { return links_->deviceConnected; }
QSet<QString> DashboardController::reconnecting() const { return links_->reconnecting; }
// Gives the wall-clock end of the wait in milliseconds, or nothing when the device is not waiting
// to reconnect.
std::optional<qint64> DashboardController::reconnectDeadline(const QString& deviceId) const {
  auto it = links_->reconnectDeadlines.find(deviceId);
  if (it == links_->reconnectDeadlines.end()) return std::nullopt;
  return it->second;
}
// False during a reconnect wait, although the session is still registered then: only a current
// link counts.
bool DashboardController::isConnected(const QString& deviceId) const { return ctx_.linkOf.count(deviceId) != 0; }
void DashboardController::stopReconnectWait(const QString& deviceId) { links_->stopReconnectWait(deviceId); }
QStringList DashboardController::knownDevices() const { return prefs_->knownDevices(); }

}  // namespace app
