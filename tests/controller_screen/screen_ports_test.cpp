// A screen start whose media port was taken since the devices were told it: over a scripted
// caster, the devices hear the ports the caster listens on before the start's command, and a
// port that cannot be had at all refuses the start with the caster's reason.
#include "tests/controller_screen/screen_fixture.h"

#include "app/link/transport/transport.h"

namespace screen_test {
namespace {

const QString kTab = QStringLiteral("tab-1");
const QString kOther = QStringLiteral("tab-2");

class ScreenPortsTest : public ScreenFixture {
 protected:
  void SetUp() override {
    ScreenFixture::SetUp();
    saved_ = app::activeChannelPorts();
  }
  void TearDown() override {
    app::activeChannelPorts() = saved_;
    ScreenFixture::TearDown();
  }
  void castsOn(int video, int cursor) {
    caster.reply("startCast", MethodReply::Success(EncodableMap{{EncodableValue("casting"), EncodableValue(true)},
                                                                {EncodableValue("videoPort"), EncodableValue(int32_t(video))},
                                                                {EncodableValue("cursorPort"), EncodableValue(int32_t(cursor))}}));
  }

 private:
  app::ChannelPorts saved_;
};

TEST_F(ScreenPortsTest, AMovedPortIsAnnouncedToEveryDeviceBeforeTheStart) {
  addTablet(kTab);
  addTablet(kOther);
  const int cursor = app::portOf(app::activeChannelPorts(), app::LogicalChannel::cursor).value();
  const int screenBefore = app::portOf(app::activeChannelPorts(), app::LogicalChannel::screen).value();
  castsOn(40111, cursor);
  takeSent(kTab);
  takeSent(kOther);
  run(controller->setScreenDevice(kTab));

  EXPECT_EQ(app::portOf(app::activeChannelPorts(), app::LogicalChannel::screen), 40111);
  const QString ports = app::encodeChannelPorts(app::activeChannelPorts());
  EXPECT_TRUE(ports.startsWith(QStringLiteral("CHANNEL_PORTS:screen=40111,cursor=%1,").arg(cursor))) << ports.toStdString();
  EXPECT_EQ(takeSent(kTab), (QStringList{ports, QStringLiteral("START_SCREEN_STREAM")}));
  EXPECT_EQ(takeSent(kOther), QStringList{ports});
  EXPECT_TRUE(logHas(QStringLiteral("Cổng screen %1 đang bị chương trình khác dùng → dùng 40111").arg(screenBefore)));

  // The next start on the same ports tells nobody again.
  run(controller->setScreenDevice(std::nullopt));
  takeSent(kTab);
  run(controller->setScreenDevice(kTab));
  EXPECT_EQ(takeSent(kTab), QStringList{QStringLiteral("START_SCREEN_STREAM")});
  EXPECT_TRUE(takeSent(kOther).isEmpty());
}

TEST_F(ScreenPortsTest, APortThatCannotBeHadRefusesTheStartWithTheCastersReason) {
  addTablet(kTab);
  caster.reply("startCast", MethodReply::Error("port", "startCast: screen bind 8182: Address already in use"));
  takeSent(kTab);
  run(controller->setScreenDevice(kTab));
  EXPECT_EQ(takeSent(kTab), QStringList{QStringLiteral("STREAM_REJECT:screen:error")});
  EXPECT_FALSE(controller->screenHolderId());
  ASSERT_TRUE(controller->notice());
  EXPECT_TRUE(controller->notice()->text.contains(QStringLiteral("screen bind 8182: Address already in use")))
      << controller->notice()->text.toStdString();
}

}  // namespace
}  // namespace screen_test
