// The virtual touch dialog and the check after touch was switched on, on the stand-in device
// tree with a PowerShell that declines or re-enables as told.
#include "app/common/ui_language.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/dialogs/virtual_touch_dialog.h"
#include "app/ui/shell/modal_dialog_frame.h"
#include "tests/controller_input/touch_fixture.h"

#include <QTest>

#include <gtest/gtest.h>

namespace touch_test {
namespace {

using app::ui::QelModalRoute;
using app::ui::VirtualTouchDialog;
using testing_support::runUntil;
using testing_support::spin;

// Runs the check that follows enabling touch as a detached coroutine and plays the user against
// the dialog it opens. check() starts it and returns at once; the tests then wait on the done flag
// or on dialog(), which looks the dialog up in the window each time. Holding the scripted
// PowerShell freezes a request midway, so the busy state can be examined before release() lets the
// answer through.
class VirtualTouchDialogTest : public TouchFixture {
 protected:
  void SetUp() override {
    TouchFixture::SetUp();
    app::S::english = true;
    window = std::make_unique<QWidget>();
    window->resize(800, 600);
    window->show();
    spin();
  }
  // The window goes first, while the controller still exists, and settle() lets pending work run
  // before the base fixture takes the controller down.
  void TearDown() override {
    window.reset();
    testing_support::settle();
    app::S::english = false;
    TouchFixture::TearDown();
  }
  // Runs the check without waiting for it; done turns true when it completes.
  void check() {
    done = false;
    // The lambda object is gone once check() returns, so it captures nothing: parameters are
    // copied into the coroutine frame and outlive the call.
    auto wrap = [](QPointer<QWidget> context, app::DashboardController& c, bool* flag) -> QCoro::Task<> {
      co_await app::ui::checkVirtualTouchAfterEnable(context, c);
      *flag = true;
    };
    app::spawn(wrap(QPointer<QWidget>(window.get()), *controller, &done));
  }
  VirtualTouchDialog* dialog() const { return window->findChild<VirtualTouchDialog*>(); }
  void tap(QWidget* w) {
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    spin();
  }

  std::unique_ptr<QWidget> window;
  bool done = false;
};

TEST_F(VirtualTouchDialogTest, WithEveryNodeEnabledTheCheckOpensNothing) {
  installHid();
  check();
  ASSERT_TRUE(runUntil([&] { return done; }));
  EXPECT_EQ(dialog(), nullptr);
  // The device health was queried once, so the missing dialog is the check's verdict and not a
  // check that never ran.
  EXPECT_EQ(injector.count("hidHealth"), 1);
}

TEST_F(VirtualTouchDialogTest, ADeclinedPromptOffersARetryAndASuccessfulOneCloses) {
  installHid();
  setEnabled(1, false);
  check();
  ASSERT_TRUE(runUntil([&] { return dialog() != nullptr; }));
  spin();
  VirtualTouchDialog* d = dialog();
  EXPECT_EQ(d->message(), VirtualTouchDialog::firstMessage());
  EXPECT_EQ(d->enableButton()->label(), QStringLiteral("Re-enable"));
  EXPECT_EQ(d->enableButton()->objectName(), QStringLiteral("vtouch-enable"));

  // While the prompt is open both buttons are disabled.
  powershell.hold();
  powershell.started = false;
  tap(d->enableButton());
  ASSERT_TRUE(runUntil([&] { return powershell.entered() == 1; }));
  EXPECT_TRUE(d->busy());
  EXPECT_EQ(d->enableButton()->label(), QStringLiteral("Waiting for UAC…"));
  EXPECT_LT(d->enableButton()->paintOpacity(), 1);
  EXPECT_LT(d->laterButton()->paintOpacity(), 1);
  tap(d->laterButton());
  EXPECT_NE(dialog(), nullptr) << "Later does nothing while busy";

  // Declined: the failure message and Try again.
  powershell.release();
  ASSERT_TRUE(runUntil([&] { return d->failed(); }));
  EXPECT_FALSE(d->busy());
  EXPECT_EQ(d->message(), VirtualTouchDialog::failureMessage());
  EXPECT_EQ(d->enableButton()->label(), QStringLiteral("Try again"));
  // A declined prompt does not end the check; it goes on waiting for the dialog.
  EXPECT_FALSE(done);

  // Accepted: the node comes back and the dialog closes; the check completes.
  powershell.started = true;
  tap(d->enableButton());
  ASSERT_TRUE(runUntil([&] { return done; }));
  // dialog() finds the widget until it is really deleted, so pending deletions run before the
  // lookup.
  testing_support::settle();
  EXPECT_EQ(dialog(), nullptr);
  EXPECT_FALSE(controller->virtualTouchOff());
}

TEST_F(VirtualTouchDialogTest, ClosingOnTheBarrierWhileBusyDropsTheResult) {
  installHid();
  setEnabled(2, false);
  check();
  ASSERT_TRUE(runUntil([&] { return dialog() != nullptr; }));
  powershell.hold();
  tap(dialog()->enableButton());
  ASSERT_TRUE(runUntil([&] { return powershell.entered() == 1; }));
  QelModalRoute* route = QelModalRoute::of(dialog());
  ASSERT_NE(route, nullptr);
  // A point near the route's corner, clear of the dialog's content, so the click lands on the
  // barrier.
  QTest::mouseClick(route, Qt::LeftButton, {}, QPoint(5, 5));
  ASSERT_TRUE(runUntil([&] { return done; })) << "the check ends with the dialog";
  testing_support::settle();
  EXPECT_EQ(dialog(), nullptr);
  // The answer arrives only now, with the dialog gone: the controller must still leave its
  // enabling state, and no dialog may come back.
  powershell.release();
  ASSERT_TRUE(runUntil([&] { return !controller->virtualTouchEnabling(); }));
  spin();
  EXPECT_EQ(dialog(), nullptr);
}

}  // namespace
}  // namespace touch_test
