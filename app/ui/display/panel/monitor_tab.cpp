// The Monitor tab: the display, its status, mode, scale and topology rows, and for the virtual
// display the Tablet and Input groups; for a physical display the note on what it lacks.
#include "app/ui/display/panel/display_panel.h"

#include <QLabel>

#include "app/common/async.h"
#include "app/common/ui_language.h"
#include "app/controller/dashboard_controller.h"
#include "app/ui/display/panel/panel_rows.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/kit/surfaces/labels.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {

// Gives the diagonal in inches and where the size came from, or nothing when the display has no
// entry or no usable size.
std::optional<PhysicalSummary> DisplayPanel::physicalOf(const DisplayInfo& d) const {
  const auto all = controller_.displayPhysical();
  const auto it = all.find(d.gdiName);
  if (it == all.end()) return std::nullopt;
  const DisplayPhysical& p = it.value();
  // The negated comparison turns away zero and negative sizes, and NaN as well where the size is
  // floating-point.
  if (!(p.sizeMm.width > 0) || !(p.sizeMm.height > 0)) return std::nullopt;
  return PhysicalSummary{panel_logic::diagonalInch(p.sizeMm.width, p.sizeMm.height), p.source};
}

// Copies the controller's fit results into the entry type that the panel_logic functions take; no
// results give an empty list.
QList<FitEntry> DisplayPanel::fitsOf(const QString& gdiName) const {
  QList<FitEntry> out;
  for (const ResFit& f : controller_.displayFits(gdiName)) out.append({f.resKey, f.shiftPx, f.pushed});
  return out;
}

// Fills the tab from top to bottom: the display choice, its status, then mode, scale and topology,
// and last the part that depends on whether the display is virtual. With no display a single line
// of text replaces all of it.
void DisplayPanel::displayTab() {
  const auto d = display();
  if (!d) {
    rows_->row<QelElidedText>(QStringLiteral("no-displays"), [] {
      return new QelElidedText(app::tr(QStringLiteral("Chưa thấy màn nào — Windows chưa báo danh sách màn."),
                                       QStringLiteral("No displays yet — Windows has not reported any.")),
                               app::QelType::body(13).font(), app::QelColors::textMuted(), 3);
    });
    return;
  }
  const auto holder = screenHolderName();
  const QMap<QString, int> numbers = displayNumbers(controller_.displays());
  DropdownRowSpec monitor;
  monitor.key = QStringLiteral("monitor");
  monitor.label = app::tr(QStringLiteral("Màn"), QStringLiteral("Monitor"));
  monitor.info = app::tr(
      QStringLiteral("Đồng bộ với màn đang chọn trên sơ đồ bên phải. Chỉnh được cả màn vật lý; cài đặt stream (FPS, "
                     "codec, chất lượng, màu ảnh) ở tab Stream · Màu ảnh chỉ dành cho màn ảo."),
      QStringLiteral("Synced with the display selected on the diagram. Physical displays can be adjusted too; stream "
                     "settings (FPS, codec, quality, colors) in the Stream · Colors tabs apply to the virtual display "
                     "only."));
  for (const DisplayInfo& each : controller_.displays())
    monitor.options.append({each.gdiName, panel_logic::displayLabel(each, numbers, physicalOf(each), holder)});
  monitor.value = d->gdiName;
  monitor.minWidth = 156;
  // A choice too wide beside the label goes under it, whole; only a long device name is cut.
  monitor.stack = true;
  // The choice goes straight to the controller and into no field of the panel; onVmChanged() is
  // where the panel takes up a new selection. Empty values are ignored.
  monitor.onChanged = [this](const QVariant& v) {
    if (v.isValid() && !v.toString().isEmpty()) controller_.selectDisplay(v.toString());
  };
  dropdownRow(*rows_, monitor);

  const QString stat = panel_logic::statLine(*d, physicalOf(*d), holder);
  // The update function holds stat by reference, so it may run only during this call. Setting the
  // text there keeps an existing line current.
  rows_->row<QelElidedText>(
      QStringLiteral("stat-line"),
      [] { return new QelElidedText({}, app::QelType::mono(11).font(), app::QelColors::textMuted(), 2); },
      [&stat](QelElidedText* t) { t->setText(stat); });
  rows_->spacing(6);

  modeRows(*d);
  // The scale row is left out only for a virtual display that is cloned; a cloned physical display
  // keeps it.
  if (!(d->isVirtual && d->cloned)) scaleRow(*d);
  topologyRow();

  if (d->isVirtual) {
    tabletRows();
    // The note below is for physical displays only. Its dismissal is kept outside the panel, so a
    // panel opened later in the same run leaves it out too.
    inputRows();
  } else if (!physicalNoteDismissed()) {
    rows_->spacing(10);
    rows_->row<PanelNote>(QStringLiteral("physical-note"), [this] {
      return new PanelNote(
          app::tr(QStringLiteral("Màn vật lý: không có FPS · codec · chất lượng · bàn phím cảm ứng · màu ảnh — các "
                                 "mục đó thuộc stream sang tablet (tab Stream · Màu ảnh, và nhóm Tablet khi chọn màn "
                                 "ảo)."),
                  QStringLiteral("Physical display: no FPS · codec · quality · touch keyboard · colors — those belong "
                                 "to the stream to the tablet (Stream · Colors tabs, and the Tablet group when the "
                                 "virtual display is selected).")),
          app::tr(QStringLiteral("Đã hiểu"), QStringLiteral("Got it")), [this] {
            setPhysicalNoteDismissed(true);
            rebuild();
          });
    });
  }
}

// Adds the resolution and refresh-rate rows and, where there is something to say, a line on how
// the resolution fits. Choices made here are only held in pendingResKey_ and pendingHz_ until
// onApply() sends them.
void DisplayPanel::modeRows(const DisplayInfo& d) {
  const auto modes = controller_.modesFor(d.gdiName);
  const auto resolutions = panel_logic::resolutionsOf(d, modes);
  // Until there are resolutions to list, one line of text stands in for the rows, and a later pass
  // replaces it.
  if (resolutions.isEmpty()) {
    rows_->row<QelElidedText>(QStringLiteral("reading-modes"), [] {
      return new QelElidedText(app::tr(QStringLiteral("Đang đọc chế độ của màn…"),
                                       QStringLiteral("Reading display modes…")),
                               app::QelType::body(13).font(), app::QelColors::textMuted());
    });
    return;
  }
  const bool mirrored = d.cloned;
  // A mirrored display cannot choose its resolution here, so its fits are left empty and feed
  // neither the suggestion nor the line at the end.
  const QList<FitEntry> fits = mirrored ? QList<FitEntry>{} : fitsOf(d.gdiName);
  const auto suggested = panel_logic::suggestedKey(fits);
  const auto key = panel_logic::selectedResKey(d, modes, pendingResKey_);

  DropdownRowSpec res;
  res.key = QStringLiteral("resolution");
  res.label = app::tr(QStringLiteral("Độ phân giải"), QStringLiteral("Resolution"));
  if (mirrored)
    res.info = app::tr(QStringLiteral("Đang phản chiếu — độ phân giải theo màn chính của máy tính."),
                       QStringLiteral("Mirroring — resolution follows the PC main display."));
  for (const ResolutionChoice& r : resolutions) {
    QString text = r.label;
    if (suggested && r.key == *suggested) text += QStringLiteral(" · ") + app::tr(QStringLiteral("Gợi ý"), QStringLiteral("Suggested"));
    res.options.append({r.key, text});
  }
  res.value = key.value_or(QString());
  res.enabled = !mirrored;
  res.onChanged = [this](const QVariant& v) {
    if (!v.isValid()) return;
    pendingResKey_ = v.toString();
    // Rates belong to a resolution, so a held rate is dropped with the old one: 144 Hz picked for
    // one size may not exist for the next.
    pendingHz_.reset();
    rebuild();
  };
  dropdownRow(*rows_, res);

  const QList<int> rates = panel_logic::hzFor(modes, key);
  const auto hz = panel_logic::selectedHz(d, modes, key, pendingHz_);
  DropdownRowSpec rate;
  rate.key = QStringLiteral("refresh-rate");
  rate.label = app::tr(QStringLiteral("Tần số quét"), QStringLiteral("Refresh rate"));
  for (int r : rates) rate.options.append({r, QStringLiteral("%1 Hz").arg(r)});
  // With no selected rate the first listed one is shown: for 60 and 120 that is 60. This only
  // fills the row and does not set pendingHz_. An empty list gives an invalid value.
  rate.value = hz ? QVariant(*hz) : (rates.isEmpty() ? QVariant() : QVariant(rates.first()));
  rate.enabled = !mirrored;
  rate.onChanged = [this](const QVariant& v) {
    if (!v.isValid()) return;
    pendingHz_ = v.toInt();
    rebuild();
  };
  dropdownRow(*rows_, rate);

  // Warning and note have different keys because the kind is fixed when the line is built and an
  // update changes only the text. Going from one kind to the other therefore needs another row.
  if (const auto line = panel_logic::fitLine(fits, key, resolutions)) {
    rows_->row<PanelLine>(
        line->warning ? QStringLiteral("fit-warning") : QStringLiteral("fit-note"),
        [&line] { return new PanelLine(line->warning, line->text, panel_logic::fitInfo()); },
        [&line](PanelLine* l) { l->setText(line->text); });
  }
}

// Unlike the resolution, a new scale is sent as soon as it is picked and does not wait for Apply.
void DisplayPanel::scaleRow(const DisplayInfo& d) {
  const auto scale = controller_.scaleFor(d.gdiName);
  const QString label = app::tr(QStringLiteral("Tỉ lệ"), QStringLiteral("Scale"));
  // An unknown or unsupported scale, or an empty list, shows a dash under a key of its own, since
  // this row is a label and not a dropdown.
  if (!scale || !scale->supported || scale->available.isEmpty()) {
    rows_->row<LabeledRow>(QStringLiteral("scale-none"), [&label] {
      auto* dash = new QLabel(QStringLiteral("—"));
      dash->setFont(app::QelType::body(13).font());
      return new LabeledRow(label, dash);
    });
    return;
  }
  DropdownRowSpec spec;
  spec.key = QStringLiteral("scale");
  spec.label = label;
  for (qint64 pct : scale->available) spec.options.append({int(pct), QStringLiteral("%1%").arg(pct)});
  // A current scale missing from the list falls back to the first entry: 110 with 100, 125 and 150
  // available shows 100%.
  spec.value = int(scale->available.contains(scale->current) ? scale->current : scale->available.first());
  spec.onChanged = [this](const QVariant& v) {
    // Asks for the display when the choice is made; the reference d belongs to the pass that built
    // the row and may be gone by then.
    const auto now = display();
    if (!v.isValid() || !now) return;
    // Passing false keeps a successful change quiet; a failure still shows its reason and redraws
    // the rows.
    showOutcome(controller_.applyDisplayScale(v.toInt(), now->gdiName), false);
  };
  dropdownRow(*rows_, spec);
}

// The mode covers all displays, so the row takes no display and is shown for physical and virtual
// ones alike.
void DisplayPanel::topologyRow() {
  DropdownRowSpec spec;
  spec.key = QStringLiteral("topology");
  spec.label = app::tr(QStringLiteral("Chế độ"), QStringLiteral("Mode"));
  spec.info = app::tr(
      QStringLiteral("Phản chiếu = Windows nhân bản màn chính ra mọi màn đang nối (như Win+P). Áp ngay, kể cả khi "
                     "chưa stream; QEL trả về Mở rộng khi thoát."),
      QStringLiteral("Mirror = Windows duplicates the main display on every connected display (like Win+P). Applies "
                     "at once, even before streaming; QEL restores Extend on exit."));
  spec.options = {{QStringLiteral("extend"), app::tr(QStringLiteral("Mở rộng"), QStringLiteral("Extend"))},
                  {QStringLiteral("mirror"), app::tr(QStringLiteral("Phản chiếu"), QStringLiteral("Mirror"))}};
  // Read from the controller on each pass, with no held value in the panel, so the row never adds
  // to what waits for Apply.
  spec.value = controller_.screenMirror() ? QStringLiteral("mirror") : QStringLiteral("extend");
  spec.onChanged = [this](const QVariant& v) {
    if (!v.isValid()) return;
    // The two option keys come down to one flag: "mirror" turns mirroring on, and any other valid
    // value turns it off.
    app::spawn(controller_.setScreenMirror(v.toString() == QStringLiteral("mirror")));
  };
  dropdownRow(*rows_, spec);
}

}  // namespace app::ui
