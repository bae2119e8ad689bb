#pragma once
// The size-calibration table under the arrangement canvas: one row per display with its
// diagonal, width and height, linked so that all three describe one diagonal, and the Edit /
// Save button of the calibration mode. Rows keep what is being typed across rebuilds; every
// accepted value goes straight to the source.
#include "app/ui/display/arrangement/arrangement_source.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QLineEdit;
class QVBoxLayout;

namespace app::ui {

class QelElidedText;
class HoverIconButton;
class QelButton;
class QelScrollView;

// One display's row. Empty (and no height) while the display's physical size is unknown.
class CalibRow : public QWidget {
  Q_OBJECT
 public:
  static constexpr double kMinInch = 3.0;
  static constexpr double kMaxInch = 120.0;
  static constexpr int kNameWidth = 170;
  static constexpr int kFieldWidth = 118;
  static constexpr int kGap = 6;
  static constexpr int kResetWidth = 30;

  enum class Field { diagonal, width, height };

  CalibRow(ArrangementSource& source, const DisplayInfo& display, const QString& label, bool editing,
           QWidget* parent = nullptr);
  ~CalibRow() override;

  void refresh(const DisplayInfo& display, const QString& label, bool editing);

  double diagonal() const { return diagonal_; }
  bool editing() const { return editing_; }
  QLineEdit* field(Field f) const;
  HoverIconButton* resetButton() const { return reset_; }
  QString nameText() const;
  QString detailText() const;

  // One millimetre up (+1) or down (−1) in a field; nothing unless editing.
  void step(Field f, int step);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::optional<DisplayPhysical> phys() const;
  PhysSize mmFor(double inches) const;
  void writeAll(std::optional<Field> typing = std::nullopt);
  std::optional<double> num(Field f) const;
  std::optional<double> diagFrom(Field f) const;
  void set(double inches, std::optional<Field> typing = std::nullopt);
  void typed(Field f);
  void submitted(Field f);
  void external();
  void refreshLabels();

  ArrangementSource& source_;
  DisplayInfo display_;
  QString label_;
  bool editing_;
  double diagonal_ = 0;
  int wheelRest_ = 0;

  QWidget* content_;
  QelElidedText* name_;
  QelElidedText* detail_;
  QLineEdit* d_;
  QLineEdit* w_;
  QLineEdit* h_;
  HoverIconButton* reset_;
  QMetaObject::Connection listen_;
};

class SizeCalibrationPanel : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMaxHeight = 320;
  using NameOf = std::function<QString(const DisplayInfo&)>;

  explicit SizeCalibrationPanel(ArrangementSource& source, QWidget* parent = nullptr);

  // Rows for these displays, the primary first, each named by nameOf.
  void rebuild(const QList<DisplayInfo>& displays, const NameOf& nameOf);

  QList<CalibRow*> rows() const;
  QelButton* editButton() const { return edit_; }
  QelElidedText* hint() const { return hint_; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  int fixedHeight() const;

  ArrangementSource& source_;
  QelButton* edit_;
  QelElidedText* hint_;
  QWidget* rowsBox_;
  QVBoxLayout* rowsLayout_;
  QelScrollView* scroll_;
};

}  // namespace app::ui
