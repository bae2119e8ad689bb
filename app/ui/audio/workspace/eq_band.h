#pragma once
// One band of an equaliser card: the gain read-out, a vertical track from +12 dB at the top to
// -12 dB at the bottom (press or drag sets the gain, a double click sets 0 dB) and the band's
// label. It shows what its owner sets and reports the new gain.
#include <QColor>
#include <QPointF>
#include <QWidget>

#include <functional>
#include <vector>

namespace app::ui {

// One line of text centred in its box, drawn smaller when the box is narrower than the text.
class EqBandText : public QWidget {
  Q_OBJECT
 public:
  EqBandText(const QString& text, const QFont& font, const QColor& colour, QWidget* parent = nullptr);
  void setText(const QString& text);
  void setColour(const QColor& colour);
  QString text() const { return text_; }
  QColor colour() const { return colour_; }
  QFont textFont() const { return font_; }
  // 1 when the text fits, else the box's width over the text's.
  double scale() const;

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  QString text_;
  QFont font_;
  QColor colour_;
};

// The band track's geometry and read-out, apart from any widget.
struct EqBandMath {
  static constexpr double kMaxDb = 12;
  static constexpr double kInset = 9;  // the thumb's travel starts this far from each end
  // The gain for a pointer at y in a track h high (0 when h <= 18).
  static double gainAt(double y, double h);
  static double thumbY(double gain, double h);
  static double zeroY(double h);
  // "+3", "-2.5", "0" (below 0.05 dB in size); muted: the "0" case.
  static QString gainText(double gain, bool* muted = nullptr);
  struct Dot {
    QPointF centre;
    bool lit;
  };
  // The dots on the centre line of a w x h track, lit between the zero line and the thumb.
  static std::vector<Dot> dots(double gain, double w, double h);
};

// Paints a band's track: dots, the zero tick and the thumb.
class EqBandTrack : public QWidget {
  Q_OBJECT
 public:
  explicit EqBandTrack(std::function<void(double)> onChanged, QWidget* parent = nullptr);
  void setGain(double gain);
  void setColour(const QColor& colour);
  double gain() const { return gain_; }
  QColor colour() const { return colour_; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;

 private:
  std::function<void(double)> onChanged_;
  double gain_ = 0;
  QColor colour_;
  bool dragging_ = false;
};

class EqBand : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kTextHeight = 18;
  EqBand(const QString& label, std::function<void(double)> onChanged, QWidget* parent = nullptr);
  void setGain(double gain);
  void setColour(const QColor& colour);
  QString gainShown() const;
  QColor gainColour() const;
  EqBandTrack* track() const { return track_; }
  EqBandText* gainView() const { return gain_; }
  EqBandText* labelView() const { return label_; }

 private:
  void refresh();
  EqBandText* gain_;
  EqBandTrack* track_;
  EqBandText* label_;
  double value_ = 0;
  QColor colour_;
};

}  // namespace app::ui
