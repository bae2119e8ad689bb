/*
 * Reads the speaker's sound on a thread of its own: wait for the outstanding request's event,
 * collect the result, pass the block to HandleBlock, send the next request. When no block comes
 * for a while, the same loop produces silence instead. Start launches the thread and polls two
 * flags that it sets once Open has returned. One buffer, one event and one overlapped structure
 * serve every request, so a new one may go out only after the last has completed and been handled.
 */
#include "host/media/audio/cast/vad_speaker_source.h"

#include <chrono>
#include <thread>

#include "host/media/audio/cast/read_speaker_block.h"
#include "host/media/audio/driver/audio_driver_client.h"
#include "host/process_log.h"
#include "platform/base/perf_counter.h"
#include "platform/devices/device_io.h"
#include "platform/sync/event.h"

namespace host {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSilenceAfterNs = 30 * kMs;
constexpr int64_t kReportEveryNs = 10'000 * kMs;
// Bound of each wait on the driver host: the open, a request's start, and a cancel's answer. A
// hung driver host never holds the source's stop.
constexpr uint32_t kDriverWaitMs = 2000;

}  // namespace

VadSpeakerSource::VadSpeakerSource(const CastFormat& format)
    : CastSourceBase(format),
      readBuffer_(kReadSpeakerBufferBytes, 0),
      counterFrequency_(platform::QueryPerformanceFrequency()) {}

VadSpeakerSource::~VadSpeakerSource() { Stop(); }

bool VadSpeakerSource::Start(Callback callback) {
  if (running_) return true;
  // A thread that ended by itself has cleared running_ but is still joinable, and assigning over a
  // joinable std::thread terminates the process.
  if (thread_.joinable()) thread_.join();
  callback_ = std::move(callback);
  initDone_ = false;
  initOk_ = false;
  // Set before the thread exists: ReadThread loops on it and clears it when Open fails, so a later
  // store could undo that clear.
  running_ = true;
  thread_ = std::thread([this] { ReadThread(); });
  for (int i = 0; i < 200 && !initDone_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A timeout leaves initOk_ false and is handled as a failure; Stop then joins a thread that may
  // still be inside OpenDevice.
  if (initOk_) return true;
  Stop();
  return false;
}

void VadSpeakerSource::Stop() {
  // Cleared before the cancel, so the thread that wakes on the cancelled read leaves its loop
  // quietly instead of reporting an ended source.
  running_ = false;
  {
    std::lock_guard lock(deviceMu_);
    int error = 0;
    if (device_) platform::CancelIoEx(*device_, nullptr, &error);
  }
  // The thread uses the device, event and overlapped structure without further checks, so they may
  // go only after the join.
  if (thread_.joinable()) thread_.join();
  FreeResampler();
  {
    std::lock_guard lock(deviceMu_);
    device_.reset();
  }
  event_.reset();
  overlapped_.reset();
  pending_ = false;
  callback_ = nullptr;
}

bool VadSpeakerSource::Open() {
  int error = 0;
  auto device = platform::OpenDevice(kAudioControlDevice, &error, platform::kFileFlagOverlapped, kDriverWaitMs);
  if (!device) {
    SetDescription("loi: khong mo duoc driver loa ao (err " + std::to_string(error) + ")");
    return false;
  }
  {
    // The open can take up to kDriverWaitMs, so it runs into a local and the lock covers just the
    // hand-over.
    std::lock_guard lock(deviceMu_);
    device_ = std::move(device);
  }
  event_ = std::make_unique<platform::Event>(true, false);
  overlapped_ = std::make_unique<platform::Overlapped>();
  // A driver without the request refuses it in the call itself.
  if (!IssueRead(1, &error)) {
    SetDescription(error == platform::ERROR_INVALID_FUNCTION ? "driver loa ao ban cu (chua co READ_SPEAKER)"
                                                             : "loi: READ_SPEAKER (err " + std::to_string(error) + ")");
    return false;
  }
  SetDescription("QEL Speaker - doc thang tu driver (-> gui " + std::to_string(format_.sampleRate) + "Hz/" +
                 std::to_string(format_.bitsPerSample) + "bit/" + std::to_string(format_.channels) + "ch)");
  return true;
}

// Call only with no request outstanding, because the shared buffer and overlapped structure are
// overwritten. A refusal leaves pending_ as it was, so there is nothing to cancel.
bool VadSpeakerSource::IssueRead(uint32_t input, int* error) {
  *overlapped_ = platform::Overlapped{};
  overlapped_->event = event_.get();
  // A signal left from the previous completion would otherwise pass for this request's.
  event_->Reset();
  // Little-endian whatever the host's byte order: input 1 is sent as 01 00 00 00.
  const uint8_t word[4] = {static_cast<uint8_t>(input), static_cast<uint8_t>(input >> 8),
                           static_cast<uint8_t>(input >> 16), static_cast<uint8_t>(input >> 24)};
  uint32_t returned = 0;
  *error = 0;
  const bool done =
      platform::DeviceIoControl(*device_, kIoctlReadSpeaker, word, sizeof word, readBuffer_.data(),
                                static_cast<uint32_t>(readBuffer_.size()), &returned, error, overlapped_.get());
  // A request that finishes at once is also marked pending, so the loop collects both kinds
  // through GetOverlappedResult.
  if (!done && *error != platform::ERROR_IO_PENDING) return false;
  pending_ = true;
  return true;
}

// Until the request completes, the driver may still write to readBuffer_ and overlapped_, so this
// waits for the cancel to be answered.
void VadSpeakerSource::CancelPending() {
  if (!pending_ || !device_) return;
  int error = 0;
  uint32_t bytes = 0;
  platform::CancelIoEx(*device_, overlapped_.get(), &error);
  if (event_->Wait(kDriverWaitMs) != platform::WAIT_OBJECT_0) {
    // The driver host does not answer: the handle going completes the read as cancelled.
    std::lock_guard lock(deviceMu_);
    device_.reset();
  } else {
    platform::GetOverlappedResult(*device_, *overlapped_, &bytes, true, &error);
  }
  pending_ = false;
}

void VadSpeakerSource::ReadThread() {
  const bool ok = Open();
  // Stored before initDone_, so that Start, once it sees initDone_, reads the final result.
  initOk_ = ok;
  initDone_ = true;
  if (!ok) {
    running_ = false;
    CancelPending();
    return;
  }
  Log().Line("[audio] " + Describe());
  int64_t lastCompletion = platform::QueryPerformanceCounter();
  int64_t lastReport = lastCompletion;
  EndSilence();
  uint32_t errors = 0;
  while (running_) {
    // The short wait lets the loop notice a stop, a silence or a due report even when no block
    // arrives.
    const bool signalled = event_->Wait(10) == platform::WAIT_OBJECT_0;
    int64_t now = platform::QueryPerformanceCounter();
    if (signalled && pending_) {
      uint32_t bytes = 0;
      int error = 0;
      const bool done = platform::GetOverlappedResult(*device_, *overlapped_, &bytes, false, &error);
      if (done || error != platform::ERROR_IO_INCOMPLETE) {
        pending_ = false;
        if (!running_) break;
        if (done) {
          HandleBlock(readBuffer_.data(), bytes);
          // Read again after HandleBlock, so time spent handling a block does not count towards
          // the silence limit.
          lastCompletion = platform::QueryPerformanceCounter();
          EndSilence();
          errors = 0;
        } else if (error == platform::ERROR_OPERATION_ABORTED) {
          ReportEnded("READ_SPEAKER bi huy");
          break;
        } else if (error == platform::ERROR_INVALID_FUNCTION) {
          // A driver that does not know the request and says so only in its completion.
          SetDescription("driver loa ao ban cu (chua co READ_SPEAKER)");
          ReportEnded(Describe());
          break;
        } else {
          ++errors;
          // Logs failures 1, 2 and 3, then 100, 200 and so on; a good block starts the count
          // again.
          if (errors <= 3 || errors % 100 == 0)
            Log().Line("[audio] READ_SPEAKER loi " + std::to_string(error) + " (lan " + std::to_string(errors) + ")");
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        int issueError = 0;
        if (!IssueRead(0, &issueError)) {
          Log().Line("[audio] READ_SPEAKER dat lenh doc loi " + std::to_string(issueError) + " -> dung nguon");
          ReportEnded("READ_SPEAKER dat lenh doc loi " + std::to_string(issueError));
          break;
        }
      }
    } else if (now - lastCompletion >= kSilenceAfterNs) {
      // KeepSilence's result counts 10 ms units: 3 adds 30 ms.
      stats_.silenceMs += 10 * static_cast<uint32_t>(KeepSilence(now));
    }
    now = platform::QueryPerformanceCounter();
    if (now - lastReport >= kReportEveryNs) {
      Report();
      lastReport = now;
    }
  }
  // When the loop ended on running_, a read may still be outstanding and must finish before Stop
  // frees its event and overlapped structure.
  CancelPending();
  running_ = false;
}

}  // namespace host
