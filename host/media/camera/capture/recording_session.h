#pragma once
// Records the camera's own H.264/H.265 access units to MP4 without re-encoding: starts at a
// key frame, stamps each unit from its arrival time (smoothed to the frame rate, pauses left
// out), and writes the preview's turn and mirroring as a display matrix. A writer thread of
// its own does all file work; Stop drains the queue and closes the file.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct AVFormatContext;
struct AVStream;

namespace host {

struct RecordingResult {
  bool ok = false;
  std::string path;
  int64_t durationMs = 0;
  int64_t bytes = 0;
  int64_t frames = 0;
  std::string error;
};

inline constexpr size_t kRecordingQueueLimit = 600;

class RecordingSession {
 public:
  struct Options {
    // Steady clock in nanoseconds.
    std::function<int64_t()> now;
    // Run by the writer before it takes each packet, outside the lock.
    std::function<void()> beforeTake;
  };
  RecordingSession();
  explicit RecordingSession(Options options);
  ~RecordingSession();
  RecordingSession(const RecordingSession&) = delete;
  RecordingSession& operator=(const RecordingSession&) = delete;

  // A path that already names a file is refused; the file is made only at the first key frame.
  bool Start(const std::string& path, int quarterTurns, bool flipH, bool flipV, int width, int height, bool h265,
             int fps, std::string* error);
  void SetSize(int width, int height);
  void SetPaused(bool paused);
  void Enqueue(const uint8_t* data, size_t length, bool key);
  RecordingResult Stop();

  bool recording() const { return recording_.load(); }
  bool paused() const { return paused_.load(); }
  // Timing as the last accepted payload left it (µs; -1 = none).
  int64_t LastPts();
  double FrameDurationUs();
  size_t QueuedPackets();

 private:
  struct Packet {
    std::vector<uint8_t> bytes;
    int64_t pts = 0;
    bool key = false;
  };
  void WriterLoop();
  bool OpenMuxer(const Packet& first);
  void WritePacket(const Packet& packet);
  void CloseMuxer();
  int64_t Now() const;
  void SetError(const std::string& text);

  Options options_;
  std::atomic<bool> recording_{false};
  std::atomic<bool> paused_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Packet> queue_;
  bool stopRequested_ = false;
  std::thread writer_;
  bool clockStarted_ = false;
  bool needKey_ = true;
  int64_t t0_ = 0;
  int64_t pauseStart_ = 0;
  int64_t pausedTotalUs_ = 0;
  int64_t lastPts_ = -1;
  double frameUs_ = 1e6 / 30;
  int width_ = 0;
  int height_ = 0;

  // Written by Start before the writer exists, then by the writer alone.
  int quarterTurns_ = 0;
  bool flipH_ = false;
  bool flipV_ = false;
  bool h265_ = false;
  std::string path_;
  bool createdFile_ = false;
  AVFormatContext* muxer_ = nullptr;
  AVStream* stream_ = nullptr;
  int64_t lastWrittenTs_ = -1;
  int64_t packetsWritten_ = 0;
  int64_t lastWrittenPtsUs_ = 0;
  std::string error_;
};

}  // namespace host
