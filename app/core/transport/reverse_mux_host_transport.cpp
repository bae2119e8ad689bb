#include "app/core/transport/reverse_mux_host_transport.h"

#include "app/core/data/channel_call.h"

#include <exception>

namespace app {
namespace {

const QString kFatalEvents[] = {QStringLiteral("tcp_link_lost"), QStringLiteral("usb_disconnected"),
                                QStringLiteral("mux_proto"), QStringLiteral("mux_write_timeout"),
                                QStringLiteral("mux_peer_timeout")};

bool isFatal(const QString& event) {
  for (const auto& fatal : kFatalEvents) {
    if (event == fatal) return true;
  }
  return false;
}

engine::EncodableValue dataArgs(const QByteArray& bytes) {
  return engine::EncodableMap{{engine::EncodableValue("data"), bytesValue(bytes)}};
}

}  // namespace

ReverseMuxHostTransport::ReverseMuxHostTransport(engine::BinaryMessenger* messenger, AcceptFunction accept,
                                                 RejectReasonFunction rejectReason, Clock& clock, QObject* parent)
    : HostTransport(parent),
      channel_(messenger, kChannel),
      accept_(std::move(accept)),
      rejectReason_(std::move(rejectReason)),
      clock_(clock) {
  QPointer<ReverseMuxHostTransport> self(this);
  channel_.setHandler([self](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
    if (call.method != "muxPush") {
      result->NotImplemented();
      return;
    }
    result->Success();
    if (self) self->onMuxPush(call.arguments);
  });
}

ReverseMuxHostTransport::~ReverseMuxHostTransport() {
  channel_.setHandler(nullptr);
  helloTimer_.reset();
  if (link_) link_->markDisconnected();
  link_.reset();
}

QCoro::Task<void> ReverseMuxHostTransport::start() {
  started_ = true;
  co_return;
}

QCoro::Task<void> ReverseMuxHostTransport::stop() {
  if (!started_) co_return;
  QPointer<ReverseMuxHostTransport> self(this);
  co_await closeLink(QStringLiteral("transport dừng"), true);
  if (!self) co_return;
  stopMux();
  started_ = false;
}

QList<DeviceLinkPtr> ReverseMuxHostTransport::links() const {
  if (!link_) return {};
  return {link_};
}

QCoro::Task<bool> ReverseMuxHostTransport::dial(QStringList addresses, int port) {
  if (!started_ || dialling_ || !peer_.isEmpty() || addresses.isEmpty()) co_return false;
  QPointer<ReverseMuxHostTransport> self(this);
  dialling_ = true;
  bool up = false;
  try {
    engine::EncodableList ips;
    for (const auto& address : addresses) ips.push_back(textValue(address));
    const engine::EncodableMap args{{engine::EncodableValue("ips"), engine::EncodableValue(ips)},
                                    {engine::EncodableValue("port"), engine::EncodableValue(int32_t(port))},
                                    {engine::EncodableValue("timeoutMs"), engine::EncodableValue(int32_t(kDialTimeoutMs))}};
    const ChannelReply dialed = co_await callChannel(channel_, "dial", args);
    if (!self) co_return false;
    if (!dialed.ok()) {
      const QString detail = dialed.kind == ChannelReply::Kind::error ? dialed.code + QLatin1Char(' ') + dialed.message
                                                                       : dialed.errorText();
      log(QStringLiteral("Gọi ra tablet: bỏ (%1)").arg(detail));
    } else {
      const qint64 deadline = clock_.nowMs() + addresses.size() * kWaitPerAddressMs + kWaitExtraMs;
      for (;;) {
        if (clock_.nowMs() > deadline) {
          log(QStringLiteral("Gọi ra tablet: quá giờ chờ kết quả"));
          // A connection that comes up later still gets a limit for its greeting.
          if (muxUp_ && !link_ && !helloTimer_ && peer_.isEmpty()) {
            lateConnection_ = true;
            startHelloTimer();
          }
          break;
        }
        co_await sleepOn(clock_, kStatusPollMs);
        if (!self) co_return false;
        if (!started_) break;
        const ChannelReply status = co_await callChannel(channel_, "status");
        if (!self) co_return false;
        if (!started_) break;
        if (!status.ok()) {
          log(QStringLiteral("Gọi ra tablet lỗi: %1").arg(status.errorText()));
          break;
        }
        const engine::EncodableMap* map = replyMap(status.value);
        if (!map) {
          log(QStringLiteral("Gọi ra tablet lỗi: status trả lời sai kiểu"));
          break;
        }
        const QString state = mapText(*map, "state");
        if (state == QLatin1String("dialing")) continue;
        if (state == QLatin1String("connected")) {
          peer_ = mapText(*map, "peer");
          muxUp_ = mapFlag(*map, "muxUp");
          greeting_.clear();
          lateConnection_ = false;
          log(QStringLiteral("Gọi ra tablet %1:%2 OK — chờ bắt tay mux + HELLO").arg(peer_).arg(port));
          startHelloTimer();
          up = true;
        } else {
          QString error = mapText(*map, "error");
          if (error.isEmpty()) error = state;
          log(QStringLiteral("Gọi ra tablet %1:%2 hỏng (%3)").arg(addresses.join(QLatin1Char(','))).arg(port).arg(error));
        }
        break;
      }
    }
  } catch (const std::exception& e) {
    if (self) log(QStringLiteral("Gọi ra tablet lỗi: %1").arg(QString::fromUtf8(e.what())));
    up = false;
  }
  if (self) dialling_ = false;
  co_return up;
}

void ReverseMuxHostTransport::onMuxPush(const engine::EncodableValue& arguments) {
  if (!started_) return;
  const engine::EncodableMap* map = replyMap(arguments);
  if (!map) {
    log(QStringLiteral("muxPush (rev) sai kiểu — bỏ qua"));
    return;
  }
  int skipped = 0;
  const QStringList events = mapTextList(*map, "events", &skipped);
  QList<QByteArray> control;
  if (const auto* packets = mapList(*map, "packets")) {
    for (const auto& entry : *packets) {
      const auto* packet = engine::AsMap(entry);
      const auto channel = packet ? mapInt(*packet, "channel") : std::nullopt;
      const auto* data = packet ? engine::Find(*packet, "data") : nullptr;
      if (!channel || (data && !data->get_if<std::vector<uint8_t>>())) {
        ++skipped;
        continue;
      }
      if (*channel == 0) control << mapBytes(*packet, "data");
    }
  }
  if (skipped > 0) log(QStringLiteral("muxPush (rev): bỏ %1 mục sai kiểu").arg(skipped));

  QPointer<ReverseMuxHostTransport> self(this);
  for (const auto& event : events) {
    handleEvent(event);
    if (!self || !started_) return;
  }
  for (const auto& data : control) {
    handleControl(data);
    if (!self || !started_) return;
  }
}

void ReverseMuxHostTransport::handleEvent(const QString& event) {
  if (event == QLatin1String("mux_up")) {
    muxUp_ = true;
    greeting_.clear();
    log(QStringLiteral("Mux link gọi ra UP — chờ HELLO từ tablet…"));
    // A dial that ended before its connection came up: the greeting still has a limit.
    if (!dialling_ && peer_.isEmpty() && !link_ && !helloTimer_) {
      lateConnection_ = true;
      startHelloTimer();
    }
    return;
  }
  if (event == QLatin1String("mux_peer_restart")) {
    greeting_.clear();
    closeLink(QStringLiteral("tablet mở lại mux"), false);
    return;
  }
  if (isFatal(event)) {
    log(QStringLiteral("Link gọi ra tablet rớt: %1").arg(event));
    QPointer<ReverseMuxHostTransport> self(this);
    closeLink(event, false);
    if (self) stopMux();
    return;
  }
  log(QStringLiteral("Mux event (rev): %1").arg(logSafe(event)));
}

void ReverseMuxHostTransport::handleControl(const QByteArray& data) {
  if (!muxUp_ || closing_ > 0) return;
  if (link_) {
    if (isByePacket(data)) {
      log(QStringLiteral("Tablet chào tạm biệt (BYE) — đóng link gọi ra."));
      QPointer<ReverseMuxHostTransport> self(this);
      closeLink(QStringLiteral("BYE"), false);
      if (self) stopMux();
      return;
    }
    auto link = link_;
    if (link->state_ == TransportState::connected) Q_EMIT link->channelData(data);
    return;
  }
  greeting_ += data;
  handleGreeting();
}

void ReverseMuxHostTransport::handleGreeting() {
  const GreetingStep step = takeGreetingLine(greeting_);
  switch (step.result) {
    case GreetingStep::Result::needMore:
      return;
    case GreetingStep::Result::tooLong:
      // Nothing before the greeting may grow without bound.
      greeting_.clear();
      log(QStringLiteral("Đóng link gọi ra: dòng trước HELLO dài quá %1 byte").arg(kMaxHelloLineBytes));
      stopMux();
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
    log(QStringLiteral("Bỏ qua dòng lạ trước HELLO (rev): \"%1\"").arg(logSafe(text)));
    return;
  }

  QPointer<ReverseMuxHostTransport> self(this);
  const quint64 generation = muxGeneration_;
  const auto current = [&] { return self && started_ && generation == muxGeneration_ && !link_; };
  const QByteArray rest = step.rest;
  const bool admitted = accept_ ? accept_(hello->deviceId, hello->name, QStringLiteral("rev:") + peer_) : false;
  if (!current()) return;

  if (!admitted) {
    const QString reason = rejectReason_ ? rejectReason_() : QString();
    if (!current()) return;
    log(QStringLiteral("Từ chối %1 (gọi ra): %2").arg(logSafe(hello->name), logSafe(reason)));
    controlSend(QByteArrayLiteral("REJECT:") + reason.toUtf8() + '\n');
    DeviceLinkEvent event;
    event.type = DeviceLinkEventType::rejected;
    event.deviceId = hello->deviceId;
    event.reason = reason;
    event.name = hello->name;
    Q_EMIT events(event);
    if (self && generation == muxGeneration_) stopMux();
    return;
  }

  helloTimer_.reset();
  lateConnection_ = false;
  controlSend(QByteArrayLiteral("WELCOME\n"));
  auto link = std::shared_ptr<RevDeviceLink>(
      new RevDeviceLink(this, hello->deviceId, hello->name, QStringLiteral("rev:") + peer_));
  link_ = link;
  log(QStringLiteral("Thiết bị kết nối qua Wi-Fi (PC gọi ra %1): %2").arg(peer_, logSafe(hello->name)));
  DeviceLinkEvent event;
  event.type = DeviceLinkEventType::connected;
  event.deviceId = hello->deviceId;
  event.link = link;
  Q_EMIT events(event);
  if (!self) return;
  if (!rest.isEmpty() && link_ == link && link->state_ == TransportState::connected) Q_EMIT link->channelData(rest);
}

void ReverseMuxHostTransport::startHelloTimer() {
  helloTimer_ = clock_.schedule(kHelloTimeoutMs, false, [this] { onHelloTimeout(); });
}

void ReverseMuxHostTransport::onHelloTimeout() {
  auto fired = std::move(helloTimer_);
  if (link_) return;
  if (peer_.isEmpty() && !lateConnection_) return;
  const QString who = peer_.isEmpty() ? QStringLiteral("(gọi ra muộn)") : peer_;
  log(QStringLiteral("Tablet %1 không HELLO qua link gọi ra — đóng.").arg(who));
  stopMux();
}

void ReverseMuxHostTransport::stopMux() {
  helloTimer_.reset();
  lateConnection_ = false;
  muxUp_ = false;
  peer_.clear();
  greeting_.clear();
  ++muxGeneration_;
  callQuietly("stop");
}

QCoro::Task<void> ReverseMuxHostTransport::closeLink(QString reason, bool bye) {
  auto link = std::move(link_);
  link_.reset();
  if (!link) co_return;
  if (bye) {
    QPointer<ReverseMuxHostTransport> self(this);
    ++closing_;
    co_await callChannel(channel_, "controlSend", dataArgs(QByteArrayLiteral("BYE\n")));
    if (!self) {
      link->markDisconnected();
      co_return;
    }
    --closing_;
  }
  dropLink(link, reason);
}

void ReverseMuxHostTransport::dropLink(const std::shared_ptr<RevDeviceLink>& link, const QString& reason) {
  link->markDisconnected();
  log(QStringLiteral("Thiết bị (gọi ra) ngắt kết nối: %1 (%2)").arg(logSafe(link->displayName_), reason));
  DeviceLinkEvent event;
  event.type = DeviceLinkEventType::disconnected;
  event.deviceId = link->deviceId_;
  event.link = link;
  Q_EMIT events(event);
}

void ReverseMuxHostTransport::controlSend(const QByteArray& bytes) { callQuietly("controlSend", dataArgs(bytes)); }

void ReverseMuxHostTransport::callQuietly(const char* method, engine::EncodableValue arguments) {
  // The call goes out now; its reply and any failure are not looked at.
  auto call = callChannel(channel_, method, std::move(arguments));
}

RevDeviceLink::RevDeviceLink(ReverseMuxHostTransport* transport, QString deviceId, QString displayName,
                             QString remoteHost)
    : transport_(transport),
      deviceId_(std::move(deviceId)),
      displayName_(std::move(displayName)),
      remoteHost_(std::move(remoteHost)) {}

void RevDeviceLink::markDisconnected() {
  if (state_ == TransportState::disconnected) return;
  state_ = TransportState::disconnected;
  Q_EMIT channelClosed();
}

QCoro::Task<void> RevDeviceLink::send(LogicalChannel, QByteArray bytes) {
  if (state_ != TransportState::connected || !transport_) co_return;
  co_await callChannel(transport_->channel_, "controlSend", dataArgs(bytes));
}

QCoro::Task<void> RevDeviceLink::close() {
  QPointer<ReverseMuxHostTransport> transport = transport_;
  if (state_ != TransportState::connected || !transport || transport->link_.get() != this) co_return;
  const quint64 generation = transport->muxGeneration_;
  co_await transport->closeLink(QStringLiteral("session đóng"), true);
  // The mux may have gone (and a new dial begun) while the BYE was on its way.
  if (transport && transport->muxGeneration_ == generation) transport->stopMux();
}

std::optional<ChannelEndpoint> RevDeviceLink::nativeEndpoint(LogicalChannel channel) const {
  if (channel == LogicalChannel::control) return std::nullopt;
  return ChannelEndpoint{QStringLiteral("usb:aoa"), 0, ChannelEndpointKind::usbAccessory};
}

}  // namespace app
