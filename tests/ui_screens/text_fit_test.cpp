// The text check itself on small views whose faults are known: a label too narrow for its text,
// a painter that draws past a clip of its own, overlapping labels, a child past its parent,
// a scaled row, and scrolled content, which is cut by design.
#include "tests/support/text_fit.h"

#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/kit/surfaces/fit_box.h"
#include "app/ui/kit/surfaces/labels.h"
#include "tests/support/qt_app.h"

#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

using testing_support::drawnTexts;
using testing_support::textFaults;

// Builds small widget trees with fixed geometry, shows them and compares what the text check
// reports with what is known to be wrong in them. The first test runs a table of cases, each
// expecting either no fault or exactly one; the second checks where a nested text is placed in the
// root's coordinates. The application object has to exist before the first widget is made. The
// helpers set the font size in pixels, so that the boxes do not depend on the platform's default
// font size.
QFont font13() {
  QFont f;
  f.setPixelSize(13);
  return f;
}

// No layout is involved, so the label keeps exactly this box even when its text needs more. Call
// it before the view is shown: a child added to a visible parent stays hidden until it is shown
// itself.
QLabel* label(const QString& text, QWidget* parent, QRect at) {
  auto* l = new QLabel(text, parent);
  l->setFont(font13());
  l->setGeometry(at);
  return l;
}

// Draws its text in a rectangle of its own choosing, cut there by Qt.
class RectPainter : public QWidget {
 public:
  RectPainter(QString text, QRect box, QWidget* parent) : QWidget(parent), text_(std::move(text)), box_(box) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setFont(font13());
    // drawText() clips to its rectangle unless Qt::TextDontClip is passed, and TextSingleLine
    // rules out wrapping. With a box 60 wide in a widget 300 wide, the text is cut long before the
    // widget's own edge.
    p.drawText(box_, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text_);
  }

 private:
  QString text_;
  QRect box_;
};

TEST(TextFitTest, FindsCutAndOverlappingTextsAndPassesFittingOnes) {
  testing_support::qtApp();
  struct Case {
    const char* what;
    std::function<void(QWidget*)> build;
    QStringList faults;  // a part of each expected fault, in order
  };
  const QString longText = QStringLiteral("A text far too long for the box it is given here");
  const std::vector<Case> cases = {
      {"a label that fits", [](QWidget* v) { label("Short", v, {10, 10, 200, 20}); }, {}},
      {"a label too narrow", [&](QWidget* v) { label(longText, v, {10, 10, 80, 20}); }, {"QLabel \"A text", "its box"}},
      {"a label too low", [](QWidget* v) { label("Short", v, {10, 10, 200, 6}); }, {"its box"}},
      {"the kit's elided text cuts itself",
       [&](QWidget* v) { (new app::ui::QelElidedText(longText, font13(), Qt::black, 1, v))->setGeometry(10, 10, 80, 20); },
       {}},
      {"the plain label of the kit, wrapping",
       [&](QWidget* v) {
         QLabel* l = app::ui::plainTextLabel(longText, font13(), Qt::black, true, v);
         // The height is the one the label asks for at this width, so the wrapped lines have just
         // the room they need.
         l->setGeometry(10, 10, 120, l->heightForWidth(120));
       },
       {}},
      {"a text drawn past its own clip",
       [&](QWidget* v) { (new RectPainter(longText, {0, 0, 60, 20}, v))->setGeometry(0, 0, 300, 20); },
       {"its clip"}},
      {"overlapping labels",
       [](QWidget* v) {
         // The boxes share x from 40 to 130 and y from 14 to 30, and the first text runs on past x
         // 40.
         label("First text", v, {10, 10, 120, 20});
         label("Second text", v, {40, 14, 120, 20});
       },
       {"overlaps"}},
      {"an opaque overlay over a text behind",
       [](QWidget* v) {
         label("Behind the overlay", v, {10, 10, 200, 20});
         auto* overlay = new QWidget(v);
         // Makes the overlay paint its background. Being created later it also lies on top, so the
         // first label is hidden, although both texts occupy the same area.
         overlay->setAutoFillBackground(true);
         overlay->setGeometry(0, 0, 300, 60);
         label("On the overlay", overlay, {20, 12, 200, 20});
       },
       {}},
      {"labels side by side",
       [](QWidget* v) {
         // The first box ends where the second starts, at x 70: touching is not overlapping.
         label("First", v, {10, 10, 60, 20});
         label("Second", v, {70, 10, 60, 20});
       },
       {}},
      {"a child past its parent",
       [](QWidget* v) {
         auto* box = new QWidget(v);
         box->setGeometry(10, 10, 60, 30);
         // The label is wide enough for its text, but starts at x 20 in a parent 60 wide, so only
         // 40 pixels of it show.
         label("Inside and beyond", box, {20, 5, 200, 20});
       },
       {"parent QWidget"}},
      {"a scaled-down row fits its box",
       [&](QWidget* v) {
         // The text is wider than 120 pixels at its own size, so the case passes only when it is
         // measured as scaled by the box.
         auto* l = new QLabel(longText);
         l->setFont(font13());
         (new app::ui::QelFitBox(l, Qt::AlignRight, v))->setGeometry(10, 10, 120, 24);
       },
       {}},
      {"scrolled content is cut by design",
       [](QWidget* v) {
         auto* area = new QScrollArea(v);
         area->setGeometry(0, 0, 200, 60);
         auto* content = new QWidget;
         auto* col = new QVBoxLayout(content);
         // Ten rows are taller than the 60 pixels of the area, but the vertical scroll bar can
         // bring them into view.
         for (int i = 0; i < 10; ++i) col->addWidget(new QLabel(QStringLiteral("Row %1").arg(i)));
         area->setWidget(content);
         area->setWidgetResizable(true);
       },
       {}},
      {"a vertical scroll area does not scroll across",
       [](QWidget* v) {
         auto* area = new QScrollArea(v);
         area->setGeometry(0, 0, 100, 60);
         // With this bar off, what lies past the first 100 of 300 pixels cannot be scrolled to, so
         // here the cut is a fault. The height of 40 fits, which leaves the width as the only
         // cause.
         area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
         auto* content = new QWidget;
         content->setFixedSize(300, 40);
         label("A row wider than the area shows", content, {0, 0, 300, 20});
         area->setWidget(content);
       },
       {"the scroll area"}},
  };
  for (const Case& c : cases) {
    auto view = std::make_unique<QWidget>();
    view->resize(300, 200);
    c.build(view.get());
    view->show();
    const QStringList faults = textFaults(view.get());
    // All strings a case lists are parts of one and the same message, hence 0 or 1 and not the
    // length of the list. The assertion also guards the access to faults[0] below.
    ASSERT_EQ(faults.size(), c.faults.isEmpty() ? 0 : 1) << c.what << ": " << faults.join("\n").toStdString();
    for (const QString& part : c.faults) EXPECT_TRUE(faults[0].contains(part)) << c.what << ": " << faults[0].toStdString();
  }
}

TEST(TextFitTest, PlacesTextsWhereTheyShowInTheRoot) {
  testing_support::qtApp();
  QWidget view;
  view.resize(300, 200);
  auto* box = new QWidget(&view);
  box->setGeometry(40, 50, 200, 40);
  QLabel* l = label("Placed", box, {10, 5, 150, 20});
  view.show();
  const auto texts = drawnTexts(&view);
  ASSERT_EQ(texts.size(), 1);
  EXPECT_EQ(texts[0].widget, l);
  EXPECT_EQ(texts[0].text, "Placed");
  // The label's corner in the root is 40 + 10 and 50 + 5. The text's rectangle may be smaller than
  // the label, so it only has to lie within it.
  EXPECT_TRUE(QRectF(50, 55, 150, 20).contains(texts[0].inRoot)) << texts[0].inRoot.x() << "," << texts[0].inRoot.y();
  // A sliver inside the label would satisfy the check above, so the width is tested too.
  EXPECT_GT(texts[0].inRoot.width(), 20);
}

}  // namespace
