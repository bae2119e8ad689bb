/*
 * Drives the audio driver through its control device the way a client would, and turns what comes
 * back into values a test can compare. The fixture at the end installs the driver and waits until
 * that device opens; the helpers depend on it. Speaker sound comes in through one overlapped
 * request at a time: it is issued, its result awaited and parsed into a block, and the blocks are
 * joined into a gapless run whose tone can be measured. Microphone sound goes the other way, in
 * paced pieces.
 */
#include "tests/audio_driver/audio_driver_fixture.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "platform/audio/audio_endpoints.h"
#include "platform/audio/standin_controls.h"
#include "platform/devices/qel_devices.h"
#include "platform/setup/device_nodes.h"
#include "platform/stores/registry.h"
#include "platform/sync/event.h"
#include "platform/wdf/driver_host.h"
#include "tests/support/audio_apps.h"
#include "tests/support/child_process.h"

namespace audio_driver_test {
namespace {

uint32_t U32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Works on copies, so the caller's strings keep their case. The cast to unsigned char is needed
// because tolower is undefined for negative values other than EOF.
bool SameText(std::string a, std::string b) {
  for (auto* s : {&a, &b})
    for (auto& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return a == b;
}

}  // namespace

// Returns the first registered root node with this hardware id, compared without regard to case,
// or an empty string if there is none.
std::string AudioNodeId() {
  for (const auto& node : platform::setup::ListNodes("ROOT"))
    for (const auto& id : node.hardwareIds)
      if (node.registered && SameText(id, "Root\\QelAudio")) return node.instanceId;
  return {};
}

bool SetTestMode(uint32_t mode) {
  const std::string node = AudioNodeId();
  return !node.empty() && platform::WriteDword(platform::Hive::LocalMachine, platform::wdf::DeviceHardwareKeyPath(node),
                                               "TestMode", mode);
}

// On success the error is set to 0, so a caller that reuses its variable does not see an old code.
std::unique_ptr<platform::DeviceHandle> OpenControl(int* error, uint32_t flags) {
  int e = 0;
  auto h = platform::OpenDevice(platform::kAudioControlDevicePath, &e, flags);
  if (error) *error = h ? 0 : e;
  return h;
}

bool WaitForControlDevice() {
  return testing_support::WaitFor([] { return OpenControl() != nullptr; }, 10000);
}

// Opens the control device for this one call. If that fails, the error is the one from opening and
// no request is sent.
bool SetVisible(uint32_t endpoint, bool visible, int* error) {
  auto h = OpenControl(error);
  if (!h) return false;
  const uint32_t in[2] = {endpoint, visible ? 1u : 0u};
  uint32_t n = 0;
  int e = 0;
  const bool ok = platform::DeviceIoControl(*h, platform::kIoctlAudioSetEndpointVisible, in, sizeof in, nullptr, 0, &n, &e);
  if (error) *error = e;
  return ok;
}

// Waits for the name to appear or, with present false, to go. The list is read anew at each try,
// for up to 10 s.
bool WaitListed(bool render, const std::string& name, bool present) {
  return testing_support::WaitFor(
      [&] {
        platform::ComScope com(platform::Apartment::Mta);
        bool found = false;
        for (const auto& e : platform::ListEndpoints(render ? platform::Flow::Render : platform::Flow::Capture))
          found |= e.friendlyName == name;
        return found == present;
      },
      10000);
}

// Fewer than 48 bytes leave the fields at their defaults with just received set, so a test can
// still see how much came.
Block ParseBlock(const uint8_t* d, size_t n) {
  Block b;
  b.received = n;
  if (n < 48) return b;
  b.version = U32(d);
  b.headerSize = U32(d + 4);
  b.rate = U32(d + 8);
  b.channels = U16(d + 12);
  b.bits = U16(d + 14);
  b.flags = d[18];
  b.serial = U32(d + 20);
  b.pcmBytes = U32(d + 24);
  for (int i = 7; i >= 0; --i) b.time = b.time << 8 | d[40 + i];
  if (b.headerSize >= 48 && b.headerSize <= n) {
    // Takes the smaller of what the header claims and what arrived: 1000 bytes received with a
    // header of 48 and a claim of 1920 give 952. The check above keeps the subtraction from
    // wrapping.
    const size_t pcm = std::min<size_t>(n - b.headerSize, b.pcmBytes);
    b.pcm.assign(d + b.headerSize, d + b.headerSize + pcm);
  }
  return b;
}

SpeakerReader::SpeakerReader(platform::DeviceHandle& handle, uint32_t outCap)
    : handle_(handle), buffer_(outCap, 0), event_(std::make_unique<platform::Event>(true, false)) {
  ov_.event = event_.get();
}

// A request still open would write into buffer_ and ov_ after they are freed, so it is cancelled
// and its completion waited for.
SpeakerReader::~SpeakerReader() {
  if (!pending_) return;
  int e = 0;
  uint32_t n = 0;
  platform::CancelIoEx(handle_, &ov_, &e);
  platform::GetOverlappedResult(handle_, ov_, &n, true, &e);
}

// The first request carries 1, later ones 0. A refused request leaves first_ set, so the next try
// says first again. One completed at once counts as pending too, and Result collects it.
bool SpeakerReader::Issue(int* error) {
  const uint32_t word = first_ ? 1 : 0;
  int e = 0;
  uint32_t n = 0;
  const bool done = platform::DeviceIoControl(handle_, platform::kIoctlAudioReadSpeaker, &word, sizeof word,
                                              buffer_.data(), static_cast<uint32_t>(buffer_.size()), &n, &e, &ov_);
  if (error) *error = e;
  if (!done && e != platform::ERROR_IO_PENDING) return false;
  first_ = false;
  pending_ = true;
  return true;
}

// With ms 0 it polls. While the request is incomplete it stays pending and Result may be called
// again; any other outcome ends it.
bool SpeakerReader::Result(uint32_t ms, Block* block, int* error) {
  if (ms > 0) event_->Wait(ms);
  uint32_t n = 0;
  int e = 0;
  const bool ok = platform::GetOverlappedResult(handle_, ov_, &n, false, &e);
  if (!ok && e == platform::ERROR_IO_INCOMPLETE) {
    if (error) *error = e;
    return false;
  }
  pending_ = false;
  if (error) *error = e;
  if (ok && block) *block = ParseBlock(buffer_.data(), n);
  return ok;
}

// Leaves pending_ set, since the cancelled request still has a completion to collect by Result or
// the destructor.
bool SpeakerReader::Cancel(int* error) { return platform::CancelIoEx(handle_, &ov_, error); }

// Measures windows of 10 ms, 480 samples at 48 kHz, and skips those below -20 dBFS. The medians
// keep a window cut by the start or end of the tone from shifting the result.
Tone SoundingTone(const std::vector<float>& x, int rate, double hz) {
  Tone t;
  std::vector<double> levels, freqs;
  const size_t w = static_cast<size_t>(rate / 100);
  for (size_t at = 0; w > 0 && at + w <= x.size(); at += w) {
    if (audio_apps::RmsDbfs(x.data() + at, w) < -20) continue;
    levels.push_back(audio_apps::ToneDbfs(x.data() + at, w, rate, hz));
    freqs.push_back(audio_apps::EstimateFrequency(x.data() + at, w, rate));
  }
  if (levels.empty()) return t;
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  t.dbfs = median(levels);
  t.hz = median(freqs);
  t.windows = levels.size();
  return t;
}

Capture ReadSeconds(SpeakerReader& reader, double seconds) {
  Capture c;
  std::vector<float> current;
  double got = 0;
  for (int i = 0; i < 20000 && got < seconds; ++i) {
    Block b;
    int err = 0;
    if (!reader.Issue(&err)) {
      ADD_FAILURE() << "READ_SPEAKER not issued: " << err;
      break;
    }
    bool ok = false;
    for (int wait = 0; wait < 30 && !(ok = reader.Result(1000, &b, &err)) && err == platform::ERROR_IO_INCOMPLETE; ++wait) {
    }
    if (!ok) {
      ADD_FAILURE() << "READ_SPEAKER failed: " << err;
      break;
    }
    c.blocks.push_back(b);
    // A gap starts a new run, and the longest run is kept, so a break in the sound cannot pass for
    // a fault in the tone.
    if (b.gap()) current.clear();
    if (b.isFloat() && b.bits == 32 && b.channels > 0) {
      const size_t n = b.pcm.size() / 4;
      const size_t at = current.size();
      current.resize(at + n);
      std::memcpy(current.data() + at, b.pcm.data(), n * 4);
      c.channels = b.channels;
      c.rate = static_cast<int>(b.rate);
      // 960 samples of 48 kHz stereo count as 0.01 s. Blocks that are not 32-bit float add no
      // time, hence the limit on turns in the loop.
      got += double(n) / b.channels / b.rate;
    }
    if (current.size() > c.run.size()) c.run = current;
  }
  return c;
}

bool InjectPaced(platform::DeviceHandle& handle, const std::vector<int16_t>& samples) {
  const auto start = std::chrono::steady_clock::now();
  for (size_t at = 0; at < samples.size(); at += 480) {
    // At 48 samples per millisecond a piece of 480 lasts 10 ms. Sending 300 ms ahead lets the
    // first 30 pieces go at once, and times taken from start do not add up delays.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(at / 48) - std::chrono::milliseconds(300));
    const size_t n = std::min<size_t>(480, samples.size() - at);
    uint32_t got = 0;
    int err = 0;
    if (!platform::DeviceIoControl(handle, platform::kIoctlAudioInjectMic, samples.data() + at,
                                   static_cast<uint32_t>(n * 2), nullptr, 0, &got, &err)) {
      ADD_FAILURE() << "INJECT_MIC failed: " << err;
      return false;
    }
  }
  return true;
}

}  // namespace audio_driver_test

void AudioDriverTest::SetUp() {
  DriverHostTest::SetUp();
  // A fatal failure in the base SetUp returns from that function alone, so it has to be checked
  // here before installing.
  if (HasFatalFailure()) return;
  platform::audio::SetStandInArrivalDelayMs(20);
  ASSERT_EQ(InstallDriver("QelAudio.inf", "Root\\QelAudio"), 0);
  ASSERT_TRUE(audio_driver_test::WaitForControlDevice());
}

void AudioDriverTest::TearDown() { DriverHostTest::TearDown(); }
