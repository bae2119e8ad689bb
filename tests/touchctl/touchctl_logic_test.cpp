// touchctl's command logic against a fake control channel and a recorded sleep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "platform/devices/qel_devices.h"
#include "tests/touchctl/records.h"
#include "tools/touchctl/touchctl.h"

namespace {

using touchctl_test::DecodeBatch;
using touchctl_test::Describe;
using touchctl_test::Key;
using touchctl_test::Touch;
using touchctl_test::U32;

// Records every request and sleep in one timeline. Requests fail with a set
// error from the n-th one of a code on (1-based; 0: never).
class FakeChannel : public touchctl::Channel {
 public:
  // Each request is stored, counted and put in the timeline before the failure is looked up, so a
  // refused request shows there too. Tests rely on this when they count the refused one as the
  // last entry.
  bool Control(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outCap, int* error) override {
    const auto* p = static_cast<const uint8_t*>(in);
    std::vector<uint8_t> bytes(p, p + inLen);
    requests.push_back({code, bytes, outCap});
    const int n = ++counts[code];
    // A submit is turned into readable text here, and DecodeBatch itself fails the test if the
    // batch has the wrong size, version or count.
    if (code == platform::kIoctlHidSubmit)
      timeline.push_back(Describe(DecodeBatch(bytes)));
    else if (code == platform::kIoctlHidSetLease)
      timeline.push_back("lease v" + std::to_string(U32(bytes, 0)) + " " + std::to_string(U32(bytes, 4)));
    else
      timeline.push_back("code " + std::to_string(code));
    auto f = failFrom.find(code);
    if (f != failFrom.end() && n >= f->second.first) {
      *error = f->second.second;
      return false;
    }
    // Copies no more than the caller's buffer takes or the scripted reply holds; with no reply
    // set, the call succeeds and leaves the buffer untouched.
    if (code == platform::kIoctlHidGetInfo) std::memcpy(out, info.data(), std::min<size_t>(outCap, info.size()));
    return true;
  }

  struct Request {
    uint32_t code;
    std::vector<uint8_t> input;
    uint32_t outCap;
  };
  // Grows over the whole test: the cases clear the timeline between runs but not this, so they
  // look at back() for the newest request.
  std::vector<Request> requests;
  std::vector<std::string> timeline;
  // Requests so far by code, refused ones included. The thresholds in failFrom compare against
  // this, so a test that wants to count from one again must clear it.
  std::map<uint32_t, int> counts;
  std::map<uint32_t, std::pair<int, int>> failFrom;  // code -> (from n-th, error)
  std::vector<uint8_t> info;
};

class TouchctlLogicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stream allocates and grows the buffer itself. The pointer and length are current only
    // after a flush or close, which is why Out and Err flush before they read.
    out_ = open_memstream(&outBuf_, &outLen_);
    err_ = open_memstream(&errBuf_, &errLen_);
  }
  void TearDown() override {
    // Closing comes before freeing, because fclose still writes to the buffer and settles its
    // final address; the memory then belongs to the test.
    std::fclose(out_);
    std::fclose(err_);
    std::free(outBuf_);
    std::free(errBuf_);
  }

  // The first word is the command and the rest are its arguments, as on a command line without the
  // program name. The pointers borrow from words, which outlives the call.
  int Run(const std::vector<std::string>& words) {
    std::vector<const char*> args;
    for (size_t i = 1; i < words.size(); ++i) args.push_back(words[i].c_str());
    // Sleeping only adds an entry to the channel's timeline, so no time passes and the order of
    // requests and pauses can be compared exactly.
    touchctl::Context ctx{channel_, [this](uint64_t ms) { channel_.timeline.push_back("sleep " + std::to_string(ms)); },
                          out_, err_};
    return touchctl::RunCommand(ctx, words[0], static_cast<int>(args.size()), args.data());
  }
  // The text of all runs of the test so far. Tests that run several commands note the size first
  // and compare only what was added.
  std::string Out() {
    std::fflush(out_);
    return std::string(outBuf_, outLen_);
  }
  std::string Err() {
    std::fflush(err_);
    return std::string(errBuf_, errLen_);
  }

  FakeChannel channel_;
  FILE* out_ = nullptr;
  FILE* err_ = nullptr;
  char* outBuf_ = nullptr;
  char* errBuf_ = nullptr;
  size_t outLen_ = 0, errLen_ = 0;
};

TEST(TouchctlConversions, PercentToLogical) {
  const double inf = std::numeric_limits<double>::infinity();
  // The percentage is clamped to 0..100, scaled to 32767 and rounded to the nearest: 50 gives
  // 16383.5 and so 16384, 0.001 gives 0.33 and so 0, 0.002 gives 0.66 and so 1. Infinities clamp
  // to the ends, and a NaN, which no comparison would catch, counts as 0.
  const struct {
    double percent;
    uint16_t logical;
  } cases[] = {{0, 0},         {50, 16384},    {100, 32767}, {150, 32767},  {-5, 0},
               {0.001, 0},     {0.002, 1},     {99.99, 32764}, {25, 8192}, {inf, 32767},
               {-inf, 0},      {std::nan(""), 0}};
  for (const auto& c : cases) EXPECT_EQ(touchctl::PercentToLogical(c.percent), c.logical) << c.percent;
}

TEST(TouchctlConversions, KeyNames) {
  // A name gives either a modifier bit or a key usage, with the other set to 0. Letters run from
  // 0x04 for a to 0x1D for z, digits from 0x1E for 1, with 0 last at 0x27. Case does not matter.
  const struct {
    const char* name;
    uint8_t modifier;
    uint8_t usage;
  } known[] = {{"ctrl", 0x01, 0},    {"CTRL", 0x01, 0},  {"Control", 0x01, 0},  {"shift", 0x02, 0},
               {"alt", 0x04, 0},     {"win", 0x08, 0},   {"GUI", 0x08, 0},      {"enter", 0, 0x28},
               {"return", 0, 0x28},  {"esc", 0, 0x29},   {"backspace", 0, 0x2A}, {"bksp", 0, 0x2A},
               {"tab", 0, 0x2B},     {"space", 0, 0x2C}, {"del", 0, 0x4C},      {"Delete", 0, 0x4C},
               {"a", 0, 0x04},       {"Z", 0, 0x1D},     {"1", 0, 0x1E},        {"9", 0, 0x26},
               {"0", 0, 0x27}};
  for (const auto& k : known) {
    // Both start at a value no case expects, so a result that was never written shows up,
    // including a 0 that should have been set.
    uint8_t modifier = 0xFF, usage = 0xFF;
    ASSERT_TRUE(touchctl::KeyNameToUsage(k.name, &modifier, &usage)) << k.name;
    EXPECT_EQ(modifier, k.modifier) << k.name;
    EXPECT_EQ(usage, k.usage) << k.name;
  }
  // Only the listed spellings count: esc is a key but escape is not, and a single digit is a key
  // but 10 is not.
  for (const char* name : {"F1", "", "aa", "10", "ctl", "escape", "-", "\xC3\xA9"}) {
    uint8_t modifier = 0, usage = 0;
    EXPECT_FALSE(touchctl::KeyNameToUsage(name, &modifier, &usage)) << name;
  }
}

TEST(TouchctlConversions, CharactersOfTypedText) {
  const struct {
    char c;
    uint8_t usage;
    bool shift;
  } mapped[] = {{'a', 0x04, false}, {'z', 0x1D, false}, {'A', 0x04, true},  {'Z', 0x1D, true},  {'1', 0x1E, false},
                {'9', 0x26, false}, {'0', 0x27, false}, {'\n', 0x28, false}, {' ', 0x2C, false}, {'!', 0x1E, true},
                {'@', 0x1F, true},  {'-', 0x2D, false}, {'_', 0x2D, true},  {'=', 0x2E, false}, {',', 0x36, false},
                {'.', 0x37, false}, {'/', 0x38, false}};
  for (const auto& m : mapped) {
    uint8_t usage = 0;
    // Starts as the opposite of what is expected, so the check fails if the call leaves it alone.
    bool shift = !m.shift;
    ASSERT_TRUE(touchctl::CharToUsage(m.c, &usage, &shift)) << m.c;
    EXPECT_EQ(usage, m.usage) << m.c;
    EXPECT_EQ(shift, m.shift) << m.c;
  }
  // The two bytes of a UTF-8 letter are refused one at a time, which is how such a letter in typed
  // text comes to be skipped.
  for (char c : {'#', '\t', '\r', '?', ';', '+', '\0', '\xC3', '\xA9', '\x7F'}) {
    uint8_t usage = 0;
    bool shift = false;
    EXPECT_FALSE(touchctl::CharToUsage(c, &usage, &shift)) << static_cast<int>(c);
  }
}

TEST_F(TouchctlLogicTest, TapDownHoldLift) {
  EXPECT_EQ(Run({"tap", "50", "50"}), 0);
  // With no third argument the hold is 60 ms. The lift repeats the position of the touch.
  EXPECT_EQ(channel_.timeline, (std::vector<std::string>{Touch(true, 16384, 16384), "sleep 60", Touch(false, 16384, 16384)}));
  EXPECT_EQ(Out(), "tap (50.0%,50.0%) -> logic (16384,16384) giu 60ms\n");
  EXPECT_EQ(Err(), "");
  for (const auto& r : channel_.requests) {
    EXPECT_EQ(r.code, platform::kIoctlHidSubmit);
    // The 98 bytes are 8 of version and count, then one record of 90.
    EXPECT_EQ(r.input.size(), 98u);
    EXPECT_EQ(r.outCap, 0u);
  }
}

TEST_F(TouchctlLogicTest, TapClampsAndReadsNonNumbersAsZero) {
  EXPECT_EQ(Run({"tap", "150", "-5", "250"}), 0);
  EXPECT_EQ(channel_.timeline, (std::vector<std::string>{Touch(true, 32767, 0), "sleep 250", Touch(false, 32767, 0)}));
  // The line shows the percentages as given and the logical position after clamping.
  EXPECT_EQ(Out(), "tap (150.0%,-5.0%) -> logic (32767,0) giu 250ms\n");

  channel_.timeline.clear();
  EXPECT_EQ(Run({"tap", "abc", "12.34", "soon"}), 0);
  // 12.34% of 32767 is 4043.4, so 4043; words that are not numbers read as 0, for the position and
  // the hold alike.
  EXPECT_EQ(channel_.timeline, (std::vector<std::string>{Touch(true, 0, 4043), "sleep 0", Touch(false, 0, 4043)}));

  // A negative hold time holds for 0 ms rather than for ever.
  channel_.timeline.clear();
  EXPECT_EQ(Run({"tap", "nan", "100", "-1"}), 0);
  EXPECT_EQ(channel_.timeline, (std::vector<std::string>{Touch(true, 0, 32767), "sleep 0", Touch(false, 0, 32767)}));
  EXPECT_EQ(Out().substr(Out().rfind("tap")), "tap (nan%,100.0%) -> logic (0,32767) giu 0ms\n");
}

TEST_F(TouchctlLogicTest, SwipeMovesOneContactThroughTwentyOnePoints) {
  // The pause after each point is the whole time divided by 20 in integers, but at least 1 ms: 300
  // gives 15, 39 gives 1, 10 gives 0 and so 1. A missing time means 300, and a negative one is
  // printed and used as 0.
  const struct {
    std::vector<std::string> args;
    int step;
    const char* line;
  } cases[] = {
      {{"swipe", "0", "0", "100", "100", "10"}, 1, "swipe (0,0)->(100,100) 10ms\n"},
      {{"swipe", "0", "0", "100", "100", "300"}, 15, "swipe (0,0)->(100,100) 300ms\n"},
      {{"swipe", "0", "0", "100", "100"}, 15, "swipe (0,0)->(100,100) 300ms\n"},
      {{"swipe", "0", "0", "100", "100", "39"}, 1, "swipe (0,0)->(100,100) 39ms\n"},
      {{"swipe", "0", "0", "100", "100", "0"}, 1, "swipe (0,0)->(100,100) 0ms\n"},
      {{"swipe", "0", "0", "100", "100", "1000"}, 50, "swipe (0,0)->(100,100) 1000ms\n"},
      {{"swipe", "0", "0", "100", "100", "-300"}, 1, "swipe (0,0)->(100,100) 0ms\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    channel_.timeline.clear();
    const size_t outBefore = Out().size();
    EXPECT_EQ(Run(c.args), 0);
    // 21 points, each followed by a sleep, make 42 entries, and the lift is the last. Points sit
    // at even places and sleeps at odd ones.
    ASSERT_EQ(channel_.timeline.size(), 43u);
    for (int i = 0; i <= 20; ++i) {
      const unsigned v = touchctl::PercentToLogical(i * 5.0);
      EXPECT_EQ(channel_.timeline[2 * i], Touch(true, v, v));
      EXPECT_EQ(channel_.timeline[2 * i + 1], "sleep " + std::to_string(c.step));
    }
    EXPECT_EQ(channel_.timeline.back(), Touch(false, 32767, 32767));
    EXPECT_EQ(Out().substr(outBefore), c.line);
  }
}

TEST_F(TouchctlLogicTest, SwipeInterpolatesBothAxesAndLiftsAtTheEnd) {
  EXPECT_EQ(Run({"swipe", "80", "10", "20", "90", "100"}), 0);
  ASSERT_EQ(channel_.timeline.size(), 43u);
  EXPECT_EQ(channel_.timeline[0], Touch(true, touchctl::PercentToLogical(80), touchctl::PercentToLogical(10)));
  // Entry 20 is point 10 of 20, the middle: x has fallen from 80 to 50 while y has risen from 10
  // to 50.
  EXPECT_EQ(channel_.timeline[20], Touch(true, touchctl::PercentToLogical(50), touchctl::PercentToLogical(50)));
  EXPECT_EQ(channel_.timeline[40], Touch(true, touchctl::PercentToLogical(20), touchctl::PercentToLogical(90)));
  EXPECT_EQ(channel_.timeline[42], Touch(false, touchctl::PercentToLogical(20), touchctl::PercentToLogical(90)));
  EXPECT_EQ(Out(), "swipe (80,10)->(20,90) 100ms\n");
}

TEST_F(TouchctlLogicTest, FailedSwipePointEndsWithoutLift) {
  channel_.failFrom[platform::kIoctlHidSubmit] = {5, 1167};
  EXPECT_EQ(Run({"swipe", "0", "0", "100", "100", "10"}), 1);
  EXPECT_EQ(channel_.counts[platform::kIoctlHidSubmit], 5);
  EXPECT_EQ(channel_.timeline.size(), 9u);  // four points with their sleeps, the refused fifth
  // The fifth point lies at 4 times 5%, and 20% of 32767 is 6553.4, so 6553.
  EXPECT_EQ(channel_.timeline.back(), Touch(true, 6553, 6553));
  EXPECT_EQ(Out(), "");
  EXPECT_EQ(Err(), "SUBMIT loi 1167\n");
}

TEST_F(TouchctlLogicTest, PenTipThenGone) {
  EXPECT_EQ(Run({"pen", "50", "50", "5000"}), 0);
  // Pressure is held to 0..4096, so 5000 arrives as 4096 and -7 below as 0, while the printed line
  // keeps the number as typed. The pen leaves with a record whose fields are all zero.
  EXPECT_EQ(channel_.timeline,
            (std::vector<std::string>{"pen flags=0x11 (16384,16384) p=4096", "sleep 150", "pen flags=0x00 (0,0) p=0"}));
  EXPECT_EQ(Out(), "pen (50.0%,50.0%) luc 5000\n");

  channel_.timeline.clear();
  EXPECT_EQ(Run({"pen", "0", "100", "-7"}), 0);
  EXPECT_EQ(channel_.timeline.front(), "pen flags=0x11 (0,32767) p=0");
  EXPECT_EQ(Out().substr(Out().find('\n') + 1), "pen (0.0%,100.0%) luc -7\n");
}

TEST_F(TouchctlLogicTest, KeyChords) {
  // Modifiers are joined by OR, so shift given twice, or win and gui together, add nothing: 0x08
  // with 0x02 is 0x0A. A record has room for six keys; the seventh is dropped without an error,
  // and keys= counts those sent. A modifier alone is a valid chord.
  const struct {
    std::vector<std::string> args;
    std::string press;
    const char* line;
  } cases[] = {
      {{"key", "ctrl", "alt", "del"}, Key(0x05, {0x4C}), "key: mods=0x05 keys=1\n"},
      {{"key", "CTRL", "c"}, Key(0x01, {0x06}), "key: mods=0x01 keys=1\n"},
      {{"key", "a", "b", "c", "d", "e", "f", "g"}, Key(0, {4, 5, 6, 7, 8, 9}), "key: mods=0x00 keys=6\n"},
      {{"key", "win", "shift", "Shift", "gui", "enter"}, Key(0x0A, {0x28}), "key: mods=0x0A keys=1\n"},
      {{"key", "alt"}, Key(0x04, {}), "key: mods=0x04 keys=0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    channel_.timeline.clear();
    const size_t outBefore = Out().size();
    EXPECT_EQ(Run(c.args), 0);
    EXPECT_EQ(channel_.timeline, (std::vector<std::string>{c.press, "sleep 40", Key(0, {})}));
    EXPECT_EQ(Out().substr(outBefore), c.line);
  }
  EXPECT_EQ(Err(), "");
}

TEST_F(TouchctlLogicTest, UnknownKeyNameSendsNothing) {
  // ctrl is known and comes first, yet nothing is sent: all names are resolved before the press,
  // so a typing error cannot leave a key down.
  EXPECT_EQ(Run({"key", "ctrl", "F1", "a"}), 1);
  EXPECT_TRUE(channel_.timeline.empty());
  EXPECT_EQ(Err(), "phim la: F1\n");
  EXPECT_EQ(Out(), "");
}

TEST_F(TouchctlLogicTest, TypeHelloWorld) {
  EXPECT_EQ(Run({"type", "Hello, World!"}), 0);
  // Modifier and usage of each character; 2 is shift. The double l is the same pair twice, and the
  // release sent between them is what makes it two presses.
  const std::vector<std::pair<unsigned, unsigned>> keys = {
      {2, 0x0B}, {0, 0x08}, {0, 0x0F}, {0, 0x0F}, {0, 0x12}, {0, 0x36}, {0, 0x2C},
      {2, 0x1A}, {0, 0x12}, {0, 0x15}, {0, 0x0F}, {0, 0x07}, {2, 0x1E}};
  std::vector<std::string> expected;
  for (auto [mods, usage] : keys) {
    expected.push_back(Key(mods, {usage}));
    expected.push_back("sleep 12");
    expected.push_back(Key(0, {}));
    expected.push_back("sleep 12");
  }
  EXPECT_EQ(channel_.timeline, expected);
  EXPECT_EQ(Out(), "type xong\n");
}

TEST_F(TouchctlLogicTest, TypeSkipsCharactersWithoutAKey) {
  // Characters without a key cost neither a request nor a sleep, and the run still counts as a
  // success.
  EXPECT_EQ(Run({"type", "#\xC3\xA9?\t"}), 0);
  EXPECT_TRUE(channel_.timeline.empty());
  EXPECT_EQ(Out(), "type xong\n");

  EXPECT_EQ(Run({"type", "x#y"}), 0);
  EXPECT_EQ(channel_.timeline, (std::vector<std::string>{Key(0, {0x1B}), "sleep 12", Key(0, {}), "sleep 12",
                                                          Key(0, {0x1C}), "sleep 12", Key(0, {}), "sleep 12"}));
}

TEST_F(TouchctlLogicTest, FailedFirstSubmitEndsEachGesture) {
  channel_.failFrom[platform::kIoctlHidSubmit] = {1, 5};
  const std::vector<std::vector<std::string>> commands = {
      {"tap", "1", "2"}, {"swipe", "0", "0", "1", "1"}, {"pen", "1", "1", "1"}, {"key", "enter"}, {"type", "ab"}};
  for (const auto& c : commands) {
    SCOPED_TRACE(c[0]);
    channel_.timeline.clear();
    const size_t errBefore = Err().size();
    EXPECT_EQ(Run(c), 1);
    EXPECT_EQ(channel_.timeline.size(), 1u);  // the refused press only: no sleep, no release
    EXPECT_EQ(Err().substr(errBefore), "SUBMIT loi 5\n");
  }
  EXPECT_EQ(Out(), "");
}

TEST_F(TouchctlLogicTest, FailedReleaseIsOnlyReported) {
  // The press goes through and the release is refused. The command still exits with 0 and prints
  // its normal line; the error output alone tells of it.
  channel_.failFrom[platform::kIoctlHidSubmit] = {2, 1167};
  EXPECT_EQ(Run({"tap", "50", "50"}), 0);
  EXPECT_EQ(Err(), "SUBMIT loi 1167\n");
  EXPECT_EQ(Out(), "tap (50.0%,50.0%) -> logic (16384,16384) giu 60ms\n");

  // type: a failed key-up only prints, the next key-down fails and ends the run.
  channel_.counts.clear();
  channel_.failFrom[platform::kIoctlHidSubmit] = {2, 1167};
  EXPECT_EQ(Run({"type", "ab"}), 1);
  // The press of a, its refused release, then the refused press of b, which ends the run.
  EXPECT_EQ(channel_.counts[platform::kIoctlHidSubmit], 3);
}

TEST_F(TouchctlLogicTest, Lease) {
  // The number is read up to the first character that does not fit, after leading blanks, so "
  // 250x" is 250. Too large a number and -1 both end at the 32-bit maximum, and text without a
  // number is 0.
  const struct {
    const char* arg;
    uint32_t ms;
  } cases[] = {{"0", 0}, {"5000", 5000}, {"abc", 0}, {"4294967295", 4294967295u},
               {"99999999999", 4294967295u}, {"-1", 4294967295u}, {" 250x", 250}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    channel_.timeline.clear();
    const size_t outBefore = Out().size();
    EXPECT_EQ(Run({"lease", c.arg}), 0);
    ASSERT_EQ(channel_.requests.back().code, platform::kIoctlHidSetLease);
    EXPECT_EQ(channel_.requests.back().input.size(), 8u);
    EXPECT_EQ(channel_.timeline, (std::vector<std::string>{"lease v1 " + std::to_string(c.ms)}));
    EXPECT_EQ(Out().substr(outBefore), "lease = " + std::to_string(c.ms) + " ms\n");
  }
  // The tool passes 0 on without judging it; refusing it is left to the other end, here scripted
  // to answer 87.
  channel_.failFrom[platform::kIoctlHidSetLease] = {1, 87};
  EXPECT_EQ(Run({"lease", "0"}), 1);
  EXPECT_EQ(Err(), "SET_LEASE loi 87\n");
}

TEST_F(TouchctlLogicTest, InfoPrintsTheReplyFields) {
  // The 40-byte reply: four 32-bit words at 0, two 64-bit counters at 16 and 24, two 32-bit words
  // at 32 and 36.
  channel_.info.assign(40, 0);
  const uint32_t words[] = {3, 1, 10, 0x7FFF};
  std::memcpy(channel_.info.data(), words, sizeof(words));
  // The first counter does not fit in 32 bits, so a tool that cut it short would print another
  // number.
  const uint64_t submit = 12345678901ull, report = 42;
  std::memcpy(channel_.info.data() + 16, &submit, 8);
  std::memcpy(channel_.info.data() + 24, &report, 8);
  const uint32_t tail[] = {3000, 7};
  std::memcpy(channel_.info.data() + 32, tail, sizeof(tail));
  EXPECT_EQ(Run({"info"}), 0);
  ASSERT_EQ(channel_.requests.size(), 1u);
  EXPECT_EQ(channel_.requests[0].code, platform::kIoctlHidGetInfo);
  EXPECT_TRUE(channel_.requests[0].input.empty());
  EXPECT_EQ(channel_.requests[0].outCap, 40u);
  EXPECT_EQ(Out(),
            "GET_INFO: caps=3 ready=1 maxContacts=10 logicalMax=32767\n"
            "  submit=12345678901 report=42 leaseMs=3000 leaseExpired=7\n");

  // One request has been counted already, so the next is number 2; a threshold of 1 still refuses
  // it.
  channel_.failFrom[platform::kIoctlHidGetInfo] = {1, 1167};
  EXPECT_EQ(Run({"info"}), 1);
  EXPECT_EQ(Err(), "GET_INFO loi 1167\n");
}

TEST_F(TouchctlLogicTest, HoldSleepsAndSendsNothing) {
  // The argument is in seconds and the sleep in milliseconds; a word that is not a number holds
  // for 0.
  EXPECT_EQ(Run({"hold", "3"}), 0);
  EXPECT_EQ(channel_.timeline, (std::vector<std::string>{"sleep 3000"}));
  EXPECT_EQ(Out(), "giu 3 giay...\n");
  channel_.timeline.clear();
  EXPECT_EQ(Run({"hold", "lau"}), 0);
  EXPECT_EQ(channel_.timeline, (std::vector<std::string>{"sleep 0"}));
}

TEST_F(TouchctlLogicTest, UnknownCommandOrTooFewArgumentsPrintsUsage) {
  // Command names are matched with their case, unlike key names, so Tap and INFO are unknown.
  // Usage exits with 2, which keeps it apart from the 1 of a refused request.
  const std::vector<std::vector<std::string>> cases = {
      {"Tap", "1", "2"}, {"help"}, {"tap", "1"}, {"swipe", "1", "2", "3"}, {"pen", "1", "2"},
      {"key"},           {"type"}, {"lease"},    {"hold"},                 {"INFO"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0] + " " + std::to_string(c.size() - 1));
    const size_t outBefore = Out().size();
    EXPECT_EQ(Run(c), 2);
    const std::string usage = Out().substr(outBefore);
    EXPECT_EQ(usage.substr(0, usage.find('\n')), "touchctl \xE2\x80\x94 thu kenh dieu khien QelHID");
    EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 9);
  }
  // The timeline was not cleared between the cases, so this covers all of them at once.
  EXPECT_TRUE(channel_.timeline.empty());
}

}  // namespace
