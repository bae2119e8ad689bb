#pragma once
// The kit's anchored pop-up: a trigger that opens a floating glass panel above or below itself in
// its window, and the menu rows, trigger frame and chevron that go with it.
#include <QColor>
#include <QGraphicsEffect>
#include <QMargins>
#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QWidget>

#include <functional>
#include <optional>

#include "app/ui/kit/glyph_icons.h"
#include "app/ui/motion/core/qel_motion.h"

namespace app::ui {

enum class QelPopoverAlign { start, end, center };

// Where a panel goes, in window coordinates.
struct QelPopoverPlacement {
  bool up = false;
  double maxHeight = 0;
  double left = 0;
  double width = 0;
  // Downwards: the panel's top. Upwards: the panel's bottom.
  double edgeY = 0;

  // The panel's rectangle for a content height (capped at maxHeight).
  QRectF rect(double height) const;
};

struct QelPopoverGeometry {
  static constexpr double kMaxHeight = 380;
  static constexpr double kMinHeight = 80;
  static constexpr double kGap = 6;
  static constexpr double kMargin = 8;

  // window: the window's size; anchor: the trigger in window coordinates; width: the fixed panel
  // width, if any; contentWidth: the content's natural width (padding and border included).
  static QelPopoverPlacement place(QSizeF window, QRectF anchor, QelPopoverAlign align, std::optional<double> width,
                                   double contentWidth, bool preferUp, double estimatedHeight);
};

class QelPopover;
class QelPopoverPanel;

// A see-through layer over the whole window behind a pop-up: a primary or secondary click on it,
// or Escape, dismisses the pop-up.
class QelBarrier : public QWidget {
 public:
  QelBarrier(QWidget* window, std::function<void()> dismiss);
  // Hides the barrier now and deletes it later (the close may come from one of its own events),
  // and forgets it.
  static void removeLater(QPointer<QWidget>& barrier);

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  std::function<void()> dismiss_;
};

// Draws its widget through a rounded rectangle with smooth edges.
class QelRoundedClipEffect : public QGraphicsEffect {
  Q_OBJECT
 public:
  explicit QelRoundedClipEffect(double radius, QObject* parent = nullptr);
  void setRadius(double radius);
  double radius() const { return radius_; }

 protected:
  void draw(QPainter* painter) override;

 private:
  double radius_;
};

// What a menu inside an open panel reaches: its popover, the accent and the close action.
class QelMenuScope {
 public:
  // The scope of the panel that holds w, or null outside a popover.
  static const QelMenuScope* maybeOf(const QWidget* w);

  QelPopover* popover = nullptr;
  QColor accent;
  std::function<void()> close;
};

// Entrance and exit of the rows of a menu, one after another.
struct QelMenuStagger {
  // The row's progress for the popover's raw animation value v.
  static double progress(int index, double v);
};

struct QelPopoverOptions {
  std::optional<QColor> accent;  // none: the default accent
  std::optional<double> width;
  bool preferUp = false;
  double estimatedHeight = 200;  // only to choose above or below; taken as at most 380
  QMargins padding{4, 4, 4, 4};
};

class QelPopover : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kOpenMs = 190;
  static constexpr int kCloseMs = 110;

  using Options = QelPopoverOptions;
  // Builds the trigger once; it follows isOpen() through openChanged and calls toggle().
  using TriggerBuilder = std::function<QWidget*(QelPopover* popover)>;
  // Builds the panel's content at each opening; close() closes the popover.
  using ContentBuilder = std::function<QWidget*(std::function<void()> close)>;

  QelPopover(QelPopoverAlign align, TriggerBuilder trigger, ContentBuilder content, Options options = {},
             QWidget* parent = nullptr);
  ~QelPopover() override;

  bool isOpen() const { return open_; }
  QColor accent() const;
  // Close when open, open otherwise.
  void toggle();
  void open();
  void close();

  QWidget* trigger() const { return trigger_; }
  // The panel while it is on screen (also while it closes), else null.
  QelPopoverPanel* panel() const { return panel_; }
  // The raw animation value (0 closed, 1 open) and its curved form.
  double value() const { return ctl_.value(); }
  double curvedValue() const;
  QRectF anchor() const { return anchor_; }
  const QelPopoverPlacement& placement() const { return placement_; }

 signals:
  void openChanged(bool open);
  void progressChanged();

 protected:
  void changeEvent(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void animated();
  void layoutPanel();
  void closeAfterFrame();
  void hidePanel();

  QelPopoverAlign align_;
  ContentBuilder content_;
  Options options_;
  QWidget* trigger_ = nullptr;
  QPointer<QWidget> barrier_;
  QPointer<QelPopoverPanel> panel_;
  QPointer<QWidget> window_;
  QelTween ctl_{0};
  bool forward_ = true;
  bool open_ = false;
  QRectF anchor_;
  QelPopoverPlacement placement_;
};

// The floating glass box: border, fill, scrolling content and the menu scope.
class QelPopoverPanel : public QWidget {
  Q_OBJECT
 public:
  QelPopoverPanel(QelPopover* popover, QWidget* content, QMargins padding, QWidget* parent);
  const QelMenuScope& scope() const { return scope_; }
  QWidget* content() const { return content_; }
  // Natural size of the content with padding and border.
  QSize naturalSize() const;
  // Draws itself at opacity and scale v (0..1) about the edge next to the trigger.
  void setProgress(double v, bool up, QelPopoverAlign align);

 protected:
  // Clicks on the panel never reach the barrier behind it.
  void mousePressEvent(QMouseEvent* e) override;
  void paintEvent(QPaintEvent*) override;

 private:
  QelMenuScope scope_;
  QWidget* content_;
  QMargins padding_;
};

// One row of a menu: icon, label, subtitle and a check mark when selected. A tap closes the
// enclosing popover first and then runs onTap.
class QelMenuTile : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    QString label;
    QString subtitle;
    std::optional<StockIcon> icon;
    bool selected = false;
    std::function<void()> onTap;
    int index = 0;
  };
  explicit QelMenuTile(Options options, QWidget* parent = nullptr);

  void setSelected(bool on);
  bool selected() const { return o_.selected; }
  // Check mark opacity and scale now.
  double checkOpacity() const { return checkFade_.value(); }
  double checkScale() const { return checkGrow_.value(); }
  QColor accent() const;
  QColor background() const;
  // Progress of the stagger (1 outside a popover).
  double staggerProgress() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void focusInEvent(QFocusEvent*) override;
  void focusOutEvent(QFocusEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void keyPressEvent(QKeyEvent*) override;

 private:
  void tap();
  void follow();

  Options o_;
  bool hovered_ = false, focused_ = false, pressed_ = false, shown_ = false;
  QelTween checkFade_, checkGrow_;
  QPointer<QelPopover> followed_;
};

// The framed pill that opens a popover.
class QelTriggerFrame : public QWidget {
  Q_OBJECT
 public:
  QelTriggerFrame(QColor accent, QWidget* child, QColor border, std::function<void()> onTap,
                  QWidget* parent = nullptr);

  void setOpen(bool open);
  void setFrameEnabled(bool on);
  bool hovered() const { return hovered_; }
  bool focused() const { return focused_; }
  // The border colour the frame aims for in its state (the drawn one glides there in 140 ms).
  QColor targetBorder() const;
  QColor drawnBorder() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void focusInEvent(QFocusEvent*) override;
  void focusOutEvent(QFocusEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void keyPressEvent(QKeyEvent*) override;

 private:
  void restyle();

  QColor accent_, borderColor_;
  std::function<void()> onTap_;
  bool open_ = false, enabled_ = true, hovered_ = false, focused_ = false, down_ = false;
  QelTween borderMix_{0};
  QColor borderFrom_, borderTo_;
  QelTween ring_{0};
};

// The chevron of triggers: points down and turns half a turn when open.
class QelChevron : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kTurnMs = 200;
  QelChevron(QColor accent, double size, std::optional<QColor> colour = std::nullopt, bool pointsUp = false,
             QWidget* parent = nullptr);
  void setOpen(bool open);
  // A fixed colour, or none for the default (the accent's highlight when open, else muted).
  void setColour(std::optional<QColor> colour);
  // Turns done (0 closed, 0.5 open).
  double turns() const { return turn_.value() * 0.5; }
  QColor colour() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor accent_;
  double size_;
  std::optional<QColor> colour_;
  bool up_, open_ = false;
  QelTween turn_{0};
};

}  // namespace app::ui
