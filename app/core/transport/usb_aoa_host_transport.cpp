/*
 * Runs the host side of a USB accessory link over a native channel. Native events and control
 * packets arrive by two routes, a timed poll and pushed calls, and both feed the same batch
 * handler. Once the mux is up, channel 0 bytes collect until a HELLO line is found; an admitted
 * device then gets WELCOME and a link object, and later bytes go to that link. The armed flag lets
 * a status probe start the mux, and restarts and fatal events set it again. Outside callbacks and
 * awaits may end the transport, so code re-checks a guarded pointer, and a generation counter
 * exposes mux stops in between.
 */
#include "app/core/transport/usb_aoa_host_transport.h"

#include "app/core/data/channel_call.h"

#include <exception>

namespace app {
namespace {

// Events after which the mux cannot go on: the link is closed without a BYE and the native side is
// told to disconnect.
const QString kFatalEvents[] = {QStringLiteral("usb_disconnected"), QStringLiteral("mux_proto"),
                                QStringLiteral("mux_write_timeout"), QStringLiteral("mux_peer_timeout"),
                                QStringLiteral("mux_syn_stall")};

bool isFatal(const QString& event) {
  for (const auto& fatal : kFatalEvents) {
    if (event == fatal) return true;
  }
  return false;
}

// Builds the argument map {"data": bytes} that the controlSend call takes.
engine::EncodableValue dataArgs(const QByteArray& bytes) {
  return engine::EncodableMap{{engine::EncodableValue("data"), bytesValue(bytes)}};
}

}  // namespace

UsbAoaHostTransport::UsbAoaHostTransport(engine::BinaryMessenger* messenger, AcceptFunction accept,
                                         EnabledFunction enabled, RejectReasonFunction rejectReason, Clock& clock,
                                         QObject* parent)
    : HostTransport(parent),
      channel_(messenger, kChannel),
      accept_(std::move(accept)),
      enabled_(std::move(enabled)),
      rejectReason_(std::move(rejectReason)),
      clock_(clock) {
  // The handler holds a guarded pointer, so a push that arrives after the transport is gone is
  // still answered but goes no further.
  QPointer<UsbAoaHostTransport> self(this);
  channel_.setHandler([self](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
    if (call.method != "muxPush") {
      result->NotImplemented();
      return;
    }
    // Answered before the batch is handled, because handling runs listeners that may stop or
    // delete the transport.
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

// The handler goes first so no push reaches a half-destroyed object. Others may still hold the
// link, so it is marked disconnected here; its later sends then return without doing anything. No
// disconnected event is emitted on this path.
UsbAoaHostTransport::~UsbAoaHostTransport() {
  channel_.setHandler(nullptr);
  pollTimer_.reset();
  if (link_) link_->markDisconnected();
  link_.reset();
}

QCoro::Task<void> UsbAoaHostTransport::start() {
  if (started_) co_return;
  started_ = true;
  armed_ = true;
  // The task object is dropped at once, but the coroutine carries on by itself; tickRunning_ keeps
  // a slow poll from overlapping the next one.
  pollTimer_ = clock_.schedule(kPollMs, true, [this] { auto running = tick(); });
  log(QStringLiteral("USB host transport bắt đầu (poll 500ms)."));
}

QCoro::Task<void> UsbAoaHostTransport::stop() {
  if (!started_) co_return;
  // Cleared before the wait below, so polls and pushes that come in while the BYE is on its way
  // are ignored. The muxStop must follow the BYE, which needs the running mux to travel on.
  started_ = false;
  pollTimer_.reset();
  QPointer<UsbAoaHostTransport> self(this);
  co_await closeLink(QStringLiteral("transport dừng"), true);
  if (!self) co_return;
  muxUp_ = false;
  greeting_.clear();
  ++muxGeneration_;
  callQuietly("muxStop");
  log(QStringLiteral("USB host transport đã dừng."));
}

QList<DeviceLinkPtr> UsbAoaHostTransport::links() const {
  if (!link_) return {};
  return {link_};
}

void UsbAoaHostTransport::suspendIdleMux() {
  if (!link_) restartMux();
}

// One poll round: fetches the queued events and packets, handles them, and on some rounds probes
// whether the mux can be started. A failed or malformed poll is logged once and the next timer
// tick tries again.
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
      // Only even rounds probe: with a 500 ms poll, rounds 2, 4 and 6 do, so about once a second.
      // The object and started_ are checked again because handling the batch may have changed
      // both.
      if (self && started_ && !running && count % 2 == 0) co_await tryStartMux();
    }
  } catch (const std::exception& e) {
    if (self) log(QStringLiteral("USB poll lỗi: %1").arg(QString::fromUtf8(e.what())));
  }
  if (self) tickRunning_ = false;
}

// Asks for the accessory's status and starts the mux when the device is connected, nothing else
// uses it and armed_ is set. The outcome of muxStart says only that the start was taken; the mux
// counts as up when a mux_up event arrives.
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
    // A change to connected from another known state arms a new attempt. The first state ever seen
    // does not need to, since start() has armed already.
    if (state == QLatin1String("connected") && !lastState_.isEmpty()) armed_ = true;
    lastState_ = state;
  }
  // Without a callback the route counts as on. The state was recorded above, so a reconnection
  // that happens while the route is off still arms the next attempt.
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
  // Cleared before the call, so a start that fails is not repeated at every probe. It takes a
  // restart, a fatal event, a reconnection or a busy TCP mux to arm it again.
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
  // The mux being held by the TCP side is a passing state, so this failure keeps the attempt open
  // for the next probe.
  if (started.code == QLatin1String("mux_busy_tcp")) armed_ = true;
}

// Decodes the whole batch first, then acts on it. Entries of the wrong type are counted and
// reported in one log line, and the rest is still used.
void UsbAoaHostTransport::handleBatch(const engine::EncodableMap& batch, const char* source) {
  int skipped = 0;
  const QStringList events = mapTextList(batch, "events", &skipped);
  QList<QByteArray> control;
  if (const auto* packets = mapList(batch, "packets")) {
    for (const auto& entry : *packets) {
      const auto* packet = engine::AsMap(entry);
      const auto channel = packet ? mapInt(*packet, "channel") : std::nullopt;
      const auto* data = packet ? engine::Find(*packet, "data") : nullptr;
      if (!channel || (data && !data->get_if<std::vector<uint8_t>>())) {
        ++skipped;
        continue;
      }
      // Only channel 0 carries control data; packets of other channels are dropped here without
      // being counted as skipped.
      if (*channel == 0) control << mapBytes(*packet, "data");
    }
  }
  if (skipped > 0) log(QStringLiteral("%1: bỏ %2 mục sai kiểu").arg(QLatin1String(source)).arg(skipped));

  QPointer<UsbAoaHostTransport> self(this);
  // Events go before control data. If one batch holds mux_up and the HELLO bytes, muxUp_ has to be
  // true first, or handleControl would discard the greeting.
  for (const auto& event : events) {
    handleEvent(event);
    if (!self || !started_) return;
  }
  for (const auto& data : control) {
    handleControl(data);
    if (!self || !started_) return;
  }
}

void UsbAoaHostTransport::handleEvent(const QString& event) {
  if (event == QLatin1String("mux_up")) {
    muxUp_ = true;
    greeting_.clear();
    log(QStringLiteral("Mux UP — chờ HELLO từ Android…"));
    return;
  }
  if (event == QLatin1String("mux_peer_restart")) {
    greeting_.clear();
    // With bye false, closeLink reaches no wait, so it has run to its end, listeners included,
    // when this call returns. The same holds for the other calls here that pass false.
    closeLink(QStringLiteral("Android mở lại mux"), false);
    return;
  }
  if (isFatal(event)) {
    muxUp_ = false;
    if (event == QLatin1String("mux_syn_stall")) {
      log(QStringLiteral(
          "Mux cáp: Android không đọc accessory (SYN không ghi được liên tiếp) — đóng ống, nhịp dò mở lại thiết bị"));
    } else {
      log(QStringLiteral("Mux chết: %1").arg(event));
    }
    QPointer<UsbAoaHostTransport> self(this);
    closeLink(event, false);
    if (!self) return;
    // Raised so that a greeting or a close() still in progress sees that this mux is over and does
    // not act on the next one.
    ++muxGeneration_;
    callQuietly("disconnect");
    armed_ = true;
    return;
  }
  log(QStringLiteral("Mux event: %1").arg(logSafe(event)));
}

void UsbAoaHostTransport::handleControl(const QByteArray& data) {
  // While a BYE is being sent link_ is already empty, so without the closing_ check late bytes of
  // the old session would be read as a new greeting.
  if (!muxUp_ || closing_ > 0) return;
  if (link_) {
    if (isByePacket(data)) {
      log(QStringLiteral("Android chào tạm biệt (BYE) — đóng link."));
      QPointer<UsbAoaHostTransport> self(this);
      closeLink(QStringLiteral("BYE"), false);
      if (self) restartMux();
      return;
    }
    // The local copy keeps the link alive while its listeners run, even if one of them closes it
    // and link_ is emptied.
    auto link = link_;
    if (link->state_ == TransportState::connected) Q_EMIT link->channelData(data);
    return;
  }
  greeting_ += data;
  handleGreeting();
}

// Looks for a complete first line in the collected bytes. An incomplete one stays in greeting_ for
// the next packet; a line that is no HELLO is logged and dropped, and the mux stays up to wait for
// another.
void UsbAoaHostTransport::handleGreeting() {
  const GreetingStep step = takeGreetingLine(greeting_);
  switch (step.result) {
    case GreetingStep::Result::needMore:
      return;
    case GreetingStep::Result::tooLong:
      // Nothing before the greeting may grow without bound.
      greeting_.clear();
      log(QStringLiteral("Đóng mux USB: dòng trước HELLO dài quá %1 byte").arg(kMaxHelloLineBytes));
      restartMux();
      return;
    case GreetingStep::Result::badUtf8:
    case GreetingStep::Result::line:
      break;
  }
  greeting_.clear();
  const bool isLine = step.result == GreetingStep::Result::line;
  const auto hello = isLine ? parseHello(step.line) : std::nullopt;
  if (!hello) {
    const QString text = isLine ? step.line : QString::fromUtf8(step.rawLine).trimmed();
    log(QStringLiteral("Bỏ qua dòng lạ trước HELLO: \"%1\"").arg(logSafe(text)));
    return;
  }

  QPointer<UsbAoaHostTransport> self(this);
  const quint64 generation = muxGeneration_;
  // True while the greeting being handled still belongs to the running mux and no link has been
  // made. It is asked after each outside callback, since those may stop, restart or delete the
  // transport.
  const auto current = [&] { return self && started_ && generation == muxGeneration_ && !link_; };
  const QByteArray rest = step.rest;
  const bool admitted = accept_ ? accept_(hello->deviceId, hello->name, QStringLiteral("usb:aoa")) : false;
  if (!current()) return;

  if (!admitted) {
    const QString reason = rejectReason_ ? rejectReason_() : QString();
    if (!current()) return;
    log(QStringLiteral("Từ chối %1 (USB): %2").arg(logSafe(hello->name), logSafe(reason)));
    controlSend(QByteArrayLiteral("REJECT:") + reason.toUtf8() + '\n');
    DeviceLinkEvent event;
    event.type = DeviceLinkEventType::rejected;
    event.deviceId = hello->deviceId;
    event.reason = reason;
    event.name = hello->name;
    Q_EMIT events(event);
    if (self && generation == muxGeneration_) restartMux();
    return;
  }

  controlSend(QByteArrayLiteral("WELCOME\n"));
  // The link's constructor is private and open to this class as a friend, which std::make_shared
  // could not use.
  auto link = std::shared_ptr<UsbDeviceLink>(new UsbDeviceLink(this, hello->deviceId, hello->name));
  link_ = link;
  log(QStringLiteral("Thiết bị kết nối qua USB: %1").arg(logSafe(hello->name)));
  DeviceLinkEvent event;
  event.type = DeviceLinkEventType::connected;
  event.deviceId = hello->deviceId;
  event.link = link;
  Q_EMIT events(event);
  if (!self) return;
  // Bytes that came in the same packet after the HELLO line belong to the link. They are handed
  // over after the connected event, so that a listener had the chance to attach to channelData.
  if (!rest.isEmpty() && link_ == link && link->state_ == TransportState::connected) Q_EMIT link->channelData(rest);
}

// Only stops the mux and arms; the start itself comes from a later even poll round. Until the next
// mux_up, control data is dropped.
void UsbAoaHostTransport::restartMux() {
  muxUp_ = false;
  greeting_.clear();
  ++muxGeneration_;
  callQuietly("muxStop");
  armed_ = true;
}

QCoro::Task<void> UsbAoaHostTransport::closeLink(QString reason, bool bye) {
  // Taken out of link_ before anything else, so a second close finds no link and the disconnected
  // event is emitted once.
  auto link = std::move(link_);
  link_.reset();
  if (!link) co_return;
  if (bye) {
    QPointer<UsbAoaHostTransport> self(this);
    ++closing_;
    co_await callChannel(channel_, "controlSend", dataArgs(QByteArrayLiteral("BYE\n")));
    if (!self) {
      link->markDisconnected();
      co_return;
    }
    --closing_;
  }
  link->markDisconnected();
  log(QStringLiteral("Thiết bị USB ngắt kết nối: %1 (%2)").arg(logSafe(link->displayName_), reason));
  DeviceLinkEvent event;
  event.type = DeviceLinkEventType::disconnected;
  event.deviceId = link->deviceId_;
  event.link = link;
  Q_EMIT events(event);
}

void UsbAoaHostTransport::controlSend(const QByteArray& bytes) { callQuietly("controlSend", dataArgs(bytes)); }

void UsbAoaHostTransport::callQuietly(const char* method, engine::EncodableValue arguments) {
  // The call goes out now; its reply and any failure are not looked at.
  auto call = callChannel(channel_, method, std::move(arguments));
}

// The caller clears the remembered text after a success, so the same failure is logged again if it
// returns later.
void UsbAoaHostTransport::noteFailure(const QString& what, QString* last) {
  if (*last == what) return;
  *last = what;
  log(what);
}

UsbDeviceLink::UsbDeviceLink(UsbAoaHostTransport* transport, QString deviceId, QString displayName)
    : transport_(transport), deviceId_(std::move(deviceId)), displayName_(std::move(displayName)) {}

void UsbDeviceLink::markDisconnected() {
  if (state_ == TransportState::disconnected) return;
  // Set before the signal, so listeners already see the link as disconnected; the check above
  // keeps channelClosed to one emission.
  state_ = TransportState::disconnected;
  Q_EMIT channelClosed();
}

// The channel argument is not looked at: whatever is sent here goes out as control data. After a
// disconnect the bytes are dropped silently.
QCoro::Task<void> UsbDeviceLink::send(LogicalChannel, QByteArray bytes) {
  if (state_ != TransportState::connected || !transport_) co_return;
  co_await callChannel(transport_->channel_, "controlSend", dataArgs(bytes));
}

// Acts only for the link the transport currently holds. The guarded copy lives in the coroutine,
// so it can be checked after the wait without touching this link.
QCoro::Task<void> UsbDeviceLink::close() {
  QPointer<UsbAoaHostTransport> transport = transport_;
  if (state_ != TransportState::connected || !transport || transport->link_.get() != this) co_return;
  const quint64 generation = transport->muxGeneration_;
  co_await transport->closeLink(QStringLiteral("session đóng"), true);
  // A fatal mux event while the BYE was on its way has restarted things already.
  if (transport && transport->muxGeneration_ == generation) transport->restartMux();
}

std::optional<ChannelEndpoint> UsbDeviceLink::nativeEndpoint(LogicalChannel channel) const {
  // Control data travels through send(), so it has no endpoint of its own; the other channels
  // share the accessory, and the port is 0.
  if (channel == LogicalChannel::control) return std::nullopt;
  return ChannelEndpoint{QStringLiteral("usb:aoa"), 0, ChannelEndpointKind::usbAccessory};
}

}  // namespace app
