#include "host/links/mux/mux_link.h"

#include <chrono>
#include <cstring>
#include <utility>

#include "host/links/link_counters.h"
#include "host/links/mux/tcp_mux_transport.h"
#include "host/links/mux/usb_mux_transport.h"
#include "host/process_log.h"

namespace host {
namespace {

constexpr uint8_t kMagic[4] = {'Q', 'E', 'L', 'M'};
constexpr size_t kHeader = 5;

uint32_t ReadBe32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void WriteHeader(uint8_t* p, uint8_t channel, uint32_t len) {
  p[0] = channel;
  p[1] = uint8_t(len >> 24);
  p[2] = uint8_t(len >> 16);
  p[3] = uint8_t(len >> 8);
  p[4] = uint8_t(len);
}

class SteadyClock final : public MuxClock {
 public:
  int64_t NowMs() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace

const MuxClock& SteadyMuxClock() {
  static const SteadyClock clock;
  return clock;
}

MuxLink::MuxLink(const MuxClock& clock) : clock_(clock) {}

MuxLink::~MuxLink() { Stop(); }

MuxLink& MuxLink::Instance() {
  static MuxLink link;
  return link;
}

bool MuxLink::StartTcp(int socket) {
  auto transport = std::make_unique<TcpMuxTransport>(socket);
  if (!Start(std::move(transport), false)) return false;
  Log().Line("[mux] start tren socket TCP (PC goi ra tablet, 1e.80)");
  return true;
}

bool MuxLink::StartUsb(std::shared_ptr<platform::usb::Device> device, uint8_t in, uint8_t out, bool loopTest) {
  if (!device) return false;
  if (!Start(std::make_unique<UsbMuxTransport>(std::move(device), in, out), loopTest)) return false;
  Log().Line(std::string("[mux] start (loopTest=") + (loopTest ? "1" : "0") +
             ") — bat tay SYN/ACK v2 (2 chieu, tu gui lai toi khi up; " + std::to_string(kMuxSynStallRun) +
             " SYN lien tiep khong ghi duoc = mux_syn_stall)");
  return true;
}

bool MuxLink::Start(std::unique_ptr<IMuxTransport> transport, bool loopTest) {
  std::lock_guard life(lifeMu_);
  // Refused: the transport goes with this scope (a socket is closed).
  if (running_ && !failed_) return false;
  StopLocked();
  tcp_ = transport->IsTcp();
  loopTest_ = loopTest;
  up_ = loopTest;
  if (!ResetSession()) return false;
  transport_ = std::move(transport);
  running_ = true;
  IMuxTransport* t = transport_.get();
  reader_ = std::thread([this, t] { t->RunReader(*this); });
  if (loopTest) QueueEvent("mux_up");
  return true;
}

void MuxLink::Stop() {
  std::lock_guard life(lifeMu_);
  StopLocked();
}

void MuxLink::StopLocked() {
  running_ = false;
  if (transport_) transport_->Interrupt();
  if (reader_.joinable()) reader_.join();
  up_ = false;
  {
    std::lock_guard w(writeMu_);
    if (transport_) transport_->Close();
    transport_.reset();
  }
}

bool MuxLink::ResetSession() {
  failed_ = false;
  lastInput_ = clock_.NowMs();
  nextSyn_ = 0;
  nextKeepAlive_ = 0;
  synCount_ = 0;
  synUnwritten_ = 0;
  framesSent_ = 0;
  framesReceived_ = 0;
  std::lock_guard q(queueMu_);
  packets_.clear();
  queuedBytes_ = 0;
  events_.clear();
  overflowReported_ = false;
  notified_ = false;
  restartLogged_ = false;
  return true;
}

void MuxLink::SetChannelHandler(uint8_t channel, MuxChannelHandler handler) {
  if (channel > 5) return;
  MuxChannelHandler old;
  {
    std::lock_guard h(handlerMu_);
    old = std::exchange(handlers_[channel], std::move(handler));
  }
}

void MuxLink::ClearChannelHandler(uint8_t channel) { SetChannelHandler(channel, {}); }

void MuxLink::SetNotify(std::function<void()> notify) {
  std::function<void()> old;
  {
    std::lock_guard n(notifyMu_);
    old = std::exchange(notify_, std::move(notify));
  }
  // What waits now reaches the new listener with its next notice.
  std::lock_guard q(queueMu_);
  notified_ = false;
}

bool MuxLink::Send(uint8_t channel, const uint8_t* data, uint64_t len) {
  if (!running_ || failed_ || len > kMuxMaxPayload) return false;
  if (channel > 5 && channel != kMuxControlChannel) return false;
  if (channel != kMuxControlChannel && !up_) return false;
  std::lock_guard w(writeMu_);
  if (!running_ || failed_ || !transport_) return false;
  const size_t total = kHeader + size_t(len);
  if (tx_.size() < total) tx_.resize(total);
  WriteHeader(tx_.data(), channel, uint32_t(len));
  if (len) std::memcpy(tx_.data() + kHeader, data, size_t(len));
  if (!Write(uint32_t(total), kMuxWriteTimeoutMs, true)) return false;
  ++framesSent_;
  return true;
}

bool MuxLink::SendAppData(int64_t channel, const uint8_t* data, uint64_t len) {
  if (channel < 0 || channel > 5) return false;
  return Send(uint8_t(channel), data, len);
}

bool MuxLink::SendControl(MuxControlType type, int timeoutMs, bool fatalOnTimeout) {
  std::lock_guard w(writeMu_);
  if (!running_ || failed_ || !transport_) return false;
  constexpr size_t total = kHeader + 6;
  if (tx_.size() < total) tx_.resize(total);
  WriteHeader(tx_.data(), kMuxControlChannel, 6);
  std::memcpy(tx_.data() + kHeader, kMagic, 4);
  tx_[kHeader + 4] = kMuxVersion;
  tx_[kHeader + 5] = uint8_t(type);
  return Write(uint32_t(total), timeoutMs, fatalOnTimeout);
}

bool MuxLink::Write(uint32_t len, int timeoutMs, bool fatalOnTimeout) {
  return transport_->Write(*this, tx_.data(), len, timeoutMs, fatalOnTimeout);
}

std::vector<MuxPacket> MuxLink::TakePackets() {
  std::lock_guard q(queueMu_);
  queuedBytes_ = 0;
  notified_ = false;
  return std::exchange(packets_, {});
}

std::vector<std::string> MuxLink::TakeEvents() {
  std::lock_guard q(queueMu_);
  notified_ = false;
  return std::exchange(events_, {});
}

bool MuxLink::Receive(std::vector<uint8_t>& buf, const uint8_t* data, size_t len) {
  BytesReceivedCounter += len;
  buf.insert(buf.end(), data, data + len);
  if (Parse(buf)) return true;
  Fail("mux_proto");
  return false;
}

bool MuxLink::Parse(std::vector<uint8_t>& buf) {
  size_t pos = 0;
  bool ok = true;
  while (buf.size() - pos >= kHeader) {
    const uint8_t channel = buf[pos];
    const uint32_t len = ReadBe32(&buf[pos + 1]);
    if ((channel > 5 && channel != kMuxControlChannel) || len > kMuxMaxPayload) {
      ok = false;
      break;
    }
    if (buf.size() - pos - kHeader < len) break;
    lastInput_ = clock_.NowMs();
    const uint8_t* payload = buf.data() + pos + kHeader;
    if (channel == kMuxControlChannel) {
      if (!OnControl(payload, len)) {
        ok = false;
        break;
      }
    } else {
      ++framesReceived_;
      Deliver(channel, payload, len);
    }
    pos += kHeader + len;
    // After a failure the rest is not examined; the reader leaves at its next check.
    if (failed_) break;
  }
  if (pos) buf.erase(buf.begin(), buf.begin() + ptrdiff_t(pos));
  return ok;
}

bool MuxLink::OnControl(const uint8_t* payload, uint32_t len) {
  if (len == 0) return true;
  if (len < 5 || std::memcmp(payload, kMagic, 4) != 0) return false;
  if (payload[4] != kMuxVersion) {
    Log().Line("[mux] lech version: Android=" + std::to_string(payload[4]) + " Windows=" + std::to_string(kMuxVersion) +
               " (cai lai app)");
    return false;
  }
  if (loopTest_) return true;
  const uint8_t type = len == 5 ? uint8_t(MuxControlType::kSyn) : payload[5];
  if (type == uint8_t(MuxControlType::kSyn)) {
    const bool wasUp = up_.exchange(true);
    if (wasUp) {
      QueuePeerRestart();
    } else {
      Log().Line("[mux] UP — nhan SYN tu Android, tra ACK");
    }
    SendControl(MuxControlType::kAck, kMuxWriteTimeoutMs, true);
    if (!wasUp) QueueEvent("mux_up");
  } else if (type == uint8_t(MuxControlType::kAck)) {
    if (!up_.exchange(true)) {
      Log().Line("[mux] UP — Android ACK SYN cua minh");
      QueueEvent("mux_up");
    }
  }
  return true;
}

void MuxLink::Deliver(uint8_t channel, const uint8_t* payload, uint32_t len) {
  MuxChannelHandler handler;
  {
    std::lock_guard h(handlerMu_);
    handler = handlers_[channel];
  }
  if (handler) {
    handler(payload, len);
    // The time spent in the handler is the reader's, not the peer's silence: what the peer sent
    // meanwhile waits unread. Liveness is measured from here and checked again at once, so a
    // keep-alive that fell due goes out.
    lastInput_ = clock_.NowMs();
    Tick();
    return;
  }
  {
    std::lock_guard q(queueMu_);
    if (packets_.size() >= kMuxQueueMaxPackets || queuedBytes_ + len > kMuxQueueMaxBytes) {
      if (!overflowReported_) {
        overflowReported_ = true;
        events_.push_back("mux_rx_overflow");
      }
      return;
    }
    packets_.push_back(MuxPacket{channel, std::vector<uint8_t>(payload, payload + len)});
    queuedBytes_ += len;
    if (std::exchange(notified_, true)) return;
  }
  Notify();
}

void MuxLink::Tick() {
  if (loopTest_ || failed_ || !running_) return;
  const int64_t now = clock_.NowMs();
  if (up_) {
    const int64_t silent = now - lastInput_;
    if (silent > kMuxPeerSilenceMs) {
      Log().Line("[mux] peer im " + std::to_string(silent) + "ms (app Android chet/kẹt?)");
      Fail("mux_peer_timeout");
      return;
    }
    if (now >= nextKeepAlive_) {
      nextKeepAlive_ = now + kMuxKeepAliveMs;
      SendControl(MuxControlType::kKeepAlive, kMuxWriteTimeoutMs, true);
    }
    return;
  }
  if (now < nextSyn_) return;
  nextSyn_ = now + kMuxSynIntervalMs;
  const bool written = SendControl(MuxControlType::kSyn, 1000, false);
  ++synCount_;
  if (failed_) return;
  synUnwritten_ = written ? 0 : synUnwritten_ + 1;
  if (synCount_ == 1 || synCount_ % 10 == 0)
    Log().Line("[mux] SYN lan " + std::to_string(synCount_) + (written ? " da gui" : " chua ghi duoc") +
               " — cho ACK/SYN tu Android");
  if (!written && !tcp_ && synUnwritten_ >= kMuxSynStallRun) {
    Log().Line("[mux] SYN " + std::to_string(synUnwritten_) +
               " lan lien tiep khong ghi duoc — Android khong doc accessory");
    Log().Line("[mux] dong pipe, tang ung dung mo lai thiet bi (mux_syn_stall)");
    Fail("mux_syn_stall");
  }
}

void MuxLink::Fail(const std::string& reason) {
  if (failed_.exchange(true)) return;
  up_ = false;
  Log().Line("[mux] FAIL: " + reason + (tcp_ ? " (link TCP)" : " (cap)"));
  QueueEvent(reason);
}

void MuxLink::FailTcp(const std::string& where, int code) {
  if (failed_) return;
  Log().Line("[mux] link TCP hong tai " + where + " (WSA " + std::to_string(code) + ")");
  Fail("tcp_link_lost");
}

void MuxLink::QueueEvent(const std::string& word) {
  {
    std::lock_guard q(queueMu_);
    events_.push_back(word);
    if (std::exchange(notified_, true)) return;
  }
  Notify();
}

void MuxLink::QueuePeerRestart() {
  const int64_t now = clock_.NowMs();
  bool queued = false;
  {
    std::lock_guard q(queueMu_);
    if (events_.empty() || events_.back() != "mux_peer_restart") {
      events_.push_back("mux_peer_restart");
      queued = true;
    }
  }
  if (queued && (!restartLogged_ || now - restartLoggedMs_ >= kMuxSynIntervalMs)) {
    restartLogged_ = true;
    restartLoggedMs_ = now;
    Log().Line("[mux] Android mo lai mux (SYN khi dang up) -> don phien cu");
  }
  if (!queued) return;
  {
    std::lock_guard q(queueMu_);
    if (std::exchange(notified_, true)) return;
  }
  Notify();
}

void MuxLink::Notify() {
  std::function<void()> notify;
  {
    std::lock_guard n(notifyMu_);
    notify = notify_;
  }
  if (notify) notify();
}

}  // namespace host
