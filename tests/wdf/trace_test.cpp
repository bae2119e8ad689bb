/*
 * Checks how trace events are filtered by level and where they end up. One test reads them back
 * from the in-process consumer, the other two from a log file under the temporary root that
 * TempRootTest supplies. Each test uses its own provider name, which keeps the events and files of
 * the tests apart.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/base/system_root.h"
#include "platform/trace/trace.h"
#include "tests/support/temp_root.h"

namespace trace = platform::trace;

namespace {

class TraceTest : public TempRootTest {};

TEST_F(TraceTest, InProcessConsumerRecordsOnlyEnabledLevels) {
  trace::Provider p("Test.InProcess", "{00000000-0000-0000-0000-000000000001}");
  p.Register();
  p.Write("BeforeEnable", trace::kError);
  // Lower levels are more severe, so enabling kWarning admits kError and leaves out kInformation.
  // Of the four writes, only "Warn" is both in time and severe enough.
  trace::EnableInProcess(p.Name(), trace::kWarning);
  EXPECT_TRUE(p.Enabled(trace::kError));
  EXPECT_FALSE(p.Enabled(trace::kInformation));
  p.Write("Warn", trace::kWarning, {{"Code", uint64_t{0x22A004}, true}, {"Ok", true}});
  p.Write("Info", trace::kInformation);
  p.Unregister();
  p.Write("AfterUnregister", trace::kError);

  auto events = trace::Events(p.Name());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "Warn");
  ASSERT_EQ(events[0].fields.size(), 2u);
  // In process, a field flagged for hexadecimal keeps its number; the log file turns such a field
  // into text.
  EXPECT_EQ(std::get<uint64_t>(events[0].fields[0].value), 0x22A004u);
  trace::ClearEvents(p.Name());
  EXPECT_TRUE(trace::Events(p.Name()).empty());
  trace::EnableInProcess(p.Name(), 0);
  EXPECT_FALSE(std::filesystem::exists(root_ / "trace" / "Test.InProcess.log")) << "no consumer in another process";
}

TEST_F(TraceTest, LevelFileEnablesTheJsonLinesLog) {
  trace::Provider p("Test.Shared", "{00000000-0000-0000-0000-000000000002}");
  p.Register();
  p.Write("Early", trace::kError);
  trace::EnableSystemWide(p.Name(), trace::kInformation);
  p.Write("Loaded", trace::kInformation, {{"Caps", uint64_t{6}}, {"Status", uint64_t{0xC0000001}, true},
                                          {"Delta", int64_t{-3}}, {"Name", std::string("a\"b")}});
  // Each change of level must take effect at the next write, without registering again: "Filtered"
  // is a warning under an error-only level, and level 0 silences even errors.
  trace::EnableSystemWide(p.Name(), trace::kError);
  p.Write("Filtered", trace::kWarning);
  trace::EnableSystemWide(p.Name(), 0);
  p.Write("Off", trace::kError);

  auto events = trace::ReadLog(p.Name());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "Loaded");
  EXPECT_EQ(events[0].level, trace::kInformation);
  ASSERT_EQ(events[0].fields.size(), 4u);
  EXPECT_EQ(events[0].fields[0].name, "Caps");
  EXPECT_EQ(std::get<uint64_t>(events[0].fields[0].value), 6u);
  // The flagged field comes back as a string, while the unflagged 6 and -3 keep their number
  // types.
  EXPECT_EQ(std::get<std::string>(events[0].fields[1].value), "0xC0000001");
  EXPECT_EQ(std::get<int64_t>(events[0].fields[2].value), -3);
  EXPECT_EQ(std::get<std::string>(events[0].fields[3].value), "a\"b");
}

TEST_F(TraceTest, AFullLogDropsFurtherEvents) {
  trace::Provider p("Test.Full", "{00000000-0000-0000-0000-000000000003}");
  p.Register();
  trace::EnableSystemWide(p.Name(), trace::kInformation);
  p.Write("First", trace::kInformation);
  const auto log = platform::SystemPath("trace") / "Test.Full.log";
  ASSERT_EQ(trace::ReadLog(p.Name()).size(), 1u);
  // Grows the file to 16777208 bytes, 8 short of 16 MiB. Another event line needs more than that,
  // so it must be dropped whole rather than cut.
  std::filesystem::resize_file(log, (16u << 20) - 8);
  const auto full = std::filesystem::file_size(log);
  p.Write("Second", trace::kInformation);
  EXPECT_EQ(std::filesystem::file_size(log), full);
}

}  // namespace
