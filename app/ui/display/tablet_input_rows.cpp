// The Tablet and Input groups of the Monitor tab for the virtual display: backlight, touch
// acceptance, the touch keyboard and the pen pressure curve with its chart. Every control acts
// at once through the controller.
#include "app/ui/display/display_panel.h"

#include <cmath>

#include "app/common/async.h"
#include "app/common/ui_language.h"
#include "app/controller/dashboard_controller.h"
#include "app/ui/display/panel_rows.h"
#include "app/ui/display/pen_curve_chart.h"
#include "app/ui/kit/controls/qel_sliders.h"
#include "app/ui/kit/dialogs/virtual_touch_dialog.h"
#include "app/ui/kit/surfaces/labels.h"
#include "app/ui/theme/qel_colors.h"

namespace app::ui {

// Has to run within a pass on rows_, after the rows that should stand above it. The group label
// has a constant key, so it is made once and then kept.
void DisplayPanel::tabletRows() {
  rows_->spacing(12);
  rows_->row<GroupLabel>(QStringLiteral("group-tablet"), [] { return new GroupLabel(QStringLiteral("Tablet")); });
  const bool manual = controller_.tabletBrightnessManual();
  // The switch shows the opposite of the stored flag, and its handler turns it back. Switching it
  // on passes true, which stores manual as false, and the next pass then leaves out the brightness
  // slider.
  switchRow(*rows_, QStringLiteral("tablet-auto-brightness"),
            app::tr(QStringLiteral("Độ sáng tự động"), QStringLiteral("Auto brightness")), !manual,
            [this](bool v) { controller_.setTabletBrightnessManual(!v); });
  if (manual) {
    const double value = controller_.tabletBrightness();
    rows_->row<QelStepperSlider>(
        QStringLiteral("tablet-brightness"),
        [this, value] {
          QelStepperSlider::Options o;
          o.accent = app::QelColors::accent();
          o.format = [](double v) { return QStringLiteral("%1%").arg(std::lround(v)); };
          o.label = app::tr(QStringLiteral("Độ sáng"), QStringLiteral("Brightness"));
          // Goes to the controller on each change, rounded to a whole percent, so 41.6 is sent as
          // 42. The slider keeps this first callback while its row lives, so it captures the panel
          // and not a value from the pass.
          o.onChanged = [this](double v) { controller_.setTabletBrightness(int(std::lround(v))); };
          o.min = 0;
          o.max = 100;
          o.step = 1;
          o.value = value;
          o.showReset = false;
          auto* s = new QelStepperSlider(o);
          s->setObjectName(QStringLiteral("tablet-brightness"));
          return s;
        },
        [value](QelStepperSlider* s) { s->setValue(value); });
  }
  // Two conditions make one switch: touch that is allowed on the tablet still shows as off while
  // virtualTouchOff() holds.
  const bool touchOn = controller_.tabletTouchAllowed() && !controller_.virtualTouchOff();
  switchRow(*rows_, QStringLiteral("tablet-touch"), app::tr(QStringLiteral("Cảm ứng"), QStringLiteral("Touch")), touchOn,
            [this](bool v) {
              controller_.setTabletTouchAllowed(v);
              // The check follows only when touch is turned on, and after the setting has been
              // passed on. The QPointer turns null if the panel is destroyed before the check is
              // done with it.
              if (v) app::spawn(checkVirtualTouchAfterEnable(QPointer<QWidget>(this), controller_));
            });
}

// Like tabletRows(), adds to the pass under way; the chart is requested last so that it sits right
// below the drop-down it illustrates.
void DisplayPanel::inputRows() {
  rows_->spacing(12);
  rows_->row<GroupLabel>(QStringLiteral("group-input"),
                         [] { return new GroupLabel(app::tr(QStringLiteral("Nhập liệu"), QStringLiteral("Input"))); });
  switchRow(*rows_, QStringLiteral("touch-keyboard"),
            app::tr(QStringLiteral("Bàn phím cảm ứng"), QStringLiteral("Touch keyboard")),
            controller_.touchKeyboardAuto(), [this](bool v) { controller_.setTouchKeyboardAuto(v); });

  DropdownRowSpec pen;
  pen.key = QStringLiteral("pen-pressure");
  pen.label = app::tr(QStringLiteral("Lực bút"), QStringLiteral("Pen pressure"));
  pen.info = app::tr(
      QStringLiteral("Tăng sớm: ấn vừa tay đã đậm, hợp bút cần đè mạnh (S Pen). Đều: giữ nguyên lực của bút. Tăng "
                     "muộn: phải ấn mạnh hơn mới đậm. Không có vùng chết — nét chạm nhẹ nhất vẫn được giữ."),
      QStringLiteral("Early: a medium press already gives a full line — good for pens that need a hard press (S Pen). "
                     "Linear: the pen’s own pressure. Late: press harder for a full line. No dead zone — the lightest "
                     "touch is always kept."));
  // Options carry the curve's name instead of the enum, since the value has to turn into text for
  // the row's key; penCurveByName maps it back in the handler.
  pen.options = {{penCurveName(PenCurve::early), app::tr(QStringLiteral("Tăng sớm"), QStringLiteral("Early"))},
                 {penCurveName(PenCurve::linear), app::tr(QStringLiteral("Đều"), QStringLiteral("Linear"))},
                 {penCurveName(PenCurve::late), app::tr(QStringLiteral("Tăng muộn"), QStringLiteral("Late"))}};
  // Read once, so the drop-down and the chart agree within a pass.
  const PenCurve curve = controller_.penCurve();
  pen.value = penCurveName(curve);
  pen.onChanged = [this](const QVariant& v) {
    // A name that maps to no curve leaves the current one in place.
    if (const auto c = penCurveByName(v.toString())) controller_.setPenCurve(*c);
  };
  dropdownRow(*rows_, pen);
  rows_->row<PenCurveChart>(
      QStringLiteral("pen-curve-chart"), [curve] { return new PenCurveChart(curve, app::QelColors::textTitle()); },
      [curve](PenCurveChart* chart) {
        chart->setCurve(curve);
        // Set on each pass as well as at creation, so a kept chart picks up a changed theme
        // colour.
        chart->setColor(app::QelColors::textTitle());
      });
}

}  // namespace app::ui
