// The Colors tab: the stream's colour grade per channel and its hue. Every move previews on the
// stream; Apply commits; Reset commits the neutral grade at once.
#include "app/ui/display/panel/display_panel.h"

#include <cmath>

#include "app/common/async.h"
#include "app/common/ui_language.h"
#include "app/controller/dashboard_controller.h"
#include "app/ui/display/panel/panel_rows.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/controls/qel_sliders.h"
#include "app/ui/kit/buttons/segmented_toggle.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/kit/surfaces/labels.h"
#include "app/ui/shell/toast.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {
namespace {

constexpr char32_t kResetGlyph = 0xE531;

QString percent(double v) { return QStringLiteral("%1%").arg(std::lround(v)); }

}  // namespace

// Sends the grade made from the working values without committing it; the panel's destructor
// reverts whatever was only previewed.
void DisplayPanel::previewGrade() { controller_.previewImageGrade(buildGrade()); }

// The neutral grade goes into the working values first, so the rebuild at the end shows it on the
// sliders. The commit is spawned, and neither the toast nor the rebuild waits for it.
void DisplayPanel::resetImageGrade() {
  loadGrade(ImageGrade{});
  app::spawn(controller_.commitImageGrade(ImageGrade{}));
  QelToast::show(this, app::tr(QStringLiteral("Đã đặt lại màu ảnh stream về mặc định."),
                               QStringLiteral("Stream colors reset to default.")));
  rebuild();
}

// Runs inside rebuild(), between the begin() and end() of the rows. The sliders edit the panel's
// working arrays, never the controller's stored grade, which is what lets colorDirty() compare the
// two.
void DisplayPanel::colorTab() {
  rows_->row<GroupLabel>(QStringLiteral("group-colors"), [this] {
    auto* reset = new QelButton(app::tr(QStringLiteral("Đặt lại"), QStringLiteral("Reset")),
                                [this] { resetImageGrade(); }, QelButtonKind::text, StockIcon{kResetGlyph});
    reset->setObjectName(QStringLiteral("color-reset"));
    return new GroupLabel(app::tr(QStringLiteral("Màu ảnh stream"), QStringLiteral("Stream colors")), {}, reset);
  });
  rows_->row<QelElidedText>(QStringLiteral("colors-scope"), [] {
    return new QelElidedText(app::tr(QStringLiteral("Áp cho hình stream sang tablet — không đổi màu màn vật lý."),
                                     QStringLiteral("Applies to the stream sent to the tablet — physical displays are "
                                                    "unchanged.")),
                             app::QelType::body(12).font(), app::QelColors::textMuted(), 2);
  });
  rows_->spacing(8);
  rows_->row<SegmentedToggle>(
      QStringLiteral("color-channel"),
      [this] {
        auto* toggle = new SegmentedToggle(
            {app::tr(QStringLiteral("Tất cả"), QStringLiteral("All")), app::tr(QStringLiteral("Đỏ"), QStringLiteral("Red")),
             app::tr(QStringLiteral("Lục"), QStringLiteral("Green")), app::tr(QStringLiteral("Lam"), QStringLiteral("Blue"))},
            chan_, [this](int i) {
              // 0 means all channels and 1 to 3 mean red, green and blue, so a single channel's
              // array index is chan_ - 1. The rebuild makes the sliders show the values of the
              // channel just chosen.
              chan_ = i;
              rebuild();
            });
        toggle->setObjectName(QStringLiteral("color-channel"));
        return toggle;
      },
      [this](SegmentedToggle* t) { t->setSelected(chan_); });
  rows_->spacing(6);

  struct Spec {
    const char* key;
    QString label;
    double min, max, def;
    std::function<QString(double)> format;
    // Points to one of the panel's member arrays, so callbacks that outlive this call may keep it.
    std::array<double, 3>* values;  // none: the hue
    QString info;
  };
  // Gamma is held in hundredths to share the whole-number step of the other sliders: 100 reads
  // "1.00", and the range 30 to 280 reads 0.30 to 2.80. Hue stops at 359 because 360 degrees would
  // be the same angle as 0.
  const std::vector<Spec> specs = {
      {"color-brightness", app::tr(QStringLiteral("Độ sáng"), QStringLiteral("Brightness")), 0, 100, 50, percent, &br_, {}},
      {"color-contrast", app::tr(QStringLiteral("Tương phản"), QStringLiteral("Contrast")), 0, 100, 50, percent, &co_, {}},
      {"color-gamma", QStringLiteral("Gamma"), 30, 280, 100,
       [](double v) { return QString::number(v / 100.0, 'f', 2); }, &ga_, {}},
      {"color-vibrance", QStringLiteral("Vibrance"), 0, 100, 0, percent, &vib_, {}},
      {"color-hue", QStringLiteral("Hue"), 0, 359, 0, [](double v) { return QStringLiteral("%1°").arg(std::lround(v)); },
       nullptr,
       app::tr(QStringLiteral("Hue xoay màu toàn ảnh, không theo kênh Đỏ/Lục/Lam."),
               QStringLiteral("Hue rotates the whole image, not per R/G/B channel."))},
  };
  for (const Spec& s : specs) {
    std::array<double, 3>* values = s.values;
    // With all channels chosen the slider shows red's value, even where green and blue differ.
    // Channel 2 reads index 1, which is green.
    const double shown = values ? (*values)[chan_ == 0 ? 0 : chan_ - 1] : hue_;
    rows_->row<QelStepperSlider>(
        QString::fromLatin1(s.key),
        [this, &s, values, shown] {
          QelStepperSlider::Options o;
          o.accent = app::QelColors::accent();
          o.format = s.format;
          o.label = s.label;
          o.min = s.min;
          o.max = s.max;
          o.step = 1;
          o.value = shown;
          o.defaultValue = s.def;
          o.info = s.info;
          // A move with all channels chosen overwrites all three: red 40, green 50 and blue 60
          // become 55 each when the slider goes to 55. With one channel chosen the other two stay
          // as they are.
          o.onChanged = [this, values](double v) {
            if (!values)
              hue_ = v;
            else if (chan_ == 0)
              values->fill(v);
            else
              (*values)[chan_ - 1] = v;
            // Both calls read the working values, so they must come after the write above. The
            // rebuild also brings the unapplied-colour warning and the Apply button up to date.
            rebuild();
            previewGrade();
          };
          auto* slider = new QelStepperSlider(o);
          slider->setObjectName(QString::fromLatin1(s.key));
          return slider;
        },
        [shown](QelStepperSlider* slider) { slider->setValue(shown); });
  }
}

}  // namespace app::ui
