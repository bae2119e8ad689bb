/*
 * Runs one device link over channel 0 of a native mux. Batches enter through handleBatch, which
 * passes events to the owner and control bytes to handleControl; without a link those bytes build
 * up a greeting, with one they are emitted as channel data. An admitted greeting creates the link,
 * and closeLink takes it away again and reports it. Hooks and signals may stop or delete the
 * MuxLink, so the code holds a QPointer to itself and a generation number across them. Output is
 * counted per mux, from the send until its reply.
 */
#include "app/link/routes/mux_link.h"

#include "app/common/channel_call.h"

#include <algorithm>

namespace app {

engine::EncodableValue muxDataArgs(const QByteArray& bytes) {
  return engine::EncodableMap{{engine::EncodableValue("data"), bytesValue(bytes)}};
}

void callQuietly(engine::AppChannel& channel, const char* method, engine::EncodableValue arguments) {
  // The task is not awaited, so this returns while the reply is still outstanding.
  auto call = callChannel(channel, method, std::move(arguments));
}

MuxLink::MuxLink(HostTransport* owner, engine::AppChannel& channel, AcceptFunction accept,
                 RejectReasonFunction rejectReason, Texts texts, Hooks hooks)
    : owner_(owner),
      channel_(channel),
      accept_(std::move(accept)),
      rejectReason_(std::move(rejectReason)),
      texts_(std::move(texts)),
      hooks_(std::move(hooks)) {}

void MuxLink::release() {
  // The link object may outlive the mux in other hands, so it is told of its end before the
  // reference is dropped.
  if (link_) link_->markDisconnected();
  link_.reset();
}

void MuxLink::handleBatch(const engine::EncodableMap& batch, const QString& source,
                          const std::function<void(const QString&)>& onEvent) {
  int skipped = 0;
  const QStringList events = mapTextList(batch, "events", &skipped);
  QList<QByteArray> control;
  if (const auto* packets = mapList(batch, "packets")) {
    for (const auto& entry : *packets) {
      const auto* packet = engine::AsMap(entry);
      const auto channel = packet ? mapInt(*packet, "channel") : std::nullopt;
      const auto* data = packet ? engine::Find(*packet, "data") : nullptr;
      // Missing data is accepted, data of another kind is not. Packets for other channels are
      // passed over below without counting as broken.
      if (!channel || (data && !data->get_if<std::vector<uint8_t>>())) {
        ++skipped;
        continue;
      }
      if (*channel == 0) control << mapBytes(*packet, "data");
    }
  }
  if (skipped > 0) hooks_.log(QStringLiteral("%1: bỏ %2 mục sai kiểu").arg(source).arg(skipped));

  // Everything was copied out of the batch above, so the callbacks below may change or delete this
  // object. Events go first: when "mux_up" and the first packet share a batch, the packet would
  // otherwise be dropped by handleControl, as the mux is not up yet.
  QPointer<MuxLink> self(this);
  for (const auto& event : events) {
    onEvent(event);
    if (!self || !hooks_.started()) return;
  }
  for (const auto& data : control) {
    handleControl(data);
    if (!self || !hooks_.started()) return;
  }
}

void MuxLink::handleControl(const QByteArray& data) {
  // While a BYE is on its way link_ is already empty, so late data of the old link would be taken
  // for a new greeting without the closing_ test.
  if (!up_ || closing_ > 0) return;
  if (link_) {
    if (isByePacket(data)) {
      hooks_.log(texts_.bye);
      QPointer<MuxLink> self(this);
      // Without a BYE to wait for, closeLink runs to its end before it returns (QCoro tasks start
      // at once), so the link is reported gone before the mux is ended.
      closeLink(QStringLiteral("BYE"), false);
      if (self) hooks_.endMux();
      return;
    }
    // The copy keeps the link alive while its receivers run, since one of them may close it and
    // empty link_.
    auto link = link_;
    if (link->state_ == TransportState::connected) Q_EMIT link->channelData(data);
    return;
  }
  // A greeting may come in pieces; they are joined here until takeGreetingLine finds a whole line.
  greeting_ += data;
  handleGreeting();
}

void MuxLink::handleGreeting() {
  const GreetingStep step = takeGreetingLine(greeting_);
  switch (step.result) {
    case GreetingStep::Result::needMore:
      return;
    case GreetingStep::Result::tooLong:
      // Nothing before the greeting may grow without bound.
      greeting_.clear();
      hooks_.log(texts_.tooLong.arg(kMaxHelloLineBytes));
      hooks_.endMux();
      return;
    case GreetingStep::Result::badUtf8:
    case GreetingStep::Result::line:
      break;
  }
  // The step holds its own line and rest, so the buffer is emptied before any callback can run.
  greeting_.clear();
  const bool isLine = step.result == GreetingStep::Result::line;
  const auto hello = isLine ? parseHello(step.line) : std::nullopt;
  if (!hello) {
    // A line that is not valid UTF-8 is decoded only for the log; it is never parsed as a
    // greeting.
    const QString text = isLine ? step.line : QString::fromUtf8(step.rawLine).trimmed();
    hooks_.log(texts_.strayLine.arg(logSafe(text)));
    return;
  }

  QPointer<MuxLink> self(this);
  const quint64 generation = generation_;
  // The accept and reason functions may stop the mux, restart it or delete this object. self is
  // tested first because the other tests read members.
  const auto current = [&] { return self && hooks_.started() && generation == generation_ && !link_; };
  const QByteArray rest = step.rest;
  const QString remoteHost = hooks_.remoteHost();
  // Without an accept function every device is refused.
  const bool admitted = accept_ ? accept_(hello->deviceId, hello->name, remoteHost) : false;
  if (!current()) return;

  if (!admitted) {
    const QString reason = rejectReason_ ? rejectReason_() : QString();
    if (!current()) return;
    hooks_.log(texts_.rejected.arg(logSafe(hello->name), logSafe(reason)));
    // The refusal has to go out before endMux, which may stop the mux that carries it.
    controlSend(QByteArrayLiteral("REJECT:") + reason.toUtf8() + '\n');
    Q_EMIT owner_->events(rejectedEvent(*hello, reason));
    // A receiver of the event may already have ended this mux; the generation then differs and a
    // newer one is left alone.
    if (self && generation == generation_) hooks_.endMux();
    return;
  }

  if (hooks_.admitting) hooks_.admitting();
  // Sent before the link is announced, so it precedes whatever a receiver of the connected event
  // sends.
  controlSend(QByteArrayLiteral("WELCOME\n"));
  auto link = hooks_.makeLink(this, *hello, remoteHost);
  link_ = link;
  hooks_.log(hooks_.connectedText(logSafe(hello->name)));
  Q_EMIT owner_->events(linkEvent(DeviceLinkEventType::connected, link));
  if (!self) return;
  // Bytes that arrived behind the greeting line are delivered only now, because receivers get to
  // know the link through the event above. They are dropped if that event closed or replaced it.
  if (!rest.isEmpty() && link_ == link && link->state_ == TransportState::connected) Q_EMIT link->channelData(rest);
}

QCoro::Task<void> MuxLink::closeLink(QString reason, bool bye) {
  // Taking the link out first makes a second close find nothing and return, so an end is reported
  // once.
  auto link = std::move(link_);
  link_.reset();
  if (!link) co_return;
  if (bye) {
    QPointer<MuxLink> self(this);
    ++closing_;
    co_await callChannel(channel_, "controlSend", muxDataArgs(QByteArrayLiteral("BYE\n")));
    // With the mux gone, its hooks and owner may not be touched; the link alone still learns of
    // its end.
    if (!self) {
      link->markDisconnected();
      co_return;
    }
    --closing_;
  }
  link->markDisconnected();
  hooks_.log(texts_.disconnected.arg(logSafe(link->displayName_), reason));
  Q_EMIT owner_->events(linkEvent(DeviceLinkEventType::disconnected, link));
}

void MuxLink::controlSend(const QByteArray& bytes) { callQuietly(channel_, "controlSend", muxDataArgs(bytes)); }

// Up to 4 MiB pending passes and clears the clock. Above that, sends still pass until 2000 ms go
// by without a reply: 5 MiB first seen at t = 1000 is refused from t = 3000. Above 64 MiB the
// refusal is immediate.
bool MuxLink::outputStalled(const MuxDeviceLink* link, qint64 size) {
  const qint64 pending = outputPending_ + size;
  qint64 limit = kMaxBurstOutputBytes;
  if (pending <= kMaxBurstOutputBytes) {
    if (pending <= kMaxPendingOutputBytes) {
      overLimitSinceMs_.reset();
      return false;
    }
    const qint64 now = hooks_.nowMs();
    if (!overLimitSinceMs_) overLimitSinceMs_ = now;
    if (now - *overLimitSinceMs_ < kOutputStallMs) return false;
    limit = kMaxPendingOutputBytes;
  }
  // A link that is no longer the current one only has its bytes refused; closing here would hit
  // its successor.
  if (!link_ || link_.get() != link) return true;
  hooks_.log(QStringLiteral("Đóng %1: thiết bị không đọc — %2 byte chờ gửi vượt giới hạn %3 MiB")
                 .arg(logSafe(link_->displayName_))
                 .arg(pending)
                 .arg(limit / (1024 * 1024)));
  QPointer<MuxLink> self(this);
  closeLink(QStringLiteral("thiết bị không đọc"), false);
  if (self) hooks_.endMux();
  return true;
}

void MuxLink::outputTaken(qint64 size) {
  outputPending_ = std::max<qint64>(0, outputPending_ - size);
  // Any reply counts as progress, so the stall clock starts afresh if the rest is still above the
  // limit.
  overLimitSinceMs_.reset();
  if (outputPending_ > kMaxPendingOutputBytes) overLimitSinceMs_ = hooks_.nowMs();
}

MuxDeviceLink::MuxDeviceLink(MuxLink* mux, QString deviceId, QString displayName, QString remoteHost)
    : DeviceLinkBase(std::move(deviceId), std::move(displayName), std::move(remoteHost)), mux_(mux) {}

void MuxDeviceLink::markDisconnected() {
  if (state_ == TransportState::disconnected) return;
  // Set before the signal, so receivers see the final state and a nested call returns at once.
  state_ = TransportState::disconnected;
  Q_EMIT channelClosed();
}

QCoro::Task<void> MuxDeviceLink::send(LogicalChannel, QByteArray bytes) {
  // The link may be destroyed during the wait below; after it only this local pointer and size are
  // used.
  QPointer<MuxLink> mux = mux_;
  if (state_ != TransportState::connected || !mux) co_return;
  const qint64 size = bytes.size();
  if (mux->outputStalled(this, size)) co_return;
  // Counted before the call, so further sends made while it waits see these bytes. The reply takes
  // them off again, whether it reports success or not.
  mux->outputPending_ += size;
  co_await callChannel(mux->channel_, "controlSend", muxDataArgs(bytes));
  if (mux) mux->outputTaken(size);
}

QCoro::Task<void> MuxDeviceLink::close() {
  QPointer<MuxLink> mux = mux_;
  // A link already taken out by another close must not end the mux for whoever has it now.
  if (state_ != TransportState::connected || !mux || mux->link_.get() != this) co_return;
  const quint64 generation = mux->generation_;
  co_await mux->closeLink(QStringLiteral("session đóng"), true);
  // The mux may have gone (and come back) while the BYE was on its way.
  if (mux && mux->generation_ == generation) mux->hooks_.endMux();
}

std::optional<ChannelEndpoint> MuxDeviceLink::nativeEndpoint(LogicalChannel channel) const {
  // Control has no native endpoint; the other channels all get the same one.
  if (channel == LogicalChannel::control) return std::nullopt;
  return ChannelEndpoint{QStringLiteral("usb:aoa"), 0, ChannelEndpointKind::usbAccessory};
}

}  // namespace app
