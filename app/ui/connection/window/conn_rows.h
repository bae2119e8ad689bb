#pragma once
// Building blocks of the connection window's rows: a one-line label cut with an ellipsis, a
// wrapping plain-text label, the row box and the trailing chevron.
#include <QColor>
#include <QLabel>
#include <QString>
#include <QWidget>

#include <functional>

namespace app {

// Plain text on one line, cut with an ellipsis at the label's width.
class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ElidedLabel(const QString& text, QWidget* parent = nullptr);
  QString fullText() const { return full_; }
  void setFullText(const QString& text);

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void cut();
  QString full_;
};

ElidedLabel* elidedLine(const QString& text, qreal size, int weight, const QColor& colour);
// Plain text that wraps at the width it is given.
QLabel* wrappedLine(const QString& text, qreal size, const QColor& colour);
// A rounded block for one row; with onTap a click on it runs onTap.
QWidget* rowBox(QWidget* parent = nullptr, std::function<void()> onTap = {});
QWidget* rowChevron();

}  // namespace app
