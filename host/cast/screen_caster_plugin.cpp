/*
 * Turns method calls from the application layer into stored settings, session flags and answers,
 * while one supervisor thread runs the casting. A start checks the keys, gets the listening
 * sockets, puts both into settings_ under keyMu and then starts the thread, or hands the new
 * casting to one that is still ending. Some setters also call RestartSession, which ends the
 * current session but not the casting. supervisorMu_ guards the thread handle together with
 * supervisorDone_, so a start and the thread's end cannot miss each other.
 */
#include "host/cast/screen_caster_plugin.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "host/cast/capture/capture_dxgi.h"
#include "host/cast/cast_loop.h"
#include "host/cast/encode/video_encoder.h"
#include "host/gpu_watchdog.h"
#include "host/links/link_counters.h"
#include "host/links/media/media_frame.h"
#include "host/power_resume.h"
#include "host/process_log.h"
#include "platform/base/free_memory.h"
#include "platform/desktop/windows/window_system.h"

namespace host {
namespace {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;

// Bounds that setBitrate clamps to, in kilobits per second.
constexpr int32_t kMinKbps = 2000;
constexpr int32_t kMaxKbps = 200000;

// An integer argument as 32 or 64 bits (its low 32 bits); def when missing or of another kind.
int32_t IntArg(const EncodableMap& args, const char* key, int32_t def) {
  // The step through uint32_t drops the high half: 4294967297 (2^32 + 1) gives 1, and 4294967295
  // gives -1.
  const auto v = engine::GetInt(args, key);
  return v ? static_cast<int32_t>(static_cast<uint32_t>(*v)) : def;
}

// A 32-bit integer argument only.
int32_t Int32Arg(const EncodableMap& args, const char* key, int32_t def) {
  // A value that arrives as 64 bits counts as another kind here and gives def, unlike in IntArg.
  const EncodableValue* v = engine::Find(args, key);
  if (!v) return def;
  const int32_t* i = v->get_if<int32_t>();
  return i ? *i : def;
}

// Reads the call's whole argument, not a map entry; a missing argument or one of another kind
// counts as false.
bool BareBool(const engine::MethodCall& call) {
  const bool* b = call.arguments.get_if<bool>();
  return b && *b;
}

// Returns a copy the caller may move from. A missing key gives an empty vector, which StartCast
// then refuses by its size.
std::vector<uint8_t> BytesArg(const EncodableMap& args, const char* key) {
  const auto* bytes = engine::GetBytes(args, key);
  return bytes ? *bytes : std::vector<uint8_t>{};
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, hence the cast for chars
           // above 127.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Stores value and reports whether it changed.
template <typename T, typename V>
bool Store(std::atomic<T>& field, V value) {
  // One exchange both writes and fetches the old value, so no other write can slip between the
  // comparison and the store. Storing 80 over 80 gives false, and the callers that test the result
  // then leave the session running.
  return field.exchange(static_cast<T>(value)) != static_cast<T>(value);
}

}  // namespace

// A desktop whose name cannot be read counts as secure, so a failed query gives true rather than
// false.
bool IsSecureDesktopActive() {
  const auto name = platform::desktop::InputDesktopName();
  if (!name) return true;
  return !EqualsNoCase(*name, "Default");
}

void ScreenCasterPlugin::Register(engine::PluginRegistrar* registrar) {
  auto plugin = std::make_unique<ScreenCasterPlugin>();
  plugin->channel_ = std::make_unique<engine::MethodChannel>(registrar->messenger(), "com.qel/screen_caster");
  // The handler keeps a plain pointer, taken before the unique_ptr is moved away. Moving the owner
  // does not move the object, and the plugin owns the channel that holds the handler.
  auto* raw = plugin.get();
  plugin->channel_->SetMethodCallHandler(
      [raw](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
        raw->HandleMethodCall(call, std::move(result));
      });
  registrar->AddPlugin(std::move(plugin));
}

ScreenCasterPlugin::ScreenCasterPlugin() : ScreenCasterPlugin(Options{}) {}

// Fills the gaps in the options before either is used. The self-test's result is kept in cipherOk_
// for the plugin's life: after a failure the plugin still answers calls, but StartCast refuses
// each cast.
ScreenCasterPlugin::ScreenCasterPlugin(Options options) : options_(std::move(options)) {
  if (!options_.supervisor) options_.supervisor = [](CastSettings& s) { CastSupervisor(s); };
  if (!options_.cipherSelfTest) options_.cipherSelfTest = &MediaFrameCipherSelfTest;
  cipherOk_ = options_.cipherSelfTest();
  Log().Line(std::string("[crypto] QEL2 selftest: ") + (cipherOk_ ? "PASS" : "FAIL"));
}

ScreenCasterPlugin::~ScreenCasterPlugin() {
  StopCasting();
  // The plugin goes with the process: the thread's end is short, every wait ends at the stop.
  std::thread last;
  {
    // The handle is moved out under the lock and joined after it is released. RunSupervisor takes
    // the same mutex on its way out, so joining while holding it would deadlock.
    std::lock_guard lock(supervisorMu_);
    last = std::move(supervisor_);
  }
  if (last.joinable()) last.join();
}

bool ScreenCasterPlugin::StartCasting() {
  // A second start while casting returns here, before the counters are zeroed and before another
  // power lock is taken.
  if (settings_.running) return true;
  settings_.framesSent = 0;
  settings_.bytesEnc = 0;
  settings_.encUs = 0;
  settings_.sendUs = 0;
  PowerLock::Acquire();
  std::lock_guard lock(supervisorMu_);
  // Here the old thread has not yet passed its last check of running. Setting running under this
  // mutex guarantees that RunSupervisor sees it and loops, so no second thread is made.
  // sessionLive is cleared first, so the old session ends instead of serving the new start.
  if (supervisor_.joinable() && !supervisorDone_) {
    // The last casting has not ended yet: its thread runs this one after it, and the contacts
    // held for the last device go now, before the new one can press anything.
    settings_.clientChanged = true;
    InputResetRequest = true;
    settings_.sessionLive = false;
    settings_.running = true;
    return true;
  }
  // A finished thread stays joinable until joined, and assigning over a joinable std::thread ends
  // the process.
  if (supervisor_.joinable()) supervisor_.join();  // it has ended
  // Cleared before the thread exists; cleared later, it could overwrite the true that a very short
  // run had already set.
  supervisorDone_ = false;
  settings_.running = true;
  supervisor_ = std::thread([this] { RunSupervisor(); });
  return true;
}

void ScreenCasterPlugin::RunSupervisor() {
  for (;;) {
    options_.supervisor(settings_);
    {
      std::lock_guard lock(supervisorMu_);
      // Decided under the same mutex StartCasting holds: either the start came first and the
      // supervisor runs again, or supervisorDone_ is set and the start makes a new thread. Without
      // the lock, a start between the two steps would be lost.
      if (settings_.running) continue;
      supervisorDone_ = true;
    }
    // The sessions' encoders, textures and queues are gone: their memory goes back.
    platform::ReturnFreeMemory();
    return;
  }
}

// Gives back the held listener when it serves the port, else opens a new socket. Only a failure
// writes *error, with the listener's name, the failed step, the port and the system's reason, and
// StartCast passes that text to the caller.
std::shared_ptr<HeldListener> ScreenCasterPlugin::ListenerFor(const std::shared_ptr<HeldListener>& held, int port,
                                                              const char* name, std::string* error) {
  // A listener that moved off a taken port still serves the start that asks for that port again.
  if (held && held->serves(port)) return held;
  const ListenSocket socket = OpenListenSocket(port, SOMAXCONN, true);
  if (socket.fd < 0) {
    *error = std::string(name) + " " + socket.step + " " + std::to_string(port) + ": " + std::strerror(socket.error);
    Log().Line("[caster] khong mo duoc cong " + *error);
    return nullptr;
  }
  if (socket.moved)
    Log().Line("[caster] cong " + std::string(name) + " " + std::to_string(port) + " dang bi dung -> nghe cong " +
               std::to_string(socket.port));
  // The port asked for goes in beside the socket, since the socket may be listening on another
  // one.
  return std::make_shared<HeldListener>(socket, port);
}

void ScreenCasterPlugin::StopCasting() {
  settings_.RequestStop();
  {
    // The ports go with the session still using them; a start before it has ended takes them
    // back.
    std::lock_guard lock(settings_.keyMu);
    // Weak references are taken before the strong ones are dropped. If an ending session still
    // holds a listener, the next StartCast can lock it and reuse the open port; otherwise the lock
    // gives null and a new socket is opened.
    lastVideo_ = settings_.videoListener;
    lastCursor_ = settings_.cursorListener;
    settings_.videoListener.reset();
    settings_.cursorListener.reset();
  }
  {
    std::lock_guard lock(supervisorMu_);
    // Joins only a thread that has already marked itself done, so the caller does not wait for a
    // session to wind down. That thread no longer needs this mutex, so joining under it cannot
    // deadlock.
    if (supervisor_.joinable() && supervisorDone_) supervisor_.join();  // it has ended
  }
  PowerLock::Release();
}

// Leaves running set, so the supervisor goes on to a new session. With no casting there is nothing
// to end, and the stored value waits for the next start.
void ScreenCasterPlugin::RestartSession() {
  if (settings_.running) settings_.sessionLive = false;
}

// The refusals come first: keys, self-test and ports are all settled before the keys, peer and
// listeners of a running cast are replaced, so a refused call leaves that cast with the ones it
// had.
void ScreenCasterPlugin::StartCast(const engine::MethodCall& call, engine::MethodResult& result) {
  CastSettings& s = settings_;
  const EncodableMap& args = call.ArgumentMap();
  // Only the exact text "usb" selects USB; a missing or different transport means TCP.
  const bool usb = engine::GetString(args, "transport").value_or("") == "usb";
  std::vector<uint8_t> keyScreen = BytesArg(args, "keyScreen");
  std::vector<uint8_t> keyCursor = BytesArg(args, "keyCursor");
  const std::string peer = engine::GetString(args, "peerIp").value_or("");

  if (engine::AsMap(call.arguments)) {
    int32_t video = IntArg(args, "videoPort", 0);
    int32_t cursor = IntArg(args, "cursorPort", 0);
    // A port that is missing, zero or negative becomes the default, not the port used last time.
    if (video <= 0) video = kDefaultVideoPort;
    if (cursor <= 0) cursor = kDefaultCursorPort;
    if (video != s.videoPort || cursor != s.cursorPort) {
      Log().Line("[caster] cong screen=" + std::to_string(video) + " cursor=" + std::to_string(cursor));
      s.videoPort = video;
      s.cursorPort = cursor;
    }
  }

  if (keyScreen.size() != 32 || keyCursor.size() != 32) {
    Log().Line("[caster] startCast THIEU khoa ma hoa -> tu choi");
    result.Error("no_key", "startCast can keyScreen + keyCursor (32 byte)");
    return;
  }
  if (!cipherOk_) {
    Log().Line("[caster] startCast: QEL2 selftest FAIL -> tu choi");
    result.Error("crypto_selftest", "startCast: media cipher self-test failed");
    return;
  }

  // On TCP the ports are had before the cast starts, so that one that cannot be had is the
  // answer; the sessions serve them in turn.
  std::shared_ptr<HeldListener> video, cursor;
  if (!usb) {
    std::shared_ptr<HeldListener> heldVideo, heldCursor;
    {
      std::lock_guard lock(s.keyMu);
      // Prefers the listener of the current casting, then the one that a stopped but unfinished
      // session still holds.
      heldVideo = s.videoListener ? s.videoListener : lastVideo_.lock();
      heldCursor = s.cursorListener ? s.cursorListener : lastCursor_.lock();
    }
    std::string error;
    video = ListenerFor(heldVideo, s.videoPort, "screen", &error);
    // The cursor socket is tried only once the screen socket is had, so error describes the first
    // failure.
    if (video) cursor = ListenerFor(heldCursor, s.cursorPort, "cursor", &error);
    if (!video || !cursor) {
      result.Error("port", "startCast: " + error);
      return;
    }
  }

  bool changed = false;
  {
    std::lock_guard lock(s.keyMu);
    const std::string newPeer = usb ? std::string() : peer;
    // Compared before the moves below, which empty the local key vectors. On USB both listeners
    // are null and the peer is empty, so a switch from TCP also lets go of the held ports.
    changed = keyScreen != s.keyScreen || keyCursor != s.keyCursor || newPeer != s.peerIp ||
              video != s.videoListener || cursor != s.cursorListener;
    s.keyScreen = std::move(keyScreen);
    s.keyCursor = std::move(keyCursor);
    s.peerIp = newPeer;
    s.videoListener = video;
    s.cursorListener = cursor;
  }
  // Read before StartCasting, which sets running itself. When this is false, a fresh casting
  // begins with the new values and needs no restart.
  const bool wasRunning = s.running;
  const bool transportChanged = s.transportUsb.exchange(usb) != usb;
  StartCasting();
  // A repeated start with the same keys, peer, listeners and transport leaves the running session
  // undisturbed.
  if (wasRunning && (transportChanged || changed)) {
    s.clientChanged = true;
    s.sessionLive = false;
    // What the last device holds goes now: the session may end after the new device pressed.
    InputResetRequest = true;
  }
  // The ports the device is to dial: those listened on (TCP), else the ones given.
  result.Success(EncodableMap{{"casting", true},
                              {"videoPort", int32_t(video ? video->port() : s.videoPort.load())},
                              {"cursorPort", int32_t(cursor ? cursor->port() : s.cursorPort.load())}});
}

// Compares the method name with each known one in turn; a branch stores or reads, answers once and
// returns. A name that matches none falls through to NotImplemented. The cast threads read the
// same settings, so setters only store values and raise flags.
void ScreenCasterPlugin::HandleMethodCall(const engine::MethodCall& call,
                                          std::unique_ptr<engine::MethodResult> result) {
  CastSettings& s = settings_;
  const std::string& m = call.method;
  const EncodableMap& args = call.ArgumentMap();

  if (m == "startCast") return StartCast(call, *result);
  if (m == "stopCast") {
    StopCasting();
    return result->Success();
  }
  if (m == "isCasting") return result->Success(s.running.load());
  if (m == "setCodec") {
    const std::string text = engine::GetString(args, "codec").value_or("h264");
    // Any text other than "av1" or "h265" selects H.264. The running session is not ended here.
    s.codec = text == "av1" ? kCodecAv1 : text == "h265" ? kCodecH265 : kCodecH264;
    Log().Line("[caster] setCodec: " + text);
    return result->Success(true);
  }
  if (m == "setBitDepth") {
    const auto v = call.arguments.LongValue();
    const int32_t bits = v ? static_cast<int32_t>(static_cast<uint32_t>(*v)) : 8;
    // Only 10 is kept as such: 12, or a missing argument, is stored as 8, while the log shows the
    // number asked for.
    s.bitDepth = bits == 10 ? 10 : 8;
    Log().Line("[caster] setBitDepth: " + std::to_string(bits));
    return result->Success(true);
  }
  if (m == "setBitrate") {
    // Without "kbps" the current value stays; 1500 becomes 2000 and 500000 becomes 200000. The
    // session restarts even when the result is unchanged.
    s.kbps = std::clamp(IntArg(args, "kbps", s.kbps), kMinKbps, kMaxKbps);
    RestartSession();
    return result->Success();
  }
  if (m == "setQualityPercent") {
    const int32_t pct = Int32Arg(args, "pct", 0);
    // Zero is stored as it is, outside the clamp; 5 becomes 10 and 250 becomes 200. The comparison
    // uses the clamped value, so going from 250 to 300 restarts nothing.
    if (Store(s.pct, pct == 0 ? 0 : std::clamp(pct, 10, 200))) RestartSession();
    return result->Success();
  }
  if (m == "setMaxFps") {
    // Zero means no cap, and negative values end there too. The cast loop reads this while
    // running, so no restart is needed.
    s.cap = std::clamp(IntArg(args, "fps", 0), 0, 1000);
    return result->Success();
  }
  if (m == "setIdleTimeoutMs") {
    s.idle = std::clamp(IntArg(args, "ms", 33), 0, 1000);
    return result->Success();
  }
  if (m == "setPanelResolution") {
    const int32_t w = std::max(IntArg(args, "w", 0), 0);
    const int32_t h = std::max(IntArg(args, "h", 0), 0);
    // Stored with the longer side first, so 1080x2400 and 2400x1080 both give 2400 and 1080, and
    // turning the device does not restart the session. Both stores run before the test, because a
    // || over the calls would skip the second once the first had changed.
    const bool a = Store(s.panelW, std::max(w, h));
    const bool b = Store(s.panelH, std::min(w, h));
    if (a || b) RestartSession();
    return result->Success();
  }
  if (m == "setClientRotation") {
    if (Store(s.clientRotates, BareBool(call))) RestartSession();
    return result->Success();
  }
  if (m == "setDriverCapture") {
    const bool on = BareBool(call);
    const bool changed = Store(s.driverCapture, on);
    // Cleared even when the choice is the same as before, whereas the restart below needs a
    // change.
    s.driverFailed = false;
    Log().Line(std::string("[caster] setDriverCapture: ") + (on ? "driver" : "DXGI"));
    if (changed) RestartSession();
    return result->Success();
  }
  if (m == "setRequireVirtualDisplay") {
    const bool on = BareBool(call);
    s.requireVirtual = on;
    Log().Line(std::string("[caster] setRequireVirtualDisplay: ") + (on ? "chi man ao" : "man nao cung duoc"));
    return result->Success();
  }
  if (m == "setColorGrade") {
    // The call replaces the whole set: a key left out goes back to its default instead of keeping
    // its value, so a call with only "hue" resets the other twelve.
    s.brR = IntArg(args, "brR", 50);
    s.brG = IntArg(args, "brG", 50);
    s.brB = IntArg(args, "brB", 50);
    s.coR = IntArg(args, "coR", 50);
    s.coG = IntArg(args, "coG", 50);
    s.coB = IntArg(args, "coB", 50);
    s.gaR = IntArg(args, "gaR", 100);
    s.gaG = IntArg(args, "gaG", 100);
    s.gaB = IntArg(args, "gaB", 100);
    s.vibR = IntArg(args, "vibR", 0);
    s.vibG = IntArg(args, "vibG", 0);
    s.vibB = IntArg(args, "vibB", 0);
    s.hue = IntArg(args, "hue", 0);
    return result->Success();
  }
  if (m == "setPaceFeedback") {
    // A missing field gets the value it has in a fresh PaceSettings, and the report's sequence
    // number still advances.
    s.SetPaceFeedback(IntArg(args, "age", -1), IntArg(args, "ageP95", -1), IntArg(args, "dup", 0),
                      IntArg(args, "skip", 0), IntArg(args, "vs", 0), IntArg(args, "dec", -1));
    return result->Success();
  }
  if (m == "forceIdr") {
    // A request for a key frame also asks for the cursor again; resyncCursor below does the second
    // part alone.
    s.forceIdr = true;
    s.resyncCursor = true;
    return result->Success();
  }
  if (m == "resyncCursor") {
    s.resyncCursor = true;
    return result->Success();
  }
  if (m == "setEncoderGpu") {
    const std::string text = engine::GetString(args, "backend").value_or("auto");
    int32_t pref = -1;
    // An unknown backend name falls back to -1, the same value pref starts with, and still answers
    // true.
    if (!ParseEncoderBackend(text, &pref)) pref = -1;
    if (pref != GetEncoderGpuPreference()) {
      SetEncoderGpuPreference(pref);
      Log().Line("[caster] setEncoderGpu: " + text);
      RestartSession();
    }
    return result->Success(true);
  }
  if (m == "getStreamStats") {
    // StartCasting zeroes the first four, so they count from the latest start. The desktop is
    // queried anew on each call.
    return result->Success(EncodableMap{{"framesSent", static_cast<int64_t>(s.framesSent.load())},
                                        {"bytesEnc", static_cast<int64_t>(s.bytesEnc.load())},
                                        {"encUs", s.encUs.load()},
                                        {"sendUs", s.sendUs.load()},
                                        {"bits", s.bits.load()},
                                        {"secure", IsSecureDesktopActive()}});
  }
  if (m == "getEncoderCaps") {
    const EncoderCaps caps = QueryEncoderCaps(CaptureGpuVendorId());
    return result->Success(EncodableMap{{"backend", EncoderBackendLongName(caps.backend)},
                                        {"h264", caps.h264},
                                        {"h265", caps.h265},
                                        {"av1", caps.av1},
                                        {"bit10", caps.bit10}});
  }
  if (m == "getEncoderGpus") {
    EncodableList list;
    for (const EncoderGpuEntry& gpu : ListEncoderGpus(CaptureGpuVendorId())) {
      list.push_back(EncodableMap{{"backend", EncoderBackendShortName(gpu.backend)},
                                  {"name", gpu.name},
                                  {"vendor", static_cast<int32_t>(gpu.vendor)},
                                  {"capture", gpu.capture}});
    }
    return result->Success(std::move(list));
  }
  if (m == "getThroughput") {
    // Unlike the stream statistics, these totals are not zeroed by StartCasting.
    return result->Success(EncodableMap{{"tx", static_cast<int64_t>(BytesSentCounter.load())},
                                        {"rx", static_cast<int64_t>(BytesReceivedCounter.load())}});
  }
  if (m == "powerResume") {
    auto& stats = ResumeStats();
    const uint32_t count = stats.count.load();
    const uint64_t last = stats.lastResumeTick.load();
    // With no resume counted there is no tick to measure from, so the answer is -1. With a last
    // tick of 5000 and a present one of 8000 it is 3000.
    const int64_t ago = count == 0 ? -1 : static_cast<int64_t>(TickCountMs() - last);
    return result->Success(EncodableMap{{"count", static_cast<int32_t>(count)}, {"agoMs", ago}});
  }
  if (m == "getLogPath") return result->Success(Log().Path());
  if (m == "appLog") {
    if (auto line = engine::GetString(args, "line")) Log().Line(*line);
    return result->Success();
  }
  result->NotImplemented();
}

}  // namespace host
