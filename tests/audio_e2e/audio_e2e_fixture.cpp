/*
 * Runs the PC program's engine, audio plugins and controller inside the test process and connects
 * emulated tablets to them over TCP or a mux. SetUp builds on QelE2E and, when the test wants the
 * driver, installs it before the controller starts and lists the outputs. The steps that follow
 * act on one side and then pump the event loop until the other side shows the effect, so they need
 * the program running. The caster takes its timers from one shared manual clock, which moves only
 * when a test advances it and is reset around each test. The functions at the end record an
 * endpoint and measure only the parts that carry sound.
 */
#include "tests/audio_e2e/audio_e2e_fixture.h"

#include "app/link/routes/reverse_mux_host_transport.h"
#include "app/link/transport/transport.h"
#include "engine/method_channel.h"
#include "platform/audio/audio_endpoints.h"
#include "platform/devices/device_io.h"
#include "platform/devices/qel_devices.h"
#include "platform/display/topology.h"
#include "platform/process/com.h"

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <fstream>
#include <random>

namespace audio_e2e {

namespace {

// The caster with the method channel the program gives it.
struct CasterHolder : engine::Plugin {
  // Members are destroyed in reverse order, so the channel, whose handler holds a bare pointer to
  // the plugin, goes before the plugin.
  std::unique_ptr<host::AudioCasterPlugin> plugin;
  std::unique_ptr<engine::MethodChannel> channel;
};

// The result is empty until the controller has answered, which is what callers pump for. It is
// shared, so an answer arriving after the caller has given up still has somewhere to go; the
// controller itself must outlive the call.
QCoro::Task<void> submitCode(app::DashboardController* c, QString code, std::shared_ptr<std::optional<bool>> out) {
  *out = co_await c->submitPairingCode(code) == app::PairSubmitResult::ok;
}

QCoro::Task<void> dialInto(app::ReverseMuxHostTransport* rev, int port, std::shared_ptr<std::optional<bool>> out) {
  // A local of the coroutine, so the list stays alive while the dial is awaited.
  QStringList ips{QStringLiteral("127.0.0.1")};
  *out = co_await rev->dial(ips, port);
}

// The first endpoint of that name, or an empty string when none is listed.
std::string EndpointNamed(platform::Flow flow, const std::string& name) {
  platform::ComScope com(platform::Apartment::Sta);
  for (const auto& e : platform::ListEndpoints(flow))
    if (e.friendlyName == name) return e.id;
  return {};
}

// A free port below the system's range for outgoing connections (only when asked for any port:
// the default ports are left to the program).
std::optional<int> QuietPort(int port) {
  if (port != 0) return std::nullopt;
  // If the file cannot be opened, the value stays at 32768 and the ports tried are 10000 to 32767.
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  static std::mt19937 rng(std::random_device{}());
  // The lower bound on the maximum keeps the range valid: with outgoing ports from 1024 on, it
  // becomes 10000 to 10001 instead of running backwards.
  std::uniform_int_distribution<int> pick(10000, std::max(10001, low - 1));
  for (int i = 0; i < 100; ++i)
    if (auto p = app::probeTcpPort(pick(rng))) return p;
  // After 100 taken ports any free one will do, even one within the outgoing range.
  return app::probeTcpPort(0);
}

}  // namespace

// Only notes the due time: 100 ms set at clock 500 is due at 600, and nothing runs before Advance
// reaches it.
uintptr_t ManualTimers::Set(uint32_t ms, Proc proc) {
  const uintptr_t id = next_++;
  timers_[id] = {now_ + ms, std::move(proc)};
  return id;
}

// An id that has already fired or was never set is ignored.
void ManualTimers::Kill(uintptr_t id) { timers_.erase(id); }

// Fires what falls due within the span, in order of due time and with the clock set to each due
// time. A timer of 100 ms that sets itself again fires at 100 and 200 during Advance(250) from 0,
// and the clock ends at 250. A proc must not keep setting itself again with 0 ms, as the loop
// would then not end.
void ManualTimers::Advance(int64_t ms) {
  const int64_t until = now_ + ms;
  for (;;) {
    // Looked up afresh in each round, because the proc just run may have set or killed timers.
    auto due = std::min_element(timers_.begin(), timers_.end(),
                                [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
    if (due == timers_.end() || due->second.due > until) break;
    now_ = due->second.due;
    const uintptr_t id = due->first;
    // Each timer fires once. It is taken out of the map before it runs, so the proc can set or
    // kill timers without pulling away the function being executed.
    Proc proc = std::move(due->second.proc);
    timers_.erase(due);
    proc(id);
  }
  now_ = until;
}

// Ids go on counting, so one kept from before the reset cannot hit a newer timer.
void ManualTimers::Reset() {
  timers_.clear();
  now_ = 0;
}

// One clock for the process: RegisterCaster hands its address to the plugin, and tests advance the
// same object.
ManualTimers& CasterTimers() {
  static ManualTimers timers;
  return timers;
}

// Builds the plugin and its channel by hand, since that is where the options with the manual
// timers go in.
void RegisterCaster(engine::PluginRegistrar* registrar) {
  auto holder = std::make_unique<CasterHolder>();
  host::AudioCasterPlugin::Options options;
  options.timer = &CasterTimers();
  holder->plugin = std::make_unique<host::AudioCasterPlugin>(options);
  holder->channel = std::make_unique<engine::MethodChannel>(registrar->messenger(), "com.qel/audio_caster");
  // Stays valid after the holder is handed over below: moving the holder does not move the plugin
  // it owns.
  auto* raw = holder->plugin.get();
  holder->channel->SetMethodCallHandler(
      [raw](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
        raw->HandleMethodCall(call, std::move(result));
      });
  registrar->AddPlugin(std::move(holder));
}

// A tablet the PC does not know yet, which pairs with this code; pairOverTcp has to be given the
// same one.
emu::DeviceOptions PairingTablet(const std::string& code) {
  emu::DeviceOptions o;
  o.name = "Emu Tab";
  o.code = code;
  o.pair = true;
  o.known = false;
  return o;
}

std::string RenderEndpointNamed(const std::string& name) { return EndpointNamed(platform::Flow::Render, name); }
std::string CaptureEndpointNamed(const std::string& name) { return EndpointNamed(platform::Flow::Capture, name); }

void AudioE2E::SetUp() {
  QelE2E::SetUp();
  // A fatal failure in the base SetUp returns only from that function, so it has to be checked
  // here before going on.
  if (HasFatalFailure()) return;
  if (WithDriver()) {
    ASSERT_EQ(InstallDriver("QelAudio.inf", "Root\\QelAudio"), 0);
    // Waits until the control device really opens, because the controller looks for the virtual
    // speaker as soon as it starts.
    ASSERT_TRUE(testing_support::runUntil(
        [] {
          int e = 0;
          return platform::OpenDevice(platform::kAudioControlDevicePath, &e) != nullptr;
        },
        10000));
  }
  CasterTimers().Reset();
  // As QelE2E::startQel, with the media ports below the range of outgoing connections' ports: a
  // port announced to the device is bound only later, when its stream starts, and a busy machine's
  // outgoing connections would otherwise take one meanwhile.
  platform::display::EnsureDefault();
  logName_ = "qel_audio.log";
  host::Log().OpenAt(dir_ / logName_);
  testing_support::qtApp();
  engine_ = std::make_unique<engine::Engine>(engine::Project::FromDataFolder("/nonexistent"));
  RegisterCaster(engine_->GetRegistrarForPlugin("AudioCasterPlugin"));
  host::MicReceiverPlugin::Register(engine_->GetRegistrarForPlugin("MicReceiverPlugin"));
  host::ReverseDialPlugin::Register(engine_->GetRegistrarForPlugin("ReverseDialPlugin"));
  // The port probe is put into the dependencies before start(), so the first media ports are
  // already chosen by QuietPort.
  fixture_ = std::make_unique<links_test::ControllerFixture>(
      engine_->messenger(), [](app::ControllerDeps& deps) { deps.tcp.mediaPortProbe = QuietPort; });
  ::setenv("QEL_SYSTEM_ROOT", root_.c_str(), 1);
  ASSERT_TRUE(fixture_->start());
  // The controller lists the PC's outputs at start: with the driver, the virtual speaker first.
  ASSERT_TRUE(pump([&] { return !c().audioDevices().isEmpty() && c().qelSpeakerAvailable() == WithDriver(); }));
}

void AudioE2E::TearDown() {
  // The program stops before the timers are cleared, so a timer it sets while stopping does not
  // reach the next test.
  stopQel();
  CasterTimers().Reset();
  QelE2E::TearDown();
}

// Connects, waits for the prompt, submits the code and returns once both sides agree: the tablet
// has its sealed channel ports and the controller lists it as connected.
void AudioE2E::pairOverTcp(Tablet& t, const std::string& code) {
  ASSERT_TRUE(t.dev.connectTo(fixture_->port()));
  ASSERT_TRUE(pump([&] { return c().pairingPrompt().has_value(); })) << "no pairing prompt";
  auto ok = std::make_shared<std::optional<bool>>();
  submitCode(&c(), qs(code), ok);
  ASSERT_TRUE(pump([&] { return ok->has_value(); }));
  ASSERT_TRUE(**ok) << "the code was refused";
  ASSERT_TRUE(pump([&] { return t.dev.hasSealedCommand("CHANNEL_PORTS:") && c().isConnected(qs(t.id())); }));
  EXPECT_TRUE(t.dev.paired());
  // Only the address is kept, so the tablet must outlive its use by the fixture.
  others_.push_back(&t.dev);
}

void AudioE2E::connectOverMux(Tablet& t, emu::mux::MuxPeer& peer) {
  const uint16_t port = peer.port();
  connectTrusted(t.dev, [&] {
    // Channel 0 is attached before the dial, so the device can greet as soon as the mux is up.
    if (!t.dev.attachStream(peer.bridgeChannel0())) return false;
    // The controller dials the device, which greets over channel 0 once the mux is up.
    auto dialled = std::make_shared<std::optional<bool>>();
    dialInto(fixture_->ctx().rev, port, dialled);
    return pump([&] { return dialled->has_value(); }) && **dialled;
  });
}

// Returns when the PC has answered a ping of its own number, so an older answer does not count.
// "PING:settle-1" expects "PONG:settle-1:", where the closing colon keeps the answer to settle-12
// from matching.
void AudioE2E::settle(emu::DeviceEmulator& dev) {
  const std::string mark = "PING:settle-" + std::to_string(++settles_);
  dev.sendCommand(mark);
  ASSERT_TRUE(pump([&] { return dev.hasSealedCommand("PONG:" + mark.substr(5) + ":"); }));
}

void AudioE2E::playPcAudio(Tablet& t) {
  // Counted before the request, so a cast that had started earlier does not pass for the new one.
  const int starts = t.audio->audioStarts();
  t.audio->RequestAudio();
  ASSERT_TRUE(pump([&] { return t.audio->audioStarts() > starts && t.audio->audioFormat().has_value(); }))
      << "the cast did not reach the tablet";
}

void AudioE2E::giveMic(Tablet& t) {
  // As in playPcAudio, only a new start counts; more than 10 blocks show that sound is flowing and
  // not just that the stream was opened.
  const int starts = t.audio->micStarts();
  t.audio->OfferMic();
  ASSERT_TRUE(pump([&] {
    const auto s = t.audio->micStats();
    return t.audio->micStarts() > starts && s && s->blocks > 10;
  })) << "the host did not take the microphone";
}

emu::media::ToneStats AudioE2E::toneAfter(Tablet& t, double from, double seconds) {
  pump([&] { return t.audio->AudioSeconds() >= from + seconds; });
  return t.audio->AnalyzeAudio(0, seconds);
}

// The median of at least n meter changes, or of those that came before the pump gave up; -90 when
// there were none. With 4 readings it is the third smallest.
double AudioE2E::speakerMeterMedian(int n) {
  std::vector<double> readings;
  app::AudioLevelsNotifier* levels = c().speakerLevels();
  const auto connection = QObject::connect(levels, &app::AudioLevelsNotifier::changed,
                                           [&] { readings.push_back(levels->value().level()); });
  pump([&] { return static_cast<int>(readings.size()) >= n; });
  // The slot refers to locals of this function, so it must be gone before the return.
  QObject::disconnect(connection);
  if (readings.empty()) return -90;
  std::nth_element(readings.begin(), readings.begin() + std::ptrdiff_t(readings.size() / 2), readings.end());
  return readings[readings.size() / 2];
}

// The length is counted in frames at 48 kHz: one second asks for 48000 frames, which takes about
// 1.09 s on an endpoint at 44100. A failed start is recorded as a failure, and the function still
// returns a recording.
audio_apps::Recording AudioE2E::record(const std::string& endpointId, audio_apps::StreamKind kind, double seconds) {
  audio_apps::Recorder rec;
  EXPECT_TRUE(rec.Start(endpointId, kind)) << rec.error();
  // The loop runs meanwhile: the controller and the plugins go on.
  pump([&] { return rec.frames() >= static_cast<uint64_t>(seconds * 48000); });
  return rec.Stop();
}

// Cuts channel 0 into 10 ms windows and takes medians over those whose peak reaches the threshold,
// so silence does not pull the level down. An incomplete window at the end is left out; without a
// loud window the count is 0.
Windows LoudWindows(const audio_apps::Recording& r, double thresholdDbfs) {
  const std::vector<float> x = r.Channel(0);
  // 480 samples at 48 kHz. The fallback covers a recording without a rate, where a window of 0
  // would keep the loop from advancing.
  const size_t window = r.format.rate > 0 ? size_t(r.format.rate) / 100 : 480;
  std::vector<double> peaks, levels;
  for (size_t at = 0; at + window <= x.size(); at += window) {
    const double peak = audio_apps::PeakDbfs(x.data() + at, window);
    if (peak < thresholdDbfs) continue;
    peaks.push_back(peak);
    levels.push_back(audio_apps::RmsDbfs(x.data() + at, window));
  }
  Windows w;
  w.count = peaks.size();
  if (peaks.empty()) return w;
  const auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  w.peakDbfs = median(peaks);
  w.rmsDbfs = median(levels);
  return w;
}

// The frequency comes from the whole span between the first and last loud parts; an empty span
// gives a default reading.
audio_apps::ToneReading LoudTone(const audio_apps::Recording& r, double hz, double thresholdDbfs) {
  const std::vector<float> x = r.Channel(0);
  const auto [begin, end] = audio_apps::LoudSpan(x, r.format.rate, thresholdDbfs);
  if (end <= begin) return {};
  audio_apps::ToneReading t = audio_apps::MeasureTone(x.data() + begin, end - begin, r.format.rate, hz);
  // Replaces the level measured over the span, which dropouts inside it would lower, with the
  // median peak of the loud windows.
  t.dbfs = LoudWindows(r, thresholdDbfs).peakDbfs;
  return t;
}

}  // namespace audio_e2e
