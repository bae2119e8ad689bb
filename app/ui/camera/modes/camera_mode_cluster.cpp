/*
 * Shows three labelled camera pickers and turns a pick into a reconfigure call. CameraModeMenus
 * supplies the entries and also translates the picked value back into a size and frame rate, so
 * this widget holds no mode logic. A pick leaves modes_ as it is; the menus change when setModes()
 * receives different modes, which rebuilds the rows from scratch.
 */
#include "app/ui/camera/modes/camera_mode_cluster.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/common/ui_language.h"
#include "app/ui/kit/controls/qel_dropdown.h"
#include "app/ui/kit/popover.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/kit/surfaces/labels.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {
namespace {

constexpr char32_t kRatioGlyph = 0xE0A3;
constexpr char32_t kQualityGlyph = 0xE30F;
constexpr char32_t kSpeedGlyph = 0xE5E0;

}  // namespace

CameraModeCluster::CameraModeCluster(const CameraStreamModes& modes, Reconfigure action, QWidget* parent)
    : QWidget(parent), modes_(modes), action_(std::move(action)) {
  setObjectName(QStringLiteral("camera-mode-cluster"));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  // Needs column_, which it empties and fills again.
  rebuild();
}

void CameraModeCluster::setModes(const CameraStreamModes& modes) {
  if (modes == modes_) return;
  modes_ = modes;
  rebuild();
}

// An empty request means the pick matched nothing in the current modes, and it is dropped; so is a
// pick made while no action is set.
void CameraModeCluster::reconfigure(const std::optional<CameraReconfigRequest>& request) {
  if (request && action_) action_(request->w, request->h, request->fps);
}

// The returned widget has no parent yet, so the caller must put it into a layout or row that takes
// it over.
QWidget* CameraModeCluster::menuButton(const StockIcon& icon, const QList<CameraMenuEntry>& entries,
                                       const QString& trigger, std::function<void(const QVariant&)> action,
                                       int minWidth) {
  if (!entries.isEmpty()) {
    QelDropdown::Options o;
    // The first entry is the fallback when none is selected. With a current ratio of 3:2, which is
    // not offered, the trigger still reads "3:2" while the value is the first entry's.
    o.value = entries.first().value;
    for (const auto& e : entries) {
      if (e.selected) {
        o.value = e.value;
        break;
      }
    }
    for (const auto& e : entries) o.items.append({e.value, e.label});
    o.onChanged = std::move(action);
    o.label = trigger;
    o.expand = true;
    o.minWidth = minWidth;
    o.maxWidth = kMenuMaxWidth;
    o.icon = icon;
    auto* dd = new QelDropdown(std::move(o));
    dd->setMaximumWidth(kMenuMaxWidth);
    return dd;
  }
  // Nothing to pick: the trigger shows the current value and cannot open.
  auto* content = new QWidget;
  auto* row = new QHBoxLayout(content);
  row->setContentsMargins(11, 0, 8, 0);
  row->setSpacing(6);
  const QColor muted = app::QelColors::textMuted();
  row->addWidget(new QelIcon(icon, 14, muted));
  auto* text = new QelElidedText(trigger, app::QelType::body(13).font(), muted);
  row->addWidget(text, 1);
  row->addWidget(new QelChevron(app::QelColors::accent(), 13, muted));
  auto* frame = new QelTriggerFrame(app::QelColors::accent(), content, app::QelColors::glassBorder(), {});
  // Both the frame's own switch and the widget's enabled state are turned off.
  frame->setFrameEnabled(false);
  frame->setEnabled(false);
  frame->setFixedHeight(28);
  frame->setMinimumWidth(minWidth);
  frame->setMaximumWidth(kMenuMaxWidth);
  frame->setAccessibleName(trigger);
  return frame;
}

void CameraModeCluster::rebuild() {
  // takeAt() hands over the layout item, which is deleted here; that does not delete the row
  // widget, so the widget is released separately.
  while (auto* item = column_->takeAt(0)) {
    if (auto* w = item->widget()) {
      w->hide();
      // Later: the pick that rebuilt the cluster may still be running in one of them.
      w->deleteLater();
    }
    delete item;
  }
  const CameraModeMenus menus(modes_);

  const CameraMenu ratio = menus.ratioMenu();
  auto* ratioButton = menuButton(StockIcon{kRatioGlyph}, ratio.entries, ratio.trigger, [this](const QVariant& v) {
    // Builds the menus again from modes_ at pick time, because the local one in rebuild() is gone
    // by then. A reference to it would dangle.
    reconfigure(CameraModeMenus(modes_).pickRatio(v.toString()));
  });
  ratioButton->setObjectName(QStringLiteral("cam-ratio"));
  auto* ratioRow = new LabeledRow(app::tr(QStringLiteral("Tỉ lệ"), QStringLiteral("Aspect ratio")), ratioButton);
  column_->addWidget(ratioRow);

  const CameraMenu res = menus.resolutionMenu();
  auto* resButton = menuButton(
      StockIcon{kQualityGlyph}, res.entries, res.trigger,
      [this](const QVariant& v) { reconfigure(CameraModeMenus(modes_).pickResolution(v.toInt())); },
      kResolutionMinWidth);
  resButton->setObjectName(QStringLiteral("cam-resolution"));
  column_->addWidget(new LabeledRow(app::tr(QStringLiteral("Độ phân giải"), QStringLiteral("Resolution")), resButton));

  const CameraMenu fps = menus.fpsMenu();
  auto* fpsButton = menuButton(StockIcon{kSpeedGlyph}, fps.entries, fps.trigger, [this](const QVariant& v) {
    reconfigure(CameraModeMenus(modes_).pickFps(v.toInt()));
  });
  fpsButton->setObjectName(QStringLiteral("cam-fps"));
  column_->addWidget(new LabeledRow(QStringLiteral("FPS"), fpsButton));
}

}  // namespace app::ui
