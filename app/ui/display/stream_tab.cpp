// The Stream tab: frame pacing, codec, colour depth, encoding GPU and quality of the stream to
// the tablet. Everything acts at once except the custom quality percent, which waits for Apply.
#include "app/ui/display/display_panel.h"

#include <cmath>

#include "app/common/async.h"
#include "app/common/ui_language.h"
#include "app/controller/dashboard_controller.h"
#include "app/services/screen/encoder_gpu_pref.h"
#include "app/ui/display/panel_rows.h"
#include "app/ui/kit/controls/qel_sliders.h"
#include "app/ui/theme/qel_colors.h"

namespace app::ui {

// Adds the tab's rows to the pass under way on rows_, so it has to run between begin() and end().
// Values are read afresh from the controller each time, and a conditional row vanishes simply by
// not being asked for, since end() drops it.
void DisplayPanel::streamTab() {
  DropdownRowSpec fps;
  fps.key = QStringLiteral("fps-mode");
  fps.label = app::tr(QStringLiteral("Chế độ FPS"), QStringLiteral("FPS mode"));
  fps.options = {{int(FpsMode::adaptive), app::tr(QStringLiteral("Thích ứng"), QStringLiteral("Adaptive"))},
                 {int(FpsMode::performance), app::tr(QStringLiteral("Hiệu năng"), QStringLiteral("Performance"))}};
  fps.value = int(controller_.fpsMode());
  fps.onChanged = [this](const QVariant& v) {
    // An invalid variant is ignored, and a value other than performance falls to adaptive, so the
    // controller gets one of these two modes.
    if (v.isValid()) controller_.setFpsMode(v.toInt() == int(FpsMode::performance) ? FpsMode::performance : FpsMode::adaptive);
  };
  dropdownRow(*rows_, fps);

  const QString running = controller_.screenCodec();
  // The codec in use, as opposed to the preference read below. Names other than h265 and av1 show
  // as H.264.
  const QString runningName = running == QStringLiteral("h265") ? QStringLiteral("H.265")
                              : running == QStringLiteral("av1") ? QStringLiteral("AV1")
                                                                  : QStringLiteral("H.264");
  DropdownRowSpec codec;
  codec.key = QStringLiteral("codec");
  codec.label = QStringLiteral("Codec");
  // With h265 running, the first entry reads "Auto · H.265". Option texts are part of the row's
  // key, so a switch of the running codec replaces this drop-down instead of updating it.
  codec.options = {{QStringLiteral("auto"), QStringLiteral("Auto · ") + runningName},
                   {QStringLiteral("h264"), QStringLiteral("H.264")},
                   {QStringLiteral("h265"), QStringLiteral("H.265")},
                   {QStringLiteral("av1"), QStringLiteral("AV1")}};
  codec.value = controller_.screenCodecPref();
  codec.onChanged = [this](const QVariant& v) {
    // The handler does not touch the row itself; what the drop-down shows comes from the
    // controller on the next pass.
    if (v.isValid()) app::spawn(controller_.setScreenCodecPref(v.toString()));
  };
  dropdownRow(*rows_, codec);

  DropdownRowSpec depth;
  depth.key = QStringLiteral("color-depth");
  depth.label = app::tr(QStringLiteral("Màu"), QStringLiteral("Color depth"));
  // The integers travel as QVariant and come back through toInt(), so the option value is the bit
  // count itself.
  depth.options = {{8, QStringLiteral("8-bit")}, {10, QStringLiteral("10-bit")}};
  depth.value = controller_.screenBitDepth();
  depth.onChanged = [this](const QVariant& v) {
    if (v.isValid()) app::spawn(controller_.setScreenBitDepth(v.toInt()));
  };
  dropdownRow(*rows_, depth);

  // Tests the preference and not the running codec: 10-bit with h264 chosen warns, 10-bit with
  // auto does not, even if auto is running H.264 at the moment.
  if (controller_.screenBitDepth() == 10 && controller_.screenCodecPref() == QStringLiteral("h264")) {
    rows_->row<PanelLine>(QStringLiteral("h264-10bit-warning"), [] {
      return new PanelLine(true,
                           app::tr(QStringLiteral("H.264 không có 10-bit — đang chạy 8-bit"),
                                   QStringLiteral("H.264 has no 10-bit — running at 8-bit")),
                           app::tr(QStringLiteral("Chọn Codec Auto, H.265 hoặc AV1 để màu 10-bit có hiệu lực."),
                                   QStringLiteral("Set Codec to Auto, H.265 or AV1 for 10-bit color to take effect.")));
    });
  }

  // With fewer than two GPUs there is nothing to choose, so the row is left out; gpu_ may also be
  // null.
  if (gpu_ && gpu_->gpus().size() >= 2) {
    DropdownRowSpec gpu;
    gpu.key = QStringLiteral("encoder-gpu");
    gpu.label = app::tr(QStringLiteral("GPU mã hoá"), QStringLiteral("Encoding GPU"));
    gpu.info = app::tr(
        QStringLiteral("Tự động dùng card rời (nhiều card rời thì card ở khe đầu). Chọn card khác, vd đang chơi game "
                       "trên card rời thì mã hoá bằng card tích hợp cho đỡ tải. Card không giữ màn ảo phải chép khung "
                       "qua RAM (thêm ~1,5–2 ms/khung); card không mã hoá được thì tự về Tự động."),
        QStringLiteral("Auto uses the discrete GPU (the one in the first slot if there are several). Pick another "
                       "GPU, e.g. encode on the integrated GPU while gaming on the discrete one. A GPU that does not "
                       "hold the virtual display copies frames through RAM (~1.5–2 ms/frame); if it cannot encode, "
                       "QEL falls back to Auto."));
    // The list goes into the row's key, so a GPU that appears or disappears gives a fresh
    // drop-down with the new entries.
    for (const auto& [value, text] :
         EncoderGpuPref::dropdownItems(gpu_->gpus(), app::tr(QStringLiteral("Tự động"), QStringLiteral("Auto"))))
      gpu.options.append({value, text});
    gpu.value = gpu_->effective();
    // Equal limits leave the pill no range, where the other rows allow 108 to 260, so long GPU
    // names cannot set its width.
    gpu.minWidth = 156;
    gpu.maxWidth = 156;
    gpu.onChanged = [this](const QVariant& v) {
      // gpu_ is tested again because this runs on a later choice, when the check made while
      // building the row may no longer hold.
      if (v.isValid() && gpu_) app::spawn(gpu_->select(v.toString()));
    };
    dropdownRow(*rows_, gpu);
  }

  DropdownRowSpec quality;
  quality.key = QStringLiteral("quality");
  quality.label = app::tr(QStringLiteral("Chất lượng"), QStringLiteral("Quality"));
  quality.options = {{QStringLiteral("auto"), app::tr(QStringLiteral("Tự động"), QStringLiteral("Auto"))},
                     {QStringLiteral("low"), app::tr(QStringLiteral("Thấp"), QStringLiteral("Low"))},
                     {QStringLiteral("balanced"), app::tr(QStringLiteral("Cân bằng"), QStringLiteral("Balanced"))},
                     {QStringLiteral("high"), app::tr(QStringLiteral("Cao"), QStringLiteral("High"))},
                     {QStringLiteral("custom"), app::tr(QStringLiteral("Tuỳ chỉnh"), QStringLiteral("Custom"))}};
  quality.value = controller_.streamQuality();
  quality.onChanged = [this](const QVariant& v) {
    if (v.isValid()) app::spawn(controller_.setStreamQuality(v.toString()));
  };
  dropdownRow(*rows_, quality);

  // The slider belongs to the custom choice alone; picking another quality removes it on the next
  // pass.
  if (controller_.streamQuality() == QStringLiteral("custom")) {
    // Comes from the panel's own pending percent, not from the controller, so an edit not yet
    // applied survives a rebuild.
    const double value = qualityPct_;
    rows_->row<QelStepperSlider>(
        QStringLiteral("quality-level"),
        [this, value] {
          QelStepperSlider::Options o;
          o.accent = app::QelColors::accent();
          // arg() replaces just %1 and leaves the last percent sign, so 60 becomes "60%".
          o.format = [](double v) { return QStringLiteral("%1%").arg(std::lround(v)); };
          o.label = app::tr(QStringLiteral("Mức chất lượng"), QStringLiteral("Quality level"));
          o.onChanged = [this](double v) {
            // Stores the rounded percent, 72.6 as 73, and sends nothing to the controller. When
            // the rebuild gets back here the key is unchanged, so the slider being dragged is kept
            // and only receives setValue().
            qualityPct_ = int(std::lround(v));
            rebuild();
          };
          o.min = 10;
          // The scale is a percent that may go past 100, up to twice the nominal level.
          o.max = 200;
          o.step = 1;
          o.value = value;
          o.defaultValue = 60;
          auto* s = new QelStepperSlider(o);
          s->setObjectName(QStringLiteral("quality-level"));
          // Everything set above belongs to the slider's first pass; afterwards the update lambda
          // below changes the value and nothing else.
          return s;
        },
        [value](QelStepperSlider* s) { s->setValue(value); });
  }
}

}  // namespace app::ui
