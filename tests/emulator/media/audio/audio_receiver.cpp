/*
 * Opens sealed audio frames and sorts their contents into counters and PCM segments, one segment
 * for each run of a format. Start runs Loop, which connects, reads length-prefixed records through
 * ReadExact and passes each body to Feed; an owner with another transport calls Feed itself. Feed
 * uses opener_ without the lock, since one thread at a time feeds, then changes the shared state
 * under mu_. Stop ends the thread through a flag, the condition variable and a socket shutdown,
 * and keeps the received data, so Start may follow again.
 */
#include "tests/emulator/media/audio/audio_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace emu::media {

// options_ is declared before opener_ and so is initialised first; the opener's key is read from
// it after the move.
AudioReceiver::AudioReceiver(Options options)
    : options_(std::move(options)), opener_(options_.audioKey, kAudioChannel) {}

AudioReceiver::~AudioReceiver() { Stop(); }

void AudioReceiver::Start() {
  if (thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stop_ = false;
  }
  thread_ = std::thread([this] { Loop(); });
}

void AudioReceiver::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    // Shutdown wakes a poll or recv in progress. Closing is left to the reader thread, so the
    // descriptor's number cannot be reused while that thread still reads from it.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void AudioReceiver::SetReading(bool reading) {
  {
    std::lock_guard lock(mu_);
    reading_ = reading;
  }
  cv_.notify_all();
}

void AudioReceiver::Feed(const Bytes& frame) {
  const auto plain = opener_.Open(frame);
  std::lock_guard lock(mu_);
  ++stats_.frames;
  // A frame that does not open counts in frames too, but leaves the stream id and the run
  // untouched.
  if (!plain) {
    ++stats_.openFailures;
    return;
  }
  const auto header = ParseAudioHeader(*plain);
  // A frame begins with its 16-byte stream id. A new id means a new stream, whose first frame is
  // again noted in headerFirst.
  if (frame.compare(0, 16, streamId_) != 0) {
    streamId_ = frame.substr(0, 16);
    runStarted_ = false;
  }
  if (!runStarted_) {
    runStarted_ = true;
    stats_.headerFirst.push_back(header.has_value());
  }
  if (header) {
    ++stats_.headers;
    stats_.lastHeader = *header;
    // A bad header also stops playback of the PCM after it, until a valid header arrives. Earlier
    // segments stay.
    formatValid_ = header->valid();
    if (!formatValid_) {
      ++stats_.badHeaders;
      return;
    }
    const AudioFormat f = header->format();
    // A repeated header with the same format continues the current segment; only a change opens a
    // new one.
    if (segments_.empty() || !(segments_.back().format == f)) {
      segments_.push_back({f, {}});
      stats_.formats.push_back(f);
    }
    return;
  }
  if (!formatValid_ || segments_.empty()) {
    ++stats_.pcmBeforeHeader;
    return;
  }
  Segment& s = segments_.back();
  // Only a valid header opens a segment, and the divisions below rely on that.
  const size_t frameBytes = static_cast<size_t>(s.format.frameBytes());
  ++stats_.pcmFrames;
  stats_.pcmBytes += plain->size();
  if (plain->size() % frameBytes != 0) ++stats_.misaligned;
  // With 4-byte sample frames at 48000 Hz, 3840 bytes are 3840 / 192000 = 0.02 seconds.
  const double seconds = static_cast<double>(plain->size()) / (static_cast<double>(frameBytes) * s.format.rate);
  // The limit covers all segments together. A payload that would pass it is dropped whole, so a
  // shorter one may still fit later.
  if (keptSeconds_ + seconds > options_.keepSeconds) {
    stats_.droppedBytes += plain->size();
    return;
  }
  keptSeconds_ += seconds;
  s.pcm += *plain;
}

AudioReceiver::Stats AudioReceiver::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

std::vector<AudioReceiver::Segment> AudioReceiver::segments() const {
  std::lock_guard lock(mu_);
  return segments_;
}

std::optional<AudioFormat> AudioReceiver::format() const {
  std::lock_guard lock(mu_);
  if (segments_.empty()) return std::nullopt;
  return segments_.back().format;
}

ToneStats AudioReceiver::Analyze(int channel, double lastSeconds) const {
  Bytes tail;
  AudioFormat f;
  {
    std::lock_guard lock(mu_);
    if (segments_.empty()) return {};
    const Segment& s = segments_.back();
    f = s.format;
    const size_t frameBytes = static_cast<size_t>(f.frameBytes());
    // Cuts off a partial sample frame, so the tail starts on a frame boundary: 10 bytes of 4-byte
    // frames count as 8. The copy is analysed after unlocking, so feeding is not held up.
    const size_t whole = s.pcm.size() - s.pcm.size() % frameBytes;
    size_t want = whole;
    if (lastSeconds > 0) want = std::min(whole, static_cast<size_t>(lastSeconds * f.rate) * frameBytes);
    tail = s.pcm.substr(whole - want, want);
  }
  return AnalyzeTone(tail, f, channel);
}

double AudioReceiver::SecondsInLastSegment() const {
  std::lock_guard lock(mu_);
  if (segments_.empty()) return 0;
  const Segment& s = segments_.back();
  return static_cast<double>(s.pcm.size()) / (static_cast<double>(s.format.frameBytes()) * s.format.rate);
}

bool AudioReceiver::SaveWav(const std::string& path) const {
  Bytes pcm;
  AudioFormat f;
  {
    std::lock_guard lock(mu_);
    if (segments_.empty()) return false;
    f = segments_.back().format;
    const size_t frameBytes = static_cast<size_t>(f.frameBytes());
    // Each segment is trimmed to whole frames before joining; a stray byte would otherwise shift
    // every sample after it.
    for (const Segment& s : segments_)
      if (s.format == f) pcm += s.pcm.substr(0, s.pcm.size() - s.pcm.size() % frameBytes);
  }
  return WriteWav(path, pcm, f);
}

bool AudioReceiver::Connect() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Set before connect, because TCP settles its window scaling during the handshake.
  if (options_.receiveBuffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options_.receiveBuffer, sizeof options_.receiveBuffer);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(options_.tcpPort);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return false;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::lock_guard lock(mu_);
  // Stop may have run during connect, when fd_ was still -1 and there was nothing to shut down.
  // Checking and publishing fd_ under one lock closes that gap.
  if (stop_) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  runStarted_ = false;
  ++stats_.connections;
  return true;
}

// Reads while reading is on; false at the end of the stream, on an error or at Stop.
bool AudioReceiver::ReadExact(int fd, char* p, size_t n) {
  while (n > 0) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || reading_; });
      if (stop_) return false;
    }
    pollfd pf{fd, POLLIN, 0};
    // The short timeout brings the loop back to the checks above, so a change of reading_ is
    // noticed on a quiet connection too.
    const int r = ::poll(&pf, 1, 50);
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

void AudioReceiver::Loop() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (stop_) return;
    }
    if (!Connect()) {
      std::unique_lock lock(mu_);
      // Pauses between attempts while nothing listens; Stop cuts the wait short.
      cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return stop_; });
      continue;
    }
    int fd;
    {
      std::lock_guard lock(mu_);
      fd = fd_;
    }
    Bytes body;
    bool ended = true;  // by the host (or Stop), not by the device
    for (;;) {
      unsigned char head[4];
      if (!ReadExact(fd, reinterpret_cast<char*>(head), 4)) break;
      const uint32_t length = uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 | head[3];
      // Checked before the resize, so a wild length does not allocate memory. The bytes 00 00 01
      // 04 mean 260.
      if (length > kMaxAudioRecord) {
        std::lock_guard lock(mu_);
        ++stats_.oversize;
        // The device gives up here, so hostCloses must not count it.
        ended = false;
        break;
      }
      body.resize(length);
      if (!ReadExact(fd, body.data(), length)) break;
      Feed(body);
    }
    // Held over the close and the reset of fd_, so Stop cannot shut down a descriptor that is
    // already closed.
    std::lock_guard lock(mu_);
    if (!stop_ && ended) ++stats_.hostCloses;
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace emu::media
