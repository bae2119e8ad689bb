/*
 * Two threads, one for video and one for the cursor, each dial a port, open what they read with a
 * FrameOpener and fold the result into one Stats under mu_. The video thread also decodes each
 * packet and reads the painted counter from its pictures. Each loop publishes its client in video_
 * or cursor_, so the destructor can shut it down from outside and so end a blocked read. Without
 * redial a loop ends after its first connection.
 */
#include "tests/emulator/media/screen_receiver.h"

#include <chrono>
#include <cstring>

namespace emu::media {

namespace {

// Little-endian fields of a cursor record.
int32_t I32At(const Bytes& b, size_t at) {
  // The uint8_t casts keep a byte of 0x80 or more from spreading its sign over the higher ones: F0
  // FF FF FF gives 0xFFFFFFF0, which is -16. Callers check the record's size first.
  const uint32_t u = uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
                     uint32_t(uint8_t(b[at + 3])) << 24;
  return static_cast<int32_t>(u);
}
float F32At(const Bytes& b, size_t at) {
  const int32_t bits = I32At(b, at);
  float f = 0;
  // Copies the bits instead of converting the number: 0x3F000000 becomes 0.5.
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace

// The threads start in the body, once every member they use has been constructed.
ScreenReceiver::ScreenReceiver(Options options) : options_(std::move(options)) {
  videoThread_ = std::thread([this] { VideoLoop(); });
  cursorThread_ = std::thread([this] { CursorLoop(); });
}

ScreenReceiver::~ScreenReceiver() {
  // Set before mu_ is taken: Connect tests stop_ under the same lock, so a client is either stored
  // in time for the Shutdown below or never stored.
  stop_ = true;
  {
    std::lock_guard lock(mu_);
    if (video_) video_->Shutdown();
    if (cursor_) cursor_->Shutdown();
  }
  // Joined without mu_, which both loops still need on their way out.
  videoThread_.join();
  cursorThread_.join();
}

ScreenReceiver::Stats ScreenReceiver::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

bool ScreenReceiver::Redialling() const { return options_.redial && dialling_ && !stop_; }

// The first dial retries until the receiver stops, while a later one also gives up after
// StopDialling. Giving up leaves the slot empty, which the loops take as their sign to return.
void ScreenReceiver::Connect(uint16_t port, std::unique_ptr<StreamClient>* slot, bool again) {
  while (!stop_ && (!again || dialling_)) {
    auto client = std::make_unique<StreamClient>(port);
    if (client->connected()) {
      std::lock_guard lock(mu_);
      if (!stop_) *slot = std::move(client);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void ScreenReceiver::VideoLoop() {
  // Outlives the connections, so its error count runs on over redials.
  VideoDecoder decoder(options_.codec);
  bool again = false;
  do {
    Connect(options_.videoPort, &video_, again);
    again = true;
    StreamClient* client = nullptr;
    {
      std::lock_guard lock(mu_);
      // The raw pointer is used without the lock, since ReadFrame may block. It stays valid
      // because only this thread resets video_.
      client = video_.get();
      if (client) ++stats_.videoConnections;
    }
    if (!client) return;
    // Every connection is a new stream of the host's (a new sealer).
    FrameOpener opener(options_.screenKey, 1);
    while (!stop_) {
      const auto frame = client->ReadFrame();
      if (!frame) {
        videoEnded_ = true;
        break;
      }
      const auto plain = opener.Open(*frame);
      const auto packet = plain ? ParseVideoPacket(*plain) : std::nullopt;
      if (!packet) {
        std::lock_guard lock(mu_);
        ++stats_.frames;
        ++stats_.openFailures;
        continue;
      }
      // Decoding runs outside mu_ so that stats() need not wait for it; the time includes the
      // conversion to RGB.
      const auto began = std::chrono::steady_clock::now();
      std::vector<Picture> pictures = decoder.Decode(packet->unit);
      const auto took = std::chrono::steady_clock::now() - began;
      std::lock_guard lock(mu_);
      stats_.decodeUs += uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
      ++stats_.frames;
      stats_.unitBytes += packet->unit.size();
      stats_.flags.push_back(packet->flags);
      // Asks whether an answer exists, not whether it is true, so a false from the first parsed
      // unit stays.
      if (!stats_.firstUnitKeyWithParameterSets)
        stats_.firstUnitKeyWithParameterSets = HasParameterSetsAndKeyFrame(packet->unit, options_.codec);
      stats_.decodeErrors = decoder.errors();
      for (Picture& pic : pictures) {
        ++stats_.pictures;
        if (!stats_.firstPicture) stats_.firstPicture = pic;
        if (const auto n = ReadPaintedCounter(pic)) {
          // Compared with the last value only: 5, 5, 6, 5 is kept as 5, 6, 5.
          if (stats_.counters.empty() || stats_.counters.back() != *n) {
            stats_.counters.push_back(*n);
            stats_.counterTimes.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
          }
          stats_.lastCountedPicture = pic;
        }
        stats_.lastPicture = std::move(pic);
      }
    }
    {
      std::lock_guard lock(mu_);
      video_.reset();
    }
    // Keeps a port that accepts and closes at once from being dialled in a tight loop.
    if (Redialling()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (Redialling());
}

void ScreenReceiver::CursorLoop() {
  bool again = false;
  do {
    Connect(options_.cursorPort, &cursor_, again);
    again = true;
    StreamClient* client = nullptr;
    {
      std::lock_guard lock(mu_);
      client = cursor_.get();
    }
    if (!client) return;
    FrameOpener opener(options_.cursorKey, 2);
    while (!stop_) {
      const auto frame = client->ReadFrame();
      if (!frame) break;
      const auto plain = opener.Open(*frame);
      std::lock_guard lock(mu_);
      // An empty record has no kind byte, so it counts as a failure too.
      if (!plain || plain->empty()) {
        ++stats_.cursorOpenFailures;
        continue;
      }
      ++stats_.cursorRecords;
      const Bytes& r = *plain;
      const auto kind = static_cast<uint8_t>(r[0]);
      stats_.cursorKinds.push_back(kind);
      // 17 bytes are the kind and four 4-byte fields. A shorter record is still counted above but
      // leaves the last position alone.
      if (kind == 1 && r.size() >= 17)
        stats_.lastCursorPosition = Stats::CursorPosition{F32At(r, 1), F32At(r, 5), I32At(r, 9), I32At(r, 13)};
      else if (kind == 2 && r.size() >= 21)
        stats_.lastCursorShape = Stats::CursorShape{I32At(r, 1), I32At(r, 5), I32At(r, 9), I32At(r, 13)};
    }
    {
      std::lock_guard lock(mu_);
      cursor_.reset();
    }
    if (Redialling()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (Redialling());
}

}  // namespace emu::media
