#include "platform/audio/audio_endpoints.h"

#include <filesystem>

#include "platform/process/com.h"
#include "tests/support/temp_root.h"

using namespace platform;

namespace {

class AudioEndpointsTest : public TempRootTest {};

std::string IdNamed(Flow flow, const std::string& name) {
  for (const auto& e : ListEndpoints(flow))
    if (e.friendlyName == name) return e.id;
  return {};
}

TEST_F(AudioEndpointsTest, StandInTableAndDefaults) {
  ComScope com(Apartment::Sta);
  auto render = ListEndpoints(Flow::Render);
  ASSERT_EQ(render.size(), 2u);
  auto capture = ListEndpoints(Flow::Capture);
  ASSERT_EQ(capture.size(), 1u);
  EXPECT_EQ(capture[0].friendlyName, "QEL Mic");
  const std::string speakers = IdNamed(Flow::Render, "Speakers (stand-in)");
  const std::string virtualSpeaker = IdNamed(Flow::Render, "QEL Speaker");
  ASSERT_FALSE(speakers.empty());
  ASSERT_FALSE(virtualSpeaker.empty());
  for (Role r : {Role::Console, Role::Multimedia, Role::Communications}) {
    EXPECT_EQ(GetDefaultEndpointId(Flow::Render, r), speakers);
    EXPECT_EQ(GetDefaultEndpointId(Flow::Capture, r), capture[0].id);
  }
  EXPECT_FALSE(std::filesystem::exists(root_ / "audio" / "endpoints.json"));

  EXPECT_EQ(SetDefaultEndpoint(virtualSpeaker, Role::Console), S_OK);
  EXPECT_EQ(GetDefaultEndpointId(Flow::Render, Role::Console), virtualSpeaker);
  EXPECT_EQ(GetDefaultEndpointId(Flow::Render, Role::Multimedia), speakers);
  EXPECT_EQ(SetDefaultEndpoint("{0.0.0.00000000}.{nope}", Role::Console), E_NOTFOUND);
  EXPECT_EQ(GetDefaultEndpointId(Flow::Render, Role::Console), virtualSpeaker);
}

TEST_F(AudioEndpointsTest, ReplacedTable) {
  SetAudioEndpoints({{"r1", "QEL Speaker", Flow::Render}, {"c1", "Mic", Flow::Capture}}, "r1", "r1");
  ComScope com(Apartment::Mta);
  EXPECT_EQ(GetDefaultEndpointId(Flow::Render, Role::Communications), "r1");
  EXPECT_FALSE(GetDefaultEndpointId(Flow::Capture, Role::Console));  // r1 is no input
  EXPECT_EQ(SetDefaultEndpoint("c1", Role::Console), S_OK);
  EXPECT_EQ(GetDefaultEndpointId(Flow::Capture, Role::Console), "c1");
  EXPECT_EQ(ListEndpoints(Flow::Render).size(), 1u);
}

TEST_F(AudioEndpointsTest, NeedsCom) {
  EXPECT_FALSE(GetDefaultEndpointId(Flow::Render, Role::Console));
  EXPECT_TRUE(ListEndpoints(Flow::Render).empty());
  EXPECT_EQ(SetDefaultEndpoint("x", Role::Console), CO_E_NOTINITIALIZED);
}

}  // namespace
