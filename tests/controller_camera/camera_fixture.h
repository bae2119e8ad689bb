#pragma once
// The camera members of a controller that is never started, over a scripted camera receiver on
// its channel and a scripted folder picker and explorer. Devices have session keys and a link
// that serves the camera channel over TCP or the USB accessory link.
#include "app/controller/camera/camera_capture.h"
#include "app/controller/camera/camera_stream.h"
#include "app/link/auth/handshake2.h"
#include "app/services/desktop/shell/folder_shell.h"
#include "app/services/media/camera_receiver_client.h"
#include "tests/controller/dispatch_fixture.h"
#include "tests/support/peers/scripted_plugin.h"

#include <QDir>

#include <optional>
#include <vector>

namespace camera_test {

using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;

class ScriptedFolders : public app::FolderShell {
 public:
  QCoro::Task<app::FolderPick> pickFolder(QString startDir) override {
    pickedFrom << startDir;
    co_return pick;
  }
  QCoro::Task<app::FolderOpen> openFolder(QString path) override {
    opened << path;
    co_return open;
  }
  app::FolderPick pick;
  app::FolderOpen open{true, {}};
  QStringList pickedFrom;
  QStringList opened;
};

inline EncodableMap map(std::initializer_list<std::pair<const char*, EncodableValue>> items) {
  EncodableMap out;
  for (const auto& [k, v] : items) out[EncodableValue(k)] = v;
  return out;
}

class CameraFixture : public dispatch_test::DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    controller.reset();
    receiver = std::make_unique<routes_test::ScriptedPlugin>(&messenger, app::CameraReceiverClient::kChannel);
    app::ControllerDeps deps;
    deps.messenger = &messenger;
    deps.clock = &clock;
    deps.prefs = prefs.get();
    deps.interfaces = &interfaces;
    deps.folders = &folders;
    controller = std::make_unique<app::DashboardController>(deps, app::CloseAction::ask);
    QObject::connect(controller.get(), &app::DashboardController::changed, [this] { ++changes; });
    ctx().nativeLog = [this](const QString& line) { native << line; };
    textureId(7);
    knownFolders(dir.filePath("Pictures"), dir.filePath("Videos"));
  }
  void TearDown() override {
    DispatchFixture::TearDown();
    // Timer handles released on a later turn go while their clock still lives.
    testing_support::spin();
    receiver.reset();
  }

  app::CameraStream& camera() { return *ctx().camStream; }
  app::CameraCapture& capture() { return *ctx().capture; }

  void textureId(std::optional<int64_t> id) {
    receiver->reply("startReceiver", MethodReply::Success(map(
                                         {{"textureId", id ? EncodableValue(*id) : EncodableValue()}})));
  }
  void knownFolders(const QString& pictures, const QString& videos) {
    receiver->reply("knownFolders", MethodReply::Success(map({{"pictures", EncodableValue(pictures.toStdString())},
                                                              {"videos", EncodableValue(videos.toStdString())}})));
  }
  void photo(const QByteArray& jpeg) {
    receiver->reply("capturePhoto", MethodReply::Success(map({{"jpeg", routes_test::bytes(jpeg)}})));
  }

  // A device with session keys whose link serves the camera channel (over USB when usb).
  void addTablet(const QString& id, bool usb = false) {
    addDevice(id, QStringLiteral("Tab ") + id);
    const app::ChannelEndpoint endpoint = usb ? app::ChannelEndpoint{QStringLiteral("usb"), 0, app::ChannelEndpointKind::usbAccessory}
                                              : app::ChannelEndpoint{QStringLiteral("127.0.0.1"), 8184, app::ChannelEndpointKind::tcp};
    auto link = std::make_shared<testing_support::RecordingLink>(id, QStringLiteral("127.0.0.1"), endpoint);
    link->name = QStringLiteral("Tab ") + id;
    ctx().linkOf[id] = link;
    ctx().keysOf[id] = std::make_shared<const app::Auth2Keys>(
        app::Auth2Keys::derive(QByteArray(32, char(++keySeed_)), QByteArrayLiteral("transcript")));
  }

  // Gives the camera to the device and lets the receiver answer; the device's lines are taken.
  // The device has answered the start (what it reports is up to each test), so the start is not
  // turned off as unanswered.
  void startCamera(const QString& id) {
    ctx().spawn(controller->setCameraDevice(id));
    ASSERT_TRUE(testing_support::runUntil([this] { return controller->cameraActive(); }));
    ctx().streams->clearPending(app::StreamFunction::camera);
    takeSent(id);
  }
  // The device's capabilities and mode, as it reports them after the start.
  void reportCaps(const QString& id, double zoomMax = 8.0) {
    command(id, QStringLiteral("CAMERA_CAPS:{\"zoomMin\":1.0,\"zoomMax\":") + QString::number(zoomMax) +
                    QStringLiteral(",\"flash\":true,\"afRegions\":true,\"autoFocus\":true}"));
  }
  void reportMode(const QString& id, int w, int h, int rot = 0, const QString& facing = QStringLiteral("back")) {
    command(id, QStringLiteral("CAMERA_MODES:{\"sizes\":[[1280,720],[1920,1080],[2560,1440],[3840,2160]],"
                               "\"fps\":[30],\"cur\":{\"w\":%1,\"h\":%2,\"fps\":30},\"rot\":%3,"
                               "\"mirror\":false,\"facing\":\"%4\"}")
                    .arg(w)
                    .arg(h)
                    .arg(rot)
                    .arg(facing));
  }

  // Runs the loop until the task ends.
  template <typename T>
  void run(QCoro::Task<T> task) {
    bool done = false;
    auto wrap = [](QCoro::Task<T> t, bool* flag) -> QCoro::Task<> {
      co_await std::move(t);
      *flag = true;
    };
    ctx().spawn(wrap(std::move(task), &done));
    ASSERT_TRUE(testing_support::runUntil([&done] { return done; }));
  }

  void reportLenses(const QString& id) {
    command(id, QStringLiteral("CAMERA_LENSES:{\"lenses\":[{\"key\":\"uw\",\"zoom\":0.5,\"ratio\":0.5},"
                               "{\"key\":\"main\",\"zoom\":1.0,\"ratio\":1.0},"
                               "{\"key\":\"tele\",\"zoom\":3.0,\"ratio\":3.0,\"maxW\":1920,\"maxH\":1080}]}"));
  }
  // The control states the device was sent since the last call, parsed.
  std::vector<app::CameraControlState> takeControls(const QString& id) {
    std::vector<app::CameraControlState> out;
    for (const QString& line : takeSent(id)) {
      if (!line.startsWith("CAMERA_CTRL:")) continue;
      const auto json = nlohmann::ordered_json::parse(line.mid(12).toStdString(), nullptr, false);
      if (const auto state = app::CameraControlState::fromJson(json)) out.push_back(*state);
    }
    return out;
  }

  int calls(const std::string& method) const { return receiver->count(method); }
  const engine::MethodCall* last(const std::string& method) const { return receiver->last(method); }
  QString noticeText() const {
    const auto n = controller->notice();
    return n ? n->text : QString();
  }

  std::unique_ptr<routes_test::ScriptedPlugin> receiver;
  ScriptedFolders folders;

 private:
  int keySeed_ = 0;
};

}  // namespace camera_test
