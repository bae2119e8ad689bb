// The running half of the microphone receiver: the TCP receive loop, the mux handler and the
// processing of each block into the sink.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <sstream>

#include "host/media/mic/mic_receiver_plugin.h"
#include "host/power_resume.h"
#include "host/process_log.h"
#include "platform/net/net_scope.h"

namespace host {

namespace {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool MicReceiverPlugin::Listen(std::string* error) {
  const int port = MicPort();
  auto fail = [&](const std::string& step, int err) {
    const std::string text = step + " " + std::to_string(port) + ": " + std::strerror(err);
    Log().Line("[mic] khong mo duoc cong mic: " + text);
    if (error) *error = text;
    return false;
  };
  if (port <= 0 || port > 65535) return fail("port", EINVAL);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  const std::string address = platform::ScopedListenAddress("0.0.0.0");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("bind", err);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("listen", err);
  }
  platform::NoteNetActivity(platform::NetActivity::Kind::Listen, address, uint16_t(port));
  listenFd_ = fd;
  boundPort_ = port;
  return true;
}

void MicReceiverPlugin::ReceiveLoop() {
  while (running_) {
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (!running_) break;
      const int err = errno;
      if (err == EINVAL || err == EBADF) break;  // the listening socket is shut
      // Out of descriptors and the like: wait a little rather than accept again at once.
      for (int i = 0; i < 10 && running_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (!allowedPeer_.empty()) {
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
      if (allowedPeer_ != text) {
        ::close(fd);
        continue;
      }
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    {
      std::lock_guard lock(socketMu_);
      if (!running_) {
        ::close(fd);
        break;
      }
      clientFd_ = fd;
    }
    Log().Line("[mic] dien thoai da ket noi gui mic");
    ServeConnection(fd);
    {
      std::lock_guard lock(socketMu_);
      if (clientFd_ == fd) {
        ::close(fd);
        clientFd_ = -1;
      }
    }
    if (running_) Log().Line("[mic] mat ket noi mic - cho lai");
  }
}

bool MicReceiverPlugin::ReadExact(int fd, uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (!running_) return false;
    pollfd fds[2] = {{fd, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    int timeout = -1;
    if (otherWaiting_) {
      const int64_t idle = SteadyMs() - lastByteMs_;
      if (idle >= kMicIdleReplaceMs) return false;  // gives way to the waiting connection
      timeout = int(kMicIdleReplaceMs - idle);
    }
    const int ready = ::poll(fds, otherWaiting_ ? 1 : 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (ready == 0) continue;
    if (!otherWaiting_ && fds[1].revents) {
      otherWaiting_ = true;
      if (!running_) return false;
    }
    if (!fds[0].revents) continue;
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    got += size_t(r);
    lastByteMs_ = SteadyMs();
  }
  return true;
}

void MicReceiverPlugin::ServeConnection(int fd) {
  otherWaiting_ = false;
  lastByteMs_ = SteadyMs();
  const MicFrameReader::Read read = [&](uint8_t* out, size_t n) { return ReadExact(fd, out, n) && running_; };
  while (running_) {
    switch (reader_.Next(read, opener_)) {
      case MicFrameReader::Result::Empty:
        continue;
      case MicFrameReader::Result::Frame: {
        const std::vector<uint8_t>& plain = reader_.plain();
        const size_t count = plain.size() / 2;
        if (block_.size() < count) block_.resize(count);
        if (count) std::memcpy(block_.data(), plain.data(), count * 2);
        ProcessPcm(block_.data(), count * 2);
        break;
      }
      case MicFrameReader::Result::Invalid:
        Log().Line("[mic] goi ma hoa khong hop le -> dong ket noi");
        return;
      case MicFrameReader::Result::TooLong:
      case MicFrameReader::Result::Closed:
        return;
    }
  }
}

void MicReceiverPlugin::OnMuxPayload(const uint8_t* data, uint64_t length) {
  std::lock_guard lock(gate_->mu);
  OnMuxPayloadLocked(data, length);
}

void MicReceiverPlugin::OnMuxPayloadLocked(const uint8_t* data, uint64_t length) {
  if (!running_ || !data || length < 1 || length > kMicMaxFrame) return;
  if (!opener_.Open(data, length, muxPlain_)) return;
  const size_t count = muxPlain_.size() / 2;
  if (block_.size() < count) block_.resize(count);
  if (count) std::memcpy(block_.data(), muxPlain_.data(), count * 2);
  ProcessPcm(block_.data(), count * 2);
}

void MicReceiverPlugin::ProcessPcm(int16_t* samples, size_t bytes) {
  int16_t* block = samples;
  size_t count = bytes / 2;
  if (noiseSuppression_) {
    if (!denoiser_.exists()) {
      pending_.clear();
      denoiser_.Create();
    }
    if (denoiser_.exists()) {
      pending_.insert(pending_.end(), samples, samples + count);
      denoised_.clear();
      size_t used = 0;
      while (pending_.size() - used >= size_t(kDenoiseFrame)) {
        denoised_.insert(denoised_.end(), pending_.begin() + std::ptrdiff_t(used),
                         pending_.begin() + std::ptrdiff_t(used + kDenoiseFrame));
        denoiser_.ProcessFrame(denoised_.data() + denoised_.size() - kDenoiseFrame);
        used += kDenoiseFrame;
      }
      pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(used));
      block = denoised_.data();
      count = denoised_.size();
    }
  } else if (denoiser_.exists()) {
    denoiser_.Destroy();
    pending_.clear();
  }
  if (count == 0) return;

  eq_.ProcessInt16(block, int(count), 1, kMicRate);
  const float gain = gain_.load();
  if (gain != 1.0f) {
    for (size_t i = 0; i < count; ++i)
      block[i] = int16_t(std::clamp(float(block[i]) * gain, -32768.0f, 32767.0f));
  }
  meter_.Push(block, int(count), 1);

  for (size_t i = 0; i < count; ++i) {
    const double s = block[i] / 32768.0;
    echoSum_ += s * s;
  }
  echoCount_ += count;
  if (echoCount_ >= kEchoWindowSamples) {
    const double rms = std::sqrt(echoSum_ / double(echoCount_));
    const double level = rms <= 0.000001 ? -120.0 : 20.0 * std::log10(rms);
    std::ostringstream line;
    line << "[echo] t=" << (TickCountMs() % 1000000) << " mic_rms=" << level << " dBFS";
    Log().Line(line.str());
    echoSum_ = 0;
    echoCount_ = 0;
  }

  if (sink_) sink_->Write(reinterpret_cast<const uint8_t*>(block), count * 2);
}

void MicReceiverPlugin::ResetDsp() {
  denoiser_.Destroy();
  pending_.clear();
  denoised_.clear();
  echoSum_ = 0;
  echoCount_ = 0;
}

}  // namespace host
