#pragma once
// The kit's single-choice list: a compact trigger (label and chevron) that grows in place into a
// rounded panel of rows, the current one marked by a sliding accent pill. Mouse or keyboard;
// closes by itself shortly after a pick. QelDropdownPill builds one from (value, label) pairs.
#include <QColor>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include "app/common/clock.h"
#include "app/ui/kit/glyph_icons.h"
#include "app/ui/motion/core/qel_motion.h"

namespace app {
class QelTapDetector;
}

namespace app::ui {

struct QelDropdownItem {
  QVariant value;
  QString label;
};

// The measures and timings of the dropdown, apart from any widget.
struct QelDropdownMath {
  static constexpr int kRowHeight = 30;
  static constexpr int kTriggerHeight = 28;
  static constexpr int kCloseMs = 220;
  static constexpr int kPickCloseMs = 160;
  static constexpr int kPillSlideMs = 120;
  static constexpr int kEdgeMargin = 8;

  // Header, border, divider and list insets plus one row per item.
  static int fullHeight(int trigH, int n) { return trigH + 7 + kRowHeight * n; }
  // Never fewer than two rows (or all of them when there are fewer).
  static int leastHeight(int trigH, int n) { return trigH + 7 + kRowHeight * std::min(n, 2); }
  static int openMs(int n) { return std::max(200, 120 + 30 * n); }
  // A fade that moves in thirds: 0, 1/3, 2/3, 1.
  static double thirds(double x);
  // Opacity of row i after e ms of opening.
  static double rowOpacity(double e, int i);
  static double dividerOpacity(double e);

  struct Placement {
    bool up = false;
    int height = 0;
  };
  // trigTop: the trigger's top in the window; windowH: the window's height.
  static Placement place(int trigTop, int trigH, int windowH, int n);
};

class QelDropdownPanel;

class QelDropdown : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    QVariant value;
    QList<QelDropdownItem> items;
    std::function<void(const QVariant&)> onChanged;
    QString label;
    // false: a bare trigger whose panel opens from its right edge; true: a framed pill that fills
    // its row and whose panel opens from its left edge.
    bool expand = false;
    int minWidth = 108;
    int maxWidth = 260;
    bool enabled = true;
    // An icon before the trigger's label.
    std::optional<StockIcon> icon;
  };

  explicit QelDropdown(Options options, QWidget* parent = nullptr);
  ~QelDropdown() override;

  // The owner's new value and trigger text; an open panel keeps its rows.
  void setValue(const QVariant& value, const QString& label);

  bool active() const { return o_.enabled && !o_.items.isEmpty(); }
  const Options& options() const { return o_; }
  QString label() const { return o_.label; }
  // The trigger's label as drawn: cut with an ellipsis when the trigger is too narrow for it.
  QString shownLabel() const;
  QColor labelColour() const;

  // The panel while it is shown (also while it closes), else null.
  QelDropdownPanel* panel() const { return panel_; }
  int triggerHeight() const { return trigH_; }
  bool opensUp() const { return opensUp_; }
  bool closing() const { return closing_; }
  int panelWidth() const { return panelWidth_; }
  int panelHeight() const { return panelHeight_; }
  int selected() const { return selected_; }
  std::optional<int> hover() const { return hover_; }
  std::optional<int> keyboardRow() const { return keyboard_; }
  double value() const { return ctl_.value(); }
  // The open panel's height now, and how far it has grown (0 at the trigger's height, 1 full).
  double currentHeight() const;
  double heightProgress() const;
  double rowOpacityNow(int i) const;
  double dividerOpacityNow() const;

  // Opens the panel when it is not shown, closes it otherwise.
  void toggle();
  void open();
  void close();
  void pick(int index);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend class QelDropdownPanel;
  class Face;

  void restyle();
  void animated();
  void finishClose();
  void layoutPanel();
  void setHover(std::optional<int> row);
  bool onKey(QKeyEvent* e);

  Options o_;
  app::QelTapDetector* tap_;
  Face* face_;
  int trigH_ = QelDropdownMath::kTriggerHeight;
  QPointer<QWidget> barrier_;
  QPointer<QelDropdownPanel> panel_;
  QPointer<QWidget> window_;
  QelTween ctl_{0};
  std::unique_ptr<TimerHandle> closeTimer_;
  bool opensUp_ = false;
  bool closing_ = false;
  int panelWidth_ = 150;
  int panelHeight_ = 38;
  int selected_ = 0;
  std::optional<int> hover_, keyboard_;
  qint64 openMs_ = 0, closeMs_ = 0;
};

// The open panel: head, divider and the scrolling rows, grown from the trigger.
class QelDropdownPanel : public QWidget {
  Q_OBJECT
 public:
  QelDropdownPanel(QelDropdown* dropdown, QWidget* parent);

  // The row widgets in item order.
  QWidget* row(int i) const;
  QWidget* head() const;
  // The selection pill's top inside the list now.
  double pillTop() const;
  void selectedChanged(int index);
  void refresh();

 protected:
  void paintEvent(QPaintEvent*) override;
  void keyPressEvent(QKeyEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;

 private:
  class Head;
  class List;
  class Row;
  QelDropdown* dd_;
  QWidget* viewport_;
  QWidget* content_;
  Head* head_;
  QWidget* divider_;
  List* list_;
  QList<Row*> rows_;
};

struct QelDropdownPillSettings {
  std::optional<QColor> accent;  // accepted for symmetry with the other controls; unused
  bool enabled = true;
  bool expand = false;
  int minWidth = 108;
  int maxWidth = 260;
};

// A dropdown made from (value, label) pairs; the trigger shows the label of the current value.
class QelDropdownPill : public QelDropdown {
  Q_OBJECT
 public:
  using Option = QPair<QVariant, QString>;
  using Settings = QelDropdownPillSettings;

  QelDropdownPill(const QVariant& value, const QList<Option>& options, std::function<void(const QVariant&)> onChanged,
                  Settings settings = {}, QWidget* parent = nullptr);

  // The label of the first option with this value, else the first option's, else empty.
  static QString labelFor(const QVariant& value, const QList<Option>& options);
  void setValue(const QVariant& value);

 private:
  QList<Option> pairs_;
};

}  // namespace app::ui
