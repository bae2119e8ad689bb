#pragma once
// The camera screens on a controller that is never started: devices registered by hand with
// session keys and a camera endpoint, a scripted camera receiver on its channel (a texture id,
// photos, recordings, the virtual camera's status), a folder shell that records its calls, an
// engine texture registrar with a test texture, and the manual clock with reduced motion.
#include "app/common/ui_language.h"
#include "app/controller/camera/camera_capture.h"
#include "app/controller/camera/camera_stream.h"
#include "app/services/desktop/folder_shell.h"
#include "app/services/media/camera_receiver_client.h"
#include "app/ui/camera/preview/camera_preview_panel.h"
#include "app/ui/kit/surfaces/advanced_section.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/shell/toast.h"
#include "engine/textures.h"
#include "tests/controller/dispatch_fixture.h"
#include "tests/support/peers/recording_link.h"
#include "tests/support/peers/scripted_plugin.h"

#include <QTest>

#include <vector>

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList& list, std::ostream* os) {
  *os << '[' << list.join(QStringLiteral(" | ")).toStdString() << ']';
}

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

class CameraUiFixture : public dispatch_test::DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    app::QelMotion::setClock(&clock);
    app::QelMotion::setReduced(true);
    app::ui::QelAdvancedSection::forgetAll();
    app::S::english = true;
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
    window.reset();
    app::ui::QelToast::removeNow();
    testing_support::settle();
    texture.reset();
    app::ui::CameraPreviewPanel::useTextures(nullptr);
    app::QelMotion::setReduced(false);
    app::QelMotion::setClock(nullptr);
    app::S::english = false;
    DispatchFixture::TearDown();
  }

  // A device with session keys whose camera channel has a TCP endpoint.
  void addTablet(const QString& id, const QString& name) {
    addDevice(id, name);
    auto link = std::make_shared<testing_support::RecordingLink>(
        id, QStringLiteral("127.0.0.1"), app::ChannelEndpoint{QStringLiteral("0.0.0.0"), 8183, app::ChannelEndpointKind::tcp});
    link->name = name;
    ctx().linkOf[id] = link;
    ctx().keysOf[id] = std::make_shared<const app::Auth2Keys>(
        app::Auth2Keys::derive(QByteArray(32, char(id.size() + 1)), QByteArrayLiteral("transcript")));
  }

  // Runs the task to its end on the loop.
  template <typename Task>
  void run(Task task) {
    bool done = false;
    auto wrap = [](Task t, bool* flag) -> QCoro::Task<> {
      co_await std::move(t);
      *flag = true;
    };
    app::spawn(wrap(std::move(task), &done));
    testing_support::runUntil([&] { return done; });
    ASSERT_TRUE(done);
  }
  void advance(qint64 ms) {
    clock.advance(ms);
    testing_support::spin();
  }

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

  // A click where the widget is drawn, given to whatever the window has at that point.
  void click(QWidget* w, QPoint at = {-1, -1}) {
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->isVisible());
    QWidget* top = w->window();
    const QPoint inTop = w->mapTo(top, at.x() < 0 ? w->rect().center() : at);
    QWidget* target = top->childAt(inTop);
    if (!target) target = top;
    QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(top, inTop));
    testing_support::spin(10);
  }
  // A drag from one point of the widget to another, in steps, through the window.
  void drag(QWidget* w, QPoint from, QPoint to, int steps = 4) {
    ASSERT_NE(w, nullptr);
    QWidget* top = w->window();
    const QPoint start = w->mapTo(top, from);
    QWidget* target = top->childAt(start);
    if (!target) target = top;
    QTest::mousePress(target, Qt::LeftButton, {}, target->mapFrom(top, start));
    for (int i = 1; i <= steps; ++i) {
      const QPoint at = from + (to - from) * i / steps;
      QMouseEvent move(QEvent::MouseMove, QPointF(target->mapFrom(top, w->mapTo(top, at))),
                       QPointF(w->mapToGlobal(at)), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(target, &move);
    }
    QTest::mouseRelease(target, Qt::LeftButton, {}, target->mapFrom(top, w->mapTo(top, to)));
    testing_support::spin(10);
  }

  routes_test::ScriptedPlugin receiver{&messenger, app::CameraReceiverClient::kChannel};
  RecordingFolders folders;
  engine::TextureRegistrar textures;
  std::unique_ptr<TestTexture> texture;
  std::unique_ptr<QWidget> window;
};

}  // namespace camera_ui_test
