// The tray flyout in both themes and both languages: empty, and full (a streaming tablet, one in
// its reconnect wait, paired and new tablets nearby with empty, very long, right-to-left-override
// and markup names, the USB retry row). Every text stays inside its box and the window. With
// QEL_SCREENSHOT_DIR set, each view is also written there as a PNG for a person to look at.
#include "tests/ui_flyout/flyout_fixture.h"

#include "app/common/ui_language.h"
#include "app/controller/streams/stream_requests.h"
#include "app/link/routes/usb_aoa_retry_policy.h"
#include "tests/support/screenshots.h"

#include <QFontMetricsF>

namespace {

using app::StreamFunction;
using app::ui::flyout::PillButton;
using flyout_test::FlyoutTest;
using testing_support::settle;

struct Look {
  bool light;
  bool english;
};

class FlyoutShots : public FlyoutTest, public ::testing::WithParamInterface<Look> {
 protected:
  void SetUp() override {
    FlyoutTest::SetUp();
    testing_support::useBundledFonts();
    app::QelColors::use(GetParam().light);
    was_ = app::S::english;
    app::S::english = GetParam().english;
  }
  void TearDown() override {
    app::S::english = was_;
    FlyoutTest::TearDown();
  }
  // The window sized as the shell sizes it: 360 wide, the content's height.
  void fit() {
    settle();
    ASSERT_TRUE(flyout->reportedHeight());
    window->resize(360, int(std::ceil(*flyout->reportedHeight())));
    flyout->setGeometry(window->rect());
    settle();
  }
  void expectInside() {
    testing_support::expectTextsInside(flyout);
    const QRect area = flyout->rect();
    for (auto* p : flyout->findChildren<PillButton*>()) {
      if (!p->isVisibleTo(flyout)) continue;
      const QRect r(p->mapTo(flyout, QPoint(0, 0)), p->size());
      EXPECT_TRUE(area.contains(r)) << p->text().toStdString();
      EXPECT_EQ(p->shownText(), p->text()) << "cut: " << p->text().toStdString();
    }
    for (auto* t : flyout->findChildren<app::ui::flyout::ToggleTile*>()) {
      const QRect r(t->mapTo(flyout, QPoint(0, 0)), t->size());
      EXPECT_TRUE(area.contains(r));
      EXPECT_EQ(t->shownText(), t->label()) << "cut at " << t->width() << " need " << t->sizeHint().width();
    }
    auto* chip = find("tray-chip");
    ASSERT_TRUE(chip);
    EXPECT_GE(chip->width(), chip->sizeHint().width()) << chip->accessibleName().toStdString();
  }
  void shoot(const char* name) {
    const QString prefix = QStringLiteral("flyout_") + (GetParam().english ? "en" : "vi");
    testing_support::shoot(window.get(), prefix, name, GetParam().light);
  }

  bool was_ = true;
};

TEST_P(FlyoutShots, Empty) {
  make();
  fit();
  expectInside();
  shoot("empty");
}

TEST_P(FlyoutShots, FullWithOddNames) {
  connectSession(QStringLiteral("tab-live"), QStringLiteral("Galaxy Tab S9 Ultra of the design studio"));
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::screen, QStringLiteral("tab-live")));
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::audio, QStringLiteral("tab-live")));
  links().reconnectDeadlines["tab-wait"] = clock.wallMs() + 9'500;
  connectSession(QStringLiteral("tab-wait"), QString(10'000, QLatin1Char('W')));
  // Nothing left to show once cleaned: the start of the id stands in.
  pairOnly(QStringLiteral("tab-empty"), QString());
  discover(QStringLiteral("tab-empty"), QString::fromUtf8("\u200B\u200E\u0007"));
  pairOnly(QStringLiteral("tab-rtl"), QString::fromUtf8("\u202Eabc.exe \u05E9\u05DC\u05D5\u05DD tablet"));
  discover(QStringLiteral("tab-rtl"), QString::fromUtf8("\u202Eabc.exe \u05E9\u05DC\u05D5\u05DD tablet"));
  discover(QStringLiteral("tab-long"), QString(300, QLatin1Char('x')));
  discover(QStringLiteral("tab-markup"), QStringLiteral("<b>bold</b> <a href='x'>link</a>"));
  ctx().usbRetry->choose({QStringLiteral("cable")}, clock.nowMs());
  ctx().usbRetry->threw(clock.nowMs());
  ctx().streams->setPending(StreamFunction::camera, true);
  make();
  notify();
  fit();
  expectInside();
  // Names stay plain and cut.
  for (auto* t : flyout->findChildren<app::ui::QelElidedText*>(QStringLiteral("tray-dev-name"))) {
    EXPECT_FALSE(t->text().contains(QChar(0x202E)));
    EXPECT_LE(t->text().size(), app::ConnModel::kMaxNameChars);
  }
  shoot("full");
}

INSTANTIATE_TEST_SUITE_P(Looks, FlyoutShots,
                         ::testing::Values(Look{false, true}, Look{true, true}, Look{false, false}, Look{true, false}),
                         [](const auto& info) {
                           return std::string(info.param.light ? "light" : "dark") +
                                  (info.param.english ? "_en" : "_vi");
                         });

}  // namespace
