// The layer that swaps the app for the tray flyout while the window is in flyout form: the app
// keeps its size and state unpainted, the flyout takes the keyboard, Escape and the buttons leave
// the form, and without a shell the app is alone.
#include "tests/ui_flyout/flyout_fixture.h"

#include "app/ui/shell/modal_dialog_frame.h"

#include <QApplication>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {

using app::ui::TrayFlyout;
using app::ui::TrayFlyoutLayer;
using flyout_test::FlyoutTest;
using testing_support::English;
using testing_support::settle;

class Layer : public FlyoutTest {
 protected:
  void SetUp() override {
    FlyoutTest::SetUp();
    // A host screen with state of its own: a scrolled view and a focusable field.
    home = new QScrollArea;
    home->setObjectName(QStringLiteral("home"));
    auto* tall = new QWidget;
    tall->setFixedSize(1000, 3000);
    field = new QWidget(tall);
    field->setObjectName(QStringLiteral("home-field"));
    field->setFocusPolicy(Qt::StrongFocus);
    field->setGeometry(10, 10, 100, 30);
    home->setWidget(tall);
    layer = new TrayFlyoutLayer(home, *c);
    auto* fill = new QVBoxLayout(window.get());
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(layer);
    window->resize(1200, 820);
    window->show();
    settle();
    home->verticalScrollBar()->setValue(700);
    QCoro::waitFor(shell->init(false));
    settle();
  }

  // The tray icon pressed while the window is hidden: the flyout form.
  void openFlyout() {
    window->hide();
    // Past the grace after the last close of the flyout.
    clock.advance(app::ui::HostWindowShell::kClickGraceMs + 1);
    settle();
    ASSERT_TRUE(tray);
    tray->press();
    ASSERT_TRUE(testing_support::runUntil([&] { return shell->flyoutOpen() && !shell->busy(); }));
    settle();
  }
  bool inFlyout(QWidget* w) const { return w && layer->flyout() && layer->flyout()->isAncestorOf(w); }

  English english;
  QScrollArea* home = nullptr;
  QWidget* field = nullptr;
  TrayFlyoutLayer* layer = nullptr;
};

TEST_F(Layer, WithoutAShellTheAppIsAlone) {
  EXPECT_FALSE(layer->flyout());
  EXPECT_TRUE(home->isVisible());
  EXPECT_EQ(home->size(), QSize(1200, 820));
  EXPECT_EQ(layer->appSize(), QSize(1200, 820));
}

TEST_F(Layer, FlyoutFormSwapsTheAppAndBackKeepingItsState) {
  layer->setShell(shell.get());
  EXPECT_FALSE(layer->flyout());
  field->setFocus();
  openFlyout();
  TrayFlyout* f = layer->flyout();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->isVisible());
  // The app: hidden (not painted, no input) at the size it had, its scroll position kept.
  EXPECT_FALSE(home->isVisible());
  EXPECT_EQ(home->size(), QSize(1200, 820));
  EXPECT_LT(window->width(), 1200);
  EXPECT_EQ(f->size(), layer->size());
  EXPECT_EQ(home->verticalScrollBar()->value(), 700);
  // The flyout took the focus after its first frame.
  EXPECT_TRUE(f->hasFocus() || inFlyout(window->focusWidget()));

  // Tab goes round the flyout's own controls and never reaches the app.
  QSet<QWidget*> seen;
  for (int i = 0; i < 40; ++i) {
    ui_test::keyInto(window.get(), Qt::Key_Tab);
    QWidget* now = window->focusWidget();
    ASSERT_TRUE(inFlyout(now)) << i << " " << (now ? now->objectName().toStdString() : "none");
    seen.insert(now);
  }
  EXPECT_EQ(seen.size(), 7);  // two round buttons, two tiles, two pills and Quit
  for (int i = 0; i < 10; ++i) {
    ui_test::keyInto(window.get(), Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_TRUE(inFlyout(window->focusWidget()));
  }

  // Escape leaves the form without showing the main window; the app comes back at full size.
  QPointer<TrayFlyout> gone = f;
  ui_test::keyInto(window.get(), Qt::Key_Escape);
  settle();
  EXPECT_FALSE(shell->flyoutOpen());
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(gone);
  EXPECT_FALSE(layer->flyout());
  EXPECT_TRUE(home->isVisibleTo(window.get()));
  EXPECT_EQ(home->size(), layer->size());
  EXPECT_EQ(home->verticalScrollBar()->value(), 700);
}

TEST_F(Layer, OpenMainFromTheFlyoutShowsTheWindowAndRunsTheActionThere) {
  layer->setShell(shell.get());
  openFlyout();
  ASSERT_TRUE(layer->flyout());
  auto* open = layer->flyout()->findChild<QWidget*>(QStringLiteral("tray-open-main"));
  ASSERT_TRUE(open);
  QTest::mouseClick(open, Qt::LeftButton, {}, open->rect().center());
  settle();
  EXPECT_FALSE(shell->flyoutOpen());
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(layer->flyout());
  EXPECT_TRUE(home->isVisible());

  // The settings button opens the settings dialog over the navigator's context.
  openFlyout();
  auto* settings = layer->flyout()->findChild<QWidget*>(QStringLiteral("tray-settings"));
  ASSERT_TRUE(settings);
  QTest::mouseClick(settings, Qt::LeftButton, {}, settings->rect().center());
  settle();
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(testing_support::runUntil([&] { return window->findChild<QWidget*>(QStringLiteral("settings-dialog")); }));
}

TEST_F(Layer, ADialogOpenedWhileInFlyoutFormShowsOverTheFlyoutAndKeepsTheKeys) {
  layer->setShell(shell.get());
  openFlyout();
  ASSERT_TRUE(layer->flyout());
  // As the stream-switch question opens over the navigator's context.
  auto* content = new QWidget;
  auto* one = new QPushButton(QStringLiteral("Allow"), content);
  auto* two = new QPushButton(QStringLiteral("Refuse"), content);
  one->setGeometry(20, 20, 100, 30);
  two->setGeometry(20, 60, 100, 30);
  QPointer<app::ui::QelModalRoute> route = app::ui::QelModalRoute::open(navigator, content, false);
  ASSERT_TRUE(route);
  settle();
  EXPECT_TRUE(route->isVisible());
  EXPECT_EQ(route->geometry(), window->rect());
  for (int i = 0; i < 6; ++i) {
    ui_test::keyInto(window.get(), Qt::Key_Tab);
    QWidget* now = window->focusWidget();
    ASSERT_TRUE(now == one || now == two) << (now ? now->objectName().toStdString() : "none");
  }
  // Escape belongs to the dialog while it is up: the flyout stays.
  ui_test::keyInto(window.get(), Qt::Key_Escape);
  settle();
  EXPECT_TRUE(shell->flyoutOpen());
  route->pop();
  settle();
  EXPECT_TRUE(shell->flyoutOpen());
  ASSERT_TRUE(layer->flyout());
}

TEST_F(Layer, ShellGoneLeavesTheAppAlone) {
  layer->setShell(shell.get());
  openFlyout();
  ASSERT_TRUE(layer->flyout());
  layer->setShell(nullptr);
  settle();
  EXPECT_FALSE(layer->flyout());
  EXPECT_TRUE(home->isVisibleTo(window.get()));
}

}  // namespace
