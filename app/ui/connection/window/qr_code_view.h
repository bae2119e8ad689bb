#pragma once
// A QR code of a text on a white rounded square (radius 10, margin 10), in both themes.
#include <QString>
#include <QVector>
#include <QWidget>

namespace app {

class QrCodeView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMargin = 10;
  static constexpr int kRadius = 10;

  explicit QrCodeView(const QString& text, int side = 200, QWidget* parent = nullptr);

  QString text() const { return text_; }
  // Modules per side (0 when the text could not be encoded).
  int modules() const { return width_; }
  bool dark(int x, int y) const { return bits_.value(y * width_ + x); }

  // The modules of text, row by row; width gets the modules per side (0 on failure).
  static QVector<bool> encode(const QString& text, int* width);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
  QVector<bool> bits_;
  int width_ = 0;
};

}  // namespace app
