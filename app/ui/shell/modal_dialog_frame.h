#pragma once
// Modal routes over the window, and the common frame of the larger dialogs: a titled glass card
// with an icon, a close button and a scrolling body.
#include <QLabel>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "app/ui/kit/glyph_icons.h"

namespace app::ui {

class QelScrollView;

// A modal layer keeps the keyboard: it takes the focus when it opens, Tab and Shift+Tab move only
// among its own widgets, and keys none of them takes stop at the layer.
namespace modal_keyboard {
// Gives the focus to the layer unless one of its widgets has it.
void take(QWidget* layer);
// The next (or previous) widget of the layer that takes Tab focus, wrapping round; the layer
// itself when it has none. False once the layer is hidden (the window's own order applies).
bool move(QWidget* layer, bool next);
}  // namespace modal_keyboard

// A modal route: covers its window with the dimmed barrier and lays one content view over the
// whole area. Closing it emits closed once and deletes it.
class QelModalRoute : public QWidget {
  Q_OBJECT
 public:
  // Opens content over window, above everything there. barrierDismissible: a click on the barrier
  // closes the route with no value.
  static QelModalRoute* open(QWidget* window, QWidget* content, bool barrierDismissible = true);
  // The route that holds w, or null.
  static QelModalRoute* of(const QWidget* w);
  // Opens content over window and completes with the route's result once it has closed (no
  // value when it could not open, when it closed with none, or when its window took it away).
  // Content that cannot be shown is deleted.
  static QCoro::Task<QVariant> showAndWait(QWidget* window, QWidget* content, bool barrierDismissible = true);

  // Closes with a result (an invalid QVariant: no value). Only the first call counts.
  void pop(const QVariant& result = {});
  bool popped() const { return popped_; }
  QWidget* content() const { return content_; }

 signals:
  void closed(const QVariant& result);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void resizeEvent(QResizeEvent*) override;
  bool focusNextPrevChild(bool next) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  QelModalRoute(QWidget* window, QWidget* content, bool barrierDismissible);

  QWidget* content_;
  bool dismissible_;
  bool popped_ = false;
};

class ModalDialogFrame : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMaxHeight = 560;
  static constexpr int kBodyMargin = 16;
  static constexpr int kRadius = 18;

  // icon: glyph name; title: already in the interface's language; body: laid out at its natural
  // height; maxWidth: the card's width when the area is wide enough.
  ModalDialogFrame(QString icon, const QString& title, QWidget* body, int maxWidth, QWidget* parent = nullptr);

  QWidget* card() const { return card_; }
  QWidget* header() const { return header_; }
  QLabel* titleLabel() const { return title_; }
  // The title in the interface's language, drawn in the palette now in force (after a theme or
  // language change).
  void setTitle(const QString& title);
  QWidget* closeButton() const { return close_; }
  QelScrollView* bodyView() const { return scroll_; }
  QWidget* body() const { return body_; }
  // The card's rectangle for an area of this size.
  QRect cardRect(QSize area) const;

 protected:
  void resizeEvent(QResizeEvent*) override;
  bool event(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void place();

  int maxWidth_;
  QWidget* card_;
  QWidget* header_;
  QLabel* title_;
  QWidget* close_;
  QelScrollView* scroll_;
  QWidget* body_;
};

}  // namespace app::ui
