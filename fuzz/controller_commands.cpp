// Device commands at the controller: each line goes to the dispatcher as if it came from
// the device holding every stream and from a second device holding none, and once more behind
// each prefix of the audio reports. Nothing may crash, the controller keeps taking commands
// afterwards and its audio settings stay within their ranges; the audio reports' readers give
// values within range and a native log line fit for the log.
#include "app/common/store/preferences.h"
#include "app/common/text/log_safe.h"
#include "app/controller/audio/audio_settings.h"
#include "app/controller/core/in_app_log.h"
#include "app/controller/dashboard_controller.h"
#include "app/controller/devices/command_dispatcher.h"
#include "app/link/codec/control_codec.h"
#include "app/link/codec/crypto_util.h"
#include "app/link/discovery/net_interfaces.h"
#include "app/link/session/session_manager.h"
#include "engine/method_channel.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/manual_clock.h"
#include "tests/support/memory_services.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>

namespace {

class QuietLink : public app::DeviceLink {
 public:
  QuietLink(QString id, QString name) : id_(std::move(id)), name_(std::move(name)) {}
  QString deviceId() const override { return id_; }
  QString displayName() const override { return name_; }
  QString remoteHost() const override { return QStringLiteral("127.0.0.1"); }
  app::TransportState state() const override { return app::TransportState::connected; }
  QCoro::Task<void> send(app::LogicalChannel, QByteArray) override { co_return; }
  QCoro::Task<void> close() override { co_return; }
  std::optional<app::ChannelEndpoint> nativeEndpoint(app::LogicalChannel) const override { return std::nullopt; }

 private:
  QString id_, name_;
};

const QString kHolder = QStringLiteral("dev-holder");
const QString kOther = QStringLiteral("dev-other");
constexpr app::StreamFunction kFunctions[] = {app::StreamFunction::screen, app::StreamFunction::camera,
                                              app::StreamFunction::audio, app::StreamFunction::mic};

// A controller with test services, never started, with two devices whose replies are dropped.
struct Harness {
  Harness() {
    fuzz::initQt();
    prefs = std::make_unique<app::Preferences>(dir.filePath(QStringLiteral("prefs.json")).toStdString());
    app::ControllerDeps deps;
    deps.messenger = &messenger;
    deps.clock = &clock;
    deps.prefs = prefs.get();
    deps.interfaces = &interfaces;
    controller = std::make_unique<app::DashboardController>(deps, app::CloseAction::ask);
    ctx().nativeLog = [](const QString&) {};
    addDevice(kHolder, QStringLiteral("Tablet A"));
    addDevice(kOther, QStringLiteral("Tablet B"));
  }

  app::ControllerContext& ctx() { return controller->context(); }

  void addDevice(const QString& id, const QString& name) {
    ctx().sessions->registerSession(id, name, QStringLiteral("127.0.0.1"));
    auto codec = std::make_shared<app::ControlCodec>([](const QString&) {}, [](const QByteArray&) {});
    ctx().codecOf[id] = codec;
    ctx().linkOf[id] = std::make_shared<QuietLink>(id, name);
    codecs[id] = std::move(codec);
  }

  // Every input starts with the first device registered and holding all four streams.
  void reset() {
    for (const QString& id : {kHolder, kOther}) {
      if (!ctx().sessions->isRegistered(id)) ctx().sessions->registerSession(id, id, QStringLiteral("127.0.0.1"));
    }
    for (const auto f : kFunctions) {
      if (!ctx().sessions->holds(kHolder, f)) {
        ctx().sessions->release(f);
        ctx().sessions->acquire(f, kHolder);
      }
    }
  }

  void spin() {
    for (int i = 0; i < 4; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
  }

  QTemporaryDir dir;
  testing_support::ManualClock clock;  // time moves only between lines
  engine::BinaryMessenger messenger;
  testing_support::NoInterfaces interfaces;
  std::unique_ptr<app::Preferences> prefs;
  std::unique_ptr<app::DashboardController> controller;
  std::map<QString, std::shared_ptr<app::ControlCodec>> codecs;
};

Harness& harness() {
  static Harness* h = [] {
    auto* made = new Harness();  // lives for the whole process; its folder goes at exit
    std::atexit([] { harness().dir.remove(); });
    return made;
  }();
  return *h;
}

const char* const kAudioReports[] = {"MIC_DSP_STATE:", "MIC_GAIN:db=", "AUDIO_VOLUME:pct="};

void audioReaders(const QString& text) {
  if (const auto db = app::parseMicGainReport(text)) {
    FUZZ_CHECK(std::isfinite(*db) && *db >= app::AudioSettings::kMinGainDb && *db <= app::AudioSettings::kMaxGainDb);
  }
  if (const auto pct = app::parseVolumeReport(text)) FUZZ_CHECK(*pct >= 0 && *pct <= 100);
  const auto state = app::parseMicDspState(text);
  FUZZ_CHECK(state.size() <= 3);
  FUZZ_CHECK(!app::micDspStatusText(state, true).isEmpty());
  const QString prefix = QStringLiteral("[echo] may dev bao DSP: ");
  const QString line = app::micDspLogLine(QStringLiteral("dev"), text);
  // The report passes the log sanitiser (its own target checks what that promises).
  FUZZ_CHECK(line == prefix + app::logSafe(text, app::AudioSettings::kDspLogMaxChars));
}

void checkAudioState(const app::DashboardController& c) {
  FUZZ_CHECK(std::isfinite(c.androidVolume()) && c.androidVolume() >= 0.0 && c.androidVolume() <= 100.0);
  FUZZ_CHECK(std::isfinite(c.micGainDb()) && c.micGainDb() >= app::AudioSettings::kMinGainDb &&
             c.micGainDb() <= app::AudioSettings::kMaxGainDb);
  FUZZ_CHECK(c.micAecMode() >= 0 && c.micAecMode() <= 2);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  app::ensureSodium();
  harness();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness& h = harness();
  h.reset();
  // Lines as the codec delivers them: split at newlines, read as UTF-8.
  const QByteArray input = fuzz::bytes(data, size);
  for (const QByteArray& raw : input.split('\n')) {
    const QString line = QString::fromUtf8(raw);
    h.ctx().dispatcher->onCommand(kHolder, line);
    h.ctx().dispatcher->onCommand(kOther, line);
    for (const char* report : kAudioReports) h.ctx().dispatcher->onCommand(kHolder, QString::fromLatin1(report) + line);
    audioReaders(line);
    h.spin();
    h.clock.advance(300);
  }
  h.spin();
  FUZZ_CHECK(h.ctx().sessions->isRegistered(kHolder) && h.ctx().sessions->isRegistered(kOther));
  // However many lines a device sends, the in-app log stays bounded.
  FUZZ_CHECK(h.controller->logs().size() <= app::InAppLog::kMaxLines);
  checkAudioState(*h.controller);
  return 0;
}
