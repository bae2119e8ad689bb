#pragma once
// Text of at most a few lines that wraps at words and cuts the last line with an ellipsis;
// right-to-left text keeps to the right edge.
#include <QColor>
#include <QFont>
#include <QStringList>
#include <QWidget>

namespace app::ui {

class QelElidedText : public QWidget {
  Q_OBJECT
 public:
  QelElidedText(const QString& text, const QFont& font, const QColor& colour, int maxLines = 1,
                QWidget* parent = nullptr);

  void setText(const QString& text);
  void setColour(const QColor& colour);
  // Left by default (right-to-left text then keeps to the right); Qt::AlignRight for read-outs.
  void setAlignment(Qt::Alignment side);
  QString text() const { return text_; }
  QColor colour() const { return colour_; }
  QFont textFont() const { return font_; }
  // The lines drawn at a width.
  QStringList linesFor(int width) const;
  QStringList lines() const { return linesFor(width()); }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return maxLines_ > 1; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  QString text_;
  QFont font_;
  QColor colour_;
  int maxLines_;
  Qt::Alignment side_ = Qt::AlignLeft;
};

}  // namespace app::ui
