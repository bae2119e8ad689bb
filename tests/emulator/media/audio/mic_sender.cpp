/*
 * Plays a test signal to the host as a live microphone would: one thread wakes for each 10 ms
 * block, draws it from the signal, seals it and sends it over TCP or the mux. SetSending,
 * SetSignal and Inject only change state under mu_; the thread picks that up in Loop and does the
 * dialling and sending itself. mu_ is not held across a dial or a send, so Stop can get in and
 * shut the socket down under a blocked send. Injected faults go out between blocks and leave the
 * block schedule alone.
 */
#include "tests/emulator/media/audio/mic_sender.h"

#include "tests/emulator/media/stream_socket.h"
#include "tests/emulator/mux/mux_peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <utility>

namespace emu::media {

namespace {

constexpr auto kBlock = std::chrono::milliseconds(10);
constexpr int kMaxCatchUp = 5;  // blocks sent at once by a late sender
// What sealing adds to a block: 1048576 - 40 = 1048536 plaintext bytes make a frame of exactly
// kMaxMicRecord.
constexpr size_t kSealOverhead = 40;

}  // namespace

const char* MicFaultName(MicFault f) {
  switch (f) {
    case MicFault::wrongKey: return "wrong-key";
    case MicFault::replay: return "replay";
    case MicFault::zeroLength: return "zero-length";
    case MicFault::oversize: return "oversize";
    case MicFault::maxLength: return "max-length";
    case MicFault::oddLength: return "odd-length";
  }
  return "?";
}

// key_ is declared before sealer_, so it is already filled when sealer_ is built from it.
MicSender::MicSender(Bytes micKey, MicRoute route, TestSignal signal)
    : key_(std::move(micKey)), route_(route), sealer_(key_, kMicChannel), signal_(std::move(signal)) {}

MicSender::~MicSender() { Stop(); }

void MicSender::Start() {
  if (thread_.joinable()) return;
  // Done before the thread exists, because sealer_ has no lock and belongs to that thread
  // afterwards.
  sealer_.newStream();
  {
    std::lock_guard lock(mu_);
    stop_ = false;
  }
  thread_ = std::thread([this] { Loop(); });
}

void MicSender::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    // A send blocked on a host that stopped reading returns.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Closed only after the join: until then the thread may still be using the descriptor, and a
  // closed number could be reused by another socket.
  DropConnection(false);
}

void MicSender::SetSending(bool sending) {
  {
    std::lock_guard lock(mu_);
    sending_ = sending;
  }
  cv_.notify_all();
}

void MicSender::SetSignal(TestSignal signal) {
  std::lock_guard lock(mu_);
  signal_ = std::move(signal);
}

void MicSender::Inject(MicFault fault) {
  {
    std::lock_guard lock(mu_);
    faults_.push_back(fault);
  }
  cv_.notify_all();
}

MicSender::Stats MicSender::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

void MicSender::DropConnection(bool byHost) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  if (byHost) ++stats_.hostCloses;
}

bool MicSender::EnsureConnected() {
  if (route_.mux) return true;
  {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) return true;
  }
  const int fd = DialLoopback(route_.tcpPort);
  if (fd < 0) return false;
  std::lock_guard lock(mu_);
  // Stop may have run during the dial, when there was no fd_ to shut down; storing the socket now
  // could leave a send blocked and the join waiting.
  if (stop_) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  ++stats_.connections;
  return true;
}

bool MicSender::PeerClosed() {
  std::lock_guard lock(mu_);
  return media::PeerClosed(fd_);
}

bool MicSender::SendRaw(const Bytes& bytes) {
  int fd;
  {
    std::lock_guard lock(mu_);
    fd = fd_;
  }
  if (fd < 0) return false;
  if (SendAll(fd, bytes)) return true;
  DropConnection(true);
  return false;
}

bool MicSender::SendFrame(const Bytes& frame) {
  lastFrame_ = frame;
  if (route_.mux) {
    route_.mux->send(kMicChannel, frame);
    return true;
  }
  return SendRaw(LengthWord(static_cast<uint32_t>(frame.size())) + frame);
}

void MicSender::SendFault(MicFault fault) {
  bool sent = true;
  switch (fault) {
    case MicFault::wrongKey: {
      Sealer other(randomBytes(32), kMicChannel);
      Bytes block;
      {
        std::lock_guard lock(mu_);
        block = signal_.Next(kMicBlockSamples);
      }
      sent = SendFrame(other.seal(block));
      break;
    }
    case MicFault::replay:
      // A replay repeats whatever last went through SendFrame, even a wrong-key frame; the
      // zero-length and oversize faults bypass it and are not remembered.
      if (!lastFrame_.empty()) sent = SendFrame(Bytes(lastFrame_));
      break;
    case MicFault::zeroLength:
      if (route_.mux)
        route_.mux->send(kMicChannel, {});
      else
        sent = SendRaw(LengthWord(0));
      break;
    case MicFault::oversize:
      if (route_.mux)
        route_.mux->send(kMicChannel, sealer_.seal(Bytes(kMaxMicRecord + 1 - kSealOverhead, '\0')));
      else
        sent = SendRaw(LengthWord(kMaxMicRecord + 1));
      break;
    case MicFault::maxLength:
      sent = SendFrame(sealer_.seal(Bytes(kMaxMicRecord - kSealOverhead, '\0')));
      break;
    case MicFault::oddLength: {
      Bytes block;
      {
        std::lock_guard lock(mu_);
        block = signal_.Next(kMicBlockSamples);
      }
      // 480 samples are 960 bytes, so this makes 961 and splits the last sample.
      block += '\x7f';
      sent = SendFrame(sealer_.seal(block));
      break;
    }
  }
  std::lock_guard lock(mu_);
  stats_.faults += sent;
}

void MicSender::Loop() {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now();
  for (;;) {
    std::optional<MicFault> fault;
    bool sending;
    {
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, next, [&] { return stop_ || !faults_.empty(); });
      if (stop_) return;
      if (!faults_.empty()) {
        fault = faults_.front();
        faults_.pop_front();
      }
      sending = sending_;
    }
    if (PeerClosed()) DropConnection(true);
    const bool connected = EnsureConnected();
    if (fault) {
      if (connected) SendFault(*fault);
      // next is untouched, so the block that was due still goes out on time.
      continue;
    }
    const auto now = Clock::now();
    if (now < next) continue;
    if (!sending || !connected) {
      if (!connected) {
        std::lock_guard lock(mu_);
        ++stats_.skipped;
      }
      // A pause or a missing connection moves the schedule on, so resuming causes no burst of old
      // blocks.
      next = now + kBlock;
      continue;
    }
    // 37 ms behind, four blocks go out and next ends 3 ms ahead.
    for (int i = 0; i < kMaxCatchUp && next <= Clock::now(); ++i) {
      Bytes block;
      {
        std::lock_guard lock(mu_);
        block = signal_.Next(kMicBlockSamples);
      }
      if (!SendFrame(sealer_.seal(block))) break;
      std::lock_guard lock(mu_);
      ++stats_.blocks;
      stats_.samples += kMicBlockSamples;
      next += kBlock;
    }
    // 120 ms behind, five blocks leave next 70 ms late: 7 are counted as skipped and the schedule
    // restarts from now.
    const auto late = Clock::now() - next;
    if (late > kBlock) {
      std::lock_guard lock(mu_);
      stats_.skipped += static_cast<uint64_t>(late / kBlock);
      next = Clock::now();
    }
  }
}

}  // namespace emu::media
