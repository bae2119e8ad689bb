/*
 * Exercises the table of audio endpoints: listing by flow, reading the default for each role and
 * changing it. The calls need COM entered on the calling thread, so tests open a ComScope first,
 * and the last one shows the results without it. SetAudioEndpoints replaces the table, taking the
 * render default and then the capture default.
 */
#include "platform/audio/audio_endpoints.h"

#include <filesystem>

#include "platform/process/com.h"
#include "tests/support/temp_root.h"

using namespace platform;

namespace {

class AudioEndpointsTest : public TempRootTest {};

TEST_F(AudioEndpointsTest, StandInTableAndDefaults) {
  ComScope com(Apartment::Sta);
  auto render = ListEndpoints(Flow::Render);
  ASSERT_EQ(render.size(), 1u);
  EXPECT_EQ(render[0].friendlyName, "Speakers (stand-in)");
  auto capture = ListEndpoints(Flow::Capture);
  ASSERT_EQ(capture.size(), 1u);
  EXPECT_EQ(capture[0].friendlyName, "Microphone (stand-in)");
  for (Role r : {Role::Console, Role::Multimedia, Role::Communications}) {
    EXPECT_EQ(GetDefaultEndpointId(Flow::Render, r), render[0].id);
    EXPECT_EQ(GetDefaultEndpointId(Flow::Capture, r), capture[0].id);
  }
  // Reading the built-in table must not write it to disk.
  EXPECT_FALSE(std::filesystem::exists(root_ / "audio" / "endpoints.json"));

  SetAudioEndpoints({{"r1", "Speakers", Flow::Render}, {"r2", "Headphones", Flow::Render}}, "r1", "");
  EXPECT_EQ(SetDefaultEndpoint("r2", Role::Console), S_OK);
  EXPECT_EQ(GetDefaultEndpointId(Flow::Render, Role::Console), "r2");
  // Defaults are kept per role, so moving Console to r2 leaves Multimedia on r1.
  EXPECT_EQ(GetDefaultEndpointId(Flow::Render, Role::Multimedia), "r1");
  EXPECT_EQ(SetDefaultEndpoint("{0.0.0.00000000}.{nope}", Role::Console), E_NOTFOUND);
  // A refused id leaves the previous default in place.
  EXPECT_EQ(GetDefaultEndpointId(Flow::Render, Role::Console), "r2");
}

TEST_F(AudioEndpointsTest, ReplacedTable) {
  SetAudioEndpoints({{"r1", "QEL Speaker", Flow::Render}, {"c1", "Mic", Flow::Capture}}, "r1", "r1");
  ComScope com(Apartment::Mta);
  EXPECT_EQ(GetDefaultEndpointId(Flow::Render, Role::Communications), "r1");
  EXPECT_FALSE(GetDefaultEndpointId(Flow::Capture, Role::Console));  // r1 is no input
  // No flow is passed; it follows from c1's entry in the table, so the capture default changes.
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
