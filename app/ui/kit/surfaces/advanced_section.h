#pragma once
// A collapsible block for advanced settings: a tappable header (tune icon, title, chevron) over
// content that cross-fades in and out. Its open state is remembered per memory key for the life
// of the process; opening it scrolls it into view.
#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <map>
#include <memory>

#include "app/ui/motion/core/qel_motion.h"

class QGraphicsOpacityEffect;
class QAbstractScrollArea;

namespace app {
class PressRippleArea;
}

namespace app::ui {

class QelChevron;
class QelIcon;

class QelAdvancedSection : public QWidget {
  Q_OBJECT
 public:
  static constexpr qint64 kFadeMs = 220;
  static constexpr qint64 kScrollDelayMs = 240;
  static constexpr qint64 kScrollMs = 260;
  static constexpr int kGap = 14;

  QelAdvancedSection(const QString& title, QWidget* child, const QColor& accent, const QString& memoryKey,
                     QWidget* parent = nullptr);
  ~QelAdvancedSection() override;

  bool isOpen() const { return open_; }
  // The open state last given to sections of this key; none before any toggle.
  static std::optional<bool> remembered(const QString& key);
  // Forgets every key (as after a restart).
  static void forgetAll();

  void toggle();
  app::PressRippleArea* header() const { return header_; }
  QWidget* body() const { return body_; }
  QWidget* child() const { return child_; }
  // 0 closed .. 1 open, as drawn now.
  double openness() const { return anim_.value(); }
  bool scrolling() const { return scroll_.running(); }
  QColor iconColour() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  class Header;
  void applyOpenness();
  void scrollIntoView();
  int bodyFullHeight() const;

  QString key_;
  QColor accent_;
  bool open_;
  Header* headerView_;
  app::PressRippleArea* header_;
  QelIcon* icon_;
  QelChevron* chevron_;
  QWidget* body_;
  QWidget* child_;
  QGraphicsOpacityEffect* fade_;
  app::QelTween anim_{0};
  app::QelTween scroll_{0};
  QPointer<QAbstractScrollArea> scrollArea_;
  std::unique_ptr<app::TimerHandle> scrollTimer_;
  static std::map<QString, bool>& rememberedMap();
};

}  // namespace app::ui
