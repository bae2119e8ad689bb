// The running half of the microphone receiver: the TCP receive loop, the mux handler and the
// processing of each block into the sink.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <sstream>

#include "host/media/mic/mic_receiver_plugin.h"
#include "host/power_resume.h"
#include "host/process_log.h"

namespace host {

// Opens the TCP port and leaves its number in boundPort_. On failure the text names the step, the
// port asked for and the system's reason.
bool MicReceiverPlugin::Listen(std::string* error) {
  const int port = MicPort();
  auto fail = [&](const std::string& step, int err) {
    const std::string text = step + " " + std::to_string(port) + ": " + std::strerror(err);
    Log().Line("[mic] khong mo duoc cong mic: " + text);
    if (error) *error = text;
    return false;
  };
  if (port <= 0 || port > 65535) return fail("port", EINVAL);
  // A port another program holds gives a free one, which the reply names.
  const ListenSocket socket = tcp_.Listen(port, SOMAXCONN, true);
  if (socket.fd < 0) return fail(socket.step, socket.error);
  if (socket.moved)
    Log().Line("[mic] cong mic " + std::to_string(port) + " dang bi dung -> nghe cong " + std::to_string(socket.port));
  // May differ from MicPort() when the port was taken; startReceiver's reply carries this one.
  boundPort_ = socket.port;
  return true;
}

void MicReceiverPlugin::ReceiveLoop() {
  // Serves one connection at a time until NextClient returns a negative descriptor.
  for (int fd; (fd = tcp_.NextClient(allowedPeer_)) >= 0;) {
    Log().Line("[mic] dien thoai da ket noi gui mic");
    ServeConnection(fd);
    tcp_.EndClient(fd);
    if (running_) Log().Line("[mic] mat ket noi mic - cho lai");
  }
}

void MicReceiverPlugin::ServeConnection(int fd) {
  // running_ is checked after each read as well, so a stop turns even a completed read into
  // Closed.
  const MicFrameReader::Read read = [&](uint8_t* out, size_t n) { return tcp_.ReadExact(fd, out, n) && running_; };
  while (running_) {
    switch (reader_.Next(read, opener_)) {
      case MicFrameReader::Result::Empty:
        continue;
      case MicFrameReader::Result::Frame: {
        tcp_.FrameDone();
        const std::vector<uint8_t>& plain = reader_.plain();
        // An odd last byte is dropped: 961 bytes give 480 samples.
        const size_t count = plain.size() / 2;
        // The bytes are copied into an int16_t buffer so that the samples are aligned and can be
        // changed in place.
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

// For callers that do not hold the gate's lock. The handler set in StartReceiver already holds it
// and calls the Locked form.
void MicReceiverPlugin::OnMuxPayload(const uint8_t* data, uint64_t length) {
  std::lock_guard lock(gate_->mu);
  OnMuxPayloadLocked(data, length);
}

void MicReceiverPlugin::OnMuxPayloadLocked(const uint8_t* data, uint64_t length) {
  if (!running_ || !data || length < 1 || length > kMicMaxFrame) return;
  // A frame that does not open is merely dropped here, while on TCP it ends the connection.
  if (!opener_.Open(data, length, muxPlain_)) return;
  const size_t count = muxPlain_.size() / 2;
  if (block_.size() < count) block_.resize(count);
  if (count) std::memcpy(block_.data(), muxPlain_.data(), count * 2);
  ProcessPcm(block_.data(), count * 2);
}

// Runs one block through denoiser, equalizer, gain, meter and sink, in that order. The denoiser is
// made and destroyed here, on the receiving thread, so the setting can change at any time without
// another thread touching its state.
void MicReceiverPlugin::ProcessPcm(int16_t* samples, size_t bytes) {
  int16_t* block = samples;
  size_t count = bytes / 2;
  if (noiseSuppression_) {
    if (!denoiser_.exists()) {
      pending_.clear();
      denoiser_.Create();
    }
    // If the state could not be made, the block goes on undenoised and the next block tries again.
    if (denoiser_.exists()) {
      pending_.insert(pending_.end(), samples, samples + count);
      denoised_.clear();
      size_t used = 0;
      // Only whole frames are denoised and the rest waits. With nothing pending, 700 samples send
      // on 480 and keep 220; another 700 make 920, which send on 480 and keep 440.
      while (pending_.size() - used >= size_t(kDenoiseFrame)) {
        denoised_.insert(denoised_.end(), pending_.begin() + std::ptrdiff_t(used),
                         pending_.begin() + std::ptrdiff_t(used + kDenoiseFrame));
        // The address is taken anew each round because the insert may have moved the buffer.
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
  // Nothing goes to the sink while less than a frame has been gathered.
  if (count == 0) return;

  eq_.ProcessInt16(block, int(count), 1, kMicRate);
  const float gain = gain_.load();
  // Clamping comes before the conversion because an out-of-range float has no defined int16_t
  // value: 30000 at gain 2 becomes 32767.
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
    // An rms of 0.1 gives -20 dBFS. The floor keeps log10 away from zero and meets the curve at
    // -120.
    const double level = rms <= 0.000001 ? -120.0 : 20.0 * std::log10(rms);
    std::ostringstream line;
    line << "[echo] t=" << (TickCountMs() % 1000000) << " mic_rms=" << level << " dBFS";
    Log().Line(line.str());
    echoSum_ = 0;
    echoCount_ = 0;
  }

  if (sink_) sink_->Write(reinterpret_cast<const uint8_t*>(block), count * 2);
}

// Called only while no block is being processed: before running_ is set, or after the receiving
// side has ended.
void MicReceiverPlugin::ResetDsp() {
  denoiser_.Destroy();
  pending_.clear();
  denoised_.clear();
  echoSum_ = 0;
  echoCount_ = 0;
}

}  // namespace host
