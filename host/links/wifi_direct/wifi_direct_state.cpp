/*
 * Supplies what the Wi-Fi Direct roles share: one state record, a replaceable clock, a counted set
 * of detached threads, and small helpers for log text, names and network probes. Log text passes
 * through the UTF-8 decoder and a character filter before it is cut. Waits on the real clock
 * combine a notification counter with short time slices, so a condition that changes without a
 * Notify is still noticed. A worker is counted before its thread exists and uncounted after its
 * function is released, which is what makes the idle wait reliable.
 */
#include "host/links/wifi_direct/wifi_direct_state.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "host/links/wifi_direct/wifi_direct_plugin.h"
#include "host/process_log.h"
#include "platform/net/network_information.h"

namespace host {

WifiDirectState& State() {
  // Never destroyed: workers and event threads may run while the process ends.
  static WifiDirectState* state = new WifiDirectState();
  return *state;
}

// The code point of the UTF-8 sequence at text[i] and its length; length 0 when invalid.
uint32_t DecodeUtf8(const std::string& text, size_t i, size_t* length) {
  // Plain char may be signed, and a byte such as 0xE2 would then turn negative and pass the
  // one-byte test below.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  *length = 0;
  if (c < 0x80) {
    *length = 1;
    return c;
  }
  size_t n;
  uint32_t cp, min;
  if ((c & 0xE0) == 0xC0) {
    // min is the smallest code point that needs this length; a smaller result means an overlong
    // form, as with C0 80, which decodes to 0.
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Tested before the continuation bytes are read, so a sequence cut off by the end of the text
  // counts as invalid.
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts with 0x2, becomes 0x82, then 0x20AC.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, values past the Unicode range and UTF-16 surrogates are refused even when
  // their bytes are well formed.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *length = n;
  return cp;
}

// The first range includes newline, carriage return and tab, so one outside text cannot spread
// over several log lines.
bool UnshownInLog(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
         (cp >= 0xFFF9 && cp <= 0xFFFB);
}

std::string WfdLogText(const std::string& text) {
  constexpr size_t kMaxChars = 256;
  std::string out;
  // A UTF-8 character takes at most 4 bytes, so 1024 bytes hold 256 characters however long the
  // input is.
  out.reserve(std::min(text.size(), kMaxChars * 4));
  size_t chars = 0;
  for (size_t i = 0; i < text.size();) {
    size_t n;
    const uint32_t cp = DecodeUtf8(text, i, &n);
    if (n == 0) {
      // Skipping a single byte lets decoding pick up again at the next valid sequence instead of
      // losing the rest.
      ++i;
      continue;
    }
    if (!UnshownInLog(cp)) {
      // Tested only when one more visible character turns up: exactly 256 of them stay whole, and
      // the 257th brings the ellipsis.
      if (chars == kMaxChars) {
        out += "…";
        break;
      }
      out.append(text, i, n);
      ++chars;
    }
    i += n;
  }
  return out;
}

// ---- clock ------------------------------------------------------------------------------

namespace {

// Steady time; conditions are tested on every Notify and at least every kSliceMs.
class RealClock final : public WfdClock {
 public:
  uint64_t NowMs() override {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
  }
  bool SleepUnless(uint64_t ms, const std::function<bool()>& stop) override { return Wait(stop, ms); }
  bool WaitFor(const std::function<bool()>& done, uint64_t limitMs) override { return Wait(done, limitMs); }
  void Notify() override {
    {
      // The counter changes under the mutex, so a waiter cannot miss the change between testing
      // its predicate and going to sleep.
      std::lock_guard lock(mu_);
      ++epoch_;
    }
    cv_.notify_all();
  }

 private:
  static constexpr uint64_t kSliceMs = 10;

  // Shared by sleeps and waits. The condition is tested before the deadline, so a limit of 0 still
  // tests it once and a condition that turns true during the last slice still counts.
  bool Wait(const std::function<bool()>& cond, uint64_t ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      // Run without mu_ held, so the condition may take other locks or call Notify itself.
      if (cond && cond()) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      auto slice = deadline - now;
      // A Notify that lands between the test above and the lock below is not seen by this round;
      // the 10 ms slice bounds that delay. Without a condition the whole remaining time is one
      // slice.
      if (cond && slice > std::chrono::milliseconds(kSliceMs)) slice = std::chrono::milliseconds(kSliceMs);
      std::unique_lock lock(mu_);
      const uint64_t seen = epoch_;
      cv_.wait_for(lock, slice, [&] { return epoch_ != seen; });
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t epoch_ = 0;
};

std::atomic<WfdClock*>& ClockSlot() {
  static std::atomic<WfdClock*> slot{nullptr};
  return slot;
}

WfdClock& RealTime() {
  static RealClock* clock = new RealClock();
  return *clock;
}

}  // namespace

WfdClock& WfdTime() {
  // Read on every call, so a clock set later takes effect from the next call on.
  WfdClock* c = ClockSlot().load();
  return c ? *c : RealTime();
}

void SetWfdClock(WfdClock* clock) { ClockSlot().store(clock); }

// ---- workers ----------------------------------------------------------------------------

bool WfdWorkers::Start(const char* name, std::function<void()> fn) {
  // Linux limits a thread name to 15 characters plus the terminator and refuses a longer one
  // outright.
  std::string label = std::string(name).substr(0, 15);
  {
    // Counted before the thread is made, so a WaitIdle right after Start cannot find zero while
    // the worker is still coming up.
    std::lock_guard lock(mu_);
    ++running_;
  }
  try {
    std::thread([this, label = std::move(label), fn = std::move(fn)]() mutable {
      pthread_setname_np(pthread_self(), label.c_str());
      try {
        fn();
      } catch (...) {
        // A worker's failures belong in the state; nothing more can be done here.
      }
      fn = nullptr;  // what it holds goes before the worker counts as finished
      Finished();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    // No thread will run to count itself out, so the count is taken back here.
    Finished();
    return false;
  }
}

void WfdWorkers::Finished() {
  {
    std::lock_guard lock(mu_);
    --running_;
  }
  idle_.notify_all();
}

int WfdWorkers::Running() {
  std::lock_guard lock(mu_);
  return running_;
}

bool WfdWorkers::WaitIdle(int64_t limitMs) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, std::chrono::milliseconds(limitMs), [&] { return running_ == 0; });
}

WfdWorkers& Workers() {
  // Never destroyed: workers still running at exit count themselves out on it.
  static WfdWorkers* workers = new WfdWorkers();
  return *workers;
}

// ---- shared routines --------------------------------------------------------------------

std::string WifiDirectPlugin::LocalTimeText() {
  using namespace std::chrono;
  // Seconds and milliseconds come from this one reading; two readings could straddle a second and
  // give a time that never was.
  const auto now = system_clock::now();
  const time_t secs = system_clock::to_time_t(now);
  const int ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  struct tm local {};
  localtime_r(&secs, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec, ms);
  return text;
}

void WifiDirectPlugin::LogLine(const std::string& text) { Log().Line("[p2p " + LocalTimeText() + "] " + text); }

void WifiDirectPlugin::LogGroupOwner(const std::string& text) {
  Log().Line("[p2p wgo " + LocalTimeText() + "] " + text);
  auto& s = State();
  // Takes ownerLock, a plain mutex, so a caller must not hold it already.
  std::lock_guard lock(s.ownerLock);
  s.owner.lastEvent = text;
}

std::string WifiDirectPlugin::ShortPeerId(const std::string& id) {
  return id.size() <= 8 ? id : id.substr(id.size() - 8);
}

std::string WifiDirectPlugin::FoldName(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    // Only ASCII letters change, so bytes of multi-byte UTF-8 characters stay intact and the
    // result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

WifiDirectPlugin::InternetProbe WifiDirectPlugin::ProbeInternet() {
  InternetProbe probe;
  try {
    const auto profile = platform::GetInternetConnectionProfile();
    if (!profile) return probe;
    probe.alive = profile->ConnectivityLevel == platform::NetworkConnectivityLevel::InternetAccess;
    probe.name = profile->ProfileName;
  } catch (...) {
    // A fresh probe is returned, so a failure after alive was set does not leave a half-filled
    // answer.
    return InternetProbe{};
  }
  return probe;
}

std::string WifiDirectPlugin::TextArgument(const engine::MethodCall& call, const std::string& key) {
  const engine::EncodableMap* args = engine::AsMap(call.arguments);
  if (!args) return {};
  // A missing key and an empty text give the same result, so callers cannot tell them apart.
  return engine::GetString(*args, key).value_or("");
}

void WifiDirectPlugin::ForgetInProgress(const std::string& folded) {
  auto& s = State();
  std::lock_guard lock(s.ownerLock);
  // The name must already be folded with FoldName, as the set's entries are; an absent name
  // changes nothing.
  s.owner.inProgress.erase(folded);
}

bool WifiDirectPlugin::MobileHotspotOn() {
  try {
    const auto profile = platform::GetInternetConnectionProfile();
    return profile && profile->Tethering == platform::TetheringOperationalState::On;
  } catch (...) {
    return false;
  }
}

bool WifiDirectPlugin::StartWorker(const char* name, std::function<void()> fn) {
  // On false fn has not run, so anything it was meant to release is still the caller's to release.
  if (Workers().Start(name, std::move(fn))) return true;
  Log().Line(std::string("[p2p] khong tao duoc luong ") + name);
  return false;
}

}  // namespace host
