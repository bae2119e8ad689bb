/*
 * Runs the frame around the three tabs: it holds the choices not yet applied, compares them with
 * the controller and draws everything again through rebuild(). Controller changes arrive in
 * onVmChanged(), which drops choices that belonged to another display before it redraws. User
 * edits change the working fields and also end in rebuild(), which fills the rows of the effective
 * tab and sets the state of the Apply button. onApply() hands the held choices to the controller,
 * and the destructor reverts a preview that was not committed. The chosen tab and the dismissed
 * note live outside the panel, so the next panel finds them.
 */
#include "app/ui/display/panel/display_panel.h"

#include <QVBoxLayout>

#include <cmath>

#include "app/common/async.h"
#include "app/common/ui_language.h"
#include "app/controller/dashboard_controller.h"
#include "app/services/screen/encoder_gpu_pref.h"
#include "app/ui/display/panel/panel_rows.h"
#include "app/ui/kit/scroll_view.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/motion/transitions/qel_sliding_select.h"
#include "app/ui/shell/toast.h"
#include "app/ui/theme/qel_colors.h"

namespace app::ui {
namespace {

DisplayTab g_rememberedTab = DisplayTab::display;
bool g_physicalNoteDismissed = false;

// The order here is the order of tabs_ and of the strip; rebuild() and subTab() turn a tab into a
// position with it, so all three must stay in step.
const QList<DisplayTab>& allTabs() {
  static const QList<DisplayTab> tabs{DisplayTab::display, DisplayTab::stream, DisplayTab::color};
  return tabs;
}

}  // namespace

QString displayTabName(DisplayTab tab) {
  switch (tab) {
    case DisplayTab::display: return QStringLiteral("display");
    case DisplayTab::stream: return QStringLiteral("stream");
    case DisplayTab::color: return QStringLiteral("color");
  }
  return {};
}

QString displayTabLabel(DisplayTab tab) {
  switch (tab) {
    case DisplayTab::display: return app::tr(QStringLiteral("Hiển thị"), QStringLiteral("Monitor"));
    case DisplayTab::stream: return QStringLiteral("Stream");
    case DisplayTab::color: return app::tr(QStringLiteral("Màu ảnh"), QStringLiteral("Colors"));
  }
  return {};
}

DisplayTab DisplayPanel::rememberedTab() { return g_rememberedTab; }
void DisplayPanel::setRememberedTab(DisplayTab tab) { g_rememberedTab = tab; }
bool DisplayPanel::physicalNoteDismissed() { return g_physicalNoteDismissed; }
void DisplayPanel::setPhysicalNoteDismissed(bool dismissed) { g_physicalNoteDismissed = dismissed; }

// The working values are loaded before any comparison with the controller, and rebuild() comes
// last because it uses the strip, the rows, the warning and the Apply button.
DisplayPanel::DisplayPanel(DashboardController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller), tab_(g_rememberedTab) {
  setObjectName(QStringLiteral("display-panel"));
  loadGrade(controller_.imageGrade());
  qualityPct_ = controller_.streamQualityPct();
  // Both names are recorded now so that the first change signal is not taken for a new selection,
  // which would throw away the remembered tab.
  lastSelectedGdi_ = controller_.selectedGdiName();
  if (const auto d = controller_.selectedDisplay()) lastShownGdi_ = d->gdiName;

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  QList<QWidget*> items;
  for (DisplayTab t : allTabs()) {
    auto* tab = new PanelSubTab(displayTabName(t), displayTabLabel(t), [this, t] { setTab(t); });
    tabs_.append(tab);
    items.append(tab);
  }
  app::QelSlidingSelect::Options opts;
  opts.pillColor = app::QelColors::accent();
  opts.pillRadius = 999;
  opts.expand = true;
  strip_ = new app::QelSlidingSelect(items, 0, opts);
  strip_->setObjectName(QStringLiteral("display-subtabs"));
  column->addWidget(strip_);
  column->addSpacing(12);

  rows_ = new KeyedRows;
  scroll_ = new QelScrollView(rows_, app::QelColors::textMuted(), QMargins(0, 0, 6, 8), 0,
                              QStringLiteral("panel-display"), app::QelMotion::clock());
  column->addWidget(scroll_, 1);

  colorWarn_ = new PanelLine(true, app::tr(QStringLiteral("Màu chưa áp dụng — rời tab sẽ hoàn lại"),
                                           QStringLiteral("Colors not applied — leaving the tab reverts them")));
  colorWarn_->setObjectName(QStringLiteral("color-dirty-warning"));
  column->addWidget(colorWarn_);
  column->addSpacing(8);
  apply_ = new PanelApplyButton(app::tr(QStringLiteral("Áp dụng"), QStringLiteral("Apply")), [this] { onApply(); });
  column->addWidget(apply_);

  connect(&controller_, &DashboardController::changed, this, &DisplayPanel::onVmChanged);
  // Without a GPU preference object the panel still works; it just has no such changes to follow.
  if ((gpu_ = gpuPref())) {
    connect(gpu_, &EncoderGpuPref::changed, this, &DisplayPanel::rebuild);
    app::spawn(gpu_->refreshGpus());
  }
  rebuild();
}

DisplayPanel::~DisplayPanel() {
  // Must come before the revert: a change signal sent during it would otherwise call rebuild() on
  // a panel that is being destroyed.
  disconnect(&controller_, nullptr, this, nullptr);
  // An unapplied preview is dropped: the stored grade goes to the caster again.
  if (!controller_.isDisposed()) controller_.revertImageGrade();
}

// The object given in the controller's context wins over the shared instance. A logic_error from
// instance() is taken as "none", so callers must expect null.
EncoderGpuPref* DisplayPanel::gpuPref() const {
  if (EncoderGpuPref* own = controller_.context().deps.gpuPref) return own;
  try {
    return &EncoderGpuPref::instance();
  } catch (const std::logic_error&) {
    return nullptr;
  }
}

// An empty display list means no display, whatever selection the controller still holds.
std::optional<DisplayInfo> DisplayPanel::display() const {
  if (controller_.displays().isEmpty()) return std::nullopt;
  return controller_.selectedDisplay();
}

bool DisplayPanel::streamTabsEnabled() const {
  const auto d = display();
  return d && d->isVirtual;
}

bool DisplayPanel::tabEnabled(DisplayTab tab) const { return tab == DisplayTab::display || streamTabsEnabled(); }

// Falls back to the Monitor tab without changing tab_. If the display list goes empty while Stream
// is chosen, Monitor is shown, and Stream returns with the virtual display as long as the
// selection stayed the same.
DisplayTab DisplayPanel::effectiveTab() const { return tabEnabled(tab_) ? tab_ : DisplayTab::display; }

void DisplayPanel::setTab(DisplayTab tab) {
  if (tab == tab_) return;
  tab_ = tab;
  g_rememberedTab = tab;
  rebuild();
}

std::optional<QString> DisplayPanel::screenHolderName() const {
  return panel_logic::holderName(controller_.sessions(), controller_.screenHolderId());
}

// The selected name and the display actually shown are compared separately, each with its own
// effect. A new selection returns to the Monitor tab, for later panels too. A different shown
// display drops the held resolution and rate, because they were picked from the earlier display's
// modes.
void DisplayPanel::onVmChanged() {
  const auto selected = controller_.selectedGdiName();
  if (selected != lastSelectedGdi_) {
    lastSelectedGdi_ = selected;
    tab_ = DisplayTab::display;
    g_rememberedTab = DisplayTab::display;
  }
  const auto shown = controller_.selectedDisplay();
  const std::optional<QString> shownGdi = shown ? std::optional<QString>(shown->gdiName) : std::nullopt;
  if (shownGdi != lastShownGdi_) {
    lastShownGdi_ = shownGdi;
    pendingResKey_.reset();
    pendingHz_.reset();
  }
  // The rows show the controller's values, so every change is shown.
  rebuild();
}

// Resolves the resolution first and then the rate within it, with the same calls that modeRows()
// and onApply() use, so the rows, the Apply button and the mode sent agree.
bool DisplayPanel::modePending() const {
  const auto d = display();
  if (!d) return false;
  const auto modes = controller_.modesFor(d->gdiName);
  const auto key = panel_logic::selectedResKey(*d, modes, pendingResKey_);
  return panel_logic::modePending(d, key, panel_logic::selectedHz(*d, modes, key, pendingHz_));
}

// Rounds the working values to whole numbers, the form the controller stores. Since colorDirty()
// compares the rounded grade, a slider at 50.3 over a stored 50 does not count as a change.
ImageGrade DisplayPanel::buildGrade() const {
  ImageGrade g;
  for (int i = 0; i < 3; ++i) {
    g.brightness[i] = int(std::lround(br_[i]));
    g.contrast[i] = int(std::lround(co_[i]));
    g.gamma[i] = int(std::lround(ga_[i]));
    g.vibrance[i] = int(std::lround(vib_[i]));
  }
  g.hue = int(std::lround(hue_));
  return g;
}

bool DisplayPanel::colorDirty() const { return !(buildGrade() == controller_.imageGrade()); }

bool DisplayPanel::pending() const {
  if (colorDirty() || modePending()) return true;
  // The percentage counts only under the custom quality; with another setting a differing value
  // does not light the Apply button.
  return controller_.streamQuality() == QStringLiteral("custom") && qualityPct_ != controller_.streamQualityPct();
}

void DisplayPanel::loadGrade(const ImageGrade& g) {
  for (int i = 0; i < 3; ++i) {
    br_[i] = g.brightness[i];
    co_[i] = g.contrast[i];
    ga_[i] = g.gamma[i];
    vib_[i] = g.vibrance[i];
  }
  hue_ = g.hue;
}

void DisplayPanel::showOutcome(QCoro::Task<std::optional<SetModeResult>> change, bool done) {
  // Everything the coroutine needs comes in as a parameter, because parameters are kept in its
  // frame. Captures would belong to the closure, which is gone once showOutcome() returns, while
  // the coroutine may still be waiting.
  auto report = [](QPointer<DisplayPanel> panel, QCoro::Task<std::optional<SetModeResult>> change,
                   bool done) -> QCoro::Task<> {
    std::optional<SetModeResult> result;
    QString failed;
    try {
      result = co_await std::move(change);
      if (result && !result->success) failed = result->message;
    } catch (...) {
      failed = currentExceptionText();
    }
    // The panel may have been destroyed during the wait; the QPointer is then null and nothing
    // below may touch it.
    if (!panel) co_return;
    if (failed.isEmpty()) {
      if (done) QelToast::show(panel, app::tr(QStringLiteral("Đã áp dụng."), QStringLiteral("Applied.")));
      co_return;
    }
    QelToast::show(panel, app::tr(QStringLiteral("Chưa áp dụng được: "), QStringLiteral("Not applied: ")) + failed);
    panel->rebuild();
  };
  app::spawn(report(QPointer<DisplayPanel>(this), std::move(change), done));
}

// Sends the mode only if it differs from the display's, the quality only if its percentage
// changed, and the grade every time. Only the mode change's answer decides the toast; the other
// two are spawned and not followed here.
void DisplayPanel::onApply() {
  std::optional<QCoro::Task<std::optional<SetModeResult>>> modeChange;
  if (const auto d = display(); d && modePending()) {
    const auto modes = controller_.modesFor(d->gdiName);
    const auto key = panel_logic::selectedResKey(*d, modes, pendingResKey_);
    const auto hz = panel_logic::selectedHz(*d, modes, key, pendingHz_);
    if (const auto size = key ? panel_logic::splitResKey(*key) : std::nullopt) {
      // Not awaited here: the toast waits for its answer.
      modeChange.emplace(controller_.applyDisplayMode(size->first, size->second, hz.value_or(0), d->gdiName));
      // The choice is handed over, so it is no longer held: the rebuild below shows the
      // controller's values again, and a refused mode does not stay selected.
      pendingResKey_.reset();
      pendingHz_.reset();
    }
  }
  if (qualityPct_ != controller_.streamQualityPct()) app::spawn(controller_.setStreamQualityPercent(qualityPct_));
  app::spawn(controller_.commitImageGrade(buildGrade()));
  if (modeChange) {
    showOutcome(std::move(*modeChange), true);
  } else {
    QelToast::show(this, app::tr(QStringLiteral("Đã áp dụng."), QStringLiteral("Applied.")));
  }
  rebuild();
}

QWidget* DisplayPanel::row(const QString& key) const { return rows_->find(key); }
QStringList DisplayPanel::rowKeys() const { return rows_->keys(); }
// A tab missing from the list gives index -1, for which value() returns null.
PanelSubTab* DisplayPanel::subTab(DisplayTab tab) const { return tabs_.value(allTabs().indexOf(tab)); }

// One pass redraws the whole panel from the current state. A call made during a pass only sets
// again_, so the rows are never begun twice; five such calls still lead to a single further pass.
void DisplayPanel::rebuild() {
  // A row's callback may change the controller, which asks for another pass while this one runs.
  if (building_) {
    again_ = true;
    return;
  }
  building_ = true;
  // Cleared at the start, so that only requests made during this pass cause another.
  again_ = false;
  const QString tip = app::tr(
      QStringLiteral("Chọn Màn ảo (tablet đang chiếu) trên sơ đồ để chỉnh stream."),
      QStringLiteral("Select the virtual display (the tablet showing the screen) on the diagram to adjust the stream."));
  // Worked out once, so the sub-tabs, the strip and the rows of this pass all follow the same tab.
  const DisplayTab shown = effectiveTab();
  for (int i = 0; i < tabs_.size(); ++i) {
    const DisplayTab t = allTabs()[i];
    tabs_[i]->setAvailable(tabEnabled(t), tip);
    tabs_[i]->setSelected(t == shown);
  }
  strip_->setSelected(int(allTabs().indexOf(shown)));

  rows_->begin();
  switch (shown) {
    case DisplayTab::display: displayTab(); break;
    case DisplayTab::stream: streamTab(); break;
    case DisplayTab::color: colorTab(); break;
  }
  rows_->end();

  colorWarn_->setVisible(colorDirty());
  apply_->setPending(pending());
  // Has to be cleared before the repeat below, or that call would find a pass running and return
  // without drawing.
  building_ = false;
  if (again_) rebuild();
}

}  // namespace app::ui
