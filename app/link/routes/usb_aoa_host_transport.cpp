/*
 * Runs the control link of a device on the USB cable through a native method channel. A timer
 * polls with muxPoll and the native side may push with muxPush; both kinds of batch go to the
 * shared MuxLink, which hands mux events back to handleEvent. When a poll finds no running mux,
 * tryStartMux checks the status and starts one if armed_ is set. That flag is spent by an attempt
 * and set again by events such as a restart or a device that comes back, so a failing start is not
 * repeated on each poll.
 */
#include "app/link/routes/usb_aoa_host_transport.h"

#include "app/common/channel_call.h"

#include <exception>

namespace app {
namespace {

// Events after which the mux is gone.
bool isFatal(const QString& event) {
  static const QStringList fatal{QStringLiteral("usb_disconnected"), QStringLiteral("mux_proto"),
                                 QStringLiteral("mux_write_timeout"), QStringLiteral("mux_peer_timeout"),
                                 QStringLiteral("mux_syn_stall")};
  return fatal.contains(event);
}

}  // namespace

// mux_ is the last member of the class, so the channel and the clock that it reaches through these
// arguments are built before it.
UsbAoaHostTransport::UsbAoaHostTransport(engine::BinaryMessenger* messenger, AcceptFunction accept,
                                         EnabledFunction enabled, RejectReasonFunction rejectReason, Clock& clock,
                                         QObject* parent)
    : HostTransport(parent),
      channel_(messenger, kChannel),
      enabled_(std::move(enabled)),
      clock_(clock),
      mux_(this, channel_, std::move(accept), std::move(rejectReason),
           {.bye = QStringLiteral("Android chào tạm biệt (BYE) — đóng link."),
            .tooLong = QStringLiteral("Đóng mux USB: dòng trước HELLO dài quá %1 byte"),
            .strayLine = QStringLiteral("Bỏ qua dòng lạ trước HELLO: \"%1\""),
            .rejected = QStringLiteral("Từ chối %1 (USB): %2"),
            .disconnected = QStringLiteral("Thiết bị USB ngắt kết nối: %1 (%2)")},
           {.log = [this](const QString& line) { log(line); },
            .started = [this] { return started_; },
            .endMux = [this] { restartMux(); },
            .remoteHost = [] { return QStringLiteral("usb:aoa"); },
            .admitting = {},
            .connectedText =
                [](const QString& name) { return QStringLiteral("Thiết bị kết nối qua USB: %1").arg(name); },
            .makeLink =
                [](MuxLink* mux, const Hello& hello, const QString&) {
                  return std::shared_ptr<MuxDeviceLink>(new UsbDeviceLink(mux, hello.deviceId, hello.name));
                },
            .nowMs = [this] { return clock_.nowMs(); }}) {
  // The handler holds a weak pointer, so a push that outlives the transport finds null.
  QPointer<UsbAoaHostTransport> self(this);
  channel_.setHandler([self](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
    if (call.method != "muxPush") {
      result->NotImplemented();
      return;
    }
    // Answered before the batch is looked at, so a push also succeeds when it is ignored because
    // the transport is stopped or the argument is no map.
    result->Success();
    if (!self || !self->started_) return;
    const engine::EncodableMap* map = replyMap(call.arguments);
    if (!map) {
      self->log(QStringLiteral("muxPush sai kiểu — bỏ qua"));
      return;
    }
    self->handleBatch(*map, "muxPush");
  });
}

// Pushes and polls are cut off before mux_ is released, so no new batch comes in behind it.
UsbAoaHostTransport::~UsbAoaHostTransport() {
  channel_.setHandler(nullptr);
  pollTimer_.reset();
  mux_.release();
}

QCoro::Task<void> UsbAoaHostTransport::start() {
  if (started_) co_return;
  ++runGeneration_;
  started_ = true;
  armed_ = true;
  // The task is dropped on purpose: a QCoro coroutine runs on after its handle is gone.
  pollTimer_ = clock_.schedule(kPollMs, true, [this] { auto running = tick(); });
  log(QStringLiteral("USB host transport bắt đầu (poll 500ms)."));
}

// started_ turns false before the await, so batches arriving during the goodbye are ignored.
QCoro::Task<void> UsbAoaHostTransport::stop() {
  if (!started_) co_return;
  // If this stop takes number 2 and a start during the await makes it 3, the stop leaves below
  // without sending muxStop.
  const quint64 generation = ++runGeneration_;
  started_ = false;
  pollTimer_.reset();
  QPointer<UsbAoaHostTransport> self(this);
  co_await mux_.closeLink(QStringLiteral("transport dừng"), true);
  // A start while the BYE was on its way is the last word: the mux it runs on is left alone.
  if (!self || runGeneration_ != generation) co_return;
  mux_.setUp(false);
  mux_.clearGreeting();
  mux_.nextGeneration();
  callQuietly(channel_, "muxStop");
  log(QStringLiteral("USB host transport đã dừng."));
}

QList<DeviceLinkPtr> UsbAoaHostTransport::links() const {
  if (!mux_.link()) return {};
  return {mux_.link()};
}

void UsbAoaHostTransport::suspendIdleMux() {
  if (!mux_.link()) restartMux();
}

// tickRunning_ keeps polls from overlapping when a native call outlasts the 500 ms period; skipped
// ticks are not counted.
QCoro::Task<void> UsbAoaHostTransport::tick() {
  if (tickRunning_ || !started_) co_return;
  tickRunning_ = true;
  const int count = ++tickCount_;
  QPointer<UsbAoaHostTransport> self(this);
  try {
    const ChannelReply poll = co_await callChannel(channel_, "muxPoll");
    if (!self) co_return;
    const engine::EncodableMap* map = poll.ok() ? replyMap(poll.value) : nullptr;
    if (!started_) {
      // stopped meanwhile
    } else if (!poll.ok()) {
      noteFailure(QStringLiteral("muxPoll lỗi: %1").arg(poll.errorText()), &lastPollFailure_);
    } else if (!map) {
      noteFailure(QStringLiteral("muxPoll trả lời sai kiểu"), &lastPollFailure_);
    } else {
      lastPollFailure_.clear();
      const bool running = mapFlag(*map, "running");
      handleBatch(*map, "muxPoll");
      // The batch may have stopped or deleted the transport, hence the checks. Only even ticks try
      // a start, so attempts come about once a second.
      if (self && started_ && !running && count % 2 == 0) co_await tryStartMux();
    }
  } catch (const std::exception& e) {
    if (self) log(QStringLiteral("USB poll lỗi: %1").arg(QString::fromUtf8(e.what())));
  }
  // Reached after a caught failure as well; a flag left set would end the polling.
  if (self) tickRunning_ = false;
}

// Runs inside a tick while tickRunning_ is set, so two attempts do not overlap.
QCoro::Task<void> UsbAoaHostTransport::tryStartMux() {
  QPointer<UsbAoaHostTransport> self(this);
  const ChannelReply status = co_await callChannel(channel_, "status");
  if (!self || !started_) co_return;
  if (!status.ok()) {
    noteFailure(QStringLiteral("USB status lỗi: %1").arg(status.errorText()), &lastStatusFailure_);
    co_return;
  }
  const engine::EncodableMap* map = replyMap(status.value);
  if (!map) {
    noteFailure(QStringLiteral("USB status trả lời sai kiểu"), &lastStatusFailure_);
    co_return;
  }
  lastStatusFailure_.clear();
  const QString state = mapText(*map, "state");
  if (state != lastState_) {
    // A change to connected allows a new attempt. The first state seen is no change, and start has
    // armed the transport by then.
    if (state == QLatin1String("connected") && !lastState_.isEmpty()) armed_ = true;
    lastState_ = state;
  }
  // Asked after the state was recorded, so a switched-off route still follows the cable. Without a
  // function the route counts as enabled.
  if (enabled_ && !enabled_()) co_return;
  if (!self) co_return;
  if (mapFlag(*map, "muxBusyTcp")) {
    // The dialled link holds the mux.
    armed_ = true;
    co_return;
  }
  if (state != QLatin1String("connected") || mapFlag(*map, "busy") || mapFlag(*map, "muxRunning") || !armed_) {
    co_return;
  }
  // Spent before the call, so a failed start waits until something arms it again; mux_busy_tcp
  // does so at once below.
  armed_ = false;
  const engine::EncodableMap args{{engine::EncodableValue("loopTest"), engine::EncodableValue(false)}};
  const ChannelReply started = co_await callChannel(channel_, "muxStart", args);
  if (!self) co_return;
  if (started.ok()) {
    log(QStringLiteral("muxStart — chờ MUX_HELLO từ Android…"));
    co_return;
  }
  const QString code = started.kind == ChannelReply::Kind::error ? started.code : started.errorText();
  log(QStringLiteral("muxStart lỗi: %1").arg(code));
  if (started.code == QLatin1String("mux_busy_tcp")) armed_ = true;
}

void UsbAoaHostTransport::handleBatch(const engine::EncodableMap& batch, const char* source) {
  mux_.handleBatch(batch, QLatin1String(source), [this](const QString& event) { handleEvent(event); });
}

// mux_up begins a new greeting. mux_peer_restart ends the link but leaves the mux marked up. A
// fatal event marks it down, ends the link, disconnects the native side and arms the next start.
// Other events are only logged.
void UsbAoaHostTransport::handleEvent(const QString& event) {
  if (event == QLatin1String("mux_up")) {
    mux_.setUp(true);
    mux_.clearGreeting();
    log(QStringLiteral("Mux UP — chờ HELLO từ Android…"));
    return;
  }
  if (event == QLatin1String("mux_peer_restart")) {
    mux_.clearGreeting();
    mux_.closeLink(QStringLiteral("Android mở lại mux"), false);
    return;
  }
  if (isFatal(event)) {
    mux_.setUp(false);
    if (event == QLatin1String("mux_syn_stall")) {
      log(QStringLiteral(
          "Mux cáp: Android không đọc accessory (SYN không ghi được liên tiếp) — đóng ống, nhịp dò mở lại thiết bị"));
    } else {
      log(QStringLiteral("Mux chết: %1").arg(event));
    }
    // Closing the link may run listeners that delete this object.
    QPointer<UsbAoaHostTransport> self(this);
    mux_.closeLink(event, false);
    if (!self) return;
    mux_.nextGeneration();
    callQuietly(channel_, "disconnect");
    armed_ = true;
    return;
  }
  log(QStringLiteral("Mux event: %1").arg(logSafe(event)));
}

// Stops the native mux but starts nothing itself: a later tick finds it not running and, being
// armed, may start it.
void UsbAoaHostTransport::restartMux() {
  mux_.setUp(false);
  mux_.clearGreeting();
  mux_.nextGeneration();
  callQuietly(channel_, "muxStop");
  armed_ = true;
}

// last remembers one kind of call and is emptied by the caller on success. Failures A, A, B, A
// give three log lines.
void UsbAoaHostTransport::noteFailure(const QString& what, QString* last) {
  if (*last == what) return;
  *last = what;
  log(what);
}

}  // namespace app
