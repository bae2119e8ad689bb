// Device commands at the controller: each line goes to the dispatcher as if it came from
// the device holding every stream and from a second device holding none. Nothing may crash,
// and the controller keeps taking commands afterwards.
#include "app/common/store/preferences.h"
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
    h.spin();
    h.clock.advance(300);
  }
  h.spin();
  FUZZ_CHECK(h.ctx().sessions->isRegistered(kHolder) && h.ctx().sessions->isRegistered(kOther));
  // However many lines a device sends, the in-app log stays bounded.
  FUZZ_CHECK(h.controller->logs().size() <= app::InAppLog::kMaxLines);
  return 0;
}
