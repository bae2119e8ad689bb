/*
 * Runs one sender thread that turns encoder output into sealed frames and puts them on a TCP
 * connection or a mux channel. The setters only change options and flags under mu_; the loop
 * copies these once a turn, then encodes, dials and sends without holding the lock. A queued fault
 * takes a turn of its own, in which no regular frame is sent. Stop joins the thread before it
 * drops the encoder, which is why the encoder needs no lock.
 */
#include "tests/emulator/media/camera/camera_sender.h"

#include "tests/emulator/media/camera/annexb_units.h"
#include "tests/emulator/media/stream_socket.h"
#include "tests/emulator/mux/mux_peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace emu::media {

const char* FaultName(CameraFault f) {
  switch (f) {
    case CameraFault::wrongKey: return "wrong-key";
    case CameraFault::replay: return "replay";
    case CameraFault::shortFrame: return "short";
    case CameraFault::oversizeLength: return "oversize";
    case CameraFault::randomUnit: return "random";
    case CameraFault::truncatedUnit: return "truncated";
    case CameraFault::absurdSps: return "absurd-sps";
    case CameraFault::keyWithoutParameterSets: return "no-parameter-sets";
  }
  return "?";
}

// Members are initialised in the order the class declares them: key_ must come before sealer_, and
// counter_ reads firstCounter before options is moved into options_.
CameraSender::CameraSender(EncoderOptions options, Bytes cameraKey, SenderRoute route)
    : key_(std::move(cameraKey)),
      route_(route),
      sealer_(key_, kCameraChannel),
      counter_(options.firstCounter),
      options_(std::move(options)) {}

CameraSender::~CameraSender() { Stop(); }

void CameraSender::Start() {
  // Assigning to a joinable std::thread ends the program, so a second Start does nothing until
  // Stop has joined. counter_ is not reset, so picture numbers run on across restarts.
  if (thread_.joinable()) return;
  // Each start of the camera is a new sealed stream (counters from 0 under a fresh stream id).
  sealer_.newStream();
  {
    std::lock_guard lock(mu_);
    stop_ = false;
    forceKey_ = true;
  }
  thread_ = std::thread([this] { Loop(); });
}

// The flag and the shutdown end the thread's waits, but the descriptor is closed only after the
// join, so its number cannot be reused while a send is still using it.
void CameraSender::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    // A send blocked on a host that stopped reading returns.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  CloseSocket();
  encoder_.reset();
  std::lock_guard lock(mu_);
  // The encoder is gone, so the next Start has to build one from the options of that moment.
  rebuild_ = true;
}

void CameraSender::Reconfigure(int width, int height, int fps) {
  std::lock_guard lock(mu_);
  options_.width = width;
  options_.height = height;
  options_.fps = fps;
  options_.keyInterval = fps;
  rebuild_ = true;
}

void CameraSender::SetCodec(const std::string& codec) {
  std::lock_guard lock(mu_);
  // A rebuild costs a new encoder and a key frame, so asking for the codec already set changes
  // nothing.
  if (options_.codec == codec) return;
  options_.codec = codec;
  rebuild_ = true;
}

void CameraSender::SetQuality(int percent) {
  std::lock_guard lock(mu_);
  if (options_.qualityPct == percent) return;
  options_.qualityPct = percent;
  rebuild_ = true;
}

void CameraSender::ForceKeyFrame() {
  std::lock_guard lock(mu_);
  forceKey_ = true;
}

void CameraSender::SetPaused(bool paused) {
  std::lock_guard lock(mu_);
  paused_ = paused;
}

void CameraSender::Inject(CameraFault fault) {
  {
    std::lock_guard lock(mu_);
    faults_.push_back(fault);
  }
  cv_.notify_all();
}

CameraSender::Stats CameraSender::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

void CameraSender::CloseSocket() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool CameraSender::EnsureConnected() {
  if (route_.mux) return true;
  {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) return true;
  }
  const int fd = DialLoopback(route_.tcpPort);
  if (fd < 0) return false;
  std::lock_guard lock(mu_);
  // Stop may have run during the dial, when fd_ was still -1 and there was nothing to shut down.
  // Storing the socket now would leave a send that nobody interrupts.
  if (stop_) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  ++stats_.connections;
  forceKey_ = true;  // a new connection starts at a key frame
  return true;
}

bool CameraSender::PeerClosed() {
  int fd;
  {
    std::lock_guard lock(mu_);
    fd = fd_;
  }
  return media::PeerClosed(fd);
}

bool CameraSender::SendRaw(const Bytes& bytes) {
  if (route_.mux) return false;
  int fd;
  {
    std::lock_guard lock(mu_);
    fd = fd_;
  }
  if (fd < 0) return false;
  // mu_ is not held during the send, or Stop could not take it to shut the socket down. After a
  // failure fd_ is -1, so a later turn dials again.
  if (SendAll(fd, bytes)) return true;
  std::lock_guard lock(mu_);
  ++stats_.hostCloses;
  ::close(fd_);
  fd_ = -1;
  return false;
}

bool CameraSender::SendFrame(const Bytes& frame) {
  // Kept without the length word, so a replay works on both routes. Frames sent as faults are kept
  // too.
  lastFrame_ = frame;
  if (route_.mux) {
    route_.mux->send(kCameraChannel, frame);
    return true;
  }
  // A frame of 300 bytes goes out behind the length word 00 00 01 2C.
  return SendRaw(LengthWord(static_cast<uint32_t>(frame.size())) + frame);
}

void CameraSender::SendUnits(std::vector<EncodedUnit> units) {
  for (const EncodedUnit& u : units) {
    // Once a send fails, the remaining units of this picture are dropped and not counted.
    if (!SendFrame(sealer_.seal(u.bytes))) return;
    std::lock_guard lock(mu_);
    ++stats_.frames;
    stats_.keyFrames += u.key;
    stats_.bytes += u.bytes.size();
    stats_.lastCounter = u.counter;
  }
}

// Needs encoder_ to exist, which Loop ensures. Faults that encode a picture use up a counter
// value, so the regular frames show a gap in their numbers.
void CameraSender::SendFault(CameraFault fault) {
  const bool hevc = encoder_->options().codec == "h265";
  bool sent = true;
  switch (fault) {
    case CameraFault::wrongKey: {
      Sealer other(randomBytes(32), kCameraChannel);
      auto units = encoder_->Encode(counter_++);
      if (!units.empty()) sent = SendFrame(other.seal(units.front().bytes));
      break;
    }
    case CameraFault::replay:
      if (!lastFrame_.empty()) sent = SendFrame(Bytes(lastFrame_));
      break;
    case CameraFault::shortFrame:
      sent = SendFrame(randomBytes(20));
      break;
    case CameraFault::oversizeLength:
      // Only a TCP record has a length word; on the mux route SendRaw returns false and the fault
      // is not counted.
      sent = SendRaw(LengthWord(kMaxCameraRecord + 1));
      break;
    case CameraFault::randomUnit:
      sent = SendFrame(sealer_.seal(randomBytes(4096)));
      break;
    case CameraFault::truncatedUnit: {
      auto units = encoder_->Encode(counter_++);
      if (!units.empty()) sent = SendFrame(sealer_.seal(units.front().bytes.substr(0, units.front().bytes.size() / 2)));
      break;
    }
    case CameraFault::absurdSps:
    case CameraFault::keyWithoutParameterSets: {
      // Both faults alter the parameter sets, so a key frame is forced.
      auto units = encoder_->Encode(counter_++, true);
      if (units.empty()) break;
      const Bytes& unit = units.front().bytes;
      sent = SendFrame(sealer_.seal(fault == CameraFault::absurdSps ? WithSpsOfSize(unit, hevc, 100000, 100000)
                                                                    : WithoutParameterSets(unit, hevc)));
      break;
    }
  }
  std::lock_guard lock(mu_);
  stats_.faults += sent;
}

void CameraSender::Loop() {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now();
  for (;;) {
    std::optional<CameraFault> fault;
    bool rebuild, forceKey, paused;
    EncoderOptions options;
    {
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, next, [&] { return stop_ || !faults_.empty(); });
      if (stop_) return;
      // At 30 fps the step is 33,333 microseconds. A fault that wakes the loop early leaves next
      // alone, so the regular frame still goes out at its time.
      if (Clock::now() >= next) next += std::chrono::microseconds(1'000'000 / std::max(1, options_.fps));
      // A late sender does not burst to catch up.
      if (next < Clock::now()) next = Clock::now();
      if (!faults_.empty()) {
        fault = faults_.front();
        faults_.pop_front();
      }
      // Cleared under the same lock that copies the options: a later change sets it again and is
      // picked up in the next turn.
      rebuild = std::exchange(rebuild_, false);
      options = options_;
      paused = paused_;
      // Copied but not cleared, because this turn may still end without a frame and the request
      // must survive it.
      forceKey = forceKey_;
      ++stats_.turns;
    }
    if (rebuild || !encoder_) {
      encoder_ = std::make_unique<CameraEncoder>(options);
      std::lock_guard lock(mu_);
      forceKey_ = forceKey = true;
      if (!encoder_->ok()) {
        ++stats_.encoderFailures;
        // The next turn tries again, at the frame rate rather than in a tight loop.
        rebuild_ = true;
        continue;
      }
      stats_.codec = options.codec;
      stats_.width = options.width;
      stats_.height = options.height;
      stats_.fps = options.fps;
    }
    if (!fault && paused) continue;
    if (PeerClosed()) {
      CloseSocket();
      std::lock_guard lock(mu_);
      ++stats_.hostCloses;
    }
    if (!EnsureConnected()) continue;
    if (fault) {
      SendFault(*fault);
      continue;
    }
    {
      std::lock_guard lock(mu_);
      // Read again because EnsureConnected may have set it since the copy. The exchange stands
      // first so that the flag is cleared even when forceKey is already true.
      forceKey = std::exchange(forceKey_, false) || forceKey;
    }
    SendUnits(encoder_->Encode(counter_++, forceKey));
  }
}

}  // namespace emu::media
