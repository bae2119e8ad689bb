#pragma once
// The left column (connection place, mode tabs, the mode's settings place) and the right
// column's workspace panel and notice banner.
#include "app/ui/motion/transitions/qel_animated_color.h"
#include "app/ui/shell/host/active_device.h"

#include <QAbstractButton>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <memory>

namespace app {
class QelSlidingSelect;
class TimerHandle;
}  // namespace app

namespace app::ui {

class HoverIconButton;
class QelButton;
class QuickActionBar;

// One mode tab: icon and title; announced as a checkable button, checked for the current mode.
class ModeTab : public QAbstractButton {
  Q_OBJECT
 public:
  static constexpr qint64 kTooltipDelayMs = 300;
  ModeTab(QelMode mode, bool selected, QWidget* parent = nullptr);

  void setSelected(bool on);
  QColor colour() const { return colour_.current(); }
  bool tooltipDue() const { return tooltipDue_; }
  // The title as drawn at the current width (cut with an ellipsis when narrow).
  QString shownTitle() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void changeEvent(QEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void nextCheckState() override {}

 private:
  QelMode mode_;
  app::QelAnimatedColor colour_;
  std::unique_ptr<app::TimerHandle> tooltipTimer_;
  bool tooltipDue_ = false;
};

class DashboardTabs : public QWidget {
  Q_OBJECT
 public:
  DashboardTabs(QelMode mode, std::function<void(QelMode)> onMode, QWidget* parent = nullptr);
  ~DashboardTabs() override;

  void setMode(QelMode mode);
  ModeTab* tab(QelMode mode) const;
  app::QelSlidingSelect* selector() const { return select_; }

  // The mode's settings panel below the tabs, filling the rest; the one before it is removed.
  void setModePanel(QWidget* panel);
  QWidget* modePanel() const { return modePanel_; }

 protected:
  void changeEvent(QEvent* e) override;

 private:
  void shareRow();

  QelMode mode_;
  std::function<void(QelMode)> onMode_;
  QList<ModeTab*> tabs_;
  app::QelSlidingSelect* select_;
  QVBoxLayout* column_;
  QPointer<QWidget> modePanel_;
};

class ControlPanel : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 300;
  ControlPanel(QelMode mode, std::function<void(QelMode)> onMode, QWidget* parent = nullptr);

  // The connection block at the top; it is given the active device by the screen.
  void setConnectionCard(QWidget* card);
  QWidget* connectionCard() const { return card_; }
  void setMode(QelMode mode);
  DashboardTabs* tabs() const { return tabs_; }
  // The quick-action bar at the foot; the screen hands it the active device.
  void setQuickActionBar(QuickActionBar* bar);
  QuickActionBar* quickActionBar() const;
  void setActiveDevice(const std::optional<QString>& deviceId);

 private:
  QVBoxLayout* column_;
  QPointer<QWidget> card_;
  DashboardTabs* tabs_;
  QPointer<QuickActionBar> bar_;
};

// A rounded panel in the strong glass colour holding the mode's workspace.
class WorkspaceView : public QWidget {
  Q_OBJECT
 public:
  static constexpr qreal kRadius = 16;
  explicit WorkspaceView(QWidget* parent = nullptr);

  // The mode's workspace inside the panel; the one before it is removed.
  void setContent(QWidget* content);
  QWidget* content() const { return content_; }

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  QPointer<QWidget> content_;
};

// The notice's text: wrapped at word boundaries; a word wider than a line is cut with "…".
class NoticeText : public QWidget {
  Q_OBJECT
 public:
  explicit NoticeText(QWidget* parent = nullptr);

  void setText(const QString& text);
  QString text() const { return text_; }
  QFont textFont() const;
  // The lines drawn at a width, each no wider than it.
  QStringList linesFor(int width) const;
  QStringList lines() const { return linesFor(width()); }
  // The widest line when the text is not wrapped.
  int naturalWidth() const;
  int heightFor(int width) const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return heightFor(width); }

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  QString text_;
};

// The current notice: a rounded strip at most 520 wide with an info icon, the text and a close
// button. It lays its parts out itself, so that its height follows its own width (at most 520)
// rather than the width of the column it sits in.
class NoticeBanner : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMaxWidth = 520;
  static constexpr qreal kBlurSigma = 18;
  explicit NoticeBanner(std::function<void()> onDismiss, QWidget* parent = nullptr);

  void setText(const QString& text);
  // A button beside the text; none with an empty label.
  void setAction(const QString& label, std::function<void()> onTap);
  QString text() const { return text_->text(); }
  NoticeText* textView() const { return text_; }
  HoverIconButton* closeButton() const { return close_; }
  QelButton* actionButton() const { return action_; }
  // As wide as the text on one line allows, up to the maximum; as high as the text then wraps.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  // The height at the width the banner takes in a column this wide.
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  int textWidthFor(int width) const;
  // Everything beside the text: margins, icon, gaps, the action button and the close button.
  int chromeWidth() const;
  void place();

  QWidget* icon_;
  NoticeText* text_;
  QelButton* action_;
  std::function<void()> tap_;  // what the action button does
  bool actionSet_ = false;
  HoverIconButton* close_;
};

}  // namespace app::ui
