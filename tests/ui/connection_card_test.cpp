// The connection card on a real controller (which device it shows, the switcher, the reconnect
// wait, the idle texts, opening the window) and the small shared views.
#include "app/ui/connection/card/connection_block.h"

#include "app/common/ui_language.h"
#include "app/ui/connection/parts/conn_parts.h"
#include "app/ui/connection/parts/page_switch.h"
#include "app/ui/connection/window/conn_rows.h"
#include "app/ui/connection/window/connection_window.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/popover.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/shell/modal_dialog_frame.h"
#include "tests/controller/device_links_fixture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/screenshots.h"
#include "tests/support/text_fit.h"
#include "tests/ui/window_keys.h"

#include <QLabel>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using app::ConnectionBlock;
using app::RouteLamps;
using app::TransportKind;

using testing_support::settle;
using testing_support::English;

class CardTest : public ::testing::Test, public links_test::ControllerFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start());
    app::QelMotion::setReduced(true);
    app::QelMotion::setClock(&clock);
    host = std::make_unique<QWidget>();
    host->resize(420, 700);
    card = app::makeConnectionCard(c.get(), std::nullopt, [this](const QString& id) { picked << id; }, host.get());
    card->setGeometry(0, 0, 420, 120);
    host->show();
    settle();
  }
  void TearDown() override {
    host.reset();
    settle();
    app::QelMotion::setClock(nullptr);
    app::QelMotion::setReduced(false);
  }
  ConnectionBlock* block() const { return app::connectionBlockOf(card); }
  template <typename T = QWidget>
  T* find(const QString& name) const {
    for (T* x : card->findChildren<T*>(name))
      if (x->isVisibleTo(card)) return x;
    return nullptr;
  }
  QString text(const QString& name) const {
    auto* l = find<QLabel>(name);
    if (auto* e = dynamic_cast<app::ElidedLabel*>(l)) return e->fullText();
    // The status is shown in lines.
    return l ? l->text().replace(QLatin1Char('\n'), QLatin1Char(' ')) : QStringLiteral("<none>");
  }
  void connectSession(const QString& id, const QString& name) {
    ASSERT_TRUE(ctx().sessions->registerSession(id, name, QStringLiteral("192.168.1.20")));
    Q_EMIT c->changed();
    settle();
  }
  void click(QWidget* w) {
    ASSERT_TRUE(w);
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(4, w->height() / 2));
    settle();
  }

  English english;
  std::unique_ptr<QWidget> host;
  QWidget* card = nullptr;
  QStringList picked;
};

TEST_F(CardTest, NothingConnectedShowsTheIdleSummaryWithoutTicking) {
  EXPECT_FALSE(block()->shown());
  EXPECT_EQ(text("conn-block-title"), "Not connected");
  EXPECT_EQ(text("conn-block-status"), "Looking for tablets…");
  EXPECT_FALSE(find<app::Ticking>("conn-block-texts")->ticking());
  EXPECT_TRUE(card->findChild<app::ConnAvatar*>()->dim());
  EXPECT_FALSE(find("conn-swap"));
}

TEST_F(CardTest, ShowsTheActiveOrFirstConnectedDeviceAndSwitchesBetweenThem) {
  connectSession("tab-1", "One");
  EXPECT_EQ(text("conn-block-title"), "One");
  EXPECT_FALSE(find("conn-swap"));  // one device: no switcher

  connectSession("tab-2", "Two");
  block()->setActiveDeviceId(QStringLiteral("none-of-them"));
  settle();
  EXPECT_EQ(block()->shown()->id, "tab-1");
  EXPECT_EQ(block()->switcherText(), "1/2");
  block()->setActiveDeviceId(QStringLiteral("tab-2"));
  settle();
  EXPECT_EQ(text("conn-block-title"), "Two");
  EXPECT_EQ(text("conn-swap-text"), "2/2");

  // The popover lists both, the shown one selected; a pick is handed to the shell.
  click(find("conn-swap"));
  auto* popover = card->findChild<app::ui::QelPopover*>();
  ASSERT_TRUE(popover && popover->isOpen());
  auto tiles = host->findChildren<app::ui::QelMenuTile*>();
  ASSERT_EQ(tiles.size(), 2);
  auto* one = host->findChild<app::ui::QelMenuTile*>("conn-pick-tab-1");
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->selected());
  EXPECT_TRUE(host->findChild<app::ui::QelMenuTile*>("conn-pick-tab-2")->selected());
  QTest::mouseClick(one, Qt::LeftButton, {}, one->rect().center());
  settle();
  EXPECT_EQ(picked, QStringList{"tab-1"});
}

// A change that alters nothing the card shows leaves its widgets as they are; one that does builds
// it again.
TEST_F(CardTest, IsBuiltAgainOnlyWhenWhatItShowsChanged) {
  connectSession("tab-1", "One");
  QPointer<QWidget> open = find("conn-open");
  ASSERT_TRUE(open);
  Q_EMIT c->changed();
  settle();
  EXPECT_EQ(find("conn-open"), open.data());
  EXPECT_EQ(text("conn-block-title"), "One");
  connectSession("tab-2", "Two");
  EXPECT_FALSE(open);
  EXPECT_EQ(block()->switcherText(), "1/2");
  EXPECT_EQ(text("conn-block-title"), "One");
}

// The switcher never offers a device that has gone: an open switcher stays while its list holds,
// the card is built again when a device leaves, and a pick of a device gone meanwhile is ignored.
TEST_F(CardTest, AnOpenSwitcherFollowsTheConnectedDevices) {
  connectSession("tab-1", "One");
  connectSession("tab-2", "Two");
  connectSession("tab-3", "Three");
  click(find("conn-swap"));
  auto* popover = card->findChild<app::ui::QelPopover*>();
  ASSERT_TRUE(popover && popover->isOpen());
  Q_EMIT c->changed();
  settle();
  EXPECT_EQ(card->findChild<app::ui::QelPopover*>(), popover);
  EXPECT_TRUE(popover->isOpen()) << "nothing changed: it stays open";

  ctx().sessions->unregister("tab-3");
  Q_EMIT c->changed();
  settle();
  EXPECT_EQ(block()->switcherText(), "1/2");
  EXPECT_EQ(host->findChild<app::ui::QelMenuTile*>("conn-pick-tab-3"), nullptr);

  // A device leaves while its tile is on screen and before the card hears of it.
  click(find("conn-swap"));
  auto* two = host->findChild<app::ui::QelMenuTile*>("conn-pick-tab-2");
  ASSERT_TRUE(two);
  ctx().sessions->unregister("tab-2");
  QTest::mouseClick(two, Qt::LeftButton, {}, two->rect().center());
  settle();
  EXPECT_TRUE(picked.isEmpty());
}

// Odd names on the card and in its switcher: plain text, cut, and inside the control panel's width.
TEST_F(CardTest, OddDeviceNamesStayPlainAndInsideTheCard) {
  const QString rlo = QString(QChar(0x202E));
  const QStringList names = {QString(), QString(10'000, QLatin1Char('W')), QStringLiteral("ab ").repeated(3'000),
                             rlo + QStringLiteral("evil.exe"), QStringLiteral("Tab\x01\x1b[2J\nX"),
                             QStringLiteral("<b>Bold</b><img src=x>")};
  card->setGeometry(0, 0, 268, 120);  // the control panel's inner width
  connectSession("other", "Other");
  for (int i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(i);
    const QString id = QStringLiteral("odd-%1").arg(i);
    connectSession(id, names[i]);
    block()->setActiveDeviceId(id);
    settle();
    ASSERT_EQ(block()->shown()->id, id);
    const QString title = text("conn-block-title");
    EXPECT_LE(title.size(), app::ConnModel::kMaxNameChars);
    EXPECT_FALSE(title.contains(rlo));
    EXPECT_FALSE(title.contains(QChar(0x1b)));
    if (i == 5) {
      EXPECT_EQ(title, "<b>Bold</b><img src=x>");
    }
    EXPECT_EQ(card->width(), 268);
    for (QLabel* l : card->findChildren<QLabel*>()) {
      if (!l->isVisibleTo(card)) continue;
      EXPECT_EQ(l->textFormat(), Qt::PlainText) << l->objectName().toStdString();
      const QRect at(l->mapTo(card, QPoint(0, 0)), l->size());
      EXPECT_TRUE(card->rect().contains(at)) << l->objectName().toStdString();
    }
    // The switcher's popover lists the odd name inside the window.
    click(find("conn-swap"));
    auto* tile = host->findChild<app::ui::QelMenuTile*>(QStringLiteral("conn-pick-") + id);
    ASSERT_TRUE(tile);
    const QRect tileAt(tile->mapTo(host.get(), QPoint(0, 0)), tile->size());
    EXPECT_TRUE(host->rect().contains(tileAt)) << tileAt.x() << "," << tileAt.y() << " " << tileAt.width() << "x" << tileAt.height();
    ui_test::keyInto(host.get(), Qt::Key_Escape);
    settle();
    ctx().sessions->unregister(id);
  }
}

TEST_F(CardTest, ReconnectWaitShowsSpinnerStopAndCountsDown) {
  connectSession("tab-1", "One");
  connectSession("tab-2", "Two");
  links().reconnectDeadlines["tab-1"] = clock.wallMs() + 2500;
  Q_EMIT c->changed();
  settle();
  EXPECT_TRUE(card->findChild<app::ConnAvatar*>()->busy());
  EXPECT_FALSE(find("conn-swap"));
  EXPECT_EQ(text("conn-block-status"), "Connection lost · waiting 3 s");
  advance(1000);
  settle();
  EXPECT_EQ(text("conn-block-status"), "Connection lost · waiting 2 s");
  auto* stop = find<app::ui::QelButton>("conn-block-stopwait");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->label(), "Stop");
}

// In the control panel's width the card keeps one height whatever its status says (so the mode
// tabs under it never move), and its status shows whole in at most two lines, broken only
// between its parts ("Streaming Screen" stays together); the route lamps sit beside it or after
// the name, never over a text. In both languages, with names from outside.
TEST_F(CardTest, KeepsItsHeightAndBreaksTheStatusOnlyBetweenItsParts) {
  testing_support::useBundledFonts();
  card->setGeometry(0, 0, 268, 120);
  const auto height = [&] { return card->heightForWidth(268) > 0 ? card->heightForWidth(268) : card->sizeHint().height(); };
  struct State {
    const char* what;
    std::vector<app::StreamFunction> held;
    bool waiting;
    bool second;  // another device connected: the switcher shows
  };
  const std::vector<State> states = {
      {"connected", {}, false, false},
      {"streaming the screen", {app::StreamFunction::screen}, false, false},
      {"streaming the screen, with the switcher", {app::StreamFunction::screen}, false, true},
      {"streaming two, with the switcher", {app::StreamFunction::screen, app::StreamFunction::camera}, false, true},
      {"waiting", {}, true, false},
      {"waiting, with another device", {}, true, true},
  };
  const QString hebrew = QString::fromUtf8("\u05D8\u05D0\u05D1\u05DC\u05D8 \u05E9\u05DC \u05D3\u05E0\u05D4");
  const QStringList names = {QStringLiteral("Galaxy Tab S9"), QString(300, QLatin1Char('W')), QString(), hebrew};
  for (const bool inEnglish : {false, true}) {
    app::S::english = inEnglish;
    Q_EMIT c->changed();
    settle();
    const int idle = height();
    for (const QString& name : names) {
      for (const State& st : states) {
        SCOPED_TRACE(testing::Message() << (inEnglish ? "en, " : "vi, ") << st.what << ", name of " << name.size());
        connectSession("tab-1", name);
        if (st.second) connectSession("tab-2", "Two");
        block()->setActiveDeviceId(QStringLiteral("tab-1"));
        for (const auto f : st.held) ASSERT_TRUE(ctx().sessions->acquire(f, QStringLiteral("tab-1")));
        if (st.waiting) links().reconnectDeadlines["tab-1"] = clock.wallMs() + 9'500;
        Q_EMIT c->changed();
        settle();
        EXPECT_EQ(height(), idle) << "the card changes its height";
        EXPECT_EQ(find("conn-block-stopwait") != nullptr, st.waiting);
        EXPECT_EQ(find("conn-swap") != nullptr, st.second && !st.waiting);
        card->resize(268, height());
        settle();
        auto* status = find<QLabel>("conn-block-status");
        ASSERT_TRUE(status);
        const QStringList lines = status->text().split(QLatin1Char('\n'));
        EXPECT_LE(lines.size(), 2) << lines.join(" / ").toStdString();
        QStringList shown;
        for (qsizetype k = 0; k < lines.size(); ++k) {
          EXPECT_LE(status->fontMetrics().horizontalAdvance(lines[k]), status->width()) << lines[k].toStdString();
          if (lines[k].isEmpty()) continue;
          shown << lines[k];
          if (k + 1 < lines.size()) {
            EXPECT_TRUE(lines[k].endsWith(QChar(0x00B7)) || lines[k].endsWith(QLatin1Char(',')))
                << "broken inside a part: " << lines.join(" / ").toStdString();
          }
        }
        EXPECT_EQ(shown.join(QLatin1Char(' ')), status->accessibleName().simplified()) << "the status is cut";
        // The lamps cover no text, and every text stays inside the card.
        if (auto* lamps = card->findChild<app::RouteLamps*>(); lamps && lamps->isVisibleTo(card)) {
          const QRectF at(lamps->mapTo(card, QPoint(0, 0)), lamps->size());
          for (const auto& t : testing_support::drawnTexts(card))
            EXPECT_FALSE(at.intersects(t.inRoot)) << "the lamps cover " << t.text.left(30).toStdString();
        }
        EXPECT_TRUE(testing_support::textFaults(card).isEmpty()) << testing_support::textFaults(card).join("\n").toStdString();
        links().reconnectDeadlines.erase("tab-1");
        ctx().sessions->release(app::StreamFunction::screen);
        ctx().sessions->release(app::StreamFunction::camera);
        ctx().sessions->unregister("tab-1");
        ctx().sessions->unregister("tab-2");
        Q_EMIT c->changed();
        settle();
      }
    }
  }
  app::S::english = true;
}

TEST_F(CardTest, ClickOpensOneConnectionWindow) {
  click(find("conn-open"));
  EXPECT_TRUE(app::ConnectionWindow::isOpen());
  click(find("conn-open"));  // under the barrier now: the card is not reachable, and a call opens nothing
  EXPECT_EQ(host->findChildren<app::ConnectionWindow*>().size(), 1);
  app::ui::QelModalRoute::of(host->findChild<app::ConnectionWindow*>())->pop();
  EXPECT_FALSE(app::ConnectionWindow::isOpen());
}

TEST(ConnParts, RouteLampsSectionCountAndButton) {
  testing_support::qtApp();
  English english;
  using Lamp = RouteLamps::Lamp;
  // A session over the PC's hotspot lights Wi-Fi.
  EXPECT_EQ(RouteLamps::lamps({TransportKind::usb}, TransportKind::hotspot),
            (QList<Lamp>{Lamp::available, Lamp::unavailable, Lamp::inUse}));
  EXPECT_EQ(RouteLamps::describe({TransportKind::usb}, TransportKind::hotspot),
            "USB: available, Wi-Fi Direct: unavailable, Wi-Fi: in use");
  EXPECT_EQ(RouteLamps::lamps({}, std::nullopt), (QList<Lamp>{Lamp::unavailable, Lamp::unavailable, Lamp::unavailable}));

  for (auto [count, shown] : std::vector<std::pair<std::optional<int>, bool>>{{std::nullopt, false}, {0, false}, {1, true}}) {
    app::ConnSection s(QStringLiteral("T"), count);
    EXPECT_EQ(s.countLabel() != nullptr, shown);
  }

  app::ConnButton off(QStringLiteral("Go"), {});
  EXPECT_LT(off.paintOpacity(), 1.0);
  app::ConnAvatar avatar(36, true, true, false);
  EXPECT_FALSE(avatar.showsDot());  // the spinner wins over the dot
}

TEST(ConnParts, SwitchSlotTakesNoHeightOrClicksWhenUnsized) {
  testing_support::qtApp();
  auto* child = new QWidget;
  child->setFixedSize(120, 80);
  app::SwitchSlot slot(child, true);
  EXPECT_EQ(slot.sizeHint(), QSize(120, 80));
  EXPECT_FALSE(slot.testAttribute(Qt::WA_TransparentForMouseEvents));
  slot.setSized(false);
  EXPECT_EQ(slot.sizeHint(), QSize(120, 0));
  EXPECT_EQ(slot.heightForWidth(120), 0);
  EXPECT_TRUE(slot.testAttribute(Qt::WA_TransparentForMouseEvents));
  app::SwitchSlot empty(nullptr, true);
  EXPECT_EQ(empty.sizeHint(), QSize(0, 0));
}

// A page change cross-fades: the outgoing page takes no height and no input, then goes.
TEST(ConnParts, PageSwitcherFadesTheOutgoingPageOutUnsized) {
  testing_support::qtApp();
  testing_support::ManualClock clock;
  const bool wasReduced = app::QelMotion::reduced();
  app::QelMotion::setClock(&clock);
  app::QelMotion::setReduced(false);
  auto page = [](int h) {
    auto* w = new QWidget;
    w->setFixedSize(200, h);
    return w;
  };
  {
    app::PageSwitcher switcher;
    switcher.resize(200, 300);
    switcher.showPage("list:", page(300), false);
    switcher.showPage("qr:", page(120), true);
    ASSERT_EQ(switcher.outgoing().size(), 1);
    app::SwitchSlot* old = switcher.outgoing().front();
    EXPECT_FALSE(old->sized());
    EXPECT_TRUE(old->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(switcher.sizeHint().height(), 120);
    clock.advance(app::PageSwitcher::kFadeMs + app::QelMotion::kFrameMs);
    EXPECT_TRUE(switcher.outgoing().isEmpty());

    // The same page built again is swapped without a fade.
    switcher.showPage("qr:", page(140), true);
    EXPECT_TRUE(switcher.outgoing().isEmpty());
    EXPECT_EQ(switcher.sizeHint().height(), 140);
  }
  settle();
  app::QelMotion::setReduced(wasReduced);
  app::QelMotion::setClock(nullptr);
}

}  // namespace
