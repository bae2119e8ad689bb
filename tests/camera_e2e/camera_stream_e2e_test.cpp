// The camera from end to end: a trusted tablet gives its camera over TCP or over the mux, in
// H.264 and H.265; the preview the view draws shows the tablet's frame counter advancing. It stops,
// moves to a second tablet and comes back after a drop as the controller's rules say, and bad
// input never stops it for good.
#include "tests/camera_e2e/camera_e2e_fixture.h"

#include <gtest/gtest.h>

#include <iostream>

namespace {

using namespace camera_e2e;

QCoro::Task<void> dialInto(app::ReverseMuxHostTransport* rev, int port, std::shared_ptr<std::optional<bool>> out) {
  QStringList ips{QStringLiteral("127.0.0.1")};
  *out = co_await rev->dial(ips, port);
}

class CameraStreamE2E : public CameraE2E, public ::testing::WithParamInterface<const char*> {
 protected:
  bool h265() const { return std::string(GetParam()) == "h265"; }
};

TEST_P(CameraStreamE2E, OverTcpThePreviewShowsTheTabletLiveThroughStopMoveAndDrop) {
  const std::string codec = GetParam();
  auto first = std::make_unique<CameraTablet>(SmallCamera(100));
  giveCamera(*first, h265());
  if (HasFatalFailure()) return;
  EXPECT_EQ(first->cam->codec(), codec);
  EXPECT_EQ(c().cameraCodec().toStdString(), codec);
  EXPECT_EQ(first->cam->quality(), 100) << "auto quality on TCP";
  ASSERT_TRUE(previewAdvances(100)) << "the first tablet's counter";
  std::pair<size_t, size_t> size;
  ASSERT_TRUE(preview(PatternPlacement{}, &size)) << "unturned at zoom 1";
  EXPECT_EQ(size, (std::pair<size_t, size_t>{640, 360}));
  ASSERT_TRUE(pump([&] { return c().cameraCaps() && c().cameraModes(); })) << "the device's reports";

  // Another mode: the preview follows at the new size.
  c().reconfigureCamera(960, 540, 30);
  ASSERT_TRUE(pump([&] {
    std::pair<size_t, size_t> s;
    return preview(std::nullopt, &s) && s == std::pair<size_t, size_t>{960, 540};
  })) << "the preview at the new size";
  ASSERT_TRUE(previewAdvances(100));

  // The tablet stops its camera; asking again starts it again.
  first->cam->RequestStop();
  ASSERT_TRUE(pump([&] { return !c().cameraActive(); }));
  EXPECT_FALSE(c().cameraTextureId());
  first->cam->RequestStart();
  ASSERT_TRUE(pump([&] { return c().cameraActive() && first->cam->starts() == 2; }));
  ASSERT_TRUE(previewAdvances(100));

  // The camera moves to a second tablet: the first is told to stop, the second starts.
  auto second = std::make_unique<CameraTablet>(SmallCamera(30000));
  connectTrusted(second->dev);
  if (HasFatalFailure()) return;
  second->cam->DeclareCodecs(h265());
  settle(second->dev);
  const int stops = first->cam->stops();
  QCoro::waitFor(c().setCameraDevice(qs(second->id())));
  ASSERT_TRUE(pump([&] { return first->cam->stops() == stops + 1 && !first->cam->streaming() && second->cam->streaming(); }));
  EXPECT_EQ(second->cam->codec(), codec);
  ASSERT_TRUE(previewAdvances(30000)) << "the second tablet's counter";
  EXPECT_EQ(c().cameraHolderId(), qs(second->id()));

  // The second tablet drops off: the camera ends with its link.
  const emu::SigningKey key = second->dev.key();
  forgetDevice(second->dev);
  second->dev.disconnect();
  ASSERT_TRUE(pump([&] { return !c().cameraActive() && !fixture_->c->isConnected(qs(second->id())); }));
  second.reset();

  // It comes back (the same device) and asks for its camera again.
  emu::DeviceOptions again = e2e_test::TrustedTablet();
  again.key = key;
  auto back = std::make_unique<CameraTablet>(SmallCamera(50000), again);
  giveCamera(*back, h265());
  if (HasFatalFailure()) return;
  ASSERT_TRUE(previewAdvances(50000)) << "the returning tablet's counter";
  // Each connection of the camera stream was one TCP connection (none was dropped by the host).
  EXPECT_EQ(back->cam->senderStats()->hostCloses, 0);

  // The tablet's camera goes to the background: the camera ends and the user is told why.
  back->cam->Unavailable("background");
  ASSERT_TRUE(pump([&] { return !c().cameraActive() && !c().cameraHolderId(); }));
  EXPECT_TRUE(fixture_->hasLog("không khả dụng: background"));
  forgetDevice(back->dev);
  forgetDevice(first->dev);
}

TEST_P(CameraStreamE2E, OverTheMuxThePreviewShowsTheTabletLiveAndABadFrameIsOnlyDropped) {
  emu::mux::MuxPeer peer;
  const uint16_t port = peer.listen();
  ASSERT_NE(port, 0);
  CameraPeerOptions o = SmallCamera(200);
  o.mux = &peer;
  CameraTablet t(o);
  connectTrusted(t.dev, [&] {
    if (!t.dev.attachStream(peer.bridgeChannel0())) return false;
    // The controller dials the device, which greets over channel 0 once the mux is up.
    auto dialled = std::make_shared<std::optional<bool>>();
    dialInto(fixture_->ctx().rev, port, dialled);
    return pump([&] { return dialled->has_value(); }) && **dialled;
  });
  if (HasFatalFailure()) return;
  t.cam->DeclareCodecs(h265());
  t.cam->RequestStart();
  ASSERT_TRUE(pump([&] { return t.cam->streaming() && c().cameraActive(); }));
  EXPECT_EQ(t.cam->codec(), GetParam());
  EXPECT_EQ(t.cam->quality(), 150) << "auto quality on the USB-kind route";
  ASSERT_TRUE(previewAdvances(200));

  // A frame under another key is lost alone; the picture goes on from the next key frame.
  t.cam->sender()->Inject(CameraFault::wrongKey);
  ASSERT_TRUE(pump([&] { return t.cam->senderStats()->faults == 1; }));
  const uint32_t after = t.cam->senderStats()->lastCounter.value_or(0);
  ASSERT_TRUE(previewAdvances(after + 1)) << "the preview after the dropped frame";
  EXPECT_TRUE(peer.up());
  EXPECT_EQ(t.cam->senderStats()->connections, 0) << "no TCP on the mux route";

  // The link goes: the camera ends with it.
  forgetDevice(t.dev);
  peer.disconnect();
  ASSERT_TRUE(pump([&] { return !c().cameraActive(); }));
}

INSTANTIATE_TEST_SUITE_P(Codecs, CameraStreamE2E, ::testing::Values("h264", "h265"));

}  // namespace
