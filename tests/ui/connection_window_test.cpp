// The connection window on a real controller: one window at a time, the page stack, the device
// list's sections and rows, the call and update-hint timers, the USB and blocked rows, the code
// page that a pairing prompt pushes, and the QR page.
#include "app/ui/connection/window/connection_window.h"

#include "app/ui/connection/card/connection_block.h"

#include "app/common/ui_language.h"
#include "app/ui/connection/pairing/pairing_prompt_watcher.h"
#include "app/ui/connection/parts/conn_parts.h"
#include "app/ui/connection/window/conn_rows.h"
#include "app/ui/connection/window/qr_code_view.h"
#include "app/ui/kit/controls/qel_dropdown.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/shell/modal_dialog_frame.h"
#include "tests/e2e/controller_e2e_fixture.h"
#include "tests/ui/window_keys.h"
#include "tests/support/qt_app.h"

#include "app/link/routes/usb_aoa_retry_policy.h"
#include "app/services/links/usb_host_client.h"
#include "engine/method_channel.h"

#include <QImage>
#include <QSignalSpy>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QUdpSocket>

#include <gtest/gtest.h>

namespace {

using app::ConnectionWindow;
using app::ConnPage;
using app::ConnPageKind;

using testing_support::settle;
using testing_support::English;

// A window on the screen, reduced motion and the controller's clock for the kit.
class WindowTest : public e2e::ControllerE2E {
 protected:
  // Builds up in a fixed order: the base fixture, then the global motion settings, then the host
  // widget. TearDown() takes the same steps back in reverse. The kit reads the clock that
  // advance() moves, so a test decides how much time passes.
  void SetUp() override {
    e2e::ControllerE2E::SetUp();
    app::QelMotion::setReduced(true);
    app::QelMotion::setClock(&clock);
    host = std::make_unique<QWidget>();
    host->resize(800, 760);
    host->show();
  }
  void TearDown() override {
    // The host goes first and takes its child windows with it while the controller they were given
    // still exists. settle() then lets pending deletions run before the motion clock is unset, and
    // the base fixture is torn down last.
    host.reset();
    settle();
    app::QelMotion::setClock(nullptr);
    app::QelMotion::setReduced(false);
    e2e::ControllerE2E::TearDown();
  }

  // Keeps the route for later pops but returns the window found by window(). When a window is
  // already open the call opens nothing, so route becomes null while the returned pointer is the
  // window that was there before.
  ConnectionWindow* open(app::ConnectionWindowArgs args = {}) {
    route = app::showConnectionWindow(host.get(), c.get(), std::move(args));
    settle();
    return window();
  }
  ConnectionWindow* window() const {
    // A popped window stays a child of the host until its deletion is delivered, so a plain child
    // search could return a closing one. Popped routes are skipped, and null means that no window
    // is open.
    for (auto* w : host->findChildren<ConnectionWindow*>())
      if (!app::ui::QelModalRoute::of(w)->popped()) return w;
    return nullptr;
  }
  // The visible widget named so in the window's page, or null.
  template <typename T = QWidget>
  T* find(const QString& name) const {
    // Null stands both for no such widget and for no window at all. A test that expects a widget
    // to be missing therefore has to know by other means that the window is still open.
    ConnectionWindow* w = window();
    if (!w) return nullptr;
    for (T* x : w->findChildren<T*>(name))
      if (x->isVisibleTo(w)) return x;
    return nullptr;
  }
  // Gives the section titles with their counts as one list, for example "Blocked 1". A section
  // without a count label gives its title alone, such as "My devices". A window must be open,
  // since window() is used without a null check.
  QStringList sections() const {
    QStringList out;
    for (auto* s : window()->body()->findChildren<app::ConnSection*>()) {
      QString t = s->title();
      if (s->countLabel()) t += QLatin1Char(' ') + s->countLabel()->text();
      out << t;
    }
    return out;
  }
  QString textOf(const QString& name) const {
    auto* l = find<QLabel>(name);
    if (auto* e = dynamic_cast<app::ElidedLabel*>(l)) return e->fullText();
    return l ? l->text() : QStringLiteral("<none>");
  }
  // Settles after moving the clock, so a check that follows sees the page after the due timers and
  // the rebuilds they caused.
  void advance(qint64 ms) {
    clock.advance(ms);
    settle();
  }
  // A tablet's beacon over loopback: the controller discovers it.
  void discover(const std::string& id, const std::string& name = "Seen") {
    // The socket is made on the first call and kept for the whole test, so later beacons leave
    // from the same port. Port 0 lets the system pick a free one.
    if (!tablet) {
      tablet = std::make_unique<QUdpSocket>();
      ASSERT_TRUE(tablet->bind(QHostAddress(QHostAddress::LocalHost), 0));
    }
    const app::DiscoveryMessage beacon{app::DiscoveryRole::client, 5000, e2e::qs(id), e2e::qs(name)};
    tablet->writeDatagram(beacon.encode().toUtf8(), QHostAddress(QHostAddress::LocalHost),
                          ctx().discovery->boundPort());
    // The datagram arrives through the event loop, so the helper waits until the controller lists
    // this id. A failed assertion here leaves only the helper: the test goes on and fails at its
    // later checks.
    ASSERT_TRUE(testing_support::runUntil([&] {
      for (const auto& d : c->discoveredDevices())
        if (d.id == e2e::qs(id)) return true;
      return false;
    }));
    settle();
  }
  // Puts the session straight into the registry, with no device connection behind it, and emits
  // changed() by hand so that the window looks at the controller again.
  void connectSession(const QString& id, const QString& name = QStringLiteral("Tab"),
                      const QString& address = QStringLiteral("192.168.1.20")) {
    ASSERT_TRUE(ctx().sessions->registerSession(id, name, address));
    Q_EMIT c->changed();
    settle();
  }
  // Clicks the centre of the widget and then settles, so that whatever the click closed or rebuilt
  // is done on return. Widget pointers taken before a click may be dangling after it.
  void click(QWidget* w) {
    ASSERT_TRUE(w);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    settle();
  }

  English english;
  std::unique_ptr<QWidget> host;
  std::unique_ptr<QUdpSocket> tablet;
  // A QPointer, because the route is deleted some time after its pop. It turns null by itself
  // then, which the tests use to see that the window has really gone.
  QPointer<app::ui::QelModalRoute> route;
};

TEST_F(WindowTest, OneWindowAtATimeAlsoWhileOneIsClosing) {
  // The notifier is static and outlives each window, so one spy made before the first opening can
  // count the changes of both windows in this test.
  QSignalSpy opened(&ConnectionWindow::open(), &app::WindowOpenNotifier::changed);
  ConnectionWindow* first = open();
  ASSERT_TRUE(first);
  EXPECT_TRUE(ConnectionWindow::isOpen());
  EXPECT_TRUE(ConnectionWindow::open().value());

  // A second request, whatever it asks for, opens nothing.
  EXPECT_EQ(app::showConnectionWindow(host.get(), c.get(), {QStringLiteral("tab-1"), true, true}), nullptr);
  EXPECT_EQ(host->findChildren<ConnectionWindow*>().size(), 1);

  // Closed: no longer open at once, while the old window still exists until its deletion.
  QPointer<ConnectionWindow> old = first;
  route->pop();
  // pop() clears the open state in the call itself, while deletion waits for the event loop.
  // Nothing is settled before the next window is shown, so for a moment both windows are children
  // of the host.
  EXPECT_FALSE(ConnectionWindow::isOpen());
  EXPECT_TRUE(old);
  auto* again = app::showConnectionWindow(host.get(), c.get());
  EXPECT_NE(again, nullptr);
  settle();
  EXPECT_FALSE(old);
  // The old window was deleted after the new one had opened. Its destruction must not mark the
  // connection window as closed.
  EXPECT_TRUE(ConnectionWindow::isOpen());
  again->pop();
  settle();
  EXPECT_FALSE(ConnectionWindow::open().value());
  // The refused second request and the late deletion of the first window add no signal: two
  // openings and two pops make four.
  ASSERT_EQ(opened.size(), 4);  // open, closed, open, closed
}

TEST_F(WindowTest, PageStackBackAndAVanishedDevice) {
  ASSERT_TRUE(QCoro::waitFor(trust->remember("tab-1", QByteArray(32, 'k'), "Mine")));
  // A device id together with the last flag gives a stack of three pages from the start. The QR
  // page is on top, and the list and the device page lie under it for the back button.
  ConnectionWindow* w = open({QStringLiteral("tab-1"), false, true});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->stack(), (QList<ConnPage>{{ConnPageKind::list, {}}, {ConnPageKind::device, "tab-1"},
                                         {ConnPageKind::qr, {}}}));
  EXPECT_EQ(w->title(), "QR code");
  ASSERT_TRUE(find("conn-back"));
  click(find("conn-back"));
  EXPECT_EQ(w->shownPage(), (ConnPage{ConnPageKind::device, "tab-1"}));
  EXPECT_EQ(w->title(), "Mine");
  click(find("conn-back"));
  EXPECT_EQ(w->shownPage().kind, ConnPageKind::list);
  EXPECT_EQ(w->title(), "Connection");
  EXPECT_FALSE(find("conn-back"));

  // A device page whose device is gone shows the list and leaves the stack as it is.
  w->push({ConnPageKind::device, "gone"});
  settle();
  // stack() keeps what was asked for, here the list and the missing device, while shownPage()
  // tells what is on screen. The two may differ, so code that needs the visible page has to ask
  // shownPage().
  EXPECT_EQ(w->stack().size(), 2);
  EXPECT_EQ(w->shownPage().kind, ConnPageKind::list);
  EXPECT_EQ(w->title(), "Connection");
  EXPECT_TRUE(find("conn-list"));

  // Back on the list closes the window.
  w->back();
  // The first back() only took off the hidden device entry, although the list was already showing.
  // This second call finds the list alone on the stack and closes the window.
  w->back();
  settle();
  EXPECT_FALSE(ConnectionWindow::isOpen());
}

TEST_F(WindowTest, ListSectionsAndEmptyTexts) {
  // One step of a sequence, not a case that stands alone: setUp changes the state left by the step
  // before it, and the other fields say what the open window must then show.
  struct Case {
    const char* what;
    std::function<void()> setUp;
    QStringList sections;
    QString mineEmpty;
    bool freshEmpty;
  };
  const QString noPaired = "No paired device yet. Open QEL on the tablet and pair it below.";
  const std::vector<Case> cases = {
      {"nothing", [] {}, {"My devices", "New devices nearby", "Other ways"}, noPaired, true},
      {"a paired tablet connected",
       [&] {
         // A paired tablet that is connected is listed under "Connected" and not again under "My
         // devices". That section is then empty, and its text speaks of no other paired device.
         ASSERT_TRUE(QCoro::waitFor(trust->remember("tab-1", QByteArray(32, 'k'), "Mine")));
         connectSession("tab-1");
       },
       {"Connected 1", "My devices", "New devices nearby", "Other ways"},
       "No other paired device.",
       true},
      {"a new tablet nearby and a blocked one",
       [&] {
         // Takes back the session and the pairing of the case before, so "My devices" is empty for
         // the first reason again. Reordering the cases would break this.
         ctx().sessions->unregister("tab-1");
         ASSERT_TRUE(QCoro::waitFor(trust->forget("tab-1")));
         discover("tab-5");
         ASSERT_TRUE(QCoro::waitFor(blocked->block("tab-9", "Gone")));
         settle();
       },
       {"My devices", "New devices nearby 1", "Other ways", "Blocked 1"},
       noPaired,
       false},
  };
  // Opened once for all the cases, so each one also checks that a window already on screen follows
  // the controller.
  ConnectionWindow* w = open();
  ASSERT_TRUE(w);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    k.setUp();
    Q_EMIT c->changed();
    settle();
    EXPECT_EQ(sections(), k.sections);
    EXPECT_EQ(textOf("conn-mine-empty"), k.mineEmpty);
    EXPECT_EQ(find("conn-fresh-empty") != nullptr, k.freshEmpty);
  }
}

TEST_F(WindowTest, QuickButtonAndTheCallTimer) {
  // Four ids cover the choices for the quick button: paired and seen, new and seen, connected, and
  // paired but not seen. Only the two seen tablets without a session get a button.
  ASSERT_TRUE(QCoro::waitFor(trust->remember("tab-p", QByteArray(32, 'k'), "Paired")));
  ASSERT_TRUE(QCoro::waitFor(trust->remember("tab-away", QByteArray(32, 'k'), "Away")));
  discover("tab-p");
  discover("tab-n", "New");
  connectSession("tab-c");
  ConnectionWindow* w = open();
  ASSERT_TRUE(w);

  // Returns "-" when the row has no visible quick button, so a missing button can be compared like
  // a label.
  auto quick = [&](const char* id) -> QString {
    auto* b = find<app::ui::QelButton>(QStringLiteral("conn-quick-") + QLatin1String(id));
    return b ? b->label() : QStringLiteral("-");
  };
  EXPECT_EQ(quick("tab-p"), "Connect");
  EXPECT_EQ(quick("tab-n"), "Pair");
  EXPECT_EQ(quick("tab-c"), "-");     // connected
  EXPECT_EQ(quick("tab-away"), "-");  // not seen

  struct Case {
    const char* id;
    qint64 timeout;
    QString calling;
  };
  // Calling a paired tablet is given up after 20 s. A new one gets 60 s, because someone has to
  // accept the pairing on the tablet.
  for (const Case& k : {Case{"tab-p", 20'000, "Calling the tablet…"}, Case{"tab-n", 60'000, "Waiting for Pair on the tablet…"}}) {
    SCOPED_TRACE(k.id);
    discover(k.id);  // seen again: discovery forgets a silent tablet
    click(find(QStringLiteral("conn-quick-") + QLatin1String(k.id)));
    EXPECT_EQ(w->calling(), QString::fromLatin1(k.id));
    // The button goes while its tablet is being called, so the same call can't be started twice.
    // The row's status and the avatar's spinner take over.
    EXPECT_EQ(quick(k.id), "-");
    auto* row = find(QStringLiteral("conn-row-") + QLatin1String(k.id));
    ASSERT_TRUE(row);
    auto* status = row->findChild<app::ElidedLabel*>(QStringLiteral("conn-status"));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->fullText(), k.calling);
    EXPECT_TRUE(row->findChild<app::ConnAvatar*>()->busy());
    // Checks both sides of the limit: for tab-p the call still runs at 19,999 ms and has ended at
    // 20,000 ms. For tab-n the same holds at 59,999 and 60,000 ms.
    advance(k.timeout - 1);
    EXPECT_TRUE(w->calling());
    advance(1);
    EXPECT_FALSE(w->calling());
  }

  // The called tablet's session closes the window.
  discover("tab-p");
  click(find("conn-quick-tab-p"));
  ASSERT_TRUE(w->calling());
  connectSession("tab-p");
  EXPECT_FALSE(ConnectionWindow::isOpen());
  // Not only closed but deleted: connectSession() settles, and the QPointer has turned null.
  EXPECT_FALSE(route);
}

TEST_F(WindowTest, UpdateHintAfterTwentySecondsOfNothingAndItsReset) {
  ConnectionWindow* w = open();
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->updateHintShown());
  advance(19'999);
  EXPECT_FALSE(w->updateHintShown());
  // Brings the total to 20,050 ms, so the check leaves 50 ms beyond the 20 s mark instead of
  // asking for the hint on the exact millisecond.
  advance(51);
  EXPECT_TRUE(w->updateHintShown());
  EXPECT_TRUE(find("conn-update-hint"));

  // Something found: hidden; nothing again: the 20 s start over.
  connectSession("tab-1");
  EXPECT_FALSE(find("conn-update-hint"));
  ctx().sessions->unregister("tab-1");
  Q_EMIT c->changed();
  settle();
  // The hint had been showing before the session came. Losing the session must not bring it back
  // at once; the wait begins again from zero.
  EXPECT_FALSE(w->updateHintShown());
  advance(19'999);
  EXPECT_FALSE(w->updateHintShown());
  advance(51);
  EXPECT_TRUE(w->updateHintShown());

  // A look at another page does not start the 20 s again.
  connectSession("tab-2");
  // The short session sets the wait back to zero, so the times below can be added up from here.
  ctx().sessions->unregister("tab-2");
  Q_EMIT c->changed();
  settle();
  advance(15'000);
  w->push(ConnPage{ConnPageKind::qr, {}});
  settle();
  // This second on the QR page has to count too. 15,000 + 1,000 + 4,050 ms is 20,050 ms and passes
  // the mark; without it the sum is 19,050 ms and the hint would stay away. A restart on return
  // would leave only 4,050 ms.
  advance(1'000);
  w->back();
  settle();
  EXPECT_FALSE(w->updateHintShown());
  advance(4'050);
  EXPECT_TRUE(w->updateHintShown());
  EXPECT_TRUE(find("conn-update-hint"));
}

TEST_F(WindowTest, UsbRowInItsThreeStates) {
  ConnectionWindow* w = open();
  ASSERT_TRUE(w);
  // With USB off, the row keeps only its text: neither connecting nor stopping a retry is offered.
  c->setUsbEnabled(false);
  settle();
  EXPECT_EQ(textOf("conn-usb-text"), "Off · turn on in the tray panel or Settings");
  EXPECT_FALSE(find("conn-usb-connect"));
  EXPECT_FALSE(find("conn-usb-stop"));

  c->setUsbEnabled(true);
  settle();
  EXPECT_EQ(textOf("conn-usb-text"), "Plug the cable into the tablet to connect");
  EXPECT_TRUE(find("conn-usb-connect"));

  // Drives the retry policy directly: a cable is chosen and the attempt on it fails at the same
  // clock time. That leaves the policy waiting with the full 30 s ahead. The controller is not
  // told, hence the changed() below.
  ctx().usbRetry->choose({QStringLiteral("cable")}, clock.nowMs());
  ctx().usbRetry->threw(clock.nowMs());
  Q_EMIT c->changed();
  settle();
  ASSERT_TRUE(c->usbRetryAt());
  EXPECT_EQ(textOf("conn-usb-text"), "Cable plugged in, not connected · retry in 30 s");
  advance(1000);  // the row counts down by itself
  EXPECT_EQ(textOf("conn-usb-text"), "Cable plugged in, not connected · retry in 29 s");
  click(find("conn-usb-stop"));
  // Stop ends the wait itself and not just its display: the controller has no next retry time any
  // more.
  EXPECT_FALSE(c->usbRetryAt());

  click(find("conn-usb-connect"));
  EXPECT_FALSE(ConnectionWindow::isOpen());
}

// "Connect" with no phone on the cable: the window goes, and the notice under it says why
// (not only the log). A plugin that fails says so too.
TEST_F(WindowTest, UsbConnectThatFindsNoPhoneSaysSo) {
  struct Case {
    bool fails;
    const char* notice;
  } cases[] = {
      {false, "No Android device found on the USB cable — check the cable and unlock the tablet."},
      {true, "Could not connect over the USB cable — the log says why."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.notice);
    // Answers in place of the USB plugin on the client's own channel. An empty device list stands
    // for a cable with no phone on it, and an error for a plugin that fails.
    engine::MethodChannel usb(&messenger, app::UsbHostClient::kChannel);
    usb.SetMethodCallHandler([&](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
      if (call.method != "listDevices") return result->NotImplemented();
      if (k.fails) return result->Error("usb_unavailable", "no USB stack");
      result->Success(engine::EncodableList{});
    });
    // Clears the notice of the round before. Otherwise the wait below would be met at once by the
    // old text, before this round's answer had come.
    c->dismissNotice();
    c->setUsbEnabled(true);
    ASSERT_TRUE(open());
    click(find("conn-usb-connect"));
    EXPECT_FALSE(ConnectionWindow::isOpen());
    ASSERT_TRUE(testing_support::runUntil([&] { return c->notice().has_value(); }));
    EXPECT_EQ(c->notice()->text, QString::fromUtf8(k.notice));
    // The handler holds references to variables of this loop, so it is removed before they go out
    // of scope.
    usb.SetMethodCallHandler(nullptr);
  }
}

TEST_F(WindowTest, PromptsPushOneCodePageAndItsEndClosesIt) {
  ConnectionWindow* w = open();
  ASSERT_TRUE(w);
  // Counts the code pages on the whole stack, not just the top one, so a duplicate hidden under
  // another page would show up as 2.
  auto codePages = [&] {
    int n = 0;
    for (const ConnPage& p : w->stack()) n += p.kind == ConnPageKind::code;
    return n;
  };

  e2e::DeviceOptions a;
  a.name = "Tab A";
  e2e::DeviceEmulator devA(a);
  ASSERT_TRUE(devA.connectTo(port()));
  ASSERT_TRUE(testing_support::runUntil([&] { return codePages() == 1; }));
  settle();
  EXPECT_EQ(w->title(), "Pair device");
  auto* panel = w->body()->findChild<app::PairCodeEntryPanel*>();
  ASSERT_TRUE(panel);
  // The subtitle has a name from outside inside a sentence. Direction isolates are stripped first,
  // so the comparison is about the wording alone.
  EXPECT_EQ(testing_support::withoutIsolates(panel->findChild<QLabel*>(QStringLiteral("pair-subtitle"))->text()),
            QStringLiteral("\u201CTab A\u201D wants to connect over Wi-Fi"));
  for (int i = 0; i < 3; ++i) Q_EMIT c->changed();
  settle();
  // The panel holds the digits typed so far. If changed() replaced it, an update arriving while
  // the user types would empty the input.
  EXPECT_EQ(w->body()->findChild<app::PairCodeEntryPanel*>(), panel);  // rebuilt, same panel

  // The prompt ends: the page closes by itself.
  devA.disconnect();
  // Waits for both effects of the disconnect, because the controller drops the prompt and the
  // window then drops its page.
  ASSERT_TRUE(testing_support::runUntil([&] { return !c->pairingPrompt() && codePages() == 0; }));
  settle();
  EXPECT_EQ(w->shownPage().kind, ConnPageKind::list);

  // The next prompt gets its own page, still one.
  e2e::DeviceOptions b;
  b.name = "Tab B";
  e2e::DeviceEmulator devB(b);
  ASSERT_TRUE(devB.connectTo(port()));
  ASSERT_TRUE(testing_support::runUntil([&] { return codePages() == 1; }));
  settle();
  EXPECT_EQ(w->stack().size(), 2);
  // The id of a code page starts with the device id, followed by '@' and more. Only the part
  // before the first '@' names the device.
  EXPECT_EQ(w->stack().last().id.section('@', 0, 0), e2e::qs(devB.id()));
  EXPECT_NE(w->body()->findChild<app::PairCodeEntryPanel*>(), nullptr);

  // Back leaves the prompt pending and the page is not pushed again until the prompt changes.
  w->back();
  settle();
  Q_EMIT c->changed();
  settle();
  EXPECT_EQ(codePages(), 0);
  // Going back is not a refusal: the prompt is still pending. The window has to remember that this
  // prompt was dismissed, or the next changed() would push its page again.
  EXPECT_TRUE(c->pairingPrompt());
}

// The code page takes the keyboard at once: the code typed into the window reaches it, and Tab
// and Space never reach the window behind the connection window.
TEST_F(WindowTest, TheCodePageTakesTheKeyboardAndNothingReachesTheWindowBehind) {
  int behindClicks = 0;
  // Stands for the mode tabs behind: Space presses it.
  auto* behind = new QPushButton(QStringLiteral("Behind"), host.get());
  QObject::connect(behind, &QPushButton::clicked, [&] { ++behindClicks; });
  behind->show();
  behind->setFocus();
  // Confirms the starting point: the button behind really has the host's focus. Without that, zero
  // clicks later on would prove nothing.
  ASSERT_EQ(host->focusWidget(), behind);
  ConnectionWindow* w = open();
  ASSERT_TRUE(w);
  // Sends nine Spaces in all: one where the focus is now, then one after each of four Tabs and
  // four Shift+Tabs. If the focus could leave the connection window, one of them might press the
  // button behind.
  const auto pressAround = [&] {
    // Space first (where the focus was), then every stop that Tab and Shift+Tab reach.
    ui_test::keyInto(host.get(), Qt::Key_Space);
    for (int i = 0; i < 8; ++i) {
      ui_test::keyInto(host.get(), i < 4 ? Qt::Key_Tab : Qt::Key_Backtab);
      ui_test::keyInto(host.get(), Qt::Key_Space);
    }
    settle();
  };
  pressAround();
  EXPECT_EQ(behindClicks, 0);
  ASSERT_TRUE(window()) << "still open";

  e2e::DeviceOptions o;
  o.code = "482913";
  e2e::DeviceEmulator dev(o);
  ASSERT_TRUE(dev.connectTo(port()));
  // The window pushes the code page by itself when the device's prompt arrives; nothing is clicked
  // here to give it the focus.
  ASSERT_TRUE(testing_support::runUntil([&] { return w->stack().last().kind == ConnPageKind::code; }));
  settle();
  auto* panel = w->body()->findChild<app::PairCodeEntryPanel*>();
  ASSERT_TRUE(panel);
  // The keys go to the host and not to the panel, so they reach the input only if the page took
  // the focus. The first code is wrong on purpose, since the device expects 482913.
  ui_test::typeInto(host.get(), QStringLiteral("111111"));
  EXPECT_EQ(panel->code(), QStringLiteral("111111")) << "the page did not take the focus";
  ui_test::keyInto(host.get(), Qt::Key_Return);
  // The number of attempts left is set only after a wrong code has been answered. Typing the
  // second code before that could mix it with the first.
  ASSERT_TRUE(testing_support::runUntil([&] { return panel->attemptsLeft().has_value(); }));
  // After the wrong code the input has the keyboard again.
  ui_test::typeInto(host.get(), QStringLiteral("482913"));
  ui_test::keyInto(host.get(), Qt::Key_Return);
  // Both ends have to agree: the device counts itself as authenticated, and the controller lists
  // it as connected.
  ASSERT_TRUE(testing_support::runUntil([&] { return dev.authenticated() && c->isConnected(e2e::qs(dev.id())); }));
  settle();
  // A new session closes the window only for a tablet that the window was calling. This device
  // came by itself, so the window returns to its list and the keys are tried again there.
  ASSERT_TRUE(window()) << "still open on the list";
  pressAround();
  EXPECT_EQ(behindClicks, 0);
}

TEST_F(WindowTest, NoCodePageWhileThePairingDialogShows) {
  // The prompter is a child of the host and is deleted with it. It is on screen before the device
  // connects, so it gets to the prompt ahead of the window.
  auto* prompter = new app::PairPrompter(c.get(), new QWidget, [] { return false; }, host.get());
  prompter->show();
  settle();
  ConnectionWindow* w = open();
  ASSERT_TRUE(w);
  e2e::DeviceEmulator dev;
  ASSERT_TRUE(dev.connectTo(port()));
  ASSERT_TRUE(testing_support::runUntil([&] { return app::PairPrompter::pairCodeDialogOpen(); }));
  settle();
  // The prompt is already being asked in the dialog, so the window stays on its list and the user
  // never has two places for the same code.
  EXPECT_EQ(w->stack().size(), 1);
}

// The card's prompter leaves a prompt to the open window and shows it as a dialog once the
// window has closed.
TEST_F(WindowTest, CardPrompterHandsThePromptOverWhenTheWindowCloses) {
  QWidget* card = app::makeConnectionCard(c.get(), std::nullopt, {}, host.get());
  card->show();
  settle();
  ConnectionWindow* w = open();
  ASSERT_TRUE(w);
  // Stays connected to the end of the test, so its prompt is still pending when the window closes
  // and there is something to hand over.
  e2e::DeviceEmulator dev;
  ASSERT_TRUE(dev.connectTo(port()));
  ASSERT_TRUE(testing_support::runUntil([&] { return w->stack().last().kind == ConnPageKind::code; }));
  settle();
  EXPECT_TRUE(host->findChildren<QWidget*>(QStringLiteral("pair-code-dialog")).isEmpty());
  route->pop();
  settle();
  EXPECT_EQ(host->findChildren<QWidget*>(QStringLiteral("pair-code-dialog")).size(), 1);
  EXPECT_TRUE(app::PairPrompter::pairCodeDialogOpen());
}

TEST_F(WindowTest, BlockedRowWithoutANameAndItsDate) {
  // 5 March is written 05/03/2026: the day comes first, and both day and month have two digits.
  EXPECT_EQ(ConnectionWindow::blockedText(QDateTime(QDate(2026, 3, 5), QTime(12, 0))),
            "Can't request to connect · blocked 05/03/2026");

  ASSERT_TRUE(QCoro::waitFor(blocked->block("abcdef0123456789", "")));
  ConnectionWindow* w = open();
  ASSERT_TRUE(w);
  auto* row = find("conn-blocked-abcdef0123456789");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->findChild<app::ElidedLabel*>(QStringLiteral("conn-name"))->fullText(), "abcdef01");
  // The expected text is made from the stored time of blocking, so the test does not depend on the
  // day it runs.
  EXPECT_EQ(row->findChild<app::ElidedLabel*>(QStringLiteral("conn-blocked-text"))->fullText(),
            ConnectionWindow::blockedText(blocked->devices()[0].at));
  click(find("conn-unblock-abcdef0123456789"));
  // Unblocking finishes after the click has returned, so the test waits for the controller's list
  // to become empty before looking for the row.
  ASSERT_TRUE(testing_support::runUntil([&] { return c->blockedDevices().isEmpty(); }));
  settle();
  EXPECT_FALSE(find("conn-blocked-abcdef0123456789"));

  // An id with control and direction marks is shown cleaned, like a name.
  const QString dirty = QStringLiteral("\u202Eab\u0007c\u200Fdef0123");
  ASSERT_TRUE(QCoro::waitFor(blocked->block(dirty, QString())));
  Q_EMIT c->changed();
  settle();
  // The row is found under the raw id, because object names keep it unchanged. Only the text on
  // screen is cleaned, so actions still address the right device.
  auto* dirtyRow = find(QStringLiteral("conn-blocked-") + dirty);
  ASSERT_TRUE(dirtyRow);
  auto* dirtyName = dirtyRow->findChild<app::ElidedLabel*>(QStringLiteral("conn-name"));
  ASSERT_TRUE(dirtyName);
  const QString shown = dirtyName->fullText();
  EXPECT_EQ(shown, app::ConnModel::displayName(QString(), dirty));
  // The override U+202E and the mark U+200F are format characters, and U+0007 is a control
  // character. None of the three may be left in the name.
  for (const QChar ch : shown) {
    EXPECT_NE(ch.category(), QChar::Other_Format) << int(ch.unicode());
    EXPECT_NE(ch.category(), QChar::Other_Control) << int(ch.unicode());
  }
}

TEST_F(WindowTest, QrPageShowsExactlyThePayloadOnWhite) {
  // No usable address: once the page has read the addresses again it says there is none,
  // instead of waiting for one.
  ConnectionWindow* w = open({std::nullopt, false, true});
  ASSERT_TRUE(w);
  ASSERT_TRUE(c->qrPayload().isEmpty());
  ASSERT_TRUE(testing_support::runUntil([&] { return find("conn-qr-none") != nullptr; }));
  EXPECT_FALSE(find("conn-qr-wait"));
  EXPECT_EQ(textOf("conn-qr-none"),
            "This PC has no network (LAN) address, so there is no QR code: connect it to Wi-Fi or a wired network, "
            "or use the USB cable.");
  EXPECT_EQ(textOf("conn-qr-ip"), "IP: none");
  EXPECT_FALSE(find<app::QrCodeView>({}));

  // Choosing an address gives the controller a payload, and the page already on screen swaps its
  // message for the code.
  c->selectLocalIp(QStringLiteral("192.168.1.5"));
  Q_EMIT c->changed();
  settle();
  const QString payload = c->qrPayload();
  ASSERT_FALSE(payload.isEmpty());
  auto* qr = w->body()->findChild<app::QrCodeView*>();
  ASSERT_TRUE(qr);
  EXPECT_EQ(qr->text(), payload);
  EXPECT_EQ(textOf("conn-qr-ip"), "IP: " + c->localIp());

  // White square, dark finder corner, white margin.
  const QImage img = qr->grab().toImage();
  // The width of one module: what is left between the two margins, divided by the number of
  // modules in a row.
  const double cell = (qr->width() - 2.0 * app::QrCodeView::kMargin) / qr->modules();
  // Takes a point in widget coordinates and scales it to the grabbed image, which has more pixels
  // than the widget on a high-density screen.
  auto at = [&](double x, double y) { return QColor(img.pixel(int(x * img.width() / qr->width()), int(y * img.height() / qr->height()))); };
  EXPECT_EQ(at(5, qr->height() / 2.0), QColor(Qt::white));
  EXPECT_EQ(at(app::QrCodeView::kMargin + cell / 2, app::QrCodeView::kMargin + cell / 2), QColor(Qt::black));
  // Half a cell in lies the dark outer ring of the finder pattern, and one and a half cells in
  // lies the white ring inside it. Together they show that the modules sit where the margin and
  // cell size put them.
  EXPECT_EQ(at(app::QrCodeView::kMargin + cell * 1.5, app::QrCodeView::kMargin + cell * 1.5), QColor(Qt::white));
}

TEST_F(WindowTest, QrPageOffersEveryLanAddressAndFollowsTheChoice) {
  const auto lan = [](const char* name, const char* address) {
    app::NetInterface i;
    i.name = QString::fromLatin1(name);
    i.up = true;
    i.ifType = 6;
    i.hasGateway = true;
    i.ipv4 = {{QString::fromLatin1(address), 24, {}}};
    return i;
  };
  interfaces.listed = {lan("eth0", "192.168.1.5")};
  QCoro::waitFor(c->refreshLocalIps());
  ConnectionWindow* w = open({std::nullopt, false, true});
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->body()->findChild<app::ui::QelDropdownPill*>()) << "one address: nothing to choose";

  // The second address appears while the page is open, so the picker has to be added to the page
  // on screen.
  interfaces.listed = {lan("eth0", "192.168.1.5"), lan("eth1", "10.0.0.7")};
  QCoro::waitFor(c->refreshLocalIps());
  settle();
  auto* pick = w->body()->findChild<app::ui::QelDropdownPill*>();
  ASSERT_TRUE(pick);
  ASSERT_EQ(c->localIps().size(), 2);
  // The picker's entries follow the order of localIps(), so index 1 in pick() below stands for
  // this address.
  const QString other = c->localIps().at(1);
  EXPECT_EQ(pick->label(), c->localIp());
  pick->open();
  settle();
  pick->pick(1);
  settle();
  EXPECT_EQ(c->localIp(), other);
  EXPECT_EQ(textOf("conn-qr-ip"), "IP: " + other);
  EXPECT_TRUE(w->body()->findChild<app::QrCodeView*>()->text().contains(QLatin1Char('|') + other + QLatin1Char('|')));
}

}  // namespace

namespace {

// Odd device names in the list and its rows: shown as plain text, cut, and inside the window.
TEST_F(WindowTest, OddDeviceNamesStayPlainAndInsideTheWindow) {
  // The right-to-left override makes the text after it display reversed, so a name could look like
  // something else.
  const QString rlo = QString(QChar(0x202E));
  const QStringList names = {QString(), QString(10'000, QLatin1Char('W')), rlo + QStringLiteral("evil.exe"),
                             QStringLiteral("Tab\x01\x1b[2J\nX"), QStringLiteral("<b>Bold</b>")};
  ConnectionWindow* w = open();
  ASSERT_TRUE(w);
  for (int i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(i);
    const QString id = QStringLiteral("dev-%1").arg(i);
    connectSession(id, names[i]);
    // A long name must not stretch the window's card past the edge of the host.
    EXPECT_TRUE(host->rect().contains(QRect(w->card()->mapTo(host.get(), QPoint(0, 0)), w->card()->size())));
    auto* row = find(QStringLiteral("conn-row-") + id);
    ASSERT_TRUE(row);
    auto* name = row->findChild<app::ElidedLabel*>(QStringLiteral("conn-name"));
    ASSERT_TRUE(name);
    EXPECT_EQ(name->textFormat(), Qt::PlainText);
    // The limit holds for the full text, not only for what is painted, so a name of 10,000
    // characters is really cut and not merely elided.
    EXPECT_LE(name->fullText().size(), app::ConnModel::kMaxNameChars);
    EXPECT_FALSE(name->fullText().contains(rlo));
    EXPECT_FALSE(name->fullText().contains(QChar(0x1b)));
    if (i == 4) {
      // The markup has to survive letter by letter: it is neither rendered nor stripped.
      EXPECT_EQ(name->fullText(), "<b>Bold</b>");
    }
    EXPECT_LE(row->width(), w->card()->width());
    // The size hint is checked as well as the row, because a label that asks for more width than
    // the card would push the layout wider.
    EXPECT_LE(name->sizeHint().width(), w->card()->width());
    // No changed() follows here; the one in the next connectSession() makes the window drop this
    // row, so the odd names are shown one at a time.
    ctx().sessions->unregister(id);
  }
}

}  // namespace
