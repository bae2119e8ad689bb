#pragma once
// The audio screens on a controller that is never started: devices registered by hand with
// session keys and audio endpoints, the audio caster and microphone receiver scripted on their
// channels (device lists, levels, starts), and the manual clock with reduced motion.
#include "app/common/async.h"
#include "app/common/ui_language.h"
#include "app/controller/audio/audio_settings.h"
#include "app/services/audio/audio_caster_client.h"
#include "app/services/audio/mic_receiver_client.h"
#include "app/ui/kit/surfaces/advanced_section.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/shell/toast.h"
#include "tests/controller/dispatch_fixture.h"
#include "tests/support/peers/recording_link.h"
#include "tests/support/peers/scripted_plugin.h"
#include "tests/ui/window_keys.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTest>

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList& list, std::ostream* os) {
  *os << '[' << list.join(QStringLiteral(" | ")).toStdString() << ']';
}

namespace audio_ui_test {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;

struct Device {
  QString id;
  QString name;
  bool isDefault = false;
};

class AudioUiFixture : public dispatch_test::DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    app::QelMotion::setClock(&clock);
    app::QelMotion::setReduced(true);
    app::ui::QelAdvancedSection::forgetAll();
    app::S::english = true;
    caster.reply("startCast", startReply("loopback: Speakers"));
    receiver.reply("startReceiver", startReply("QEL Mic"));
  }
  void TearDown() override {
    window.reset();
    app::ui::QelToast::removeNow();
    testing_support::settle();
    app::QelMotion::setReduced(false);
    app::QelMotion::setClock(nullptr);
    app::S::english = false;
    DispatchFixture::TearDown();
  }

  // {"ok": true, "status": status}: a start the plugin accepted.
  static MethodReply startReply(const std::string& status) {
    return MethodReply::Success(
        EncodableMap{{EncodableValue("ok"), EncodableValue(true)}, {EncodableValue("status"), EncodableValue(status)}});
  }
  // A "getLevels" answer: RMS and peak in dB, 48 equal bands, 64 zero history values.
  static MethodReply levelsReply(double rmsDb, double band) {
    std::vector<double> p(size_t(app::AudioLevels::kPayloadSize), 0.0);
    p[0] = rmsDb;
    p[1] = rmsDb + 3;
    std::fill(p.begin() + 2, p.begin() + 2 + app::AudioLevels::kBands, band);
    return MethodReply::Success(EncodableValue(p));
  }

  static EncodableValue deviceList(const QList<Device>& devices) {
    EncodableList out;
    for (const Device& d : devices)
      out.push_back(EncodableMap{{EncodableValue("id"), EncodableValue(d.id.toStdString())},
                                 {EncodableValue("isDefault"), EncodableValue(d.isDefault)},
                                 {EncodableValue("name"), EncodableValue(d.name.toStdString())}});
    return out;
  }
  // The PC playback devices the caster (and the receiver) list from now on, read at once.
  void playbackDevices(const QList<Device>& devices) {
    caster.reply("listAudioDevices", MethodReply::Success(deviceList(devices)));
    receiver.reply("listAudioDevices", MethodReply::Success(deviceList(devices)));
    run(controller->refreshAudioDevices());
    run(controller->refreshMicDevices());
  }

  // A device with session keys whose audio and mic channels have TCP endpoints.
  void addTablet(const QString& id, const QString& name) {
    addDevice(id, name);
    auto link = std::make_shared<testing_support::RecordingLink>(
        id, QStringLiteral("127.0.0.1"),
        app::ChannelEndpoint{QStringLiteral("0.0.0.0"), 8185, app::ChannelEndpointKind::tcp});
    link->name = name;
    ctx().linkOf[id] = link;
    ctx().keysOf[id] = std::make_shared<const app::Auth2Keys>(
        app::Auth2Keys::derive(QByteArray(32, char(id.size() + 1)), QByteArrayLiteral("transcript")));
  }

  template <typename Task>
  void run(Task task) {
    bool done = false;
    auto wrap = [](Task t, bool* flag) -> QCoro::Task<> {
      co_await std::move(t);
      *flag = true;
    };
    app::spawn(wrap(std::move(task), &done));
    testing_support::runUntil([&] { return done; });
    ASSERT_TRUE(done);
  }
  void advance(qint64 ms) {
    clock.advance(ms);
    testing_support::spin();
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
    testing_support::spin(10);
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
    testing_support::spin(10);
  }

  routes_test::ScriptedPlugin caster{&messenger, app::AudioCasterClient::kChannel};
  routes_test::ScriptedPlugin receiver{&messenger, app::MicReceiverClient::kChannel};
  std::unique_ptr<QWidget> window;
};

}  // namespace audio_ui_test
