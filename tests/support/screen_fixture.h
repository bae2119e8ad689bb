#pragma once
// A host screen on a controller that is never started: the manual clock with reduced motion, the
// interface in English and every advanced section folded; devices with session keys and one TCP
// channel endpoint; tasks run to their end, time advanced, and clicks and drags given through
// the window at the point where a widget is drawn.
#include "app/common/async.h"
#include "app/common/ui_language.h"
#include "app/ui/kit/surfaces/advanced_section.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/shell/toast.h"
#include "tests/controller/dispatch_fixture.h"
#include "tests/support/peers/recording_link.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTest>

#include <memory>
#include <ostream>

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList& list, std::ostream* os) {
  *os << '[' << list.join(QStringLiteral(" | ")).toStdString() << ']';
}

namespace testing_support {

class ScreenFixture : public dispatch_test::DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    app::QelMotion::setClock(&clock);
    app::QelMotion::setReduced(true);
    app::ui::QelAdvancedSection::forgetAll();
    app::S::english = true;
  }
  void TearDown() override {
    closeWindow();
    app::QelMotion::setReduced(false);
    app::QelMotion::setClock(nullptr);
    app::S::english = false;
    DispatchFixture::TearDown();
  }
  // The window and any toast gone, and what they deleted later deleted.
  void closeWindow() {
    window.reset();
    app::ui::QelToast::removeNow();
    settle();
  }

  // A device with session keys whose channel on this port has a TCP endpoint.
  void addTablet(const QString& id, const QString& name, quint16 port) {
    addDevice(id, name);
    auto link = std::make_shared<RecordingLink>(
        id, QStringLiteral("127.0.0.1"),
        app::ChannelEndpoint{QStringLiteral("0.0.0.0"), port, app::ChannelEndpointKind::tcp});
    link->name = name;
    ctx().linkOf[id] = link;
    ctx().keysOf[id] = std::make_shared<const app::Auth2Keys>(
        app::Auth2Keys::derive(QByteArray(32, char(id.size() + 1)), QByteArrayLiteral("transcript")));
  }

  // Runs the task to its end on the loop.
  template <typename Task>
  void run(Task task) {
    bool done = false;
    auto wrap = [](Task t, bool* flag) -> QCoro::Task<> {
      co_await std::move(t);
      *flag = true;
    };
    app::spawn(wrap(std::move(task), &done));
    runUntil([&] { return done; });
    ASSERT_TRUE(done);
  }
  void advance(qint64 ms) {
    clock.advance(ms);
    spin();
  }

  // A click where the widget is drawn, given to whatever the window has at that point.
  void click(QWidget* w, QPoint at = {-1, -1}, bool twice = false) {
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->isVisible());
    QWidget* top = w->window();
    const QPoint inTop = w->mapTo(top, at.x() < 0 ? w->rect().center() : at);
    QWidget* target = top->childAt(inTop);
    if (!target) target = top;
    if (twice)
      QTest::mouseDClick(target, Qt::LeftButton, {}, target->mapFrom(top, inTop));
    else
      QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(top, inTop));
    spin(10);
  }
  // A drag from one point of the widget to another, in steps, through the window.
  void drag(QWidget* w, QPoint from, QPoint to, int steps = 4) {
    ASSERT_NE(w, nullptr);
    QWidget* top = w->window();
    const QPoint start = w->mapTo(top, from);
    QWidget* target = top->childAt(start);
    if (!target) target = top;
    QTest::mousePress(target, Qt::LeftButton, {}, target->mapFrom(top, start));
    for (int i = 1; i <= steps; ++i) {
      const QPoint at = from + (to - from) * i / steps;
      QMouseEvent move(QEvent::MouseMove, QPointF(target->mapFrom(top, w->mapTo(top, at))), QPointF(w->mapToGlobal(at)),
                       Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(target, &move);
    }
    QTest::mouseRelease(target, Qt::LeftButton, {}, target->mapFrom(top, w->mapTo(top, to)));
    spin(10);
  }

  // Every view told that the controller changed, and the motion it starts run out.
  void refresh() {
    emit controller->changed();
    spin(20);
    advance(400);
    settle();
  }

  std::unique_ptr<QWidget> window;
};

}  // namespace testing_support
