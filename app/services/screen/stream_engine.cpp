/*
 * Sends commands and queries over the screen caster's channel and turns the replies into state,
 * results or log lines. Setters share one helper that looks only at failure, while queries read
 * the reply's map field by field with a fallback for what is absent. Starting a cast and asking
 * for capabilities first wait for the GPU preference; starting and stopping also keep the casting
 * flag and inform the font smoothing guard. The coroutines work on a shared State instead of the
 * object, so a reply may arrive after the client is gone.
 */
#include "app/services/screen/stream_engine.h"

#include "app/common/channel_call.h"
#include "app/link/transport/transport.h"
#include "app/services/screen/encoder_gpu_pref.h"

#include <QDebug>

#include <utility>

namespace app {
namespace {

using engine::EncodableMap;
using engine::EncodableValue;

// Arguments with a single named number: intMap("fps", 60) gives the map {"fps": 60}.
EncodableValue intMap(const char* key, int value) {
  return EncodableMap{{EncodableValue(key), EncodableValue(int32_t(value))}};
}

// Looked up at the moment of the call: the active set's port for the channel, or the channel's
// default when that set has none.
int currentPort(LogicalChannel channel) {
  return portOf(activeChannelPorts(), channel).value_or(defaultPort(channel));
}

}  // namespace

// State is filled by position, so these values must stay in the order of its fields; a field added
// in the middle shifts the ones after it.
StreamEngine::StreamEngine(engine::BinaryMessenger* messenger, FontSmoothingControl* guard,
                           EncoderGpuPref* gpuPref, QObject* parent)
    : QObject(parent),
      state_(std::make_shared<State>(State{engine::AppChannel(messenger, kChannel), guard, gpuPref, false, this, 0, 0, QString()})) {}

// Running calls hold their own reference to State and may outlive this object. Clearing owner
// keeps them from emitting on it. The guard and gpuPref pointers are not cleared, so both must
// outlive such calls.
StreamEngine::~StreamEngine() { state_->owner = nullptr; }

// Once the client is gone, a late reply's line still reaches the debug output but no signal is
// emitted.
void StreamEngine::log(const std::shared_ptr<State>& state, const QString& line) {
  qDebug().noquote() << line;
  if (state->owner) Q_EMIT state->owner->logs(line);
}

// Resolved on use and not in the constructor, so a client without its own preference can be built
// before createInstance, but must not start a cast or ask for capabilities until that has run.
EncoderGpuPref& StreamEngine::gpuPref(const State& state) {
  return state.gpuPref ? *state.gpuPref : EncoderGpuPref::instance();
}

// Takes its arguments by value because the coroutine suspends during the call and references to a
// caller's locals could dangle. An empty prefix means that a failure goes unlogged.
QCoro::Task<void> StreamEngine::set(std::shared_ptr<State> state, std::string method, EncodableValue args,
                                    QString prefix) {
  const ChannelReply reply = co_await callChannel(state->channel, std::move(method), std::move(args));
  if (!reply.ok() && !prefix.isEmpty()) log(state, prefix + reply.errorText());
}

QCoro::Task<bool> StreamEngine::startEngine(QByteArray keyScreen, QByteArray keyCursor, QString peerIp, bool usb) {
  auto state = state_;
  // The encoder GPU choice reaches the caster before the first cast.
  co_await gpuPref(*state).ensureReady();
  // Built after the wait above, so the ports are those in force when the command goes out, not
  // when startEngine was called.
  EncodableMap args{
      {EncodableValue("transport"), EncodableValue(usb ? "usb" : "tcp")},
      {EncodableValue("keyScreen"), bytesValue(keyScreen)},
      {EncodableValue("keyCursor"), bytesValue(keyCursor)},
      {EncodableValue("peerIp"), textValue(peerIp)},
      {EncodableValue("videoPort"), EncodableValue(int32_t(currentPort(LogicalChannel::screen)))},
      {EncodableValue("cursorPort"), EncodableValue(int32_t(currentPort(LogicalChannel::cursor)))},
  };
  const ChannelReply reply = co_await callChannel(state->channel, "startCast", std::move(args));
  // Cleared before the outcome is examined, so a refused start cannot show an earlier cast's
  // ports, nor a good one an old error. Until the reply arrives the getters still give the
  // previous start's values.
  state->videoPort = 0;
  state->cursorPort = 0;
  state->startError.clear();
  // A failed call returns before the casting flag and the guard are touched; both keep what they
  // had from before.
  if (!reply.ok()) {
    state->startError = reply.errorText();
    log(state, QStringLiteral("Lỗi khi khởi động Stream Engine: ") + reply.errorText());
    co_return false;
  }
  const EncodableMap* map = replyMap(reply.value);
  // A successful reply is not enough: without a map in it the cast counts as not running, and
  // startError stays empty.
  state->casting = map && mapFlag(*map, "casting");
  if (map) {
    state->videoPort = int(mapInt(*map, "videoPort").value_or(0));
    state->cursorPort = int(mapInt(*map, "cursorPort").value_or(0));
  }
  // Told in both cases, so a reply that denies casting also lets the guard begin its restore.
  if (state->guard) state->guard->setStreaming(state->casting);
  log(state, state->casting ? QStringLiteral("Stream Engine (native) đã khởi động")
                            : QStringLiteral("Không thể khởi động Stream Engine"));
  co_return state->casting;
}

// Sends the command whatever the casting flag says. The ports and the start error of the last
// start are left alone.
QCoro::Task<bool> StreamEngine::stopEngine() {
  auto state = state_;
  const ChannelReply reply = co_await callChannel(state->channel, "stopCast");
  if (!reply.ok()) {
    // The caster may still be running: the flag and the font smoothing stay as they are.
    log(state, QStringLiteral("Lỗi khi dừng Stream Engine: ") + reply.errorText());
    co_return false;
  }
  // Changed only after the caster accepted the stop, so the guard's restore delay counts from the
  // reply and not from the request.
  state->casting = false;
  if (state->guard) state->guard->setStreaming(false);
  log(state, QStringLiteral("Đã gửi lệnh tắt Stream Engine"));
  co_return true;
}

QCoro::Task<void> StreamEngine::setPanelResolution(int w, int h) {
  EncodableMap args{{EncodableValue("w"), EncodableValue(int32_t(w))}, {EncodableValue("h"), EncodableValue(int32_t(h))}};
  co_await set(state_, "setPanelResolution", std::move(args), QStringLiteral("Lỗi gửi panelResolution: "));
}

QCoro::Task<void> StreamEngine::setMaxFps(int fps) {
  co_await set(state_, "setMaxFps", intMap("fps", fps), QStringLiteral("Lỗi gửi maxFps: "));
}

QCoro::Task<void> StreamEngine::setIdleTimeoutMs(int ms) {
  co_await set(state_, "setIdleTimeoutMs", intMap("ms", ms), QStringLiteral("Lỗi gửi idleTimeoutMs: "));
}

QCoro::Task<void> StreamEngine::setQualityPercent(int pct) {
  co_await set(state_, "setQualityPercent", intMap("pct", pct), QStringLiteral("Lỗi gửi preset chất lượng: "));
}

QCoro::Task<void> StreamEngine::setBitrate(int kbps) {
  co_await set(state_, "setBitrate", intMap("kbps", kbps), QStringLiteral("Lỗi gửi bitrate: "));
}

QCoro::Task<void> StreamEngine::setCodec(QString codec) {
  EncodableMap args{{EncodableValue("codec"), textValue(codec)}};
  co_await set(state_, "setCodec", std::move(args), QStringLiteral("Lỗi gửi codec: "));
}

// The bare number is the whole argument here: setBitDepth(10) sends 10, whereas setMaxFps(60)
// sends a map with the key "fps". The boolean setters below do the same.
QCoro::Task<void> StreamEngine::setBitDepth(int bits) {
  co_await set(state_, "setBitDepth", EncodableValue(int32_t(bits)), QStringLiteral("Lỗi gửi độ sâu màu: "));
}

QCoro::Task<void> StreamEngine::setClientRotation(bool rotates) {
  co_await set(state_, "setClientRotation", EncodableValue(rotates), QStringLiteral("Lỗi gửi clientRotation: "));
}

QCoro::Task<void> StreamEngine::setRequireVirtualDisplay(bool only) {
  co_await set(state_, "setRequireVirtualDisplay", EncodableValue(only),
               QStringLiteral("Lỗi gửi cờ màn ảo bắt buộc: "));
}

QCoro::Task<void> StreamEngine::setDriverCapture(bool on) {
  co_await set(state_, "setDriverCapture", EncodableValue(on), QStringLiteral("Lỗi gửi nguồn khung: "));
}

QCoro::Task<void> StreamEngine::setColorGrade(ImageGrade grade) {
  co_await set(state_, "setColorGrade", grade.toMap(), QStringLiteral("Lỗi gửi color-grade: "));
}

// Six ints in a row: the compiler cannot notice swapped arguments, so callers must keep to the
// order age, ageP95, dup, skip, vs, dec.
QCoro::Task<void> StreamEngine::setPaceFeedback(int age, int ageP95, int dup, int skip, int vs, int dec) {
  EncodableMap args{
      {EncodableValue("age"), EncodableValue(int32_t(age))},   {EncodableValue("ageP95"), EncodableValue(int32_t(ageP95))},
      {EncodableValue("dup"), EncodableValue(int32_t(dup))},   {EncodableValue("skip"), EncodableValue(int32_t(skip))},
      {EncodableValue("vs"), EncodableValue(int32_t(vs))},     {EncodableValue("dec"), EncodableValue(int32_t(dec))},
  };
  co_await set(state_, "setPaceFeedback", std::move(args), QString());
}

// Has no arguments, so an empty value is sent in their place, as in forceIdr.
QCoro::Task<void> StreamEngine::resyncCursor() {
  co_await set(state_, "resyncCursor", EncodableValue(), QStringLiteral("Lỗi gửi resyncCursor: "));
}

QCoro::Task<void> StreamEngine::forceIdr() {
  co_await set(state_, "forceIdr", EncodableValue(), QStringLiteral("Lỗi gửi forceIdr: "));
}

// None means that the call failed or its reply held no map. A map with gaps still gives
// statistics, with 0 for a missing number and 8 for missing bits.
QCoro::Task<std::optional<StreamStats>> StreamEngine::getStreamStats() {
  auto state = state_;
  const ChannelReply reply = co_await callChannel(state->channel, "getStreamStats");
  const EncodableMap* map = reply.ok() ? replyMap(reply.value) : nullptr;
  if (!map) co_return std::nullopt;
  StreamStats s;
  s.framesSent = mapInt(*map, "framesSent").value_or(0);
  s.bytesEnc = mapInt(*map, "bytesEnc").value_or(0);
  s.encUs = mapInt(*map, "encUs").value_or(0);
  s.sendUs = mapInt(*map, "sendUs").value_or(0);
  s.bits = mapInt(*map, "bits").value_or(8);
  s.secure = mapFlag(*map, "secure");
  co_return s;
}

// The struct's defaults, H.264 included, apply only when there is no map. Once a map arrives, each
// codec flag is taken from it, so h264 can become false.
QCoro::Task<EncoderCaps> StreamEngine::getEncoderCaps() {
  auto state = state_;
  // The capabilities follow the chosen GPU.
  co_await gpuPref(*state).ensureReady();
  const ChannelReply reply = co_await callChannel(state->channel, "getEncoderCaps");
  const EncodableMap* map = reply.ok() ? replyMap(reply.value) : nullptr;
  if (!map) co_return EncoderCaps{};
  EncoderCaps caps;
  caps.backend = mapText(*map, "backend", QStringLiteral("?"));
  caps.h264 = mapFlag(*map, "h264");
  caps.h265 = mapFlag(*map, "h265");
  caps.av1 = mapFlag(*map, "av1");
  caps.bit10 = mapFlag(*map, "bit10");
  co_return caps;
}

// A failed call gives 0 for both directions, which a caller cannot tell from an idle link.
QCoro::Task<Throughput> StreamEngine::getThroughput() {
  auto state = state_;
  const ChannelReply reply = co_await callChannel(state->channel, "getThroughput");
  const EncodableMap* map = reply.ok() ? replyMap(reply.value) : nullptr;
  if (!map) co_return Throughput{};
  co_return Throughput{mapInt(*map, "tx").value_or(0), mapInt(*map, "rx").value_or(0)};
}

// An empty path counts as no path, so a returned value is never blank.
QCoro::Task<std::optional<QString>> StreamEngine::getLogPath() {
  auto state = state_;
  const ChannelReply reply = co_await callChannel(state->channel, "getLogPath");
  if (!reply.ok()) co_return std::nullopt;
  const auto path = replyText(reply.value);
  if (!path || path->isEmpty()) co_return std::nullopt;
  co_return path;
}

// A map without "agoMs" gives -1, which keeps an unknown time apart from a resume 0 ms ago.
QCoro::Task<std::optional<PowerResume>> StreamEngine::powerResume() {
  auto state = state_;
  const ChannelReply reply = co_await callChannel(state->channel, "powerResume");
  const EncodableMap* map = reply.ok() ? replyMap(reply.value) : nullptr;
  if (!map) co_return std::nullopt;
  co_return PowerResume{mapInt(*map, "agoMs").value_or(-1), mapInt(*map, "count").value_or(0)};
}

QCoro::Task<void> StreamEngine::appLog(QString line) {
  EncodableMap args{{EncodableValue("line"), textValue(line)}};
  co_await set(state_, "appLog", std::move(args), QString());
}

}  // namespace app
