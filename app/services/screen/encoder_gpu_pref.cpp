/*
 * Keeps the user's choice of hardware encoder ("nvenc", "amf", "qsv" or "auto"), stores it in the
 * preferences and tells the plugin which backend to use. ensureReady() loads the choice and the
 * GPU list once; select() and refreshGpus() await it before they touch either. Both end in push(),
 * which sends the choice only if a listed GPU offers it and "auto" otherwise. The coroutines work
 * on a shared State that outlives the object, whose owner pointer decides whether changed() is
 * still emitted.
 */
#include "app/services/screen/encoder_gpu_pref.h"

#include "app/common/channel_call.h"
#include "app/common/store/preferences.h"

#include <QHash>
#include <QRegularExpression>

#include <stdexcept>

namespace app {
namespace {

using engine::EncodableMap;
using engine::EncodableValue;

// The one list of accepted names: normalize() turns other text into "auto" and parseGpuList()
// drops such GPUs.
bool knownBackend(const QString& text) {
  return text == QLatin1String("nvenc") || text == QLatin1String("amf") || text == QLatin1String("qsv");
}

std::unique_ptr<EncoderGpuPref>& slot() {
  static std::unique_ptr<EncoderGpuPref> pref;
  return pref;
}

}  // namespace

QString EncoderGpu::toString() const {
  return QStringLiteral("EncoderGpu(") + backend + QStringLiteral(", ") + name + QStringLiteral(", capture=") +
         (capture ? QStringLiteral("true") : QStringLiteral("false")) + QLatin1Char(')');
}

size_t qHash(const EncoderGpu& gpu, size_t seed) { return qHashMulti(seed, gpu.backend, gpu.name, gpu.vendor, gpu.capture); }

EncoderGpuPref::EncoderGpuPref(engine::BinaryMessenger* messenger, Preferences& prefs, QObject* parent)
    : QObject(parent), state_(std::make_shared<State>(messenger, prefs)) {
  state_->owner = this;
}

// Running coroutines still hold the state; with no owner they finish their work without emitting.
EncoderGpuPref::~EncoderGpuPref() { state_->owner = nullptr; }

void EncoderGpuPref::createInstance(engine::BinaryMessenger* messenger, Preferences& prefs) {
  if (!slot()) slot() = std::make_unique<EncoderGpuPref>(messenger, prefs);
}

EncoderGpuPref& EncoderGpuPref::instance() {
  if (!slot()) throw std::logic_error("EncoderGpuPref used before createInstance");
  return *slot();
}

void EncoderGpuPref::notify(const std::shared_ptr<State>& state) {
  if (state->owner) Q_EMIT state->owner->changed();
}

QCoro::Task<void> EncoderGpuPref::ensureReady() {
  auto state = state_;
  if (!state->ready) {
    // Set before init() starts, because the task runs at once up to its first wait and later calls
    // finish() on this object. Callers that come meanwhile find it set and wait for the same load,
    // so init() runs once.
    state->ready = std::make_shared<SharedWait>();
    init(state);
  }
  auto ready = state->ready;
  co_await *ready;
}

QCoro::Task<void> EncoderGpuPref::init(std::shared_ptr<State> state) {
  std::optional<QString> stored;
  try {
    stored = state->prefs.getString(QString::fromLatin1(kPrefKey));
  } catch (...) {
    stored.reset();
  }
  // The order matters: push() needs both the choice and the GPU list, and waiters are released
  // only after the first push attempt and the notification.
  state->chosen = normalize(stored);
  co_await fetchGpus(state);
  co_await push(state);
  notify(state);
  state->ready->finish();
}

QCoro::Task<void> EncoderGpuPref::fetchGpus(std::shared_ptr<State> state) {
  const ChannelReply reply = co_await callChannel(state->channel, "getEncoderGpus");
  // A failed query empties the list, so the effective backend falls back to "auto".
  state->gpus = reply.ok() ? parseGpuList(reply.value) : QList<EncoderGpu>{};
}

QCoro::Task<void> EncoderGpuPref::push(std::shared_ptr<State> state) {
  const QString effective = effectiveBackend(state->chosen, state->gpus);
  // Skips the call when the plugin has already accepted this value. Example: a switch from "auto"
  // to "amf" with no such GPU listed is still "auto", and nothing is sent.
  if (state->lastPushed == effective) co_return;
  EncodableMap args{{EncodableValue("backend"), textValue(effective)}};
  const ChannelReply reply = co_await callChannel(state->channel, "setEncoderGpu", std::move(args));
  // Only a completed call counts; the next push tries again otherwise.
  if (reply.ok()) state->lastPushed = effective;
}

QCoro::Task<void> EncoderGpuPref::select(QString backend) {
  auto state = state_;
  const QString choice = normalize(backend);
  co_await ensureReady();
  // Compared only after the load, since before it the stored choice is not known yet. Picking the
  // same value again writes and sends nothing.
  if (choice == state->chosen) co_return;
  state->chosen = choice;
  notify(state);
  // A failed write does not undo the choice; it still holds for this run and is pushed below.
  try {
    state->prefs.setString(QString::fromLatin1(kPrefKey), choice);
  } catch (...) {
  }
  co_await push(state);
}

QCoro::Task<void> EncoderGpuPref::refreshGpus() {
  auto state = state_;
  co_await ensureReady();
  const QList<EncoderGpu> before = state->gpus;
  co_await fetchGpus(state);
  // An unchanged list cannot change the effective backend, so there is nothing to push or
  // announce.
  if (state->gpus == before) co_return;
  co_await push(state);
  notify(state);
}

// Leaves the user's choice untouched: if its GPU vanishes, "auto" is used, and the choice takes
// effect again once a refresh lists that GPU.
QString EncoderGpuPref::effectiveBackend(const QString& choice, const QList<EncoderGpu>& gpus) {
  if (choice == QLatin1String("auto")) return choice;
  for (const auto& gpu : gpus) {
    if (gpu.backend == choice) return choice;
  }
  return QStringLiteral("auto");
}

QString EncoderGpuPref::normalize(const std::optional<QString>& text) {
  return text && knownBackend(*text) ? *text : QStringLiteral("auto");
}

QList<EncoderGpu> EncoderGpuPref::parseGpuList(const EncodableValue& reply) {
  QList<EncoderGpu> out;
  const auto* list = reply.get_if<engine::EncodableList>();
  if (!list) return out;
  for (const auto& item : *list) {
    const EncodableMap* map = replyMap(item);
    if (!map) continue;
    const QString backend = mapText(*map, "backend");
    if (!knownBackend(backend)) continue;
    bool seen = false;
    // One entry per backend, the first one winning, because a choice names a backend and not a
    // card. Two "nvenc" cards therefore give one entry.
    for (const auto& gpu : out) seen = seen || gpu.backend == backend;
    if (seen) continue;
    EncoderGpu gpu;
    gpu.backend = backend;
    gpu.name = mapText(*map, "name").trimmed();
    // A blank name would leave an empty row in the dropdown, so the backend decides a label.
    if (gpu.name.isEmpty()) {
      gpu.name = backend == QLatin1String("nvenc") ? QStringLiteral("NVIDIA")
                 : backend == QLatin1String("amf") ? QStringLiteral("AMD")
                                                   : QStringLiteral("Intel");
    }
    const EncodableValue* vendor = engine::Find(*map, "vendor");
    gpu.vendor = vendor ? vendor->LongValue().value_or(0) : 0;
    gpu.capture = mapFlag(*map, "capture");
    out << gpu;
  }
  return out;
}

QList<QPair<QString, QString>> EncoderGpuPref::dropdownItems(const QList<EncoderGpu>& gpus, const QString& autoLabel) {
  // "auto" comes first even when no GPU was found, so the list is never empty.
  QList<QPair<QString, QString>> items{{QStringLiteral("auto"), autoLabel}};
  for (const auto& gpu : gpus) items << qMakePair(gpu.backend, shortGpuName(gpu.name));
  return items;
}

QString EncoderGpuPref::shortGpuName(const QString& name) {
  static const QRegularExpression marks(QStringLiteral("\\((R|TM|C)\\)"), QRegularExpression::CaseInsensitiveOption);
  QString s = name;
  s.remove(marks);
  s.remove(QChar(0x00AE));
  s.remove(QChar(0x2122));
  // Collapses the gaps left by the removed marks; the prefix test below expects exactly one space
  // after the vendor's name.
  s = s.simplified();
  for (const QString& prefix : {QStringLiteral("NVIDIA "), QStringLiteral("AMD ")}) {
    // Cuts the prefix, in any letter case, only if at least four characters remain: "AMD ABCD"
    // becomes "ABCD", while "AMD ABC" stays whole.
    if (s.size() > prefix.size() + 3 && s.toUpper().startsWith(prefix)) return s.mid(prefix.size());
  }
  return s;
}

}  // namespace app
