#pragma once
// The texts a view paints, as painted: each widget under a root is drawn on its own into a
// recording device, so every text is caught with its font metrics after eliding, whatever
// widget draws it (labels, the kit's own text widgets, buttons). The checks: no text is cut by
// its widget, by a clip its painter set or by any parent up to the root; texts of different
// widgets do not overlap unless a shape painted between them covers where they meet (an overlay
// over the text behind). Scroll viewports (in the directions they scroll) and line edits show
// part of their content by design: their texts are cut to what is visible instead.
#include <QFont>
#include <QList>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QStringList>

class QWidget;

namespace testing_support {

struct DrawnText {
  QPointer<QWidget> widget;
  QString text;
  QFont font;
  QRectF local;     // in the widget: the advance across, the ink up and down
  QRectF inRoot;    // where it shows in the root, cut to the visible part of scroll areas
  QStringList cuts; // what cuts it ("its box", "its clip", "parent <class>")
  qsizetype order = 0;  // its widget's place in the paint order under the root
};

// Every text painted by the visible widgets under root (root included).
QList<DrawnText> drawnTexts(QWidget* root);

// What is wrong with the view's texts, one line each; empty when nothing is.
QStringList textFaults(QWidget* root);

// The texts painted under root joined by new lines (to look for a name, or for markup drawn as
// formatting).
QString drawnTextOf(QWidget* root);

// Fails the test with every fault found, headed by what.
void expectTextsFit(QWidget* root, const QString& what);

}  // namespace testing_support
