#pragma once
// A switch of the arrangement workspace, in a pill with its label before it.
#include <QString>
#include <QWidget>

#include <functional>

namespace app::ui {

class QelElidedText;
class QelSwitch;

// "Label [switch]" on a chip-coloured pill; the switch carries the key.
class SwitchPill : public QWidget {
  Q_OBJECT
 public:
  SwitchPill(const QString& key, std::function<void(bool)> onChanged, QWidget* parent = nullptr);

  void set(const QString& label, bool value, bool inForce, bool working, const QString& tooltip);
  QelSwitch* toggle() const { return switch_; }
  QString label() const;
  bool working() const { return working_; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  // Taken here, so that the pill (not the canvas below it) is what a hover's tooltip names.
  void mouseMoveEvent(QMouseEvent* e) override;

 private:
  QelElidedText* label_;
  QelSwitch* switch_;
  bool working_ = true;
};

}  // namespace app::ui
