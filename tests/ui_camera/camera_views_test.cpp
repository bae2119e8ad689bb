// The camera's small views without a controller: the mode menus built from reported modes, the
// orientation bar and the preview panel over a test texture, on the manual clock.
#include "app/common/ui_language.h"
#include "app/ui/camera/modes/camera_mode_cluster.h"
#include "app/ui/camera/modes/camera_mode_menus.h"
#include "app/ui/camera/preview/camera_orientation_bar.h"
#include "app/ui/camera/preview/camera_preview_panel.h"
#include "app/ui/kit/controls/qel_dropdown.h"
#include "app/ui/kit/popover.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/theme/qel_colors.h"
#include "engine/textures.h"
#include "platform/gpu/device.h"
#include "tests/support/manual_clock.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_env.h"

#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <vector>

// Checks camera menus, an orientation bar and a preview panel by giving them hand-made state and
// reading back labels, requests and pixels. The menu tests feed modes() into CameraModeMenus and
// read the result through labels(). The widget tests put one widget in a window with show(), act
// on it with click() or pickRow(), and move time with advance(). Preview tests first pass a
// registrar to useTextures(), then mark a frame and advance the clock before looking at the
// picture. PrintTo stands in the global namespace beside QString, so that googletest finds it by
// argument-dependent lookup and prints readable text on a failure.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace app::ui {
namespace {

using testing_support::spin;

// Builds the modes a camera would report. The defaults give 30 fps, no rotation and the rates 24,
// 30 and 60; passing {} as the last argument means a camera that lists no rates, not the default
// list.
CameraStreamModes modes(QList<QPair<int, int>> sizes, int w, int h, int fps = 30, int rot = 0,
                        QList<int> fpsOptions = {24, 30, 60}) {
  CameraStreamModes m;
  m.sizes = std::move(sizes);
  m.fpsOptions = std::move(fpsOptions);
  m.w = w;
  m.h = h;
  m.fps = fps;
  m.rot = rot;
  return m;
}

// Flattens a menu into strings so that order, text and selection are compared in one assertion: a
// selected entry gets a trailing "*", as in "16:9*". A second selected row or a missing one
// therefore shows up as a difference.
QStringList labels(const CameraMenu& menu) {
  QStringList out;
  for (const auto& e : menu.entries) out << e.label + (e.selected ? QStringLiteral("*") : QString());
  return out;
}

TEST(CameraModeMenus, RatioLabelsSnapWithinSixPercentElseReduce) {
  struct Case {
    int w, h;
    const char* label;
  } cases[] = {
      {1920, 1080, "16:9"}, {1080, 1920, "9:16"}, {1440, 1080, "4:3"}, {1600, 1200, "4:3"}, {1080, 1080, "1:1"},
      {1280, 1024, "5:4"},  {2560, 1080, "64:27"}, {0, 1080, "0:1080"}, {1920, 0, "1920:0"}, {1500, 1000, "3:2"},
      {2000, 1000, "2:1"},
  };
  // 1280×1024 is 1.25, which is 6.25% below 4:3, so it is expected as its own reduced ratio:
  // dividing by 256 gives 5:4. 2560×1080 divides by 40 to 64:27. With a zero side there is no
  // ratio to form, and the two numbers are expected back as given.
  for (const auto& c : cases)
    EXPECT_EQ(CameraModeMenus::ratioLabel(c.w, c.h), QString::fromLatin1(c.label)) << c.w << "x" << c.h;
}

TEST(CameraModeMenus, TiersSnapToTheNearestWithinTolerance) {
  struct Case {
    int shorter;
    const char* tier;  // null: none
  } cases[] = {{2160, "UHD"}, {1800, "UHD"}, {1440, "QHD"}, {1080, "FHD"}, {1200, "FHD"},
               {900, "FHD"},  {720, "HD"},   {600, "HD"},   {480, nullptr}, {590, nullptr}, {2600, nullptr}};
  // The cases sit close to the limits. 1800 is 360 away from both 2160 and 1440 and must become
  // UHD; 900 is 180 away from both 1080 and 720 and must become FHD. 600 is 16.7% below 720 and
  // still HD, while 590 is 18.1% below and has no tier.
  for (const auto& c : cases) {
    const auto tier = CameraModeMenus::snapTier(c.shorter);
    if (!c.tier) {
      EXPECT_FALSE(tier.has_value()) << c.shorter;
      continue;
    }
    ASSERT_TRUE(tier.has_value()) << c.shorter;
    EXPECT_EQ(tier->name, QString::fromLatin1(c.tier)) << c.shorter;
  }
  // A size whose shorter side has no tier, here 480, is named by its dimensions, so a trigger
  // always has some text to show.
  EXPECT_EQ(CameraModeMenus::tierName(640, 480), QStringLiteral("640×480"));
  EXPECT_EQ(CameraModeMenus::tierName(1920, 1080), QStringLiteral("FHD"));
}

TEST(CameraModeMenus, SizesGoIntoRatiosAndTiersKeepingTheNearestToTheNominal) {
  // 640×480 has no tier; 1600×1200 and 1440×1080 share 4:3 FHD and the nearer (1440×1080) stays;
  // 3:2 never reaches the menus; malformed sizes are skipped.
  const CameraModeMenus menus(modes({{1920, 1080}, {640, 480}, {1600, 1200}, {1440, 1080}, {1280, 720},
                                     {1500, 1000}, {0, 720}, {3840, 2160}, {1080, 1080}},
                                    1920, 1080));
  // Nine sizes leave three groups, ordered by their largest picture: 16:9 leads with 3840×2160,
  // then 4:3, then 1:1 with 1080×1080.
  ASSERT_EQ(menus.groups().size(), 3);
  EXPECT_EQ(labels(menus.ratioMenu()), (QStringList{"16:9*", "4:3", "1:1"}));
  const auto& fourThree = menus.groups()[1];
  EXPECT_EQ(fourThree.label, QStringLiteral("4:3"));
  ASSERT_EQ(fourThree.tiers.size(), 1);
  EXPECT_EQ(fourThree.tiers[0].second.bw, 1440);
  EXPECT_EQ(labels(menus.resolutionMenu()),
            (QStringList{"UHD · 3840×2160", "FHD · 1920×1080*", "HD · 1280×720"}));
  // The trigger carries the bare tier name, while the rows add the dimensions.
  EXPECT_EQ(menus.resolutionMenu().trigger, QStringLiteral("FHD"));
  EXPECT_EQ(labels(menus.fpsMenu()), (QStringList{"24fps", "30fps*", "60fps"}));

  // Picking 4:3 takes its entry nearest the current area, at the current rate.
  const auto pick = menus.pickRatio(QStringLiteral("4:3"));
  ASSERT_TRUE(pick.has_value());
  EXPECT_EQ(*pick, (CameraReconfigRequest{1440, 1080, 30}));
  EXPECT_FALSE(menus.pickRatio(QStringLiteral("3:2")).has_value());
  // Resolution picks go by row index within the current ratio, so 0 is UHD. The menu has three
  // rows, which makes 3 the first index past the end, and it must give no request.
  EXPECT_EQ(menus.pickResolution(0), (CameraReconfigRequest{3840, 2160, 30}));
  EXPECT_FALSE(menus.pickResolution(3).has_value());
  // A rate pick keeps the current size and changes the rate alone.
  EXPECT_EQ(menus.pickFps(60), (CameraReconfigRequest{1920, 1080, 60}));
}

// At 90 and 270 degrees the sides are swapped for display, so 1920×1080 reads 1080×1920 and the
// ratio 9:16. The request must keep the camera's own 1920×1080, since the rotation is applied to
// the picture and not to the mode asked for.
TEST(CameraModeMenus, ATurnedCameraShowsPortraitButAsksInItsOwnOrientation) {
  for (int rot : {90, 270}) {
    const CameraModeMenus menus(modes({{1920, 1080}, {1280, 720}}, 1280, 720, 30, rot));
    EXPECT_EQ(labels(menus.ratioMenu()), (QStringList{"9:16*"})) << rot;
    EXPECT_EQ(labels(menus.resolutionMenu()), (QStringList{"FHD · 1080×1920", "HD · 720×1280*"})) << rot;
    EXPECT_EQ(menus.pickResolution(0), (CameraReconfigRequest{1920, 1080, 30})) << rot;
    // Both sizes belong to 9:16. The current area is 1280 × 720 = 921,600 pixels, so the nearest
    // entry is the HD one and not the larger FHD.
    EXPECT_EQ(menus.pickRatio(QStringLiteral("9:16")), (CameraReconfigRequest{1280, 720, 30})) << rot;
  }
  // A half turn leaves width and height as they are.
  EXPECT_EQ(CameraModeMenus::display(1920, 1080, 180), (QPair<int, int>{1920, 1080}));
}

// The current 1280×1024 matches neither listed ratio. The ratio trigger still names it, but no row
// is selected, and without a current group the resolution menu has no rows. Its trigger reads FHD
// because the shorter side, 1024, is 56 away from 1080.
TEST(CameraModeMenus, AnUnlistedRatioSelectsNothing) {
  const CameraModeMenus menus(modes({{1920, 1080}, {1440, 1080}}, 1280, 1024));
  const CameraMenu ratio = menus.ratioMenu();
  EXPECT_EQ(ratio.trigger, QStringLiteral("5:4"));
  EXPECT_EQ(labels(ratio), (QStringList{"16:9", "4:3"}));
  EXPECT_TRUE(menus.resolutionMenu().entries.isEmpty());
  EXPECT_EQ(menus.resolutionMenu().trigger, QStringLiteral("FHD"));
}

TEST(CameraModeMenus, EqualAreasKeepTheirFirstOrder) {
  // 1:1 1080 and 4:3 … both have their largest area below 16:9; equal areas keep first seen.
  const CameraModeMenus menus(modes({{1080, 1080}, {1080, 1080}, {1440, 1440}, {1920, 1440}}, 1080, 1080));
  // 4:3 comes first although its size is listed last: 1920×1440 has 2,764,800 pixels against
  // 2,073,600 for 1440×1440. The repeated 1080×1080 must not add a second 1:1 row.
  EXPECT_EQ(labels(menus.ratioMenu()), (QStringList{"4:3", "1:1*"}));
}

class CameraViews : public ::testing::Test {
 protected:
  // The application object comes first, because the widgets need it. The clock and the reduced
  // motion are set through static calls and so reach past this fixture, which is why TearDown has
  // to undo them.
  void SetUp() override {
    testing_support::qtApp();
    QelMotion::setClock(&clock);
    QelMotion::setReduced(true);
    english.emplace();
  }
  // The window goes first and settle() follows, so the widgets are gone before the clock is taken
  // away. The clock is a member of this fixture, so the pointer given to QelMotion must be cleared
  // before the fixture is destroyed.
  void TearDown() override {
    window.reset();
    testing_support::settle();
    CameraPreviewPanel::useTextures(nullptr);
    QelMotion::setReduced(false);
    QelMotion::setClock(nullptr);
    english.reset();
  }
  // Moving the manual clock is followed by a spin of the event loop, so that work due at the new
  // time can run before the test looks at the result.
  void advance(qint64 ms) {
    clock.advance(ms);
    spin();
  }
  // Puts a new widget into a fresh window, which becomes its owner through the layout. A further
  // call replaces the window and deletes the widget shown before, so older pointers must not be
  // used after it. The zero margins let the widget fill the window, and tests can compute
  // positions from the given size.
  template <typename W>
  W* show(W* w, QSize size = {300, 200}) {
    window = std::make_unique<QWidget>();
    auto* box = new QVBoxLayout(window.get());
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(w);
    window->resize(size);
    window->show();
    spin();
    return w;
  }
  // A click where the widget is drawn, given to whatever the window has at that point.
  void click(QWidget* w, QPoint at = {-1, -1}) {
    // A failed ASSERT leaves this helper but not the calling test.
    ASSERT_NE(w, nullptr);
    QWidget* top = w->window();
    const QPoint inTop = w->mapTo(top, at.x() < 0 ? w->rect().center() : at);
    // The receiver is looked up by position, so a widget lying over w gets the click, as it would
    // from a real mouse. If no child is there, the window itself gets it.
    QWidget* target = top->childAt(inTop);
    if (!target) target = top;
    QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(top, inTop));
    spin();
  }
  // Opens a dropdown by a click on its trigger and clicks the row with this label.
  void pickRow(QelDropdown* dd, const QString& label) {
    ASSERT_NE(dd, nullptr);
    click(dd);
    ASSERT_NE(dd->panel(), nullptr) << "the menu opened";
    // The index of the label in the options is used as the row index in the panel, so both must be
    // in the same order.
    const auto& items = dd->options().items;
    for (int i = 0; i < items.size(); ++i) {
      if (items[i].label != label) continue;
      click(dd->panel()->row(i));
      // Gives the menu time to close before the next pick opens another one.
      advance(400);
      return;
    }
    FAIL() << "no row " << label.toStdString();
  }

  testing_support::ManualClock clock;
  std::optional<testing_support::English> english;
  std::unique_ptr<QWidget> window;
};

TEST_F(CameraViews, EachMenuPickAsksOnceForItsMode) {
  std::vector<CameraReconfigRequest> asked;
  // The callback records the request and does not feed it back with setModes(), so the current
  // mode stays 1920×1080 at 30 fps during the three picks. That is why the last request is
  // 1920×1080 at 60 and not the 1280×720 picked just before it.
  auto* cluster = show(new CameraModeCluster(modes({{1920, 1080}, {1280, 720}, {1440, 1080}}, 1920, 1080),
                                             [&](int w, int h, int fps) { asked.push_back({w, h, fps}); }),
                       {300, 200});
  auto* ratioMenu = cluster->findChild<QelDropdown*>(QStringLiteral("cam-ratio"));
  ASSERT_NE(ratioMenu, nullptr);
  EXPECT_TRUE(ratioMenu->options().icon.has_value()) << "the trigger carries its icon";
  EXPECT_EQ(ratioMenu->minimumWidth(), 0);
  EXPECT_EQ(ratioMenu->maximumWidth(), CameraModeCluster::kMenuMaxWidth);
  pickRow(ratioMenu, QStringLiteral("4:3"));
  pickRow(cluster->findChild<QelDropdown*>(QStringLiteral("cam-resolution")), QStringLiteral("HD · 1280×720"));
  pickRow(cluster->findChild<QelDropdown*>(QStringLiteral("cam-fps")), QStringLiteral("60fps"));
  EXPECT_EQ(asked, (std::vector<CameraReconfigRequest>{{1440, 1080, 30}, {1280, 720, 30}, {1920, 1080, 60}}));

  // An unlisted ratio: the trigger reads 5:4 and the value falls back to the first entry.
  cluster->setModes(modes({{1920, 1080}, {1440, 1080}}, 1280, 1024));
  testing_support::settle();
  // The dropdown is looked up again after setModes() and settle(), so the test does not rely on
  // the earlier pointer still being the one on screen.
  auto* ratio = cluster->findChild<QelDropdown*>(QStringLiteral("cam-ratio"));
  ASSERT_NE(ratio, nullptr);
  EXPECT_EQ(ratio->label(), QStringLiteral("5:4"));
  EXPECT_EQ(ratio->options().value, QVariant(QStringLiteral("16:9")));
}

TEST_F(CameraViews, NoRatesGiveADisabledTriggerShowingTheCurrentRate) {
  std::vector<CameraReconfigRequest> asked;
  auto* cluster = show(new CameraModeCluster(modes({{640, 480}}, 640, 480, 25, 0, {}),
                                             [&](int w, int h, int fps) { asked.push_back({w, h, fps}); }));
  // Without rates the object name belongs to a plain trigger frame, so the lookup uses
  // QelTriggerFrame. The current 25fps is read from its accessible name.
  auto* fps = cluster->findChild<QelTriggerFrame*>(QStringLiteral("cam-fps"));
  ASSERT_NE(fps, nullptr) << "no dropdown without rates";
  EXPECT_FALSE(fps->isEnabled());
  EXPECT_EQ(fps->accessibleName(), QStringLiteral("25fps"));
  click(fps);
  // 640×480 is in no menu either.
  auto* ratio = cluster->findChild<QelTriggerFrame*>(QStringLiteral("cam-ratio"));
  ASSERT_NE(ratio, nullptr);
  click(ratio);
  EXPECT_TRUE(asked.empty());
  // Checks that neither click opened a menu, in addition to no request having been made.
  EXPECT_TRUE(window->findChildren<QelPopoverPanel*>().isEmpty());
}

TEST_F(CameraViews, TheOrientationBarShowsItsStateAndCallsItsActions) {
  QStringList calls;
  // Makes an action that appends its name to calls. The list is captured by reference, so it has
  // to outlive the bar's use of the actions.
  auto note = [&](const char* name) { return [&calls, name] { calls << QString::fromLatin1(name); }; };
  CameraOrientationBar::Actions actions{note("lock"), note("left"), note("right"),
                                        note("flipH"), note("flipV"), note("reset")};
  auto* bar = show(new CameraOrientationBar({}, actions));
  using B = CameraOrientationBar;
  // Nothing changed: reset is disabled and does nothing.
  EXPECT_FALSE(bar->button(B::reset)->isEnabled());
  EXPECT_EQ(bar->button(B::reset)->iconOpacity(), 0.5);
  EXPECT_EQ(bar->button(B::lock)->toolTip(), QStringLiteral("Lock orientation — do not rotate with the tablet"));
  // All six buttons are clicked but five names are expected, because the disabled reset must
  // swallow its click.
  for (auto b : {B::lock, B::rotateLeft, B::rotateRight, B::flipH, B::flipV, B::reset}) click(bar->button(b));
  EXPECT_EQ(calls, (QStringList{"lock", "left", "right", "flipH", "flipV"}));
  // The clicks above ran the actions, yet the icons keep the plain colour: the bar shows what
  // setState() gives it and does not toggle by itself.
  for (auto b : {B::lock, B::flipH, B::flipV})
    EXPECT_EQ(bar->button(b)->iconColour(), QelColors::textBody()) << b;

  // Locked and flipped horizontally, not vertically; the last value enables reset.
  bar->setState({true, true, false, true});
  spin();
  EXPECT_EQ(bar->button(B::lock)->toolTip(), QStringLiteral("Orientation locked (click to unlock, follow the device)"));
  EXPECT_EQ(bar->button(B::lock)->iconColour(), QelColors::accent());
  EXPECT_EQ(bar->button(B::flipH)->iconColour(), QelColors::accent());
  EXPECT_EQ(bar->button(B::flipV)->iconColour(), QelColors::textBody());
  EXPECT_EQ(bar->button(B::rotateLeft)->toolTip(), QStringLiteral("Rotate left 90°"));
  EXPECT_EQ(bar->button(B::reset)->toolTip(), QStringLiteral("Back to automatic"));
  calls.clear();
  click(bar->button(B::reset));
  EXPECT_EQ(calls, (QStringList{"reset"}));
}

// A texture of one colour, announced a frame at a time.
struct TestTexture {
  // The registered callback captures this, so the object must stay where it was built until the
  // destructor unregisters it. The registrar is held by reference and has to outlive the texture,
  // which the tests ensure by declaring it first.
  explicit TestTexture(engine::TextureRegistrar& r) : registrar(r) {
    id = registrar.RegisterTexture([this](size_t, size_t) {
      // Counts how often the pixels are asked for, which lets a test tell a fresh read from a
      // redraw of the old picture.
      ++reads;
      pixels.assign(size_t(w) * h * 4, 0);
      for (size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = uint8_t(colour.red());
        pixels[i + 1] = uint8_t(colour.green());
        pixels[i + 2] = uint8_t(colour.blue());
        pixels[i + 3] = 255;
      }
      // The buffer points into the pixels member, not into a local, so the memory is still there
      // after the callback has returned.
      buffer = {pixels.data(), size_t(w), size_t(h)};
      return &buffer;
    });
  }
  ~TestTexture() { registrar.UnregisterTexture(id); }
  // The colour is set before the frame is announced, so a read caused by the announcement already
  // finds the new one.
  void frame(QColor c) {
    colour = c;
    registrar.MarkTextureFrameAvailable(id);
  }
  engine::TextureRegistrar& registrar;
  int64_t id = -1;
  int w = 64, h = 36;
  QColor colour = Qt::red;
  std::vector<uint8_t> pixels;
  engine::PixelBuffer buffer;
  int reads = 0;
};

TEST_F(CameraViews, ThePreviewDrawsTheTextureFittedAndRedrawsOnNewFrames) {
  engine::TextureRegistrar registrar;
  CameraPreviewPanel::useTextures(&registrar);
  TestTexture texture(registrar);
  auto* preview = show(new CameraPreviewPanel, {400, 400});
  EXPECT_TRUE(preview->showsOffIcon());
  preview->setAspect(16.0 / 9.0);
  texture.frame(Qt::red);
  preview->setTexture(texture.id);
  advance(20);
  const QRectF box = preview->pictureBox();
  // 16:9 in a 400×400 widget uses the full width: 400 × 9 / 16 = 225 high, and (400 − 225) / 2 =
  // 87.5 is left above and below. The pixel at y 40 therefore lies in the background and the one
  // at y 200 in the picture.
  EXPECT_DOUBLE_EQ(box.width(), 400);
  EXPECT_DOUBLE_EQ(box.height(), 225);
  EXPECT_DOUBLE_EQ(box.top(), 87.5);
  QImage shot = preview->grab().toImage();
  EXPECT_EQ(shot.pixelColor(200, 200), QColor(Qt::red));
  EXPECT_EQ(shot.pixelColor(200, 40), QelColors::workspaceBg()) << "outside the box: the background";

  // No new frame: no new read; a new frame is read and drawn.
  const int reads = texture.reads;
  advance(100);
  EXPECT_EQ(texture.reads, reads);
  texture.frame(Qt::blue);
  advance(20);
  // Exactly one more read: a frame must be fetched, but not more than once.
  EXPECT_EQ(texture.reads, reads + 1);
  EXPECT_EQ(preview->grab().toImage().pixelColor(200, 200), QColor(Qt::blue));

  // A portrait aspect fits by height.
  preview->setAspect(9.0 / 16.0);
  EXPECT_DOUBLE_EQ(preview->pictureBox().height(), 400);
  EXPECT_DOUBLE_EQ(preview->pictureBox().width(), 225);

  // Texture gone: the placeholder, or else the camera-off icon.
  preview->setTexture(std::nullopt);
  EXPECT_TRUE(preview->showsOffIcon());
  auto* placeholder = new QWidget;
  preview->setPlaceholder(placeholder);
  spin();
  EXPECT_FALSE(preview->showsOffIcon());
  EXPECT_TRUE(placeholder->isVisible());
  EXPECT_EQ(placeholder->geometry(), preview->rect());
  preview->setTexture(texture.id);
  // A texture hides the placeholder at once, without a spin in between.
  EXPECT_FALSE(placeholder->isVisible());
}

TEST_F(CameraViews, ThePreviewDrawsAGpuSurfaceTexture) {
  namespace gpu = platform::gpu;
  // Declared first and so destroyed last: the directory is still there while the device and the
  // environment guard are cleaned up.
  QTemporaryDir root;
  testing_support::EnvGuard systemRoot;
  systemRoot.Set("QEL_SYSTEM_ROOT", root.filePath(QStringLiteral("system")).toUtf8().constData());
  std::shared_ptr<gpu::Device> device;
  ASSERT_EQ(gpu::CreateDevice(0, gpu::kCreateBgraSupport, &device), platform::S_OK);
  // A shared BGRA surface of one colour: blue 30, green 140, red 220.
  gpu::TextureDesc d;
  d.width = 32;
  d.height = 18;
  d.format = gpu::FORMAT_B8G8R8A8_UNORM;
  d.bindFlags = gpu::kBindRenderTarget | gpu::kBindShaderResource;
  d.miscFlags = gpu::kMiscShared;
  std::vector<uint8_t> px(size_t(d.width) * d.height * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    // The bytes are in the order blue, green, red, alpha. The final pixel check expects
    // QColor(220, 140, 30), so a swap of red and blue on the way would be caught.
    px[i] = 30;
    px[i + 1] = 140;
    px[i + 2] = 220;
    px[i + 3] = 255;
  }
  std::shared_ptr<gpu::Texture2D> surface;
  ASSERT_EQ(device->CreateTexture2D(d, px.data(), 0, &surface), platform::S_OK);
  engine::GpuSurfaceDescriptor desc;
  ASSERT_EQ(surface->GetSharedHandle(&desc.handle), platform::S_OK);
  desc.width = desc.visibleWidth = d.width;
  desc.height = desc.visibleHeight = d.height;

  engine::TextureRegistrar registrar;
  CameraPreviewPanel::useTextures(&registrar);
  // The callback hands out the address of the local desc, so the texture has to be unregistered
  // before desc goes out of scope.
  const int64_t id = registrar.RegisterGpuSurfaceTexture([&](size_t, size_t) { return &desc; });
  ASSERT_GT(id, 0);
  auto* preview = show(new CameraPreviewPanel, {320, 180});
  preview->setTexture(id);
  registrar.MarkTextureFrameAvailable(id);
  advance(20);
  ASSERT_FALSE(preview->frame().isNull());
  // The frame keeps the size of the surface, 32×18, and is scaled to the 320×180 widget when it is
  // drawn.
  EXPECT_EQ(preview->frame().size(), QSize(32, 18));
  EXPECT_EQ(preview->grab().toImage().pixelColor(160, 90), QColor(220, 140, 30));
  // The panel lets go of the texture before its id is unregistered.
  preview->setTexture(std::nullopt);
  registrar.UnregisterTexture(id);
}

TEST_F(CameraViews, DragsPanAndClicksFocusInFractionsOfThePicture) {
  engine::TextureRegistrar registrar;
  CameraPreviewPanel::useTextures(&registrar);
  TestTexture texture(registrar);
  auto* preview = show(new CameraPreviewPanel, {400, 400});
  preview->setAspect(16.0 / 9.0);  // box 400 × 225 from y 87.5
  std::vector<QPointF> pans, taps;
  preview->setTexture(texture.id);
  preview->setPanAction([&](QPointF d) { pans.push_back(d); });
  preview->setTapAction([&](QPointF p) { taps.push_back(p); });

  click(preview, QPoint(100, 150));
  ASSERT_EQ(taps.size(), 1u);
  // Taps are fractions of the picture, not of the widget: x is 100 / 400 = 0.25, and y is (150 −
  // 87.5) / 225, about 0.278.
  EXPECT_NEAR(taps[0].x(), 0.25, 1e-9);
  EXPECT_NEAR(taps[0].y(), (150 - 87.5) / 225, 1e-9);
  click(preview, QPoint(100, 20));
  EXPECT_EQ(taps.size(), 1u) << "outside the picture: nothing";

  QTest::mousePress(preview, Qt::LeftButton, {}, QPoint(100, 150));
  QTest::mouseMove(preview, QPoint(140, 150));
  QTest::mouseMove(preview, QPoint(180, 195));
  QTest::mouseRelease(preview, Qt::LeftButton, {}, QPoint(180, 195));
  spin();
  // Each move reports the step since the previous one, not the distance from the press. The first
  // is 40 / 400 = 0.1 across; the second is again 0.1 across and 45 / 225 = 0.2 down.
  ASSERT_EQ(pans.size(), 2u);
  EXPECT_NEAR(pans[0].x(), 0.1, 1e-9);
  EXPECT_NEAR(pans[1].x(), 0.1, 1e-9);
  EXPECT_NEAR(pans[1].y(), 45.0 / 225, 1e-9);
  EXPECT_EQ(taps.size(), 1u) << "a drag is no click";

  // Without a pan action a drag reports nothing.
  preview->setPanAction(nullptr);
  QTest::mousePress(preview, Qt::LeftButton, {}, QPoint(100, 150));
  QTest::mouseMove(preview, QPoint(160, 150));
  QTest::mouseRelease(preview, Qt::LeftButton, {}, QPoint(160, 150));
  spin();
  EXPECT_EQ(pans.size(), 2u);
}

}  // namespace
}  // namespace app::ui
