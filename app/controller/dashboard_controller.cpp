// The controller's skeleton: what it creates, what init starts and in which order, the
// periodic ticks, the change signal, and what dispose releases and in which order.
#include "app/controller/dashboard_controller.h"

#include "app/common/store/preferences.h"
#include "app/controller/audio/audio_settings.h"
#include "app/controller/audio/audio_streams.h"
#include "app/controller/camera/camera_capture.h"
#include "app/controller/camera/camera_stream.h"
#include "app/controller/core/controller_prefs.h"
#include "app/controller/core/in_app_log.h"
#include "app/controller/core/store_faults.h"
#include "app/controller/devices/command_dispatcher.h"
#include "app/controller/diag/diag_reports.h"
#include "app/controller/devices/device_links.h"
#include "app/controller/display/cursor_routing.h"
#include "app/controller/display/display_list.h"
#include "app/controller/display/display_physical.h"
#include "app/controller/display/virtual_display.h"
#include "app/controller/input/touch_settings.h"
#include "app/controller/routes/route_upkeep.h"
#include "app/controller/streams/screen_stream.h"
#include "app/controller/streams/stream_requests.h"
#include "app/controller/wfd/wifi_direct_upkeep.h"
#include "app/link/codec/control_codec.h"
#include "app/link/diag/diag_peer_link.h"
#include "app/link/discovery/usb_tethering_monitor.h"
#include "app/link/routes/reverse_mux_host_transport.h"
#include "app/link/routes/usb_aoa_host_transport.h"
#include "app/link/routes/usb_aoa_retry_policy.h"
#include "app/link/transport/composite_host_transport.h"
#include "app/link/trust/blocked_devices.h"
#include "app/link/trust/wd_trust_store.h"
#include "app/services/audio/audio_caster_client.h"
#include "app/services/audio/mic_receiver_client.h"
#include "app/services/desktop/devices/cursor_router_client.h"
#include "app/services/desktop/devices/display_control_client.h"
#include "app/services/desktop/devices/input_injector_client.h"
#include "app/services/links/pair_requests.h"
#include "app/services/links/usb_host_client.h"
#include "app/services/media/camera_receiver_client.h"
#include "app/services/screen/stream_engine.h"
#include "app/services/settings/font_smoothing_guard.h"

#include "platform/display/desktop_backend.h"

#include <QDebug>
#include <QPointer>

#include <cmath>

namespace app {
namespace {

// Periods and delays are in milliseconds, as the clock's schedule and the notices take them: the
// statistics tick runs once a second and the general tick every two seconds.
constexpr qint64 kStatisticsMs = 1'000;
constexpr qint64 kTickMs = 2'000;
constexpr qint64 kDisplaySettleMs = 400;
constexpr qint64 kPortNoticeMs = 30'000;
// Used only for the wording of the port notice below. The port in use comes from
// activeControlPort(), so changing this number alone moves no listener.
constexpr int kDefaultControlPort = 5000;

}  // namespace

// ---- small shared pieces ----

QString closeActionName(CloseAction action) {
  // There is no default branch, so a compiler with switch warnings on can point here when
  // CloseAction gains a value. The return after the switch covers a value outside the enum and
  // falls back to asking.
  switch (action) {
    case CloseAction::ask:
      return QStringLiteral("ask");
    case CloseAction::tray:
      return QStringLiteral("tray");
    case CloseAction::exit:
      return QStringLiteral("exit");
  }
  return QStringLiteral("ask");
}

// Reverses closeActionName by comparing the text with each action's own name, so the spellings
// live in one place. The comparison is exact: "tray" gives CloseAction::tray, while "Tray", an
// unknown word or an absent text gives nullopt. A new action must also be added to the list in
// this loop, or its stored name will not be read back.
std::optional<CloseAction> parseCloseAction(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  for (auto action : {CloseAction::ask, CloseAction::tray, CloseAction::exit}) {
    if (closeActionName(action) == *text) return action;
  }
  return std::nullopt;
}

void ControllerContext::send(const QString& deviceId, const QString& command) const {
  // Uses find rather than an index so that an unknown id adds no entry. A device without a codec,
  // or with a null one, makes the command vanish silently; the caller gets no sign that nothing
  // was sent.
  auto it = codecOf.find(deviceId);
  if (it == codecOf.end() || !it->second) return;
  it->second->sendCommand(command);
}

// Searches the current sessions for the id and falls back to the id itself, so the caller has
// something to show even for a device without a session or before the session manager is set.
QString ControllerContext::deviceName(const QString& deviceId) const {
  if (sessions) {
    for (const auto& s : sessions->sessions()) {
      if (s.id == deviceId) return s.name;
    }
  }
  return deviceId;
}

// The error handler keeps its own copy of addLog, taken when the task is spawned, so it needs
// nothing from the context once the task fails. The copy is tested because calling an empty
// function would throw.
void ControllerContext::spawn(QCoro::Task<> task) const {
  auto sink = addLog;
  app::spawn(std::move(task), [sink](const QString& error) {
    if (sink) sink(QStringLiteral("Lỗi tác vụ nền: ") + error);
  });
}

// ---- construction ----

DashboardController::DashboardController(ControllerDeps deps, CloseAction closeAction)
    : ctx_(deps), initialCloseAction_(closeAction) {
  auto& ctx = ctx_;
  // These callbacks are set before any client or unit is built, because the units get ctx by
  // reference and reach the controller through them. They may only be called once the members they
  // use exist.
  ctx.notify = [this] { notify(); };
  ctx.addLog = [this](const QString& line) { addLog(line); };
  ctx.showNotice = [this](const QString& text, qint64 durMs, bool important) { showNotice(text, durMs, important); };
  ctx.showActionNotice = [this](const QString& text, qint64 durMs, const QString& label, std::function<void()> action) {
    // This callback goes straight to the queue instead of through showNotice, so it needs its own
    // check for disposal. A notice with an action is always queued as not important.
    if (ctx_.disposed) return;
    notices_->show(text, durMs, false, label, std::move(action));
  };
  // Sends the line to the main program through the microphone client, so it must not be called
  // before mic_ is created below.
  ctx.nativeLog = [this](const QString& line) { ctx_.spawn(mic_->logLine(line)); };

  // Plugin clients and registries, in this order; only the display client's handler of the
  // main program's display changes is installed now.
  display_ = std::make_unique<DisplayControlClient>(deps.messenger);
  injector_ = std::make_unique<InputInjectorClient>(deps.messenger);
  // The stream engine switches the desktop's font smoothing while it casts.
  if (!ctx.deps.fontSmoothing) ctx.deps.fontSmoothing = &FontSmoothingGuard::instance();
  // The font smoothing pointer is taken from ctx.deps, not from the deps parameter: the default
  // was filled in only in the context's copy, and the parameter is still null when the caller gave
  // none.
  stream_ = std::make_unique<StreamEngine>(deps.messenger, ctx.deps.fontSmoothing, deps.gpuPref);
  camera_ = std::make_unique<CameraReceiverClient>(deps.messenger);
  audio_ = std::make_unique<AudioCasterClient>(deps.messenger);
  mic_ = std::make_unique<MicReceiverClient>(deps.messenger);
  usb_ = std::make_unique<UsbHostClient>(deps.messenger, ctx.clock);
  // Without a Bluetooth LE dependency there are no pair requests and pairRequests_ stays null. The
  // interfaces dependency used further down has no such test and must be given.
  if (deps.ble) pairRequests_ = std::make_unique<PairRequests>(*deps.ble, ctx.clock);
  usbRetry_ = std::make_unique<UsbAoaRetryPolicy>();
  sessions_ = std::make_unique<SessionManager>();
  discovery_ = std::make_unique<UdpDiscovery>([] { return activeControlPort(); }, ctx.clock, deps.discovery);
  cursor_ = std::make_unique<CursorRouterClient>(deps.messenger);
  tether_ = std::make_unique<UsbTetheringMonitor>(ctx.clock, *deps.interfaces);
  // The context only borrows these pointers; the controller's unique_ptr members own the objects.
  // Units find the clients and each other through ctx, so a client that is replaced would need its
  // pointer here set again.
  ctx.display = display_.get();
  ctx.injector = injector_.get();
  ctx.stream = stream_.get();
  ctx.audio = audio_.get();
  ctx.mic = mic_.get();
  ctx.cursor = cursor_.get();
  ctx.camera = camera_.get();
  ctx.usb = usb_.get();
  ctx.usbRetry = usbRetry_.get();
  ctx.sessions = sessions_.get();
  ctx.discovery = discovery_.get();
  ctx.tether = tether_.get();

  // The in-app log forwards to the main program's log; notices hold at most three.
  log_ = std::make_unique<InAppLog>(
      ctx.clock, [&ctx](const QString& line) { ctx.nativeLog(line); }, [this] { notify(); });
  notices_ = std::make_unique<NoticeQueue>(ctx.clock, [this] { notify(); });
  storeFaults_ = std::make_unique<StoreFaults>(ctx);
  ctx.log = log_.get();
  ctx.notices = notices_.get();
  // The trust and block lists report their read and write failures in the in-app log.
  auto storeLog = [this](const QString& line) { addLog(logSafe(line)); };
  if (deps.trust) deps.trust->setLog(storeLog);
  if (deps.blocked) deps.blocked->setLog(storeLog);

  // Feature units.
  prefs_ = std::make_unique<ControllerPrefs>(ctx, closeAction);
  links_ = std::make_unique<DeviceLinks>(ctx);
  dispatcher_ = std::make_unique<CommandDispatcher>(ctx);
  streams_ = std::make_unique<StreamRequests>(ctx);
  screen_ = std::make_unique<ScreenStream>(ctx);
  routes_ = std::make_unique<RouteUpkeep>(ctx);
  virtualDisplay_ = std::make_unique<VirtualDisplay>(ctx);
  displayList_ = std::make_unique<DisplayList>(ctx);
  physical_ = std::make_unique<DisplayPhysicalLayout>(ctx);
  routing_ = std::make_unique<CursorRouting>(ctx);
  touch_ = std::make_unique<TouchSettings>(ctx);
  camStream_ = std::make_unique<CameraStream>(ctx);
  capture_ = std::make_unique<CameraCapture>(ctx);
  audioSettings_ = std::make_unique<AudioSettings>(ctx);
  audioStreams_ = std::make_unique<AudioStreams>(ctx);
  wifiDirect_ = std::make_unique<WifiDirectUpkeep>(ctx);
  diagReports_ = std::make_unique<DiagReports>(ctx);
  // The unit pointers are filled in only after the last unit is built. A unit's constructor may
  // therefore keep ctx but must not reach for another unit through it; such work belongs in init
  // or later.
  ctx.prefs = prefs_.get();
  ctx.links = links_.get();
  ctx.dispatcher = dispatcher_.get();
  ctx.streams = streams_.get();
  ctx.screen = screen_.get();
  ctx.routes = routes_.get();
  ctx.vdisplay = virtualDisplay_.get();
  ctx.displays = displayList_.get();
  ctx.phys = physical_.get();
  ctx.routing = routing_.get();
  ctx.touch = touch_.get();
  ctx.camStream = camStream_.get();
  ctx.capture = capture_.get();
  ctx.audioSettings = audioSettings_.get();
  ctx.audioStreams = audioStreams_.get();
  ctx.wfd = wifiDirect_.get();
  ctx.diagReports = diagReports_.get();

  // Objects that call back into the units.
  switchGate_ = streams_->makeGate();
  ctx.switchGate = switchGate_.get();
  // Screens watch the stream switch question through `changed` too (it also ends by the gate's timer).
  connect(switchGate_.get(), &StreamSwitchGate::promptChanged, this, [this] { notify(); });
  SessionAuthStores stores{deps.identity, deps.trust, deps.blocked};
  // Needs links_ to exist already, since the functions it calls back into come from there. The
  // order in which dispose closes the two follows from this.
  auth_ = std::make_unique<SessionAuthHost>(links_->authFunctions(), ctx.clock, stores);
  ctx.auth = auth_.get();
  // Screens watch the pairing prompt through `changed`.
  connect(auth_.get(), &SessionAuthHost::promptChanged, this, [this] { notify(); });
  diag_ = dispatcher_->makeDiag();
  ctx.diag = diag_.get();

  // The three transports, joined in the order USB, reverse dial, TCP.
  auto acceptTcp = [this](const QString& id, const QString& name, const QString& host) {
    // The direct TCP transport and the reverse dial share this acceptance and the same refusal
    // reason, so a device is judged by the same rules on both. USB has its own acceptance in
    // links_.
    return links_->acceptTcp(id, name, host);
  };
  auto reason = [this] { return links_->lastRefusal(); };
  tcp_ = std::make_unique<TcpHostTransport>(acceptTcp, reason, ctx.clock, deps.tcp);
  rev_ = std::make_unique<ReverseMuxHostTransport>(deps.messenger, acceptTcp, reason, ctx.clock);
  usbT_ = std::make_unique<UsbAoaHostTransport>(
      deps.messenger,
      [this](const QString& id, const QString& name, const QString& host) { return links_->acceptUsb(id, name, host); },
      [this] { return routes_->switches.usb; }, reason, ctx.clock);
  // The list holds plain pointers to transports the controller still owns. init and finishDispose
  // start and stop them through this joined one, while the port notice asks tcp_ directly.
  transport_ = std::make_unique<CompositeHostTransport>(QList<HostTransport*>{usbT_.get(), rev_.get(), tcp_.get()});
  ctx.tcp = tcp_.get();
  ctx.rev = rev_.get();
  ctx.usbT = usbT_.get();
  ctx.transport = transport_.get();
}

DashboardController::~DashboardController() {
  // The program may have called dispose itself; the flag keeps the teardown from running twice.
  if (!ctx_.disposed) dispose();
  for (const auto& c : connections_) QObject::disconnect(c);
}

// ---- init ----

void DashboardController::init() {
  // Runs once. A second call, or a call after dispose, returns before anything starts, so timers
  // and connections are never doubled and a closed controller cannot be revived.
  if (initialised_ || ctx_.disposed) return;
  initialised_ = true;
  auto& ctx = ctx_;

  // Font smoothing left switched by an earlier run is put back first.
  ctx.spawn(ctx.deps.fontSmoothing->init());
  virtualDisplay_->start();
  // A Wayland session other than GNOME's: the desktop cast and extended is the simulated one.
  if (platform::display::SimulatedForWaylandSession()) {
    if (ctx.nativeLog)
      ctx.nativeLog(QStringLiteral("[desktop] phien Wayland khong phai GNOME -> dung man hinh mo phong"));
    showNotice(app::tr(QStringLiteral("Màn hình thật cần GNOME hoặc phiên X: QEL đang dùng màn hình mô phỏng, nên "
                                      "tablet không nối dài màn hình của bạn. Đăng nhập GNOME hoặc phiên X (Xorg) "
                                      "để dùng."),
                       QStringLiteral("The real desktop needs GNOME or an X session: QEL is using a simulated "
                                      "desktop, so the tablet does not extend your screen. Sign in to GNOME or an X "
                                      "(Xorg) session to use it.")),
               NoticeQueue::kDefaultDurMs, true);
  }

  // The loads of the settings; the route switches decide what starts below.
  prefs_->startLoads();
  // The user's diagonals reach the remembered devices' EDIDs; the cursor router's switches.
  physical_->loadPhysOverrides();
  ctx.spawn(routing_->loadCursorRouter());

  // The statistics timer, then the level poll and the two volume watches; the stored audio
  // settings load now.
  statsTimer_ = ctx.clock.schedule(kStatisticsMs, true, [this] { statisticsTick(); });
  audioSettings_->startWatches();
  ctx.spawn(audioSettings_->loadAudioPrefs());

  // The guard tells a resumed task whether the controller's lifetime still runs. It is taken once
  // here and copied into each of the tasks below.
  auto guard = ctx.lifetime.guard();
  // The lambda captures nothing and takes self and guard as parameters. A coroutine copies its
  // parameters into its own frame, while captures stay in the lambda object, which is gone when
  // init returns and would be read after the first wait.
  auto afterToggles = [](DashboardController* self, Lifetime::Guard guard) -> QCoro::Task<> {
    co_await self->prefs_->transportTogglesLoaded();
    // The guard is tested first, since self may be read only while it holds. The route switches
    // are used only after this wait, so that the stored choices and not the defaults decide what
    // starts.
    if (!guard || self->ctx_.disposed) co_return;
    // The rejoin of the previous run's group, discovery and Bluetooth LE advertising.
    self->wifiDirect_->startAfterSwitches();
    if (self->routes_->switches.lan) co_await self->discovery_->start();
    // Checked again because starting discovery is another wait during which the controller may
    // have been closed. With the LAN switch off, discovery is skipped and the Bluetooth LE step
    // follows directly.
    if (!guard || self->ctx_.disposed) co_return;
    if (self->routes_->switches.wifiDirect) self->ctx_.spawn(self->wifiDirect_->startBleAdvertise());
  };
  ctx.spawn(afterToggles(this, guard));

  // The display list now, on each display change, and once more 400 ms after the last change.
  ctx.spawn(displayList_->refreshDisplays());
  connections_ << connect(display_.get(), &DisplayControlClient::onDisplayChanged, this, [this] { onDisplayChanged(); });

  // Log lines of the transports and of the stream engine go to the in-app log.
  connections_ << connect(transport_.get(), &HostTransport::logs, this, [this](const QString& line) { addLog(line); });
  connections_ << connect(stream_.get(), &StreamEngine::logs, this, [this](const QString& line) { addLog(line); });

  // Faults of the stored files are told from now on; the identity loads.
  storeFaults_->start();
  if (ctx.deps.trust) {
    auto loadTrust = [](DashboardController* self, Lifetime::Guard guard) -> QCoro::Task<> {
      co_await self->ctx_.deps.trust->load();
      // The trust list's load announces its end with a change signal, so screens built before the
      // list was read refresh. The block list needs no such step, because its devicesChanged
      // signal is connected before its load starts.
      if (guard && !self->ctx_.disposed) self->notify();
    };
    ctx.spawn(loadTrust(this, guard));
  }
  if (ctx.deps.blocked) {
    connections_ << connect(ctx.deps.blocked, &BlockedDevices::devicesChanged, this, [this] { notify(); });
    ctx.spawn(ctx.deps.blocked->load());
  }
  // The hotspot-blocking listener, the 4 s firewall check and the 15 s Wi-Fi Direct alive mark.
  wifiDirect_->start();

  // The transports; the port notice once the TCP listener settled.
  ctx.spawn(transport_->start());
  auto afterTcp = [](DashboardController* self, Lifetime::Guard guard) -> QCoro::Task<> {
    // The notice must wait for the listener to settle: only then is it known whether the control
    // port had to move.
    co_await self->tcp_->ready();
    if (guard && !self->ctx_.disposed) self->onTransportStarted();
  };
  ctx.spawn(afterTcp(this, guard));
  connections_ << connect(transport_.get(), &HostTransport::events, this,
                          [this](const DeviceLinkEvent& event) { links_->onLinkEvent(event); });

  connections_ << connect(tether_.get(), &UsbTetheringMonitor::activeChanged, this, [this] {
    if (!ctx_.disposed) routes_->onUsbTetherChanged();
  });
  tether_->start();

  tickTimer_ = ctx.clock.schedule(kTickMs, true, [this] { tick(); });

  ctx.spawn(audioSettings_->refreshAudioDevices());
  ctx.spawn(audioSettings_->refreshMicDevices());
  ctx.spawn(routes_->refreshLocalIps());

  // Device lists: the connection screens rebuild; holder changes re-run the switch prompt.
  connections_ << connect(discovery_.get(), &UdpDiscovery::devicesChanged, this, [this] {
    if (!ctx_.disposed) routes_->onDeviceListChanged();
  });
  connections_ << connect(sessions_.get(), &SessionManager::changed, this, [this] {
    if (!ctx_.disposed) routes_->onDeviceListChanged();
  });
  connections_ << connect(sessions_.get(), &SessionManager::changed, this, [this] {
    // The gate is re-evaluated from a posted call and not inside the signal, so the session
    // manager and its other listeners finish with the change first. Disposal is checked when the
    // posted call runs, as it may have happened in between.
    postToLoop(this, [this] {
      if (!ctx_.disposed) switchGate_->reevaluate();
    });
  });
}

// Refreshes at once and again when the changes have settled, since the first reading may catch the
// desktop halfway. Each change replaces the pending timer: with changes at 0, 100 and 300 ms there
// are three immediate refreshes and one more at 700 ms.
void DashboardController::onDisplayChanged() {
  if (ctx_.disposed) return;
  addLog(QStringLiteral("Cấu hình màn đổi → refresh danh sách"));
  ctx_.spawn(displayList_->refreshDisplays());
  displaySettleTimer_ = ctx_.clock.schedule(kDisplaySettleMs, false, [this] {
    displaySettleTimer_.reset();
    if (!ctx_.disposed) ctx_.spawn(displayList_->refreshDisplays());
  });
}

void DashboardController::onTransportStarted() {
  // Silent when the listener got its usual port. Otherwise the text names both ports, and it is
  // marked important because a tablet that knows only the usual port cannot connect.
  if (!tcp_->controlPortMoved()) return;
  const QString port = QString::number(activeControlPort());
  const QString base = QString::number(kDefaultControlPort);
  showNotice(app::tr(QStringLiteral("Cổng ") + base + QStringLiteral(" đang bị chương trình khác dùng — QEL dùng cổng ") +
                    port + QStringLiteral(". Tablet cài bản QEL cũ sẽ không nối được, hãy cập nhật."),
                QStringLiteral("Port ") + base + QStringLiteral(" is used by another program — QEL is using port ") +
                    port + QStringLiteral(". Tablets with an older QEL version cannot connect; please update.")),
             kPortNoticeMs, true);
}

// ---- ticks ----

void DashboardController::statisticsTick() {
  if (ctx_.disposed) return;
  ctx_.spawn(runStatisticsTick());
}

QCoro::Task<void> DashboardController::runStatisticsTick() {
  if (!stream_->casting()) {
    // While nothing is cast the baseline is dropped. Kept, it would make the first tick of the
    // next cast spread its bytes over the whole idle time and compare them with the old cast's
    // counter.
    statsWatchStartUs_.reset();
    lastBytesEnc_ = 0;
    co_return;
  }
  auto guard = ctx_.lifetime.guard();
  const auto stats = co_await stream_->getStreamStats();
  // The controller may be gone after the wait, so the guard comes before any member. When the
  // engine gives no statistics the baseline is left alone; the next tick then measures bytes and
  // time over both intervals and its rate is still right.
  if (!guard || !stats) co_return;
  ctx_.hostStats.framesSent = stats->framesSent;
  ctx_.hostStats.encUs = stats->encUs;
  ctx_.hostStats.sendUs = stats->sendUs;

  // Encoded rate since the previous tick; the first tick after a start reports 0.
  const qint64 nowUs = ctx_.clock.nowMs() * 1000;
  qint64 kbps = 0;
  if (statsWatchStartUs_) {
    const qint64 elapsedUs = nowUs - *statsWatchStartUs_;
    // A byte counter lower than the last one means the count started anew, and the rate stays 0
    // instead of going negative. Requiring at least one microsecond rules out a division by zero.
    if (stats->bytesEnc >= lastBytesEnc_ && elapsedUs >= 1) {
      // Bytes times 8 are bits, and bits per microsecond times 1000 are kilobits per second, hence
      // the factor 8000. For example, 1,250,000 bytes in 1,000,000 µs give 1,250,000 × 8000 /
      // 1,000,000 = 10,000 kbps.
      kbps = static_cast<qint64>(std::llround(static_cast<double>(stats->bytesEnc - lastBytesEnc_) * 8000.0 /
                                              static_cast<double>(elapsedUs)));
    }
  }
  // The baseline moves on even when the rate was reported as 0, so after a counter restart the
  // very next tick measures correctly again.
  lastBytesEnc_ = stats->bytesEnc;
  statsWatchStartUs_ = nowUs;

  // Only the device holding the screen gets the numbers. With an encode time of 4200 µs, 10,000
  // kbps and 8 bits it receives "SCREEN_HSTATS:encUs=4200,kbps=10000,bits=8".
  if (const auto holder = sessions_->holder(StreamFunction::screen)) {
    ctx_.send(*holder, QStringLiteral("SCREEN_HSTATS:encUs=%1,kbps=%2,bits=%3")
                           .arg(stats->encUs)
                           .arg(kbps)
                           .arg(stats->bits));
    // Logged only when the state flips, not on every tick.
    if (stats->secure != lastSecure_) {
      ctx_.spawn(stream_->appLog(QStringLiteral("[secure] man bao mat ") +
                                 (stats->secure ? QStringLiteral("HIEN") : QStringLiteral("het")) +
                                 QStringLiteral(" (khong bao tablet)")));
    }
  }
  // Updated outside the holder test, so a flip that happens while no device holds the screen is
  // taken over without a log line and is not reported later.
  lastSecure_ = stats->secure;
  notify();
}

void DashboardController::tick() {
  if (ctx_.disposed) return;
  ctx_.spawn(runTick());
}

QCoro::Task<void> DashboardController::runTick() { co_await routes_->tick(); }

// ---- change signal, log and notices ----

void DashboardController::notify() {
  if (ctx_.disposed) return;
  // The preview geometry reaches the camera receiver when it changed.
  if (camStream_) camStream_->syncGeometry();
  Q_EMIT changed();
}

void DashboardController::addLog(const QString& line) {
  // dispose sets the flag early, so lines that units log during their teardown are dropped here
  // and never reach the closing log.
  if (ctx_.disposed) return;
  log_->add(line);
}

void DashboardController::showNotice(const QString& text, qint64 durMs, bool important) {
  if (ctx_.disposed) return;
  notices_->show(text, durMs, important);
}

QStringList DashboardController::logs() const { return log_->lines(); }
std::optional<Notice> DashboardController::notice() const {
  // A queued notice hides a store fault, which shows again once the queue is empty. dismissNotice
  // and runNoticeAction make the same choice and must keep the same order, or a click would act on
  // a notice the user does not see.
  if (notices_->current()) return notices_->current();
  return storeFaults_->notice();
}

void DashboardController::dismissNotice() {
  if (notices_->current()) {
    notices_->dismiss();
    return;
  }
  storeFaults_->close();
}

QCoro::Task<void> DashboardController::runNoticeAction() {
  if (ctx_.disposed) co_return;
  // The queue is asked when the action starts, not when the notice was drawn. A queued action is a
  // plain call and ends here; only a store fault's action is awaited.
  if (notices_->current()) {
    notices_->runAction();
    co_return;
  }
  co_await storeFaults_->runAction();
}

// ---- general state ----

QList<SessionInfo> DashboardController::sessions() const { return sessions_->sessions(); }
// The holder queries give nullopt while no device holds the function.
std::optional<QString> DashboardController::screenHolderId() const { return sessions_->holder(StreamFunction::screen); }
std::optional<QString> DashboardController::cameraHolderId() const { return sessions_->holder(StreamFunction::camera); }
std::optional<QString> DashboardController::audioHolderId() const { return sessions_->holder(StreamFunction::audio); }
std::optional<QString> DashboardController::micHolderId() const { return sessions_->holder(StreamFunction::mic); }
int DashboardController::controlPort() const { return activeControlPort(); }

// ---- displays and the virtual display ----

QList<DisplayInfo> DashboardController::displays() const { return displayList_->displays(); }
std::optional<DisplayInfo> DashboardController::virtualDisplay() const { return displayList_->virtualDisplay(); }
void DashboardController::selectDisplay(const QString& gdiName) { displayList_->selectDisplay(gdiName); }
std::optional<DisplayInfo> DashboardController::selectedDisplay() const { return displayList_->selectedDisplay(); }
QList<DisplayMode> DashboardController::modesFor(const QString& gdiName) const { return displayList_->modesFor(gdiName); }
std::optional<DisplayScaleInfo> DashboardController::scaleFor(const QString& gdiName) const {
  return displayList_->scaleFor(gdiName);
}
// The name is taken by value because a coroutine may outlive the caller's string; a reference
// could dangle after the first wait. The other awaited calls with a display name follow the same
// rule, while the plain ones take a reference.
QCoro::Task<std::optional<SetModeResult>> DashboardController::applyDisplayMode(int width, int height, int refreshHz,
                                                                                  QString gdiName) {
  co_return co_await displayList_->applyDisplayMode(width, height, refreshHz, std::move(gdiName));
}
QCoro::Task<std::optional<SetModeResult>> DashboardController::applyDisplayScale(int percent, QString gdiName) {
  co_return co_await displayList_->applyDisplayScale(percent, std::move(gdiName));
}
std::optional<QString> DashboardController::selectedGdiName() const { return displayList_->selectedGdiName(); }
QList<ResFit> DashboardController::displayFits(const QString& gdiName) const { return displayList_->displayFits(gdiName); }

// ---- physical layout and cursor routing ----

QMap<QString, DisplayPhysical> DashboardController::displayPhysical() const { return physical_->displayPhysical(); }
PhysLayout DashboardController::physLayout() const { return physical_->physLayout; }
QCoro::Task<void> DashboardController::setDisplayDiagonal(QString gdiName, std::optional<double> inches) {
  co_await physical_->setDisplayDiagonal(std::move(gdiName), inches);
}
void DashboardController::previewDisplayPhysicalPosition(const QString& gdiName, PhysPoint topLeft) {
  physical_->previewDisplayPhysicalPosition(gdiName, topLeft);
}
QCoro::Task<void> DashboardController::applyDisplayPhysicalPosition(QString gdiName, PhysPoint topLeft) {
  co_await physical_->applyDisplayPhysicalPosition(std::move(gdiName), topLeft);
}
QCoro::Task<void> DashboardController::applyDisplayPosition(QString gdiName, int x, int y) {
  co_await physical_->applyDisplayPosition(std::move(gdiName), x, y);
}
bool DashboardController::cursorRouterEnabled() const { return routing_->cursorRouterEnabled; }
bool DashboardController::cursorRouterOffered() const { return routing_->routerOffered; }
void DashboardController::setCursorRouterEnabled(bool on) { routing_->setCursorRouterEnabled(on); }
bool DashboardController::easyCursor() const { return routing_->easyCursor; }
void DashboardController::setEasyCursor(bool on) { routing_->setEasyCursor(on); }
bool DashboardController::sizeCalibration() const { return routing_->sizeCalibration; }
void DashboardController::setSizeCalibration(bool on) { routing_->setSizeCalibration(on); }

bool DashboardController::screenMirror() const { return virtualDisplay_->screenMirror; }
QCoro::Task<void> DashboardController::setScreenMirror(bool on) { co_await virtualDisplay_->setScreenMirror(on); }
bool DashboardController::isDriverOn() const { return virtualDisplay_->isDriverOn; }
QString DashboardController::driverStatusText() const { return virtualDisplay_->driverStatusText; }
bool DashboardController::restartingVirtualDisplay() const { return virtualDisplay_->restartingVirtualDisplay; }
QCoro::Task<void> DashboardController::toggleDriver() { co_await virtualDisplay_->toggleDriver(); }
QCoro::Task<void> DashboardController::restartVirtualDisplay() { co_await virtualDisplay_->restartVirtualDisplay(); }
QCoro::Task<void> DashboardController::refreshDriverInfo() { co_await virtualDisplay_->refreshDriverInfo(); }
DriverInfo DashboardController::driverInfo() const { return virtualDisplay_->driverInfo(); }

// ---- touch, pen, brightness and colour grade ----

QCoro::Task<bool> DashboardController::refreshVirtualTouch() { co_return co_await touch_->refreshVirtualTouch(); }
QCoro::Task<bool> DashboardController::enableVirtualTouch() { co_return co_await touch_->enableVirtualTouch(); }
bool DashboardController::virtualTouchOff() const { return touch_->virtualTouchOff(); }
bool DashboardController::virtualTouchEnabling() const { return touch_->virtualTouchEnabling; }
VirtualHidHealth DashboardController::virtualHidHealth() const { return touch_->health; }
bool DashboardController::tabletTouchAllowed() const { return touch_->tabletTouchAllowed; }
void DashboardController::setTabletTouchAllowed(bool allowed) { touch_->setTabletTouchAllowed(allowed); }
bool DashboardController::touchKeyboardAuto() const { return touch_->touchKeyboardAuto; }
void DashboardController::setTouchKeyboardAuto(bool on) { touch_->setTouchKeyboardAuto(on); }
PenCurve DashboardController::penCurve() const { return touch_->penCurve; }
void DashboardController::setPenCurve(PenCurve curve) { touch_->setPenCurve(curve); }
int DashboardController::tabletBrightness() const { return touch_->tabletBrightness; }
void DashboardController::setTabletBrightness(int percent) { touch_->setTabletBrightness(percent); }
bool DashboardController::tabletBrightnessManual() const { return touch_->tabletBrightnessManual; }
void DashboardController::setTabletBrightnessManual(bool manual) { touch_->setTabletBrightnessManual(manual); }
ImageGrade DashboardController::imageGrade() const { return touch_->imageGrade; }
// Committing takes the grade by value, as its task may run on after the caller returns; the
// preview below is a plain call and can take a reference.
QCoro::Task<void> DashboardController::commitImageGrade(ImageGrade grade) {
  co_await touch_->commitImageGrade(grade);
}
void DashboardController::previewImageGrade(const ImageGrade& grade) { touch_->previewImageGrade(grade); }
void DashboardController::revertImageGrade() { touch_->revertImageGrade(); }

// ---- dispose ----

void DashboardController::dispose() {
  // The steps that follow depend on their order: the flag and the lifetime end first, then timers
  // and connections go, then the units close, and the sockets finish last in finishDispose.
  if (ctx_.disposed) return;
  wifiDirect_->cancelTimers();
  ctx_.spawn(ctx_.deps.fontSmoothing->restoreNow());
  // From here the callbacks, ticks and notices of the controller return at once. Ending the
  // lifetime does the same for tasks that are waiting: runStatisticsTick, for one, tests only its
  // guard after the wait.
  ctx_.disposed = true;
  ctx_.lifetime.end();
  streams_->cancelTimers();
  notices_->dispose();
  // The level poll, the volume timers and watches; a pending equaliser save is written now.
  audioSettings_->dispose();
  statsTimer_.reset();
  diagReports_->dispose();
  capture_->cancelTimers();
  // Cut before the display client, the tethering monitor and the transports are closed, so that
  // signals they send while closing no longer call into the units.
  for (const auto& c : connections_) QObject::disconnect(c);
  connections_.clear();
  displaySettleTimer_.reset();
  display_->dispose();
  tether_->dispose();
  tickTimer_.reset();
  links_->cancelTimers();
  switchGate_->dispose();
  camStream_->cancelTimers();
  touch_->cancelTimers();
  physical_->cancelTimers();
  routing_->cancelTimers();
  wifiDirect_->dispose();
  // The pairing host works through functions that links_ gave it, so it is closed before links_
  // is.
  auth_->dispose();
  links_->dispose();
  ctx_.spawn(audio_->stopCast());
  ctx_.spawn(mic_->stopReceiver());
  // The virtual display is started only by init, so a controller that was built but never
  // initialised has nothing to stop.
  if (initialised_) virtualDisplay_->stop();
  log_->dispose();
  // The stores outlive the controller.
  storeFaults_->stop();
  // The log function set in the constructor holds this controller's pointer; left in place, the
  // store would call it after the controller is gone.
  if (ctx_.deps.trust) ctx_.deps.trust->setLog(nullptr);
  if (ctx_.deps.blocked) ctx_.deps.blocked->setLog(nullptr);
  // The sockets close now; the stops finish on the loop.
  spawn(finishDispose());
}

QCoro::Task<void> DashboardController::finishDispose() {
  // The program may delete the controller before a stop answers.
  QPointer<DashboardController> self(this);
  // Members are reached through this, so self is tested after each wait and the task ends quietly
  // if the controller was deleted. Discovery is closed before the transports, and the second stop
  // is not begun for a deleted controller.
  co_await discovery_->dispose();
  if (!self) co_return;
  co_await transport_->stop();
  if (!self) co_return;
  // Set only when both stops have answered, so it marks the end of the whole teardown, unlike
  // ctx_.disposed, which marks its beginning.
  disposeDone_ = true;
}

}  // namespace app
