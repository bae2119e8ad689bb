// Values the program stores in its preferences, read back from any text: the saved per-device
// display state keeps its bound and reads back as it writes; EQ settings read back as saved, with
// gains in range; the remembered Wi-Fi Direct peers take a new peer and keep the others. Also the
// capture plugin's list of encoder GPUs, from any value: known back-ends only, once each, named.
// The stored audio settings, from any preference file: each within its range, and saved again
// as the controller saves them they read back the same.
#include "app/common/store/preferences.h"
#include "app/controller/audio/audio_settings.h"
#include "app/link/display/physical_display.h"
#include "app/link/wfd/p2p_upgrade_messages.h"
#include "app/services/audio/eq_settings.h"
#include "app/services/display/device_state_store.h"
#include "app/services/screen/encoder_gpu_pref.h"
#include "fuzz/fuzz_support.h"

#include <QSet>
#include <QTemporaryDir>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

namespace {

using Json = app::DeviceStateStore::Json;

class NoClock : public app::Clock {
 public:
  qint64 nowMs() const override { return 0; }
  qint64 wallMs() const override { return 0; }
  std::unique_ptr<app::TimerHandle> schedule(qint64, bool, std::function<void()>) override { std::abort(); }
};

NoClock gClock;

void deviceState(const QString& text) {
  app::DeviceStateStore store(gClock, nullptr);
  if (!store.load(text)) return;
  for (const char* section : {"panel", "vdd", "edid"}) {
    const auto& entries = store.entries(QString::fromLatin1(section));
    FUZZ_CHECK(entries.size() <= size_t(app::DeviceStateStore::kMaxDevices));
    for (const auto& [id, value] : entries) {
      // Metrics accepted from the saved text are saved again in a form that reads back.
      if (!value.is_object() || !value.contains("phys") || !value["phys"].is_string()) continue;
      if (const auto phys = app::TabletPhys::parse(QString::fromStdString(value["phys"].get<std::string>())))
        FUZZ_CHECK(app::TabletPhys::parse(phys->encode()));
    }
  }
  // What is written reads back the same, and a new device stays within the bound.
  const QString saved = store.text();
  app::DeviceStateStore again(gClock, nullptr);
  FUZZ_CHECK(again.load(saved));
  FUZZ_CHECK(again.text() == saved);
  const QStringList dropped = again.put(QStringLiteral("panel"), QStringLiteral("fuzz-new"), Json::array({1, 2, 3}));
  FUZZ_CHECK(!dropped.contains(QStringLiteral("fuzz-new")));
  FUZZ_CHECK(again.entries(QStringLiteral("panel")).back().first == QStringLiteral("fuzz-new"));
  FUZZ_CHECK(again.entries(QStringLiteral("panel")).size() <= size_t(app::DeviceStateStore::kMaxDevices));
}

void eqSettings(const QString& text) {
  const app::EqSettings eq = app::EqSettings::fromJson(text);
  for (double g : eq.g()) FUZZ_CHECK(std::isfinite(g) && g >= app::EqSettings::kMinDb && g <= app::EqSettings::kMaxDb);
  FUZZ_CHECK(app::EqSettings::fromJson(eq.toJson()) == eq);
}

void peers(const QString& text) {
  nlohmann::ordered_json map = app::readPeerMap(text);
  FUZZ_CHECK(map.is_object());
  std::vector<std::pair<QString, std::optional<QString>>> before;
  for (const auto& [id, peer] : map.items()) {
    const QString key = QString::fromStdString(id);
    // Keys that do not survive a trip through UTF-16 cannot be asked for by device id.
    if (key.toStdString() != id) continue;
    before.emplace_back(key, app::peerIn(map, key));
  }
  map["fuzz-device"] = "02:00:00:00:00:01";
  const nlohmann::ordered_json back = app::readPeerMap(app::peerMapText(map));
  FUZZ_CHECK(app::peerIn(back, QStringLiteral("fuzz-device")) == QStringLiteral("02:00:00:00:00:01"));
  for (const auto& [id, peer] : before)
    if (id != QStringLiteral("fuzz-device")) FUZZ_CHECK(app::peerIn(back, id) == peer);
}

// A channel value built from the fuzz bytes, leaning towards what a GPU list looks like.
engine::EncodableValue value(FuzzedDataProvider& in, int depth) {
  static const char* keys[] = {"backend", "name", "vendor", "capture", "other"};
  static const char* texts[] = {"nvenc", "amf", "qsv", "NVENC", "", "  GeForce  "};
  switch (in.ConsumeIntegralInRange<int>(0, depth > 2 ? 5 : 7)) {
    case 0: return engine::EncodableValue();
    case 1: return engine::EncodableValue(in.ConsumeBool());
    case 2: return engine::EncodableValue(in.ConsumeIntegral<int32_t>());
    case 3: return engine::EncodableValue(in.ConsumeIntegral<int64_t>());
    case 4: return engine::EncodableValue(in.ConsumeFloatingPoint<double>());
    case 5:
      return engine::EncodableValue(in.ConsumeBool() ? std::string(texts[in.ConsumeIntegralInRange<int>(0, 5)])
                                                      : in.ConsumeRandomLengthString(24));
    case 6: {
      engine::EncodableList list;
      for (int n = in.ConsumeIntegralInRange<int>(0, 6); n > 0 && in.remaining_bytes(); --n)
        list.push_back(value(in, depth + 1));
      return engine::EncodableValue(list);
    }
    default: {
      engine::EncodableMap map;
      for (int n = in.ConsumeIntegralInRange<int>(0, 5); n > 0 && in.remaining_bytes(); --n) {
        engine::EncodableValue key = in.ConsumeBool() ? engine::EncodableValue(keys[in.ConsumeIntegralInRange<int>(0, 4)])
                                                      : value(in, 3);
        map[key] = value(in, depth + 1);
      }
      return engine::EncodableValue(map);
    }
  }
}

void gpuList(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  engine::EncodableList list;
  while (in.remaining_bytes() && list.size() < 16) list.push_back(value(in, 1));
  const QList<app::EncoderGpu> gpus = app::parseGpuList(engine::EncodableValue(list));
  QSet<QString> seen;
  for (const auto& gpu : gpus) {
    FUZZ_CHECK(gpu.backend == QLatin1String("nvenc") || gpu.backend == QLatin1String("amf") ||
               gpu.backend == QLatin1String("qsv"));
    FUZZ_CHECK(!seen.contains(gpu.backend));
    seen.insert(gpu.backend);
    FUZZ_CHECK(!gpu.name.isEmpty() && gpu.name == gpu.name.trimmed());
  }
}

void checkAudioPrefs(const app::StoredAudioPrefs& p) {
  FUZZ_CHECK(std::isfinite(p.micGainDb) && p.micGainDb >= app::AudioSettings::kMinGainDb &&
             p.micGainDb <= app::AudioSettings::kMaxGainDb);
  FUZZ_CHECK(p.micAecMode >= 0 && p.micAecMode <= 2);
  FUZZ_CHECK(app::AudioSettings::isSampleRate(p.sampleRate) && app::AudioSettings::isBits(p.bits) &&
             app::AudioSettings::isChannels(p.channels));
  for (const app::EqSettings* eq : {&p.micEq, &p.speakerEq})
    for (double g : eq->g()) FUZZ_CHECK(std::isfinite(g) && g >= app::EqSettings::kMinDb && g <= app::EqSettings::kMaxDb);
}

void audioPrefs(const uint8_t* data, size_t size) {
  static QTemporaryDir dir;
  const std::filesystem::path folder = dir.filePath(QStringLiteral("audio")).toStdString();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder, ec);
  const std::filesystem::path file = folder / "prefs.json";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data), std::streamsize(size));

  app::StoredAudioPrefs read;
  {
    app::Preferences store(file);
    read = app::readAudioPrefs(store, app::StoredAudioPrefs{});
    checkAudioPrefs(read);
    const bool saved = store.setDouble(app::AudioSettings::kMicGainKey, read.micGainDb) &&
                       store.setString(app::AudioSettings::kEqMicKey, read.micEq.toJson()) &&
                       store.setString(app::AudioSettings::kEqSpeakerKey, read.speakerEq.toJson()) &&
                       store.setBool(app::AudioSettings::kMicNsKey, read.micNoiseSuppression) &&
                       store.setInt(app::AudioSettings::kMicAecKey, read.micAecMode) &&
                       store.setInt(app::AudioSettings::kRateKey, read.sampleRate) &&
                       store.setInt(app::AudioSettings::kBitsKey, read.bits) &&
                       store.setInt(app::AudioSettings::kChannelsKey, read.channels);
    if (!saved) return;
  }
  app::Preferences again(file);
  FUZZ_CHECK(app::readAudioPrefs(again, app::StoredAudioPrefs{}) == read);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::initQt();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString text = fuzz::text(data, size);
  deviceState(text);
  eqSettings(text);
  peers(text);
  gpuList(data, size);
  audioPrefs(data, size);
  return 0;
}
