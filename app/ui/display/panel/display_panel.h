#pragma once
// The settings panel of the Display mode: three tabs (Monitor, Stream, Colors) over one Apply
// button. Monitor adjusts the selected display (and, for the virtual display, the tablet and its
// input); Stream and Colors set the stream to the tablet and are open only while the virtual
// display is selected. The panel re-reads the controller on each change; what it holds back
// (a resolution, a refresh rate, the custom quality, the colour grade) waits for Apply, and an
// unapplied colour preview is dropped when the panel goes.
//
// Lifetime: made by the Display mode with the controller, which outlives it; removing it (leaving
// the mode) reverts the preview.
#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <array>
#include <optional>

#include "app/link/display/display_models.h"
#include "app/ui/display/panel/panel_logic.h"

namespace app {
class DashboardController;
class EncoderGpuPref;
class QelSlidingSelect;
}  // namespace app

namespace app::ui {

class KeyedRows;
class PanelApplyButton;
class PanelLine;
class PanelSubTab;
class QelScrollView;

enum class DisplayTab { display, stream, color };
QString displayTabName(DisplayTab tab);
QString displayTabLabel(DisplayTab tab);

class DisplayPanel : public QWidget {
  Q_OBJECT
 public:
  DisplayPanel(DashboardController& controller, QWidget* parent = nullptr);
  ~DisplayPanel() override;

  // The tab a new panel opens on (not saved), and the note's dismissal for this run.
  static DisplayTab rememberedTab();
  static void setRememberedTab(DisplayTab tab);
  static bool physicalNoteDismissed();
  static void setPhysicalNoteDismissed(bool dismissed);

  DisplayTab tab() const { return tab_; }
  DisplayTab effectiveTab() const;
  bool tabEnabled(DisplayTab tab) const;
  void setTab(DisplayTab tab);

  bool modePending() const;
  bool pending() const;
  bool colorDirty() const;
  ImageGrade buildGrade() const;
  int qualityPct() const { return qualityPct_; }
  int channel() const { return chan_; }
  std::optional<QString> pendingResKey() const { return pendingResKey_; }
  std::optional<int> pendingHz() const { return pendingHz_; }

  // The Apply button's action.
  void onApply();

  // The rows now shown, by key (for tests and focus).
  QWidget* row(const QString& key) const;
  QStringList rowKeys() const;
  PanelSubTab* subTab(DisplayTab tab) const;
  PanelApplyButton* applyButton() const { return apply_; }
  PanelLine* colorWarning() const { return colorWarn_; }
  QelScrollView* scrollView() const { return scroll_; }

 private:
  // The frame.
  void onVmChanged();
  void rebuild();
  std::optional<DisplayInfo> display() const;
  bool streamTabsEnabled() const;
  EncoderGpuPref* gpuPref() const;
  std::optional<PhysicalSummary> physicalOf(const DisplayInfo& d) const;
  QList<FitEntry> fitsOf(const QString& gdiName) const;
  std::optional<QString> screenHolderName() const;

  // The tabs (each in its own file).
  void displayTab();
  void modeRows(const DisplayInfo& d);
  void scaleRow(const DisplayInfo& d);
  void topologyRow();
  void tabletRows();
  void inputRows();
  void streamTab();
  void colorTab();
  void loadGrade(const ImageGrade& g);
  void previewGrade();
  void resetImageGrade();
  // Once a display change has its answer: the toast "Applied." when it took (and done is asked
  // for), else why it did not, with the rows as the display now is. Nothing when the panel went
  // meanwhile.
  void showOutcome(QCoro::Task<std::optional<SetModeResult>> change, bool done);

  DashboardController& controller_;
  DisplayTab tab_;
  std::optional<QString> lastSelectedGdi_;
  std::optional<QString> lastShownGdi_;
  std::optional<QString> pendingResKey_;
  std::optional<int> pendingHz_;
  int qualityPct_ = 60;
  // Colour working values: red, green, blue.
  std::array<double, 3> br_{}, co_{}, ga_{}, vib_{};
  double hue_ = 0;
  int chan_ = 0;

  app::QelSlidingSelect* strip_;
  QList<PanelSubTab*> tabs_;
  KeyedRows* rows_;
  QelScrollView* scroll_;
  PanelLine* colorWarn_;
  PanelApplyButton* apply_;
  QPointer<EncoderGpuPref> gpu_;
  bool building_ = false;
  bool again_ = false;
};

}  // namespace app::ui
