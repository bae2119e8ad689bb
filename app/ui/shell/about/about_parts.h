#pragma once
// Pieces the information and licences dialogs share: wrapped plain text with a line height and
// the one-pixel glass-border rule.
#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

namespace app::ui {

// Plain text wrapped at words (anywhere when a word is too long), each line lineHeight × the
// font's pixel size tall. Markup is shown as it stands.
class ParagraphText : public QWidget {
  Q_OBJECT
 public:
  ParagraphText(const QString& text, const QFont& font, QColor colour, qreal lineHeight,
                Qt::Alignment align = Qt::AlignLeft, QWidget* parent = nullptr);
  QString text() const { return text_; }
  void setText(const QString& text);
  void setColour(const QColor& colour);
  // The lines drawn at a width.
  QStringList linesFor(int width) const;
  int lineStep() const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
  QFont font_;
  QColor colour_;
  qreal lineHeight_;
  Qt::Alignment align_;
};

// A full-width rule of one pixel in the palette's glass border.
class GlassRule : public QWidget {
  Q_OBJECT
 public:
  explicit GlassRule(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
};

}  // namespace app::ui
