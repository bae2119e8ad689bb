/*
 * Runs a virtual speaker and a virtual microphone: one thread captures what is played to the
 * speaker and hands it to the readers, while InjectMic writes samples to the microphone. Read
 * either answers from the reader's queue or leaves the request pending until Deliver brings a
 * block. mutex_ guards the readers, the visibility flags and the feed; finished requests are
 * gathered under it and completed after it is released. changed_ wakes the thread when it has
 * nothing to capture, wake_ when it waits for audio.
 */
#include "drivers/audio/audio_device.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "drivers/audio/audio_trace.h"
#include "platform/base/perf_counter.h"
#include "platform/process/com.h"

namespace qelaudio {
namespace {

using platform::audio::IAudioClient;
using platform::audio::StreamKind;
using platform::audio::VirtualEndpoint;
using platform::audio::WaveFormat;
using platform::trace::kWarning;

constexpr int kReopenWaitMs = 10;  // while the speaker endpoint has not arrived yet
constexpr int kEventWaitMs = 20;

// The cast to 32 bits first avoids sign extension: 0x80004005 stays that and does not become
// 0xFFFFFFFF80004005.
platform::trace::Field Hr(platform::HResult hr) { return {"HResult", uint64_t(uint32_t(hr)), true}; }

// A loopback stream of the speaker endpoint in its mix format; false when it cannot be had (yet).
bool OpenLoopback(platform::audio::AudioEvent* event, std::unique_ptr<IAudioClient>* client, WaveFormat* mix) {
  const std::string id = platform::audio::VirtualEndpointId(VirtualEndpoint::Speaker);
  if (id.empty()) return false;
  // Stays local until Start has succeeded, so the caller never gets a half-prepared client. The
  // order matters: a client must be initialized before its service is fetched, and needs its event
  // before it starts.
  std::unique_ptr<IAudioClient> c;
  platform::HResult hr = platform::audio::ActivateAudioClient(id, &c);
  if (platform::Succeeded(hr)) hr = c->GetMixFormat(mix);
  if (platform::Succeeded(hr)) hr = c->Initialize(StreamKind::Loopback, true, 0, *mix);
  if (platform::Succeeded(hr)) hr = c->GetService(StreamKind::Loopback);
  if (platform::Succeeded(hr)) hr = c->SetEventHandle(event);
  if (platform::Succeeded(hr)) hr = c->Start();
  if (platform::Failed(hr)) {
    // An endpoint that is still arriving is not found: that is no failure.
    if (hr != platform::E_NOTFOUND) Trace().Write("LoopbackOpenFailed", kWarning, {Hr(hr)});
    return false;
  }
  *client = std::move(c);
  return true;
}

}  // namespace

VirtualAudioDevice::~VirtualAudioDevice() { Stop(); }

void VirtualAudioDevice::Start() {
  {
    std::lock_guard lock(mutex_);
    if (running_) return;
    running_ = true;
  }
  // The endpoints come only when asked for.
  SetVisible(0, false);
  // SetVisible locks mutex_ itself, so the lock above had to be released first.
  SetVisible(1, false);
  thread_ = std::thread([this] { CaptureThread(); });
}

void VirtualAudioDevice::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (!running_ && !thread_.joinable()) return;
    running_ = false;
  }
  changed_.notify_all();
  // The thread may be in either wait, on changed_ or on wake_, so both are signalled before the
  // join. The join runs without mutex_, which the thread needs to see that running_ is false.
  wake_.Set();
  if (thread_.joinable()) thread_.join();
  // The device goes: so do its endpoints.
  SetVisible(0, false);
  SetVisible(1, false);
  std::vector<Done> done;
  {
    std::lock_guard lock(mutex_);
    // Readers stay in the list with their requests ended; only CloseReader frees them.
    for (auto& r : readers_) {
      for (WDFREQUEST request : r->pending)
        if (WdfRequestUnmarkCancelable(request) != STATUS_CANCELLED) done.push_back({request, STATUS_CANCELLED, 0});
      r->pending.clear();
    }
  }
  Finish(done);
}

NTSTATUS VirtualAudioDevice::SetVisible(uint32_t endpoint, bool visible) {
  if (endpoint > 1) return STATUS_INVALID_PARAMETER;
  const VirtualEndpoint which = endpoint == 0 ? VirtualEndpoint::Speaker : VirtualEndpoint::Mic;
  // The flags below change only after the endpoint itself has, so a failed call leaves them as
  // they were.
  const platform::HResult hr = platform::audio::SetVirtualEndpointPresent(which, visible);
  if (platform::Failed(hr)) {
    Trace().Write("EndpointChangeFailed", kWarning,
                  {{"Endpoint", uint64_t{endpoint}, false}, {"Visible", visible, false}, Hr(hr)});
    return STATUS_UNSUCCESSFUL;
  }
  {
    std::lock_guard lock(mutex_);
    if (endpoint == 0) {
      speakerVisible_ = visible;
    } else {
      micVisible_ = visible;
      feed_.reset();  // opened again for the endpoint as it is now
    }
  }
  changed_.notify_all();
  // When the speaker is hidden, this gets the thread out of its audio wait, and its next pass
  // drops the client.
  wake_.Set();
  return STATUS_SUCCESS;
}

NTSTATUS VirtualAudioDevice::InjectMic(const int16_t* samples, size_t count) {
  // Held through the write, so that SetVisible can't reset the feed while it is in use.
  std::lock_guard lock(mutex_);
  if (!micVisible_) return STATUS_DEVICE_NOT_READY;
  if (count == 0) return STATUS_SUCCESS;
  if (!feed_) {
    const platform::HResult hr = platform::audio::OpenMicFeed(&feed_);
    if (platform::Failed(hr) || !feed_) {
      feed_.reset();
      Trace().Write("MicFeedFailed", kWarning, {Hr(hr)});
      return STATUS_DEVICE_NOT_READY;
    }
  }
  const platform::HResult hr = feed_->Write(samples, count);
  if (platform::Failed(hr)) {
    feed_.reset();  // the next block opens it again
    Trace().Write("MicFeedFailed", kWarning, {Hr(hr)});
    return STATUS_DEVICE_NOT_READY;
  }
  return STATUS_SUCCESS;
}

Reader* VirtualAudioDevice::OpenReader(HandleMode mode) {
  auto reader = std::make_unique<Reader>();
  reader->mode = mode;
  std::lock_guard lock(mutex_);
  readers_.push_back(std::move(reader));
  // The device owns the reader; the pointer stays valid until CloseReader, since growth of the
  // list moves only the owning pointers.
  return readers_.back().get();
}

void VirtualAudioDevice::CloseReader(Reader* reader) {
  std::vector<Done> done;
  {
    std::lock_guard lock(mutex_);
    // A reader that is not in the list, such as one closed before, is ignored.
    auto it = std::find_if(readers_.begin(), readers_.end(), [&](const auto& r) { return r.get() == reader; });
    if (it == readers_.end()) return;
    // The handle's cancels ran before its cleanup; whatever is still here ends as cancelled.
    for (WDFREQUEST request : (*it)->pending)
      if (WdfRequestUnmarkCancelable(request) != STATUS_CANCELLED) done.push_back({request, STATUS_CANCELLED, 0});
    readers_.erase(it);
  }
  changed_.notify_all();
  Finish(done);
}

void VirtualAudioDevice::Read(Reader* reader, WDFREQUEST request, bool first) {
  std::vector<Done> done;
  {
    std::lock_guard lock(mutex_);
    if (first) reader->queue.Reset();  // a new reading starts with what is captured from now on
    if (!reader->reading) {
      reader->reading = true;
      changed_.notify_all();
    }
    // Answered at once only if no earlier request is waiting, so requests are served in the order
    // they came.
    if (reader->pending.empty() && !reader->queue.Empty()) {
      done.push_back(Fill(reader, request));
    } else {
      // Marking and queueing happen under one lock, so a Cancel that comes right away waits and
      // then finds the request in pending.
      const NTSTATUS status = WdfRequestMarkCancelableEx(request, cancel_);
      if (NT_SUCCESS(status))
        reader->pending.push_back(request);
      else
        done.push_back({request, status, 0});  // cancelled already
    }
  }
  Finish(done);
}

void VirtualAudioDevice::Cancel(Reader* reader, WDFREQUEST request) {
  {
    std::lock_guard lock(mutex_);
    // Finds nothing if Deliver, Stop or CloseReader has already taken the request out; they leave
    // its completion to this method.
    if (reader) std::erase(reader->pending, request);
  }
  WdfRequestComplete(request, STATUS_CANCELLED);
}

// Call with mutex_ held. An open reader counts only once it has made its first Read.
bool VirtualAudioDevice::WantCapture() const {
  if (!running_ || !speakerVisible_) return false;
  return std::any_of(readers_.begin(), readers_.end(), [](const auto& r) { return r->reading; });
}

VirtualAudioDevice::Done VirtualAudioDevice::Fill(Reader* reader, WDFREQUEST request) {
  void* buffer = nullptr;
  size_t length = 0;
  const NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, kBlockHeaderBytes, &buffer, &length);
  // Nothing has been taken from the queue yet, so a request with too small a buffer fails without
  // losing audio.
  if (!NT_SUCCESS(status)) return {request, status, 0};
  return {request, STATUS_SUCCESS, reader->queue.Take(static_cast<uint8_t*>(buffer), length)};
}

void VirtualAudioDevice::Finish(const std::vector<Done>& done) {
  // Must run without mutex_: completing a request can lead into other driver callbacks that lock
  // it.
  for (const Done& d : done) WdfRequestCompleteWithInformation(d.request, d.status, d.bytes);
}

void VirtualAudioDevice::Deliver(const SpeakerBlock& block) {
  std::vector<Done> done;
  {
    std::lock_guard lock(mutex_);
    for (auto& r : readers_) {
      if (!r->reading) continue;
      r->queue.Push(block);
      // One block may fill several requests. What is left over, also when a request turns out to
      // be cancelled, stays queued for the next one.
      while (!r->pending.empty() && !r->queue.Empty()) {
        WDFREQUEST request = r->pending.front();
        r->pending.pop_front();
        // A request whose cancel is under way is the cancel callback's to complete.
        if (WdfRequestUnmarkCancelable(request) == STATUS_CANCELLED) continue;
        done.push_back(Fill(r.get(), request));
      }
    }
  }
  Finish(done);
}

void VirtualAudioDevice::CaptureThread() {
  // The driver's thread is a client of the audio engine.
  platform::ComScope com(platform::Apartment::Mta);
  std::unique_ptr<IAudioClient> client;
  WaveFormat last{0, 0, 0, 0};
  SpeakerFormat format;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (!running_) break;
      if (!WantCapture()) {
        client.reset();
        // The lock is given up while waiting; the loop then starts over to check running_ again.
        changed_.wait(lock, [&] { return !running_ || WantCapture(); });
        continue;
      }
    }
    if (!client) {
      WaveFormat mix;
      if (!OpenLoopback(&wake_, &client, &mix)) {
        std::unique_lock lock(mutex_);
        // A wait on changed_ instead of a plain sleep, so Stop need not sit out the delay.
        changed_.wait_for(lock, std::chrono::milliseconds(kReopenWaitMs), [&] { return !running_; });
        continue;
      }
      // The serial goes up only when the mix format differs from the last one. Reopening at 48000
      // Hz after a hide and show keeps it; a change to 44100 Hz raises it by one. The all-zero
      // start value makes the first open count as a change.
      if (!(mix == last)) {
        last = mix;
        format = {static_cast<uint32_t>(mix.rate), static_cast<uint16_t>(mix.channels),
                  static_cast<uint16_t>(mix.bitsPerSample), mix.formatTag == 3, format.serial + 1};
      }
    }
    // Returns after 20 ms even without a signal, so the thread still notices that the last reader
    // has closed.
    wake_.Wait(kEventWaitMs);
    // Drains all waiting packets, as one signal may stand for several.
    for (;;) {
      uint32_t frames = 0;
      platform::HResult hr = client->GetNextPacketSize(&frames);
      if (platform::Succeeded(hr) && frames == 0) break;
      const uint8_t* data = nullptr;
      uint32_t flags = 0;
      if (platform::Succeeded(hr)) hr = client->GetBuffer(&data, &frames, &flags);
      // This is a success code, so the Failed test below would let it through with no data to
      // copy.
      if (hr == platform::audio::AUDCLNT_S_BUFFER_EMPTY) break;
      if (platform::Failed(hr)) {
        // Gone or restarted (hidden, its format changed): opened again as it is now.
        client.reset();
        break;
      }
      SpeakerBlock block;
      block.format = format;
      block.captureTime = static_cast<uint64_t>(platform::QueryPerformanceCounter());
      // For example, 480 frames of 4 bytes each make 1920 bytes. For a silent packet the same
      // length is filled with zeros, because its data must not be used.
      const size_t bytes = size_t{frames} * format.FrameBytes();
      if (flags & platform::audio::kBufferFlagSilent)
        block.pcm.assign(bytes, 0);
      else
        block.pcm.assign(data, data + bytes);
      // The packet's memory is valid only until this call, hence the copy above. Releasing before
      // Deliver keeps the audio engine from waiting on mutex_.
      client->ReleaseBuffer(frames);
      Deliver(block);
    }
  }
  client.reset();
}

}  // namespace qelaudio
