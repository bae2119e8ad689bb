/*
 * Records an encoded video stream to an MP4 file without re-encoding it. Enqueue stamps each
 * packet with a smoothed time and queues it; a writer thread takes packets out, opens the file on
 * the first one and writes them in order. Start resets the state before it launches that thread,
 * and Stop lets it drain the queue, joins it and then reads the results. The mutex guards the
 * queue, the clock and the picture size, while the muxer fields belong to the writer from launch
 * to join. Every gap in the stream is followed by a wait for a key frame.
 */
#include "host/media/camera/capture/recording_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "host/media/camera/receiver/camera_payload.h"
#include "host/process_log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace host {

namespace {

std::string AvErrorText(int code) {
  char text[64] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool PathTaken(const std::string& path) {
  // symlink_status does not follow links, so a link whose target is gone also counts as taken.
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace

RecordingSession::RecordingSession() : RecordingSession(Options{}) {}

RecordingSession::RecordingSession(Options options) : options_(std::move(options)) {}

RecordingSession::~RecordingSession() {
  // A joinable std::thread must not be destroyed, so a running recording is finished first.
  if (recording_) Stop();
}

int64_t RecordingSession::Now() const { return options_.now ? options_.now() : SteadyNs(); }

bool RecordingSession::Start(const std::string& path, int quarterTurns, bool flipH, bool flipV, int width,
                             int height, bool h265, int fps, std::string* error) {
  if (recording_) {
    if (error) *error = "dang ghi";
    return false;
  }
  // A recording never replaces a file; the writer makes the file exclusively as well.
  if (PathTaken(path)) {
    if (error) *error = "mo file: " + AvErrorText(AVERROR(EEXIST));
    return false;
  }
  {
    // These fields are shared with other threads. Those set after the block are prepared before
    // the writer exists, and starting the thread makes them visible to it.
    std::lock_guard lock(mu_);
    queue_.clear();
    stopRequested_ = false;
    clockStarted_ = false;
    needKey_ = true;
    pausedTotalUs_ = 0;
    // -1 means no packet yet, so the first one may have time 0.
    lastPts_ = -1;
    // Starting guess for the frame length in microseconds, 33333.3 at 30 fps; Enqueue refines it
    // from real arrivals.
    frameUs_ = 1e6 / (fps < 1 ? 30 : fps);
    width_ = width;
    height_ = height;
    h265_ = h265;
  }
  path_ = path;
  // Brings any turn count into 0..3, negatives included: -1 becomes 3.
  quarterTurns_ = ((quarterTurns % 4) + 4) % 4;
  flipH_ = flipH;
  flipV_ = flipV;
  createdFile_ = false;
  muxer_ = nullptr;
  stream_ = nullptr;
  lastWrittenTs_ = -1;
  packetsWritten_ = 0;
  lastWrittenPtsUs_ = 0;
  error_.clear();
  paused_ = false;
  recording_ = true;
  writer_ = std::thread([this] { WriterLoop(); });
  Log().Line("[rec] bat dau ghi (cho IDR dau) q=" + std::to_string(quarterTurns_));
  return true;
}

// OpenMuxer reads the size once, so a change after the file is open does not alter its header.
void RecordingSession::SetSize(int width, int height) {
  if (width <= 0 || height <= 0) return;
  std::lock_guard lock(mu_);
  width_ = width;
  height_ = height;
}

void RecordingSession::SetPaused(bool p) {
  std::lock_guard lock(mu_);
  // Repeating the current state does nothing; a second pause would otherwise move pauseStart_ and
  // lose part of the paused time.
  if (!recording_ || p == paused_) return;
  const int64_t now = Now();
  if (p) {
    pauseStart_ = now;
  } else {
    // Packets are dropped while paused, so later delta frames may refer to pictures the file
    // lacks. Recording resumes at the next key frame.
    needKey_ = true;
    pausedTotalUs_ += (now - pauseStart_) / 1000;
  }
  paused_ = p;
}

void RecordingSession::Enqueue(const uint8_t* data, size_t length, bool key) {
  if (!recording_ || paused_ || !data || length == 0) return;
  std::lock_guard lock(mu_);
  if (stopRequested_) return;
  if (needKey_) {
    // Packets before a key frame cannot be decoded on their own and are dropped without starting
    // the clock.
    if (!key) return;
    needKey_ = false;
  }
  const int64_t now = Now();
  if (!clockStarted_) {
    clockStarted_ = true;
    t0_ = now;
  }
  // Recording time in microseconds with pauses taken out: a packet 10 s after the first, with a 4
  // s pause between, lands at 6 s.
  const int64_t elapsed = (now - t0_) / 1000 - pausedTotalUs_;
  int64_t candidate = elapsed;
  if (lastPts_ >= 0) {
    const double d = frameUs_;
    const double delta = double(elapsed - lastPts_);
    // Only intervals near the expected one train the estimate, by 1/64 of the difference, so a
    // stall does not distort it.
    if (delta > 0.5 * d && delta < 1.5 * d) frameUs_ = d + (delta - d) / 64;
    // Small jitter is mostly smoothed away: with d = 33333 and delta = 40000 the step is 33750. A
    // large gap becomes whole frames: delta = 100000 is off by more than 50000, so the step is 3 *
    // d.
    const double step =
        std::fabs(delta - d) > 1.5 * d ? std::max(std::round(delta / d), 1.0) * d : d + (delta - d) / 16;
    candidate = lastPts_ + int64_t(step);
  }
  // Times must rise strictly; a candidate that does not is replaced by the last time plus 1 ms.
  const int64_t pts = candidate > lastPts_ ? candidate : lastPts_ + 1000;
  lastPts_ = pts;
  // When the writer falls behind, the whole backlog and this packet are dropped, because removing
  // single packets would break the frames that depend on them. lastPts_ has already moved on, so
  // the gap remains in the timing.
  if (queue_.size() > kRecordingQueueLimit) {
    queue_.clear();
    needKey_ = true;
    return;
  }
  queue_.push_back(Packet{std::vector<uint8_t>(data, data + length), pts, key});
  cv_.notify_one();
}

RecordingResult RecordingSession::Stop() {
  RecordingResult result;
  if (!recording_) {
    result.error = "khong ghi";
    return result;
  }
  {
    std::lock_guard lock(mu_);
    stopRequested_ = true;
  }
  // The writer leaves its loop only when the queue is empty, so packets queued before the stop are
  // still written. After the join its fields can be read without the lock.
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
  recording_ = false;
  paused_ = false;
  result.path = path_;
  result.frames = packetsWritten_;
  // This is the time of the last written packet, so the display time of the final frame is not
  // included, and a single frame gives 0.
  result.durationMs = lastWrittenPtsUs_ / 1000;
  if (packetsWritten_ > 0) {
    // A write error after some packets gives ok = false but keeps the file.
    result.ok = error_.empty();
    result.error = error_;
    std::ifstream file(path_, std::ios::binary | std::ios::ate);
    result.bytes = file ? int64_t(file.tellg()) : 0;
  } else {
    result.error = error_.empty() ? "chua nhan duoc khung nao (camera chua stream?)" : error_;
    // Only a file this recording made goes.
    if (createdFile_) ::unlink(path_.c_str());
  }
  createdFile_ = false;
  Log().Line("[rec] dung: " + std::string(result.ok ? "OK" : "LOI") + " frames=" + std::to_string(result.frames) +
             " " + std::to_string(result.durationMs) + "ms " + std::to_string(result.bytes) + "B " + result.error);
  return result;
}

int64_t RecordingSession::LastPts() {
  std::lock_guard lock(mu_);
  return lastPts_;
}

double RecordingSession::FrameDurationUs() {
  std::lock_guard lock(mu_);
  return frameUs_;
}

size_t RecordingSession::QueuedPackets() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void RecordingSession::SetError(const std::string& text) {
  // The first error is kept, since later ones are often its consequences.
  if (error_.empty()) error_ = text;
}

void RecordingSession::WriterLoop() {
  for (;;) {
    Packet packet;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopRequested_ || !queue_.empty(); });
      // The wait ended with nothing queued, so a stop was requested and all packets have been
      // handled.
      if (queue_.empty()) break;
      if (options_.beforeTake) {
        // The hook runs unlocked so that it may call methods that take the mutex. An overflow in
        // Enqueue can empty the queue meanwhile, hence the second check.
        lock.unlock();
        options_.beforeTake();
        lock.lock();
        if (queue_.empty()) continue;
      }
      packet = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!muxer_) {
      // A failed open records an error and is not tried again; further packets are taken and
      // discarded until the stop.
      if (!error_.empty() || !OpenMuxer(packet)) continue;
    }
    WritePacket(packet);
  }
  CloseMuxer();
}

void RecordingSession::CloseMuxer() {
  if (!muxer_) return;
  if (muxer_->pb) {
    // The trailer holds the MP4 index and has to be written while the output is still open. With
    // no packets it is skipped, and Stop deletes the file.
    if (packetsWritten_ > 0) av_write_trailer(muxer_);
    avio_closep(&muxer_->pb);
  }
  avformat_free_context(muxer_);
  muxer_ = nullptr;
  stream_ = nullptr;
}

bool RecordingSession::OpenMuxer(const Packet& first) {
  int width, height;
  bool h265;
  {
    std::lock_guard lock(mu_);
    width = width_;
    height = height_;
    h265 = h265_;
  }
  // The first packet is a key frame because Enqueue lets nothing else start a queue, so this is
  // where the parameter sets are expected. They become the stream's extradata, which a player
  // needs before it can decode.
  const std::vector<uint8_t> params = ExtractParameterSets(first.bytes.data(), first.bytes.size(), h265);
  if (params.empty()) {
    SetError("khung dau khong co SPS/PPS");
    return false;
  }
  // Before the first decoded picture the size comes from the key frame's SPS.
  if (width <= 0 || height <= 0) {
    if (const auto size = SpsPictureSize(first.bytes.data(), first.bytes.size(), h265)) {
      width = size->width;
      height = size->height;
    }
  }
  AVFormatContext* ctx = nullptr;
  int rc = avformat_alloc_output_context2(&ctx, nullptr, "mp4", path_.c_str());
  if (rc < 0 || !ctx) {
    SetError("alloc mp4: " + AvErrorText(rc < 0 ? rc : AVERROR(ENOMEM)));
    return false;
  }
  AVStream* st = avformat_new_stream(ctx, nullptr);
  if (!st) {
    SetError("new stream");
    avformat_free_context(ctx);
    return false;
  }
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = h265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
  // The hvc1 tag marks HEVC whose parameter sets are stored in the file header.
  if (h265) par->codec_tag = MKTAG('h', 'v', 'c', '1');
  par->width = width;
  par->height = height;
  // FFmpeg requires zeroed padding after extradata, as its readers may run past the end. The
  // stream owns this memory, so freeing the context frees it.
  par->extradata = static_cast<uint8_t*>(av_mallocz(params.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!par->extradata) {
    SetError("alloc mp4: " + AvErrorText(AVERROR(ENOMEM)));
    avformat_free_context(ctx);
    return false;
  }
  std::memcpy(par->extradata, params.data(), params.size());
  par->extradata_size = int(params.size());
  st->time_base = AVRational{1, 90000};
  if (quarterTurns_ != 0 || flipH_ || flipV_) {
    auto* matrix = reinterpret_cast<int32_t*>(av_stream_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, 9 * 4));
    if (matrix) {
      // The rotation call overwrites the whole matrix, so the flip has to come second. If no
      // matrix can be allocated, recording goes on without the orientation.
      av_display_rotation_set(matrix, 90.0 * quarterTurns_);
      av_display_matrix_flip(matrix, flipH_, flipV_);
    }
  }
  // The file is made here and only here, never over an existing one.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    SetError("mo file: " + AvErrorText(AVERROR(errno)));
    avformat_free_context(ctx);
    return false;
  }
  ::close(fd);
  // Set before the steps that can still fail, so Stop removes the file if opening the output or
  // writing the header goes wrong.
  createdFile_ = true;
  rc = avio_open(&ctx->pb, path_.c_str(), AVIO_FLAG_WRITE);
  if (rc < 0) {
    SetError("mo file: " + AvErrorText(rc));
    avformat_free_context(ctx);
    return false;
  }
  rc = avformat_write_header(ctx, nullptr);
  if (rc < 0) {
    SetError("write header: " + AvErrorText(rc));
    avio_closep(&ctx->pb);
    avformat_free_context(ctx);
    return false;
  }
  // Stored only after the header is written, so a non-null muxer_ means packets can be written.
  muxer_ = ctx;
  stream_ = st;
  Log().Line("[rec] mo mp4 " + std::to_string(width) + "x" + std::to_string(height) +
             " extradata=" + std::to_string(params.size()) + "B");
  return true;
}

void RecordingSession::WritePacket(const Packet& packet) {
  AVPacket* pkt = av_packet_alloc();
  if (!pkt) return;
  if (av_new_packet(pkt, int(packet.bytes.size())) < 0) {
    av_packet_free(&pkt);
    return;
  }
  std::memcpy(pkt->data, packet.bytes.data(), packet.bytes.size());
  // Converts microseconds to the stream's own time base, which the muxer may change while writing
  // the header. At 1/90000, 33333 us becomes 3000 ticks.
  int64_t ts = av_rescale_q(packet.pts, AVRational{1, 1000000}, stream_->time_base);
  // Rounding can put two close packets on the same tick; the later one moves up by one because the
  // muxer needs rising decode times.
  if (ts <= lastWrittenTs_) ts = lastWrittenTs_ + 1;
  lastWrittenTs_ = ts;
  // Equal presentation and decode times treat arrival order as display order, so the stream must
  // not contain reordered frames.
  pkt->pts = pkt->dts = ts;
  pkt->stream_index = stream_->index;
  if (packet.key) pkt->flags |= AV_PKT_FLAG_KEY;
  const int rc = av_write_frame(muxer_, pkt);
  if (rc >= 0) {
    // Counts and duration advance only for packets the muxer accepted, and Stop bases its result
    // on them.
    ++packetsWritten_;
    lastWrittenPtsUs_ = packet.pts;
  } else {
    SetError("ghi khung: " + AvErrorText(rc));
  }
  av_packet_free(&pkt);
}

}  // namespace host
