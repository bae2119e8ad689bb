#pragma once
// The start-up splash: 6.6 s over the window, in which the logo forms out of a field of dots,
// then a wipe from left to right reveals the application, which runs underneath all along. A tap
// skips to the wipe. The gate decides whether it plays.
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/shell/intro/intro_geometry.h"

namespace app::ui {

// Covers its parent and takes every tap and key while it plays; calls onDone once, when its
// animation completes.
class QelIntroSplash : public QWidget {
  Q_OBJECT
 public:
  static constexpr qint64 kDurationMs = 6626;
  static constexpr qint64 kWipeAtMs = 5926;
  static constexpr qint64 kWipeMs = 700;

  explicit QelIntroSplash(std::function<void()> onDone, QWidget* parent = nullptr);
  ~QelIntroSplash() override;

  // The animation's value (0..1) on the motion clock, and the time it stands for.
  double value() const;
  double tMs() const { return value() * kDurationMs; }
  bool finished() const { return finished_; }

  // Left edge of the wipe's soft band as a fraction of the width (-0.35 before, 1 at the end).
  static double wipeEdge(double tMs);
  // A tap: before the wipe, jumps to it and lets it run on; during the wipe, nothing.
  void skip();

 protected:
  bool event(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  bool focusNextPrevChild(bool next) override;
  void showEvent(QShowEvent*) override;

 private:
  // Runs from value from to the end, at the speed of the whole animation.
  void runFrom(double from);
  void complete();
  // Whether an input event for w is the splash's to take: w shares its window and is not it.
  bool covers(const QWidget* w) const;

  double from_ = 0;
  qint64 startMs_ = 0;
  std::unique_ptr<TimerHandle> frames_;
  std::unique_ptr<TimerHandle> end_;
  std::function<void()> onDone_;
  // The widget that last took the window's focus while the splash held it; it gets it back.
  QPointer<QWidget> wanted_;
  bool started_ = false;
  bool finished_ = false;
  bool pressed_ = false;
};

// Shows child, with the splash over it until the splash has completed when show is set and
// animations are not reduced. Once shown in a window the splash covers that whole window.
class QelIntroGate : public QWidget {
  Q_OBJECT
 public:
  QelIntroGate(QWidget* child, bool show, QWidget* parent = nullptr);
  ~QelIntroGate() override;

  QWidget* child() const { return child_; }
  // The splash while it plays; null once done or when it never played.
  QelIntroSplash* splash() const { return splash_; }
  bool done() const { return done_; }

 protected:
  void resizeEvent(QResizeEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  void finish();

  QWidget* child_;
  QPointer<QelIntroSplash> splash_;
  bool done_;
};

}  // namespace app::ui
