/*
 * Dials a device through the native channel and runs its link over the resulting mux. dial()
 * starts the attempt and polls for the outcome, while "muxPush" calls deliver mux events and data
 * on their own, so either may be first to learn that the connection is up. Both paths end in a
 * greeting timer that stops the mux if no device introduces itself. stopMux resets the connection
 * state for every ending, and a link, where there is one, is closed before it. Each wait is
 * followed by a check that the transport still exists.
 */
#include "app/link/routes/reverse_mux_host_transport.h"

#include "app/common/channel_call.h"
#include "app/link/transport/scoped_net.h"

#include <exception>

namespace app {
namespace {

// Events after which the mux is gone.
bool isFatal(const QString& event) {
  static const QStringList fatal{QStringLiteral("tcp_link_lost"), QStringLiteral("usb_disconnected"),
                                 QStringLiteral("mux_proto"), QStringLiteral("mux_write_timeout"),
                                 QStringLiteral("mux_peer_timeout")};
  return fatal.contains(event);
}

}  // namespace

// mux_ keeps a reference to channel_ and hooks that capture this. It is the last member declared,
// so what it uses is built before it and destroyed after it.
ReverseMuxHostTransport::ReverseMuxHostTransport(engine::BinaryMessenger* messenger, AcceptFunction accept,
                                                 RejectReasonFunction rejectReason, Clock& clock, QObject* parent)
    : HostTransport(parent),
      channel_(messenger, kChannel),
      clock_(clock),
      mux_(this, channel_, std::move(accept), std::move(rejectReason),
           {.bye = QStringLiteral("Tablet chào tạm biệt (BYE) — đóng link gọi ra."),
            .tooLong = QStringLiteral("Đóng link gọi ra: dòng trước HELLO dài quá %1 byte"),
            .strayLine = QStringLiteral("Bỏ qua dòng lạ trước HELLO (rev): \"%1\""),
            .rejected = QStringLiteral("Từ chối %1 (gọi ra): %2"),
            .disconnected = QStringLiteral("Thiết bị (gọi ra) ngắt kết nối: %1 (%2)")},
           {.log = [this](const QString& line) { log(line); },
            .started = [this] { return started_; },
            .endMux = [this] { stopMux(); },
            .remoteHost = [this] { return QStringLiteral("rev:") + peer_; },
            .admitting = [this] { helloTimer_.reset(); },
            .connectedText =
                [this](const QString& name) {
                  return QStringLiteral("Thiết bị kết nối qua Wi-Fi (PC gọi ra %1): %2").arg(peer_, name);
                },
            .makeLink =
                [](MuxLink* mux, const Hello& hello, const QString& remoteHost) {
                  // The constructor is private to this class and its friend, so make_shared cannot
                  // reach it.
                  return std::shared_ptr<MuxDeviceLink>(new RevDeviceLink(mux, hello.deviceId, hello.name, remoteHost));
                },
            .nowMs = [this] { return clock_.nowMs(); }}) {
  QPointer<ReverseMuxHostTransport> self(this);
  channel_.setHandler([self](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
    if (call.method != "muxPush") {
      result->NotImplemented();
      return;
    }
    // Answered before the batch is handled, because handling it may delete the transport.
    result->Success();
    if (self) self->onMuxPush(call.arguments);
  });
}

ReverseMuxHostTransport::~ReverseMuxHostTransport() {
  // The handler goes first, so no push comes in during teardown. release() then ends the link
  // without events from a half-destroyed transport.
  channel_.setHandler(nullptr);
  helloTimer_.reset();
  mux_.release();
}

QCoro::Task<void> ReverseMuxHostTransport::start() {
  // A stop still waiting on its BYE sees the changed number and leaves the transport running.
  ++runGeneration_;
  started_ = true;
  co_return;
}

QCoro::Task<void> ReverseMuxHostTransport::stop() {
  if (!started_) co_return;
  const quint64 generation = ++runGeneration_;
  QPointer<ReverseMuxHostTransport> self(this);
  // started_ stays true during this wait. Without a link there is nothing to wait for, and the
  // call goes straight on.
  co_await mux_.closeLink(QStringLiteral("transport dừng"), true);
  if (!self) co_return;
  if (runGeneration_ != generation) {
    // A start (or another stop) while the BYE was on its way is the last word; a connection
    // left without a device gets the greeting limit like any other.
    if (started_ && connection_) awaitGreeting();
    co_return;
  }
  stopMux();
  started_ = false;
}

QList<DeviceLinkPtr> ReverseMuxHostTransport::links() const {
  if (!mux_.link()) return {};
  return {mux_.link()};
}

QCoro::Task<bool> ReverseMuxHostTransport::dial(QStringList addresses, int port) {
  // One attempt or connection at a time. Nothing suspends between this test and setting dialling_,
  // so two calls cannot both pass.
  if (!started_ || busy()) co_return false;
  // A tablet's Wi-Fi Direct address is dialled on its link alias under the loopback scope.
  for (auto& address : addresses) address = linkAliasOf(address);
  // Runs after the alias step, so it is the alias that is tested and not the address the caller
  // gave.
  addresses.removeIf([this](const QString& address) {
    if (dialAllowed(address)) return false;
    log(QStringLiteral("Gọi ra tablet: bỏ địa chỉ %1 (ngoài phạm vi mạng cho phép)").arg(logSafe(address, 64)));
    return true;
  });
  if (addresses.isEmpty()) co_return false;
  for (const auto& address : addresses) noteDial(address, static_cast<quint16>(port));
  QPointer<ReverseMuxHostTransport> self(this);
  dialling_ = true;
  bool up = false;
  try {
    engine::EncodableList ips;
    for (const auto& address : addresses) ips.push_back(textValue(address));
    const engine::EncodableMap args{{engine::EncodableValue("ips"), engine::EncodableValue(ips)},
                                    {engine::EncodableValue("port"), engine::EncodableValue(int32_t(port))},
                                    {engine::EncodableValue("timeoutMs"), engine::EncodableValue(int32_t(kDialTimeoutMs))}};
    // An ok reply only means the attempt has begun; its outcome comes from the "status" calls
    // below.
    const ChannelReply dialed = co_await callChannel(channel_, "dial", args);
    if (!self) co_return false;
    if (!dialed.ok()) {
      const QString detail = dialed.kind == ChannelReply::Kind::error ? dialed.code + QLatin1Char(' ') + dialed.message
                                                                       : dialed.errorText();
      log(QStringLiteral("Gọi ra tablet: bỏ (%1)").arg(detail));
    } else {
      // Two addresses give 2 * 2500 + 1000 = 6000 ms for the whole attempt.
      const qint64 deadline = clock_.nowMs() + addresses.size() * kWaitPerAddressMs + kWaitExtraMs;
      for (;;) {
        // Giving up here sends no stop to the native side; a mux that still comes up later is
        // picked up by its "mux_up".
        if (clock_.nowMs() > deadline) {
          log(QStringLiteral("Gọi ra tablet: quá giờ chờ kết quả"));
          break;
        }
        co_await sleepOn(clock_, kStatusPollMs);
        if (!self) co_return false;
        // A stop during the wait ends the polling, but the code after the loop must still run to
        // clear dialling_.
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
          connection_ = true;
          // A "mux_up" pushed while the status call was out is newer than this reply: the mux
          // stays up, and what the device sent since (or its link) is kept.
          const bool wasUp = mux_.up();
          mux_.setUp(wasUp || mapFlag(*map, "muxUp"));
          // On a mux that was not up yet, leftover bytes belong to an earlier connection and would
          // spoil the new greeting.
          if (!wasUp) mux_.clearGreeting();
          log(QStringLiteral("Gọi ra tablet %1:%2 OK — chờ bắt tay mux + HELLO").arg(peer_).arg(port));
          // The device may have greeted while the status call was out; a link that exists needs no
          // limit.
          if (!mux_.link()) startHelloTimer();
          up = true;
        } else {
          QString error = mapText(*map, "error");
          // Any state other than "dialing" and "connected" is a failure, and its name stands in
          // when no error text is given.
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
  if (!self) co_return up;
  // Each way out of the attempt passes here while the transport lives; left set, it would keep
  // busy() true and block further dials.
  dialling_ = false;
  // A mux that came up while the dial was failing or timing out is a connection all the same.
  if (!up && started_ && (mux_.up() || mux_.link())) awaitGreeting();
  co_return up;
}

void ReverseMuxHostTransport::onMuxPush(const engine::EncodableValue& arguments) {
  // Pushes that arrive while the transport is stopped are answered but have no effect.
  if (!started_) return;
  const engine::EncodableMap* map = replyMap(arguments);
  if (!map) {
    log(QStringLiteral("muxPush (rev) sai kiểu — bỏ qua"));
    return;
  }
  mux_.handleBatch(*map, QStringLiteral("muxPush (rev)"), [this](const QString& event) { handleEvent(event); });
}

void ReverseMuxHostTransport::handleEvent(const QString& event) {
  if (event == QLatin1String("mux_up")) {
    mux_.setUp(true);
    mux_.clearGreeting();
    log(QStringLiteral("Mux link gọi ra UP — chờ HELLO từ tablet…"));
    // A dial that ended before its connection came up: the greeting still has a limit.
    if (!dialling_) awaitGreeting();
    return;
  }
  if (event == QLatin1String("mux_peer_restart")) {
    // Half a greeting from before the restart must not be joined to the new one. This comes before
    // closeLink, whose event may delete the transport.
    mux_.clearGreeting();
    QPointer<ReverseMuxHostTransport> self(this);
    mux_.closeLink(QStringLiteral("tablet mở lại mux"), false);
    // The mux stays for a new greeting, which gets the same limit as the first.
    if (self && started_ && !mux_.link()) awaitGreeting();
    return;
  }
  if (isFatal(event)) {
    log(QStringLiteral("Link gọi ra tablet rớt: %1").arg(event));
    QPointer<ReverseMuxHostTransport> self(this);
    // Closed before stopMux, so the link is reported gone with the event as its reason.
    mux_.closeLink(event, false);
    if (self) stopMux();
    return;
  }
  log(QStringLiteral("Mux event (rev): %1").arg(logSafe(event)));
}

void ReverseMuxHostTransport::awaitGreeting() {
  connection_ = true;
  // A running timer is left as it is, so repeated "mux_up" events do not extend the 15 seconds.
  if (!mux_.link() && !helloTimer_) startHelloTimer();
}

void ReverseMuxHostTransport::startHelloTimer() {
  helloTimer_ = clock_.schedule(kHelloTimeoutMs, false, [this] { onHelloTimeout(); });
}

void ReverseMuxHostTransport::onHelloTimeout() {
  // Moved to a local so that stopMux, which resets helloTimer_, does not destroy the timer while
  // its own callback runs. It also makes helloTimerRunning() false from here on.
  auto fired = std::move(helloTimer_);
  if (mux_.link() || !connection_) return;
  // peer_ is filled only by a successful dial, so it is empty for a mux that came up after its
  // dial gave up.
  const QString who = peer_.isEmpty() ? QStringLiteral("(gọi ra muộn)") : peer_;
  log(QStringLiteral("Tablet %1 không HELLO qua link gọi ra — đóng.").arg(who));
  stopMux();
}

// Does not touch the link; paths that have one close it first. Clearing connection_ and peer_ lets
// busy() turn false for the next dial.
void ReverseMuxHostTransport::stopMux() {
  helloTimer_.reset();
  connection_ = false;
  mux_.setUp(false);
  peer_.clear();
  mux_.clearGreeting();
  // A MuxDeviceLink::close() still waiting on its BYE compares this number and then does not stop
  // a later mux.
  mux_.nextGeneration();
  callQuietly(channel_, "stop");
}

}  // namespace app
