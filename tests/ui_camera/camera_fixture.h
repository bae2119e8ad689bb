#pragma once
// The camera screens on a controller that is never started: devices registered by hand with
// session keys and a camera endpoint, a scripted camera receiver on its channel (a texture id,
// photos, recordings, the virtual camera's status), a folder shell that records its calls, an
// engine texture registrar with a test texture, and the manual clock with reduced motion.
#include "app/controller/camera/camera_capture.h"
#include "app/controller/camera/camera_stream.h"
#include "app/services/desktop/shell/folder_shell.h"
#include "app/services/media/camera_receiver_client.h"
#include "app/ui/camera/preview/camera_preview_panel.h"
#include "engine/textures.h"
#include "tests/support/peers/scripted_plugin.h"
#include "tests/support/screen_fixture.h"

#include <vector>

namespace camera_ui_test {

using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;

// Records what the panel asks of the desktop's folder picker and explorer.
class RecordingFolders : public app::FolderShell {
 public:
  QCoro::Task<app::FolderPick> pickFolder(QString startDir) override {
    picks << startDir;
    co_return app::FolderPick{true, pickAnswer, {}};
  }
  QCoro::Task<app::FolderOpen> openFolder(QString path) override {
    opens << path;
    co_return app::FolderOpen{true, {}};
  }
  QStringList picks, opens;
  std::optional<QString> pickAnswer;
};

// A texture of one colour, announced a frame at a time.
struct TestTexture {
  explicit TestTexture(engine::TextureRegistrar& r, QColor c = QColor(40, 120, 200)) : registrar(r), colour(c) {
    id = registrar.RegisterTexture([this](size_t, size_t) {
      pixels.assign(size_t(w) * h * 4, 0);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          uint8_t* p = &pixels[(size_t(y) * w + x) * 4];
          // A lighter band down the middle, so that a picture shows.
          const QColor c = (x > w / 3 && x < 2 * w / 3) ? colour.lighter(160) : colour;
          p[0] = uint8_t(c.red());
          p[1] = uint8_t(c.green());
          p[2] = uint8_t(c.blue());
          p[3] = 255;
        }
      }
      buffer = {pixels.data(), size_t(w), size_t(h)};
      return &buffer;
    });
    registrar.MarkTextureFrameAvailable(id);
  }
  ~TestTexture() { registrar.UnregisterTexture(id); }
  engine::TextureRegistrar& registrar;
  QColor colour;
  int64_t id = -1;
  int w = 160, h = 90;
  std::vector<uint8_t> pixels;
  engine::PixelBuffer buffer;
};

class CameraUiFixture : public testing_support::ScreenFixture {
 protected:
  void SetUp() override {
    ScreenFixture::SetUp();
    ctx().deps.folders = &folders;
    app::ui::CameraPreviewPanel::useTextures(&textures);
    texture = std::make_unique<TestTexture>(textures);
    receiver.reply("startReceiver", MethodReply::Success(EncodableMap{
                                        {EncodableValue("textureId"), EncodableValue(int64_t(texture->id))}}));
    receiver.reply("capturePhoto", MethodReply::Success(EncodableMap{
                                       {EncodableValue("jpeg"), routes_test::bytes(QByteArray("\xFF\xD8\xFF\xD9", 4))}}));
    receiver.reply("knownFolders",
                   MethodReply::Success(EncodableMap{
                       {EncodableValue("pictures"), EncodableValue(dir.filePath("Pictures").toStdString())},
                       {EncodableValue("videos"), EncodableValue(dir.filePath("Videos").toStdString())}}));
    receiver.reply("stopRecording", MethodReply::Success(EncodableMap{
                                        {EncodableValue("ok"), EncodableValue(true)},
                                        {EncodableValue("path"), EncodableValue(std::string("/tmp/x.mp4"))},
                                        {EncodableValue("durationMs"), EncodableValue(int32_t(1000))}}));
  }
  void TearDown() override {
    // The window's preview lets go of the textures first.
    closeWindow();
    texture.reset();
    app::ui::CameraPreviewPanel::useTextures(nullptr);
    ScreenFixture::TearDown();
  }

  // A device with session keys whose camera channel has a TCP endpoint.
  void addTablet(const QString& id, const QString& name) { ScreenFixture::addTablet(id, name, 8183); }

  static app::CameraControlCaps caps(double zoomMax = 8.0, bool flash = true, bool autoFocus = true) {
    app::CameraControlCaps c;
    c.zoomMin = 1.0;
    c.zoomMax = zoomMax;
    c.flash = flash;
    c.afRegions = true;
    c.autoFocus = autoFocus;
    return c;
  }
  static app::CameraStreamModes modes(const QString& facing = QStringLiteral("back"), int rot = 0) {
    app::CameraStreamModes m;
    m.sizes = {{1920, 1080}, {1280, 720}, {1440, 1080}, {3840, 2160}};
    m.fpsOptions = {24, 30, 60};
    m.w = 1920;
    m.h = 1080;
    m.fps = 30;
    m.rot = rot;
    m.facing = facing;
    return m;
  }
  void report(const QString& id, const std::optional<app::CameraControlCaps>& c,
              const std::optional<app::CameraStreamModes>& m) {
    if (m) command(id, QStringLiteral("CAMERA_MODES:") + app::compactJson(m->toJson()));
    if (c) command(id, QStringLiteral("CAMERA_CAPS:") + app::compactJson(c->toJson()));
  }
  // The camera runs for the device and the device has reported its camera.
  void startCamera(const QString& id, std::optional<app::CameraControlCaps> c = caps(),
                   std::optional<app::CameraStreamModes> m = modes()) {
    run(controller->setCameraDevice(id));
    ASSERT_TRUE(controller->cameraActive());
    report(id, c, m);
    takeSent(id);
  }
  void vcam(bool active, bool installed, int w = 0, int h = 0) {
    receiver.reply("virtualCameraStatus",
                   MethodReply::Success(EncodableMap{{EncodableValue("active"), EncodableValue(active)},
                                                     {EncodableValue("installed"), EncodableValue(installed)},
                                                     {EncodableValue("wantW"), EncodableValue(int32_t(w))},
                                                     {EncodableValue("wantH"), EncodableValue(int32_t(h))}}));
    run(ctx().capture->pollVcam());
  }

  routes_test::ScriptedPlugin receiver{&messenger, app::CameraReceiverClient::kChannel};
  RecordingFolders folders;
  engine::TextureRegistrar textures;
  std::unique_ptr<TestTexture> texture;
};

}  // namespace camera_ui_test
