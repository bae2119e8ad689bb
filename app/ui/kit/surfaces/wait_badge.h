#pragma once
// A small busy badge laid over content while it waits: a spinner and a text in a glass pill.
// Every pointer event passes through it to what lies under it.
#include <QColor>
#include <QWidget>

#include <optional>

namespace app {
class QelSpinner;
}

namespace app::ui {

class QelElidedText;

class WaitBadge : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kSpinner = 14;
  static constexpr int kGap = 10;

  // Without an accent: black on the light theme, white on the dark one.
  explicit WaitBadge(const QString& text, std::optional<QColor> accent = std::nullopt, QWidget* parent = nullptr);

  QString text() const;
  app::QelSpinner* spinner() const { return spinner_; }

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  app::QelSpinner* spinner_;
  QelElidedText* text_;
};

}  // namespace app::ui
