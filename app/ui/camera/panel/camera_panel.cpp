#include "app/ui/camera/panel/camera_panel.h"

#include <QHBoxLayout>

#include <cmath>

#include "app/common/async.h"
#include "app/common/ui_language.h"
#include "app/controller/dashboard_controller.h"
#include "app/ui/camera/modes/camera_mode_cluster.h"
#include "app/ui/camera/panel/camera_panel_rows.h"
#include "app/ui/camera/panel/framing_canvas.h"
#include "app/ui/kit/controls/keyed_rows.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/controls/qel_sliders.h"
#include "app/ui/kit/buttons/segmented_toggle.h"
#include "app/ui/kit/surfaces/advanced_section.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/kit/surfaces/labels.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {
namespace {

constexpr char32_t kFlipGlyph = 0xE29A;
constexpr char32_t kRotateGlyph = 0xE540;
constexpr char32_t kCenterGlyph = 0xE14B;
constexpr char32_t kSwitchGlyph = 0xE137;
constexpr char32_t kAutoGlyph = 0xE514;

}  // namespace

CameraPanel::CameraPanel(DashboardController& controller, QWidget* parent)
    : KeyedPanel(parent), controller_(controller) {
  setObjectName(QStringLiteral("camera-panel"));
  connect(&controller_, &DashboardController::changed, this, &CameraPanel::rebuild);
  rebuild();
}

CameraPanel::~CameraPanel() { disconnect(&controller_, nullptr, this, nullptr); }

void CameraPanel::fill() {
  const auto caps = controller_.cameraCaps();
  const auto modes = controller_.cameraModes();
  if (!caps && !modes) {
    rows_->row<CameraIdleHint>(QStringLiteral("idle"), [] { return new CameraIdleHint; });
  } else {
    framingRows();
    rows_->spacing(10);
    orientationRow();
    if (caps) {
      rows_->spacing(6);
      focusRow();
    }
    rows_->spacing(14);
    rows_->row<GroupLabel>(QStringLiteral("camera-label"), [] { return new GroupLabel(QStringLiteral("Camera")); });
    if (modes) {
      facingRow();
      const CameraModeCluster::Reconfigure reconfigure = [this](int w, int h, int fps) {
        controller_.reconfigureCamera(w, h, fps);
      };
      rows_->row<CameraModeCluster>(
          QStringLiteral("modes"), [&] { return new CameraModeCluster(*modes, reconfigure); },
          [&](CameraModeCluster* c) { c->setModes(*modes); });
    }
    if (caps && caps->flash) flashRow();
    vcamRow();
    rows_->spacing(8);
    advancedRows();
  }
}

void CameraPanel::framingRows() {
  const auto lenses = controller_.cameraLenses();
  const QString title = app::tr(QStringLiteral("Khung hình"), QStringLiteral("Framing"));
  if (lenses.size() >= 2) {
    QStringList labels;
    // The lens of the current key, else the first.
    int selected = -1;
    for (int i = 0; i < lenses.size(); ++i) {
      labels << lenses[i].label();
      if (selected < 0 && lenses[i].key == controller_.cameraLensKey()) selected = i;
    }
    selected = std::max(selected, 0);
    QStringList keyParts{QStringLiteral("framing-label")};
    for (const auto& lens : lenses) keyParts << lens.key + QLatin1Char('=') + lens.label();
    rows_->row<GroupLabel>(
        keyParts.join(kSep),
        [&] {
          auto* toggle = new SegmentedToggle(labels, selected, {});
          toggle->setObjectName(QStringLiteral("camera-lens"));
          toggle->setToolTip(app::tr(QStringLiteral("Ống kính"), QStringLiteral("Lens")));
          return new GroupLabel(title, {}, toggle);
        },
        [&](GroupLabel* label) {
          auto* toggle = label->findChild<SegmentedToggle*>(QStringLiteral("camera-lens"));
          if (!toggle) return;
          toggle->setSelected(selected);
          // Only another lens is asked for; with an unknown key even the first one shown is.
          toggle->setOnChanged([this, lenses](int index) {
            if (index < 0 || index >= lenses.size() || lenses[index].key == controller_.cameraLensKey()) return;
            controller_.selectCameraLens(lenses[index].key);
          });
        });
  } else {
    rows_->row<GroupLabel>(QStringLiteral("framing-label"), [&] { return new GroupLabel(title); });
  }

  const auto caps = controller_.cameraCaps();
  const auto controls = controller_.cameraControls();
  const double zoomMax = caps ? std::max(1.0, caps->zoomMax) : 1.0;
  const bool zoomable = caps && caps->zoomMax > caps->zoomMin;
  rows_->row<CameraFramingRow>(
      QStringLiteral("framing") + kSep + QString::number(zoomMax, 'g', 17),
      [&] {
        auto* canvas = new CameraFramingCanvas;
        canvas->setPanAction([this](QPointF delta) { controller_.panCameraFraming(delta); });
        QelVSlider::Options o;
        o.value = std::max(controls.zoom, 1.0);
        o.min = 1;
        o.max = zoomMax;
        o.step = 0.1;
        o.accent = app::QelColors::accent();
        o.format = [](double v) { return QStringLiteral("%1%").arg(std::lround(v * 100)); };
        o.onChanged = [this](double v) {
          const auto c = controller_.cameraCaps();
          if (!c || !(c->zoomMax > c->zoomMin)) return;
          controller_.updateCameraControls(controller_.cameraControls().copyWith({.zoom = v}));
        };
        o.onReset = [this] {
          controller_.updateCameraControls(
              controller_.cameraControls().copyWith({.zoom = 1.0, .panX = 0.0, .panY = 0.0}));
        };
        auto* slider = new QelVSlider(std::move(o));
        slider->setObjectName(QStringLiteral("camera-zoom"));
        auto* row = new CameraFramingRow(canvas, slider);
        row->setObjectName(QStringLiteral("camera-framing-row"));
        return row;
      },
      [&](CameraFramingRow* row) {
        const double aspect = controller_.previewAspect() > 0 ? controller_.previewAspect() : 16.0 / 9.0;
        row->canvas()->setFraming(controls.zoom, controller_.cameraPanDisplay(), aspect);
        row->slider()->setValue(std::max(controls.zoom, 1.0));
        // A camera without a zoom range gets a slider that stays at 1.
        row->slider()->track()->setActive(zoomable);
      });
}

void CameraPanel::orientationRow() {
  rows_->row<QWidget>(QStringLiteral("orientation"), [this] {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto add = [&](const char* key, char32_t glyph, const QString& label, const QString& tip,
                   std::function<void()> action) {
      auto* b = new CameraToolButton(StockIcon{glyph}, label, tip, std::move(action));
      b->setObjectName(QString::fromLatin1(key));
      layout->addWidget(b, 1);
    };
    add("camera-flip", kFlipGlyph, app::tr(QStringLiteral("Lật"), QStringLiteral("Flip")),
        app::tr(QStringLiteral("Lật ảnh (mirror)"), QStringLiteral("Mirror")), [this] { controller_.toggleFlipH(); });
    add("camera-rotate", kRotateGlyph, app::tr(QStringLiteral("Xoay"), QStringLiteral("Rotate")),
        app::tr(QStringLiteral("Xoay khung hình"), QStringLiteral("Rotate frame")),
        [this] { controller_.rotatePreview(1); });
    add("camera-center", kCenterGlyph, app::tr(QStringLiteral("Căn giữa"), QStringLiteral("Center")),
        app::tr(QStringLiteral("Căn giữa / về tự động"), QStringLiteral("Center / back to auto")),
        [this] { controller_.resetOrientation(); });
    return row;
  });
}

void CameraPanel::focusRow() {
  const bool af = controller_.cameraCaps()->autoFocus;
  const bool locked = controller_.cameraFocusLocked();
  const QString title = af ? app::tr(QStringLiteral("Lấy nét"), QStringLiteral("Focus"))
                           : app::tr(QStringLiteral("Đo sáng"), QStringLiteral("Exposure"));
  const QString info =
      af ? app::tr(QStringLiteral("Tự động bám khung crop; chạm vào preview để khoá nét tại điểm đó."),
                   QStringLiteral("Auto focus follows the crop; click the preview to lock focus there."))
         : app::tr(QStringLiteral("Camera nét cố định: chạm vào preview để đo sáng tại điểm đó."),
                   QStringLiteral("Fixed-focus camera: click the preview to meter exposure there."));
  const QString status = locked ? app::tr(QStringLiteral("Khoá tại điểm chạm"), QStringLiteral("Locked at tap"))
                         : af   ? app::tr(QStringLiteral("Tự động"), QStringLiteral("Auto"))
                                : app::tr(QStringLiteral("Bám khung"), QStringLiteral("Follows frame"));
  rows_->row<LabeledRow>(QStringList{QStringLiteral("focus"), title, info, status, locked ? "1" : "0"}.join(kSep), [&] {
    auto* control = new QWidget;
    auto* layout = new QHBoxLayout(control);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* text = new QelElidedText(status, app::QelType::body(12).font(), app::QelColors::textMuted());
    text->setObjectName(QStringLiteral("camera-focus-status"));
    layout->addWidget(text);
    if (locked) {
      auto* chip = new CameraChip(StockIcon{kAutoGlyph}, app::tr(QStringLiteral("Tự động"), QStringLiteral("Auto")),
                                  app::tr(QStringLiteral("Bỏ khoá — nét tự động bám khung"),
                                          QStringLiteral("Unlock — auto focus follows frame")),
                                  [this] { controller_.clearCameraFocusLock(); });
      chip->setObjectName(QStringLiteral("camera-focus-unlock"));
      layout->addWidget(chip);
    }
    auto* row = new LabeledRow(title, control, info);
    row->setObjectName(QStringLiteral("camera-focus"));
    return row;
  });
}

void CameraPanel::facingRow() {
  const bool front = controller_.cameraModes()->facing == QStringLiteral("front");
  const QString text = front ? app::tr(QStringLiteral("Camera trước"), QStringLiteral("Front camera"))
                             : app::tr(QStringLiteral("Camera sau"), QStringLiteral("Rear camera"));
  const QString button = front ? app::tr(QStringLiteral("Sang sau"), QStringLiteral("To rear"))
                               : app::tr(QStringLiteral("Sang trước"), QStringLiteral("To front"));
  rows_->row<LabeledRow>(QStringList{QStringLiteral("facing"), text, button}.join(kSep), [&] {
    auto* b = new QelButton(button, [this] { controller_.flipCameraFacing(); }, QelButtonKind::secondary,
                            StockIcon{kSwitchGlyph});
    b->setObjectName(QStringLiteral("camera-facing"));
    b->setFixedHeight(30);
    auto* row = new LabeledRow(text, b);
    row->setObjectName(QStringLiteral("camera-facing-row"));
    return row;
  });
}

void CameraPanel::flashRow() {
  switchRow(*rows_, QStringLiteral("camera-flash"),
            app::tr(QStringLiteral("Đèn (Flash) · camera sau"), QStringLiteral("Flash · rear camera")),
            controller_.cameraControls().flashOn, [this](bool on) {
              controller_.updateCameraControls(controller_.cameraControls().copyWith({.flashOn = on}));
            });
}

void CameraPanel::vcamRow() {
  const VcamStatus s = controller_.vcamStatus();
  const bool enabled = controller_.vcamEnabled();
  QString status;
  if (!s.installed) status = app::tr(QStringLiteral("Chưa cài"), QStringLiteral("Not installed"));
  else if (!enabled) status = app::tr(QStringLiteral("Đã tắt"), QStringLiteral("Off"));
  else if (s.active) status = app::tr(QStringLiteral("Đang dùng"), QStringLiteral("In use"));
  else status = app::tr(QStringLiteral("Sẵn sàng"), QStringLiteral("Ready"));
  const QString tooltip =
      s.active && s.wantW > 0
          ? app::tr(QStringLiteral("Có app đang mở QEL Camera ở "), QStringLiteral("An app is using QEL Camera at ")) +
                QStringLiteral("%1×%2").arg(s.wantW).arg(s.wantH)
          : app::tr(QStringLiteral("Chọn \"QEL Camera\" trong Teams / Meet / Zoom / OBS"),
                    QStringLiteral("Pick \"QEL Camera\" in Teams / Meet / Zoom / OBS"));
  auto* row = rows_->row<VcamRow>(QStringLiteral("vcam"), [] { return new VcamRow; });
  row->setStatus(status, s.active, s.active && enabled, tooltip);
  row->setSwitch(s.installed, enabled, [this](bool on) { controller_.setVcamEnabled(on); });
}

void CameraPanel::advancedRows() {
  auto* section = rows_->row<QelAdvancedSection>(QStringLiteral("advanced"), [this] {
    auto* inner = new KeyedRows;
    advanced_ = inner;
    auto* s = new QelAdvancedSection(app::tr(QStringLiteral("Cài đặt nâng cao"), QStringLiteral("Advanced settings")),
                                     inner, app::QelColors::accent(), QStringLiteral("camera"));
    s->setObjectName(QStringLiteral("camera-advanced"));
    return s;
  });
  if (!advanced_) advanced_ = qobject_cast<KeyedRows*>(section->child());
  if (!advanced_) return;
  KeyedRows& rows = *advanced_;
  rows.begin();

  DropdownRowSpec codec;
  codec.key = QStringLiteral("camera-codec");
  codec.label = QStringLiteral("Codec");
  codec.options = {{QStringLiteral("auto"), QStringLiteral("Auto · ") + (controller_.cameraCodec() == QStringLiteral("h265")
                                                                            ? QStringLiteral("H.265")
                                                                            : QStringLiteral("H.264"))},
                   {QStringLiteral("h264"), QStringLiteral("H.264")},
                   {QStringLiteral("h265"), QStringLiteral("H.265")}};
  codec.value = controller_.cameraCodecPref();
  codec.onChanged = [this](const QVariant& v) {
    if (v.isValid() && !v.toString().isEmpty()) app::spawn(controller_.setCameraCodecPref(v.toString()));
  };
  dropdownRow(rows, codec);

  DropdownRowSpec quality;
  quality.key = QStringLiteral("camera-quality");
  quality.label = app::tr(QStringLiteral("Chất lượng"), QStringLiteral("Quality"));
  quality.options = {{QStringLiteral("auto"), app::tr(QStringLiteral("Tự động"), QStringLiteral("Auto"))},
                     {QStringLiteral("low"), app::tr(QStringLiteral("Thấp"), QStringLiteral("Low"))},
                     {QStringLiteral("balanced"), app::tr(QStringLiteral("Cân bằng"), QStringLiteral("Balanced"))},
                     {QStringLiteral("high"), app::tr(QStringLiteral("Cao"), QStringLiteral("High"))},
                     {QStringLiteral("custom"), app::tr(QStringLiteral("Tuỳ chỉnh"), QStringLiteral("Custom"))}};
  quality.value = controller_.cameraQuality();
  quality.onChanged = [this](const QVariant& v) {
    if (v.isValid() && !v.toString().isEmpty()) app::spawn(controller_.setCameraQuality(v.toString()));
  };
  dropdownRow(rows, quality);

  if (controller_.cameraQuality() == QStringLiteral("custom")) {
    const QString label = app::tr(QStringLiteral("Mức"), QStringLiteral("Level"));
    auto* level = rows.row<QelStepperSlider>(QStringLiteral("camera-quality-level") + kSep + label, [&] {
      QelStepperSlider::Options o;
      o.accent = app::QelColors::accent();
      o.format = [](double v) { return QStringLiteral("%1%").arg(std::lround(v)); };
      o.label = label;
      o.onChanged = [this](double v) { app::spawn(controller_.setCameraQualityPercent(int(std::lround(v)))); };
      o.min = 10;
      o.max = 200;
      o.step = 1;
      o.value = controller_.cameraQualityPct();
      o.defaultValue = 100;
      auto* s = new QelStepperSlider(std::move(o));
      s->setObjectName(QStringLiteral("camera-quality-level"));
      return s;
    });
    level->setValue(controller_.cameraQualityPct());
  }

  DropdownRowSpec target;
  target.key = QStringLiteral("camera-save-target");
  target.label = app::tr(QStringLiteral("Lưu ảnh/video"), QStringLiteral("Save photo/video"));
  target.options = {{int(CaptureTarget::pc), app::tr(QStringLiteral("Máy tính"), QStringLiteral("PC"))},
                    {int(CaptureTarget::android), QStringLiteral("Android")},
                    {int(CaptureTarget::both), app::tr(QStringLiteral("Cả hai"), QStringLiteral("Both"))}};
  target.value = int(controller_.captureTarget());
  target.onChanged = [this](const QVariant& v) {
    if (!v.isValid()) return;
    const int t = v.toInt();
    if (t == int(CaptureTarget::pc) || t == int(CaptureTarget::android) || t == int(CaptureTarget::both))
      controller_.setCaptureTarget(CaptureTarget(t));
  };
  dropdownRow(rows, target);

  folderRow(false);
  folderRow(true);
  rows.end();
}

void CameraPanel::folderRow(bool video) {
  const QString key = video ? QStringLiteral("camera-video-folder") : QStringLiteral("camera-photo-folder");
  const QString label = video ? app::tr(QStringLiteral("Thư mục video"), QStringLiteral("Video folder"))
                              : app::tr(QStringLiteral("Thư mục ảnh"), QStringLiteral("Photo folder"));
  auto* row = advanced_->row<LabeledRow>(key + kSep + label, [&] {
    auto* value = new FolderValue([this, video] { app::spawn(controller_.openCaptureFolder(video)); },
                                  [this, video] { app::spawn(controller_.pickCaptureFolder(video)); },
                                  [this, video] { app::spawn(controller_.resetCaptureFolder(video)); });
    value->setObjectName(key);
    auto* r = new LabeledRow(label, value);
    r->setObjectName(QStringLiteral("row:") + key);
    return r;
  });
  if (auto* value = qobject_cast<FolderValue*>(row->control()))
    value->setPath(video ? controller_.videoFolderPath() : controller_.photoFolderPath(),
                   controller_.isCustomCaptureDir(video));
}

}  // namespace app::ui
