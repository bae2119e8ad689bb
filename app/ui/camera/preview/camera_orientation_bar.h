#pragma once
// The pill of six icon buttons over the camera preview: lock, rotate left and right, flip
// horizontally and vertically, back to automatic. It shows what its owner sets.
#include <QList>
#include <QWidget>

#include <functional>

#include "app/ui/kit/glyph_icons.h"

namespace app::ui {

class CameraOrientationButton;

class CameraOrientationBar : public QWidget {
  Q_OBJECT
 public:
  struct State {
    bool locked = false;
    bool flipH = false;
    bool flipV = false;
    bool canReset = false;
    bool operator==(const State&) const = default;
  };
  struct Actions {
    std::function<void()> toggleLock;
    std::function<void()> rotateLeft;
    std::function<void()> rotateRight;
    std::function<void()> flipH;
    std::function<void()> flipV;
    std::function<void()> reset;
  };
  enum Button { lock, rotateLeft, rotateRight, flipH, flipV, reset };

  CameraOrientationBar(State state, Actions actions, QWidget* parent = nullptr);

  void setState(State state);
  void setActions(Actions actions);
  const State& state() const { return state_; }
  CameraOrientationButton* button(Button which) const { return buttons_.value(which); }

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  void refresh();

  State state_;
  Actions actions_;
  QList<CameraOrientationButton*> buttons_;
};

// An 18-unit icon in a button at least 32 by 32: the contrast colour while highlighted, the
// body text colour otherwise, the muted colour at half opacity while disabled.
class CameraOrientationButton : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kSize = 32;
  static constexpr double kIcon = 18;
  CameraOrientationButton(const StockIcon& icon, std::function<void()> onTap, QWidget* parent = nullptr);

  void setOnTap(std::function<void()> onTap) { onTap_ = std::move(onTap); }
  void setHighlighted(bool on);
  bool highlighted() const { return highlighted_; }
  QColor iconColour() const;
  qreal iconOpacity() const { return isEnabled() ? 1.0 : 0.5; }
  QSize sizeHint() const override { return {kSize, kSize}; }
  QSize minimumSizeHint() const override { return {kSize, kSize}; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  StockIcon icon_;
  std::function<void()> onTap_;
  bool highlighted_ = false;
  bool down_ = false;
};

}  // namespace app::ui
