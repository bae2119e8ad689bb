// The mode store and the class extension's mode callbacks answered from it.
#include <gtest/gtest.h>

#include <vector>

#include "drivers/display/control/mode_store.h"

namespace {

using platform::vdd::VddCatalogRequest;
using platform::vdd::VddMode;
using platform::vdd::VddModeListRequest;
using qelvdd::ModeStore;

// Builds a list request. A count of ~0u means the vector's own size; any other value is sent as
// given, so a test can claim 0 or 65 entries. At most 64 are copied, which is all the request has
// room for.
VddModeListRequest ListReq(std::vector<VddMode> modes, uint32_t native = 0, uint32_t count = ~0u) {
  VddModeListRequest r{};
  r.version = 1;
  r.modeCount = count == ~0u ? uint32_t(modes.size()) : count;
  r.nativeIdx = native;
  for (size_t i = 0; i < modes.size() && i < 64; ++i) r.modes[i] = modes[i];
  return r;
}

// The same for a catalogue, with room for 512 entries. It is kept on the heap because the
// structure is large.
std::unique_ptr<VddCatalogRequest> CatalogReq(std::vector<VddMode> modes, uint32_t count = ~0u) {
  auto r = std::make_unique<VddCatalogRequest>();
  *r = {};
  r->version = 1;
  r->modeCount = count == ~0u ? uint32_t(modes.size()) : count;
  for (size_t i = 0; i < modes.size() && i < 512; ++i) r->modes[i] = modes[i];
  return r;
}

// Order counts: two lists with the same modes in another order are not the same.
bool Same(const std::vector<VddMode>& a, const std::vector<VddMode>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!qelvdd::SameMode(a[i], b[i])) return false;
  return true;
}

TEST(ModeStore, StartsWithTwoDefaultModes) {
  ModeStore s;
  // 9 is a marker that shows List() really writes the index.
  uint32_t native = 9;
  EXPECT_TRUE(Same({{1920, 1080, 60}, {1280, 720, 60}}, s.List(&native)));
  EXPECT_EQ(0u, native);
  EXPECT_EQ(0u, s.CatalogSize());
}

// A list is taken whole or not at all. After each refusal the store must still hold the two
// defaults, also where only the second entry is bad.
TEST(ModeStore, ListValidationLeavesStoreOnFailure) {
  struct Case {
    const char* name;
    VddModeListRequest req;
    NTSTATUS want;
  };
  // 64 equal modes: the list keeps repeats, since the stored size must equal the count sent.
  std::vector<VddMode> many(64, VddMode{800, 600, 60});
  const Case cases[] = {
      {"count 0", ListReq({{800, 600, 60}}, 0, 0), STATUS_INVALID_PARAMETER},
      {"count 65", ListReq(many, 0, 65), STATUS_INVALID_PARAMETER},
      {"too wide", ListReq({{800, 600, 60}, {16385, 1080, 60}}), STATUS_INVALID_PARAMETER},
      {"zero height", ListReq({{1920, 0, 60}}), STATUS_INVALID_PARAMETER},
      {"1001 Hz", ListReq({{1920, 1080, 1001}}), STATUS_INVALID_PARAMETER},
      {"zero refresh", ListReq({{1920, 1080, 0}}), STATUS_INVALID_PARAMETER},
      {"largest", ListReq({{16384, 16384, 1000}}), STATUS_SUCCESS},
      {"count 64", ListReq(many, 3), STATUS_SUCCESS},
  };
  for (const auto& c : cases) {
    // A new store for each case, so a list accepted earlier can't hide a failure.
    ModeStore s;
    EXPECT_EQ(c.want, s.SetList(c.req)) << c.name;
    auto list = s.List(nullptr);
    if (c.want == STATUS_SUCCESS)
      EXPECT_EQ(c.req.modeCount, list.size()) << c.name;
    else
      EXPECT_TRUE(Same({{1920, 1080, 60}, {1280, 720, 60}}, list)) << c.name;
  }
}

// An index past the end doesn't refuse the list, it falls back to 0. With three modes, 5 becomes 0
// while 2, the last valid index, is kept.
TEST(ModeStore, NativeIndexPastCountIsStoredAsZero) {
  ModeStore s;
  ASSERT_EQ(STATUS_SUCCESS, s.SetList(ListReq({{800, 600, 60}, {1024, 768, 60}, {640, 480, 60}}, 5)));
  uint32_t native = 9;
  s.List(&native);
  EXPECT_EQ(0u, native);
  ASSERT_EQ(STATUS_SUCCESS, s.SetList(ListReq({{800, 600, 60}, {1024, 768, 60}, {640, 480, 60}}, 2)));
  s.List(&native);
  EXPECT_EQ(2u, native);
}

TEST(ModeStore, CatalogueLimitsAndClear) {
  ModeStore s;
  std::vector<VddMode> full(512, VddMode{1024, 768, 75});
  EXPECT_EQ(STATUS_SUCCESS, s.SetCatalog(*CatalogReq(full)));
  EXPECT_EQ(512u, s.CatalogSize());
  EXPECT_EQ(STATUS_INVALID_PARAMETER, s.SetCatalog(*CatalogReq(full, 513)));
  // The second entry has no width. The whole catalogue is refused and the 512 stored modes stay.
  EXPECT_EQ(STATUS_INVALID_PARAMETER, s.SetCatalog(*CatalogReq({{1024, 768, 75}, {0, 768, 75}})));
  EXPECT_EQ(512u, s.CatalogSize());
  // An empty catalogue is valid and clears the store, whereas an empty mode list is refused.
  EXPECT_EQ(STATUS_SUCCESS, s.SetCatalog(*CatalogReq({})));
  EXPECT_EQ(0u, s.CatalogSize());
}

// The list comes first, then catalogue entries not seen before. Of the four catalogue modes,
// 1920x1200 is already in the list and one 1280x800 at 60 Hz is a repeat, so 2 + 2 = 4 modes
// remain.
TEST(ModeCallbacks, ParseAnswersListThenNewCatalogueEntriesOnce) {
  ModeStore s;
  ASSERT_EQ(STATUS_SUCCESS, s.SetList(ListReq({{2560, 1600, 60}, {1920, 1200, 60}}, 1)));
  ASSERT_EQ(STATUS_SUCCESS,
            s.SetCatalog(*CatalogReq({{1920, 1200, 60}, {1280, 800, 60}, {1280, 800, 60}, {1280, 800, 120}})));

  IDARG_OUT_PARSEMONITORDESCRIPTION out{};
  // With no buffer the call succeeds and reports the count, so the caller can allocate and ask
  // again.
  EXPECT_EQ(STATUS_SUCCESS, qelvdd::ParseDescription(s, 0, nullptr, &out));  // size query
  ASSERT_EQ(4u, out.MonitorModeBufferOutputCount);
  std::vector<IDDCX_MONITOR_MODE> modes(4);
  // A buffer that is there but too small is an error here, unlike the size query above.
  EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, qelvdd::ParseDescription(s, 3, modes.data(), &out));
  ASSERT_EQ(STATUS_SUCCESS, qelvdd::ParseDescription(s, 4, modes.data(), &out));
  // The native index carries over unchanged because the list is placed before the catalogue.
  EXPECT_EQ(1u, out.PreferredMonitorModeIdx);
  const uint32_t want[4][3] = {{2560, 1600, 60}, {1920, 1200, 60}, {1280, 800, 60}, {1280, 800, 120}};
  for (int i = 0; i < 4; ++i) {
    const auto& sig = modes[i].MonitorVideoSignalInfo;
    EXPECT_EQ(want[i][0], sig.activeSize.cx) << i;
    EXPECT_EQ(want[i][1], sig.activeSize.cy) << i;
    EXPECT_EQ(want[i][2], sig.vSyncFreq.Numerator) << i;
    EXPECT_EQ(IDDCX_MONITOR_MODE_ORIGIN_MONITORDESCRIPTOR, modes[i].Origin);
    // Monitor modes carry a divider of 0 and target modes 1, as the conversion test below checks.
    EXPECT_EQ(0u, sig.AdditionalSignalInfo.vSyncFreqDivider);
  }

  // Target modes and default modes: the list only.
  IDARG_OUT_QUERYTARGETMODES tout{};
  // Eight zeroed slots for two modes, so a write past the list would show in the third.
  std::vector<IDDCX_TARGET_MODE2> targets(8);
  EXPECT_EQ(STATUS_SUCCESS, qelvdd::QueryTargetModes2(s, true, 8, targets.data(), &tout));
  EXPECT_EQ(2u, tout.TargetModeBufferOutputCount);
  EXPECT_EQ(2560u, targets[0].TargetVideoSignalInfo.targetVideoSignalInfo.activeSize.cx);
  EXPECT_EQ(0u, targets[2].Size);  // untouched
  IDDCX_MONITOR_MODE defaults[2]{};
  IDARG_IN_GETDEFAULTDESCRIPTIONMODES din{2, defaults};
  IDARG_OUT_GETDEFAULTDESCRIPTIONMODES dout{};
  EXPECT_EQ(STATUS_SUCCESS, qelvdd::DefaultDescriptionModes(s, &din, &dout));
  EXPECT_EQ(2u, dout.DefaultMonitorModeBufferOutputCount);
  EXPECT_EQ(1u, dout.PreferredMonitorModeIdx);
  EXPECT_EQ(IDDCX_MONITOR_MODE_ORIGIN_DRIVER, defaults[0].Origin);
  // Room for one of two modes: this callback too reports a short buffer as an error.
  din.DefaultMonitorModeBufferInputCount = 1;
  EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, qelvdd::DefaultDescriptionModes(s, &din, &dout));
}

// With room for one of two modes the call still succeeds and gives the full count, but writes
// nothing. A caller must compare the count with its buffer before using the entries.
TEST(ModeCallbacks, TargetModesAreWrittenOnlyWhenAllFit) {
  ModeStore s;
  IDARG_OUT_QUERYTARGETMODES out{};
  IDDCX_TARGET_MODE one[1]{};
  EXPECT_EQ(STATUS_SUCCESS, qelvdd::QueryTargetModes(s, 1, one, &out));
  EXPECT_EQ(2u, out.TargetModeBufferOutputCount);
  EXPECT_EQ(0u, one[0].Size);
}

// Checks how a plain width, height and refresh become a signal description. There is no blanking,
// so the total size equals the active size and the rates are simple products.
TEST(ModeConversion, SignalDescription) {
  const VddMode m{2560, 1600, 120};
  auto t = qelvdd::TargetMode2(m, false);
  const auto& sig = t.TargetVideoSignalInfo.targetVideoSignalInfo;
  EXPECT_EQ(80u, t.Size);
  // 2560 x 1600 x 120 is 491,520,000 pixels a second. The ull makes the expected product 64-bit,
  // which the largest mode at the end needs: its 268,435,456,000 doesn't fit in 32 bits.
  EXPECT_EQ(2560ull * 1600 * 120, sig.pixelRate);
  // Lines per second: 120 frames of 1600 lines make 192,000.
  EXPECT_EQ(120u * 1600, sig.hSyncFreq.Numerator);
  EXPECT_EQ(1u, sig.hSyncFreq.Denominator);
  EXPECT_EQ(120u, sig.vSyncFreq.Numerator);
  EXPECT_EQ(1u, sig.vSyncFreq.Denominator);
  EXPECT_EQ(2560u, sig.totalSize.cx);
  EXPECT_EQ(1600u, sig.totalSize.cy);
  EXPECT_EQ(255u, sig.AdditionalSignalInfo.videoStandard);
  EXPECT_EQ(1u, sig.AdditionalSignalInfo.vSyncFreqDivider);
  EXPECT_EQ(DISPLAYCONFIG_SCANLINE_ORDERING_PROGRESSIVE, sig.scanLineOrdering);
  EXPECT_EQ(0u, t.RequiredBandwidth);
  EXPECT_EQ(uint32_t(IDDCX_BITS_PER_COMPONENT_8), t.BitsPerComponent.Rgb);
  EXPECT_EQ(0u, t.BitsPerComponent.YCbCr444);
  // The last argument adds 10 bits per component to the 8 that are offered either way.
  EXPECT_EQ(uint32_t(IDDCX_BITS_PER_COMPONENT_8 | IDDCX_BITS_PER_COMPONENT_10),
            qelvdd::MonitorMode2(m, IDDCX_MONITOR_MODE_ORIGIN_DRIVER, true).BitsPerComponent.Rgb);
  EXPECT_EQ(72u, qelvdd::MonitorMode2(m, IDDCX_MONITOR_MODE_ORIGIN_DRIVER, true).Size);
  // 16384 x 16384 at 1000 Hz does not overflow the pixel rate.
  EXPECT_EQ(16384ull * 16384 * 1000, qelvdd::TargetMode({16384, 16384, 1000}).TargetVideoSignalInfo.targetVideoSignalInfo.pixelRate);
}

}  // namespace
