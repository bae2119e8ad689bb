// The start-up splash: its figure, one moment of its drawing, its timeline on a manual clock, the
// wipe, the skip, and the application underneath kept out of reach while it plays.
#include "app/ui/connection/pairing/pairing_code_panel.h"
#include "app/ui/kit/logo.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/shell/intro/intro_splash.h"
#include "app/ui/shell/modal_dialog_frame.h"
#include "tests/ui/window_keys.h"
#include "tests/support/manual_clock.h"
#include "tests/support/qt_app.h"
#include "tests/support/screenshots.h"

#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPathStroker>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>

namespace app::ui {
namespace {

using testing_support::settle;
using testing_support::spin;

class IntroTest : public ::testing::Test {
 protected:
  IntroTest() {
    testing_support::qtApp();
    QelMotion::setClock(&clock);
    QelMotion::setReduced(false);
  }
  ~IntroTest() override {
    window.reset();
    settle();
    QelMotion::setReduced(false);
    QelMotion::setClock(nullptr);
  }

  // A window holding the gate over a small application: a line edit, a button with a shortcut.
  QelIntroGate* Open(bool show, QSize size = QSize(1200, 820)) {
    window = std::make_unique<QWidget>();
    auto* fill = new QVBoxLayout(window.get());
    fill->setContentsMargins(0, 0, 0, 0);
    app = new QWidget;
    app->setObjectName(QStringLiteral("app"));
    app->setAutoFillBackground(true);
    QPalette pal = app->palette();
    pal.setColor(QPalette::Window, QColor(0x20, 0x60, 0x30));
    app->setPalette(pal);
    auto* column = new QVBoxLayout(app);
    edit = new QLineEdit;
    button = new QPushButton(QStringLiteral("Go"));
    column->addWidget(new QLabel(QStringLiteral("The application")));
    column->addWidget(edit);
    column->addWidget(button);
    QObject::connect(button, &QPushButton::clicked, [this] { ++clicks; });
    auto* shortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+S")), app);
    QObject::connect(shortcut, &QShortcut::activated, [this] { ++shortcuts; });
    gate = new QelIntroGate(app, show);
    fill->addWidget(gate);
    window->resize(size);
    window->show();
    window->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    return gate;
  }

  QImage Grab() { return window->grab().toImage().convertToFormat(QImage::Format_RGB32); }

  testing_support::ManualClock clock;
  std::unique_ptr<QWidget> window;
  QelIntroGate* gate = nullptr;
  QWidget* app = nullptr;
  QLineEdit* edit = nullptr;
  QPushButton* button = nullptr;
  int clicks = 0;
  int shortcuts = 0;
};

// First in the program: nothing before it has asked for the figure.
TEST_F(IntroTest, WithoutShowTheApplicationAloneAndTheFigureIsNeverBuilt) {
  const bool before = QelIntroGeometry::built();
  Open(false);
  clock.advance(7000);
  spin();
  EXPECT_EQ(gate->splash(), nullptr);
  EXPECT_TRUE(gate->done());
  EXPECT_TRUE(app->isVisible());
  EXPECT_TRUE(window->findChildren<QelIntroSplash*>().isEmpty());
  if (!before) {
    EXPECT_FALSE(QelIntroGeometry::built());
  }
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(clicks, 1);
}

TEST_F(IntroTest, ReducedMotionShowsTheApplicationAtOnce) {
  QelMotion::setReduced(true);
  Open(true);
  EXPECT_EQ(gate->splash(), nullptr);
  EXPECT_TRUE(window->findChildren<QelIntroSplash*>().isEmpty());
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(clicks, 1);
}

TEST(IntroGeometryTest, GridOfDotsWithTheLogoBitmapPlaced) {
  const QelIntroGeometry& g = QelIntroGeometry::instance();
  ASSERT_EQ(g.logo().size(), 10);
  int hashes = 0;
  for (const QString& row : g.logo()) {
    ASSERT_EQ(row.size(), 41);
    hashes += int(row.count(QLatin1Char('#')));
    // The two columns between the mark and the word are empty.
    EXPECT_EQ(row.mid(10, 2), QStringLiteral(".."));
  }
  const QStringList mark = {"...#######", "...#######", "........##", "##.####.##", "##.####.##",
                            "##.####.##", "##.####.##", "##........", "#######...", "#######..."};
  for (int r = 0; r < 10; ++r) EXPECT_EQ(g.logo()[r].left(10), mark[r]) << r;

  ASSERT_EQ(g.dots().size(), 784);
  int logoDots = 0;
  for (int i = 0; i < g.dots().size(); ++i) {
    const QelIntroDot& d = g.dots()[i];
    ASSERT_EQ(i, d.row * 49 + d.column);
    const int br = d.row - 3, bc = d.column - 4;
    const bool inBitmap = br >= 0 && br < 10 && bc >= 0 && bc < 41 && g.logo()[br][bc] == QLatin1Char('#');
    EXPECT_EQ(d.logo, inBitmap) << d.column << "," << d.row;
    if (d.logo) {
      ++logoDots;
      EXPECT_FALSE(d.group.isEmpty());
    } else {
      EXPECT_TRUE(d.group.isEmpty());
      EXPECT_EQ(d.target, d.home());
    }
  }
  EXPECT_EQ(logoDots, hashes);
}

TEST(IntroGeometryTest, ChainsCoverEveryStrokeCellOnceAndTheSquareDrawsTogether) {
  const QelIntroGeometry& g = QelIntroGeometry::instance();
  // The two brackets, then the word's strokes: Q's loop and tail, E's spine and bar, L.
  ASSERT_EQ(g.chains().size(), 7);
  EXPECT_EQ(g.dots()[g.chains()[0].dots.first()].group, QStringLiteral("tr"));
  EXPECT_EQ(g.dots()[g.chains()[1].dots.first()].group, QStringLiteral("bl"));
  std::multiset<int> seen;
  for (int k = 0; k < g.chains().size(); ++k) {
    const QelIntroChain& chain = g.chains()[k];
    EXPECT_EQ(chain.closed, k == 2) << k;  // only the Q's loop
    ASSERT_GE(chain.dots.size(), 2) << k;
    for (int i : chain.dots) {
      seen.insert(i);
      EXPECT_EQ(g.dots()[i].group, g.dots()[chain.dots.first()].group);
    }
  }
  std::set<int> square(g.squareDots().begin(), g.squareDots().end());
  ASSERT_EQ(g.squareDots().size(), 16);
  EXPECT_EQ(square.size(), 16u);
  for (int i = 0; i < g.dots().size(); ++i) {
    if (!g.dots()[i].logo) continue;
    EXPECT_EQ(seen.count(i), square.count(i) ? 0u : 1u) << i;
  }
  // The square's targets: 4..6 logo units, in steps of 2/3, bitmap order.
  for (int k = 0; k < 16; ++k) {
    const QelIntroDot& d = g.dots()[g.squareDots()[k]];
    EXPECT_EQ(d.group, QStringLiteral("sq"));
    EXPECT_EQ(d.column, 4 + 3 + k % 4);
    EXPECT_EQ(d.row, 3 + 3 + k / 4);
    EXPECT_NEAR(d.target.x() - 4, 4 + (k % 4) * 2.0 / 3.0, 1e-9);
    EXPECT_NEAR(d.target.y() - 3, 4 + (k / 4) * 2.0 / 3.0, 1e-9);
  }
}

TEST(IntroGeometryTest, DotsEndEvenlySpacedOnTheLogosStrokesFromEndToEnd) {
  const QelIntroGeometry& g = QelIntroGeometry::instance();
  // The logo's strokes, a hair wide, in grid units.
  QPainterPathStroker hair;
  hair.setWidth(0.02);
  const QPainterPath onStroke = hair.createStroke(QelLogo::strokes()).translated(4, 3);
  const QList<QPolygonF> lines = QelLogo::strokes().toSubpathPolygons();
  ASSERT_EQ(lines.size(), g.chains().size());
  for (int k = 0; k < g.chains().size(); ++k) {
    const QelIntroChain& chain = g.chains()[k];
    for (int i : chain.dots) EXPECT_TRUE(onStroke.contains(g.dots()[i].target)) << k << ": " << i;
    if (!chain.closed) {
      EXPECT_LT(QLineF(g.dots()[chain.dots.first()].target, lines[k].first() + QPointF(4, 3)).length(), 1e-6) << k;
      EXPECT_LT(QLineF(g.dots()[chain.dots.last()].target, lines[k].last() + QPointF(4, 3)).length(), 1e-6) << k;
    }
    // Neighbours never further apart than the pen is wide, so the line between them stays whole.
    const int n = int(chain.dots.size());
    for (int j = 0; j + 1 < n + (chain.closed ? 1 : 0); ++j) {
      const double gap = QLineF(g.dots()[chain.dots[j]].target, g.dots()[chain.dots[(j + 1) % n]].target).length();
      EXPECT_GT(gap, 0.05) << k << ": " << j;
      EXPECT_LT(gap, 1.0) << k << ": " << j;
    }
  }
}

TEST(IntroPainterTest, CellSizeAndCentredGrid) {
  struct Case {
    QSizeF area;
    double cell;
  };
  const Case cases[] = {
      {{1920, 1080}, 22},              // the largest
      {{880, 720}, 0.84 * 880 / 49},   // ≈ 15.1, by the width
      {{1200, 820}, 0.84 * 1200 / 49},
      {{2000, 300}, 0.62 * 300 / 16},  // by the height
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(QelIntroPainter::cellSize(c.area), c.cell, 1e-9) << c.area.width();
    const double a = c.cell;
    const QPointF topLeft = QelIntroPainter::toPixels({0, 0}, c.area);
    const QPointF bottomRight = QelIntroPainter::toPixels({49, 16}, c.area);
    EXPECT_NEAR(topLeft.x(), c.area.width() - bottomRight.x(), 1e-9);
    EXPECT_NEAR(topLeft.y(), c.area.height() - bottomRight.y(), 1e-9);
    EXPECT_NEAR(bottomRight.x() - topLeft.x(), 49 * a, 1e-9);
  }
  EXPECT_NEAR(0.84 * 880 / 49, 15.085714, 1e-5);
}

// Where the finished logo's strokes have ink, the finished splash is white, and the other way
// round: the drawing at rest is the logo's own.
TEST(IntroPainterTest, TheFinishedFigureIsTheLogo) {
  const QSize size(1200, 820);
  auto render = [&](const std::function<void(QPainter&)>& draw) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::black);
    QPainter p(&image);
    draw(p);
    return image;
  };
  const QImage splash = render([&](QPainter& p) { QelIntroPainter(5500).paint(p, QSizeF(size)); });
  const double a = QelIntroPainter::cellSize(QSizeF(size));
  const QImage logo = render([&](QPainter& p) {
    QelLogo::paint(p, QelIntroPainter::toPixels({4, 3}, QSizeF(size)), 10 * a, Qt::white,
                   QColor::fromRgba(QelLogo::kAccent));
  });
  // Classes by colour: background, white ink, red square.
  auto kind = [](QRgb c) {
    if (qRed(c) < 80 && qGreen(c) < 80) return 0;
    return qGreen(c) > 150 ? 1 : 2;
  };
  int both = 0, either = 0, sameInk = 0;
  for (int y = 0; y < size.height(); ++y) {
    for (int x = 0; x < size.width(); ++x) {
      const int s = kind(splash.pixel(x, y)), l = kind(logo.pixel(x, y));
      if (s || l) ++either;
      if (s && l) ++both;
      if (s && s == l) ++sameInk;
    }
  }
  ASSERT_GT(either, 0);
  // Edges differ by antialiasing and by the chords across the rounded corners.
  EXPECT_GT(double(both) / either, 0.93);
  EXPECT_GT(double(sameInk) / both, 0.97);
}

TEST_F(IntroTest, PlaysOverTheApplicationAndCompletesOnce) {
  int done = 0;
  auto splash = std::make_unique<QelIntroSplash>([&] { ++done; });
  splash->resize(600, 400);
  // It runs from the first frame shown, not from when it was made.
  clock.advance(1500);
  EXPECT_EQ(splash->tMs(), 0);
  splash->show();
  clock.advance(2000);
  EXPECT_NEAR(splash->tMs(), 2000, 1e-6);
  clock.advance(4625);
  EXPECT_FALSE(splash->finished());
  EXPECT_EQ(done, 0);
  clock.advance(1);
  EXPECT_TRUE(splash->finished());
  EXPECT_EQ(done, 1);
  splash->skip();
  clock.advance(5000);
  EXPECT_EQ(done, 1);
}

TEST_F(IntroTest, ATapJumpsToTheWipeAndTheApplicationIsRevealed700MsLater) {
  Open(true);
  QelIntroSplash* splash = gate->splash();
  ASSERT_NE(splash, nullptr);
  EXPECT_EQ(splash->geometry(), window->rect());
  EXPECT_EQ(splash->accessibleName(), QStringLiteral("QEL"));
  if (QAccessibleInterface* info = QAccessible::queryAccessibleInterface(splash)) {
    EXPECT_EQ(info->role(), QAccessible::Graphic);
  }
  clock.advance(1000);
  QTest::mouseClick(splash, Qt::LeftButton, {}, QPoint(300, 300));
  EXPECT_NEAR(splash->tMs(), QelIntroSplash::kWipeAtMs, 1e-6);
  // During the wipe a tap changes nothing.
  clock.advance(300);
  const double during = splash->tMs();
  QTest::mouseClick(splash, Qt::LeftButton, {}, QPoint(300, 300));
  EXPECT_NEAR(splash->tMs(), during, 1e-6);
  clock.advance(399);
  EXPECT_FALSE(gate->done());
  EXPECT_EQ(gate->splash(), splash);
  clock.advance(1);
  EXPECT_TRUE(gate->done());
  EXPECT_EQ(gate->splash(), nullptr);
  settle();
  EXPECT_TRUE(window->findChildren<QelIntroSplash*>().isEmpty());
  // The application, the same widget all along, now takes input.
  EXPECT_EQ(gate->child(), app);
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(clicks, 1);
}

// The wipe seen in the window: the application shows on the left of the soft band, the splash's
// black on its right; before it nothing of the application shows, after it all of it.
TEST_F(IntroTest, TheWipeRevealsTheApplicationFromTheLeft) {
  Open(true);
  const QColor appColour(0x20, 0x60, 0x30);
  auto at = [&](const QImage& img, double fx) { return QColor(img.pixel(int(fx * (img.width() - 1)), 40)); };
  clock.advance(5900);
  QImage img = Grab();
  EXPECT_EQ(at(img, 0.02), QColor(Qt::black));
  EXPECT_EQ(at(img, 0.98), QColor(Qt::black));
  // Halfway through the wipe's time the band is centred: w = 0.5 × 1.35 − 0.35 = 0.325.
  clock.advance(26 + 350);
  EXPECT_NEAR(QelIntroSplash::wipeEdge(gate->splash()->tMs()), 0.325, 1e-6);
  img = Grab();
  EXPECT_EQ(at(img, 0.2), appColour);
  EXPECT_EQ(at(img, 0.8), QColor(Qt::black));
  const QColor band = at(img, 0.5);
  EXPECT_GT(band.green(), 0);
  EXPECT_LT(band.green(), appColour.green());
  clock.advance(350);
  img = Grab();
  EXPECT_EQ(at(img, 0.02), appColour);
  EXPECT_EQ(at(img, 0.98), appColour);
  EXPECT_NEAR(QelIntroSplash::wipeEdge(5926), -0.35, 1e-9);
  EXPECT_NEAR(QelIntroSplash::wipeEdge(6626), 1.0, 1e-9);
}

TEST_F(IntroTest, WhileItPlaysTheApplicationUnderneathTakesNoInput) {
  Open(true);
  QelIntroSplash* splash = gate->splash();
  ASSERT_NE(splash, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  clock.advance(500);
  EXPECT_EQ(QApplication::focusWidget(), splash);
  // Clicks sent straight at the application's button and keys at the window.
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(clicks, 0);
  for (int i = 0; i < 4; ++i) QTest::keyClick(window.get(), Qt::Key_Tab);
  QTest::keyClick(window.get(), Qt::Key_Backtab);
  EXPECT_EQ(QApplication::focusWidget(), splash);
  QTest::keyClicks(window.get(), QStringLiteral("abc"));
  QTest::keyClick(window.get(), Qt::Key_S, Qt::ControlModifier);
  EXPECT_EQ(shortcuts, 0);
  // The application giving itself the focus gets it back taken, and keys still stop.
  edit->setFocus();
  spin();
  EXPECT_EQ(QApplication::focusWidget(), splash);
  QTest::keyClicks(edit, QStringLiteral("xyz"));
  EXPECT_TRUE(edit->text().isEmpty());
  EXPECT_EQ(clicks, 0);

  // Once it has gone the application is used as normal.
  clock.advance(6626);
  settle();
  ASSERT_TRUE(gate->done());
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(clicks, 1);
  edit->setFocus();
  QTest::keyClicks(edit, QStringLiteral("ok"));
  EXPECT_EQ(edit->text(), QStringLiteral("ok"));
  QTest::keyClick(window.get(), Qt::Key_S, Qt::ControlModifier);
  EXPECT_EQ(shortcuts, 1);
}

// A dialog opened over the window while the splash plays opens under it, out of reach; once the
// splash has gone it is on top and takes clicks.
TEST_F(IntroTest, ADialogOpenedDuringTheIntroStaysUnderIt) {
  Open(true);
  QelIntroSplash* splash = gate->splash();
  ASSERT_NE(splash, nullptr);
  clock.advance(800);
  int answered = 0;
  auto* answer = new QPushButton(QStringLiteral("Answer"));
  answer->setFixedSize(200, 60);
  auto* content = new QWidget;
  auto* centre = new QVBoxLayout(content);
  centre->addWidget(answer, 0, Qt::AlignCenter);
  auto* code = new QLineEdit;
  centre->addWidget(code, 0, Qt::AlignCenter);
  QObject::connect(answer, &QPushButton::clicked, [&] { ++answered; });
  QelModalRoute* route = QelModalRoute::open(window.get(), content, false);
  ASSERT_NE(route, nullptr);
  // The dialog's field asks for the keyboard as it opens; the splash keeps it meanwhile.
  code->setFocus();
  spin();
  const QPoint middle = answer->mapTo(window.get(), answer->rect().center());
  EXPECT_EQ(window->childAt(middle), splash);
  QTest::mouseClick(answer, Qt::LeftButton);
  EXPECT_EQ(answered, 0);
  EXPECT_EQ(QApplication::focusWidget(), splash);
  // That click was a tap on the splash: the wipe runs, and then the dialog is there to use.
  clock.advance(700);
  settle();
  ASSERT_TRUE(gate->done());
  // The field has the keyboard back: what is typed now goes into it.
  EXPECT_EQ(QApplication::focusWidget(), code);
  ui_test::typeInto(window.get(), QStringLiteral("123456"));
  EXPECT_EQ(code->text(), QStringLiteral("123456"));
  EXPECT_NE(window->childAt(middle), nullptr);
  EXPECT_TRUE(window->childAt(middle) == answer || answer->isAncestorOf(window->childAt(middle)));
  QTest::mouseClick(answer, Qt::LeftButton);
  EXPECT_EQ(answered, 1);
  route->pop();
}

// A tablet asks to pair while the splash plays: its code dialog opens under it and, once the
// splash has gone, the code typed into the window lands in the dialog without a click. Also
// when another window had the keyboard as the splash ended and the user comes back to this one.
TEST_F(IntroTest, ThePairingCodeDialogOpenedDuringTheIntroTakesTheKeysAfterIt) {
  for (const bool elsewhere : {false, true}) {
    SCOPED_TRACE(elsewhere ? "another window has the keyboard" : "the window has the keyboard");
    Open(true);
    clock.advance(1000);
    app::PairCodeDialogArgs args;
    QStringList codes;
    args.onSubmit = [&codes](QString code) -> QCoro::Task<app::PairEntryResult> {
      codes << code;
      co_return app::PairEntryResult{0, app::PairEntryOutcome::ok};
    };
    args.expiresAtMs = clock.wallMs() + 120'000;
    args.name = QStringLiteral("Tab");
    args.clock = &clock;
    QPointer<QWidget> dialog = app::showPairCodeEntryDialog(app, std::move(args));
    ASSERT_TRUE(dialog);
    auto* input = dialog->findChild<QLineEdit*>(QStringLiteral("pair-code-input"));
    ASSERT_NE(input, nullptr);
    auto* panel = dialog->findChild<app::PairCodeEntryPanel*>();
    spin();
    EXPECT_EQ(QApplication::focusWidget(), gate->splash());
    EXPECT_EQ(panel->caretBox(), -1) << "no box looks typed into while the keys cannot reach it";
    std::unique_ptr<QWidget> other;
    if (elsewhere) {
      other = std::make_unique<QLineEdit>();
      other->show();
      other->activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(other.get()));
    }
    clock.advance(QelIntroSplash::kDurationMs);
    settle();
    ASSERT_TRUE(gate->done());
    if (elsewhere) {
      other.reset();
      window->activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }
    EXPECT_EQ(QApplication::focusWidget(), input);
    EXPECT_EQ(panel->caretBox(), 0);
    ui_test::typeInto(window.get(), QStringLiteral("123456"));
    ui_test::keyInto(window.get(), Qt::Key_Return);
    settle();
    EXPECT_EQ(codes, QStringList{QStringLiteral("123456")});
    delete dialog.data();
    window.reset();
    settle();
  }
}

// The gate going first takes the splash with it.
TEST_F(IntroTest, TheSplashGoesWithItsGate) {
  Open(true);
  QPointer<QelIntroSplash> splash = gate->splash();
  ASSERT_TRUE(splash);
  delete gate;
  EXPECT_FALSE(splash);
  clock.advance(7000);
  spin();
}

// For a person to look at (QEL_SCREENSHOT_DIR): the timeline in the window's default size.
TEST_F(IntroTest, Screenshots) {
  Open(true);
  qint64 now = 0;
  for (const qint64 t : {0, 1500, 3000, 4500, 5500, 6300}) {
    clock.advance(t - now);
    now = t;
    spin(2);
    ASSERT_NE(gate->splash(), nullptr) << t;
    testing_support::shoot(window.get(), QStringLiteral("intro"), QStringLiteral("t%1").arg(t).toLatin1().constData(),
                           false);
  }
}

}  // namespace
}  // namespace app::ui
