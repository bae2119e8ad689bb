/*
 * Pins down the text lines that a host and a camera device send each other: a fixed prefix, then
 * JSON for the camera records or colon-separated parts for media blocking, recording and photos.
 * Records are written through toJson with compactJson, or through toCommand, and read back by the
 * tryParse functions, which give nothing when they refuse a line. DeviceMessagesPeer plays the
 * device, reading what the host writes and writing lines for the host's readers. The tests climb
 * from the number format through writing, reading and refusing to clamping, labels and photo
 * chunks, and each builds its own values.
 */
#include "app/link/messages/camera_capture_messages.h"
#include "app/link/messages/camera_control_messages.h"
#include "tests/emulator/device_messages_peer.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QRandomGenerator>

#include <cmath>
#include <cstdlib>
#include <limits>

using namespace app;
using device_emulator::DeviceMessagesPeer;

namespace {

// ---- number format

TEST(JsonDouble, ShortestFormWithAPointOrAnExponent) {
  // A whole number keeps ".0" so that it still looks like a double. Plain digits serve from 1e-6
  // up to just below 1e21 and an exponent outside that: 1e20 is written out in full, while 1e21
  // becomes 1e+21. The digits are the fewest that still name the same double, hence the long tail
  // of 0.1 + 0.2. JSON has no NaN or infinity, so these become null, which the caps reader takes
  // as a missing value.
  const std::vector<std::pair<double, const char*>> cases = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.5, "0.5"},
      {-2.5, "-2.5"},
      {29.97, "29.97"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-6, "0.000001"},
      {0.000123, "0.000123"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000.0"},
      {1e21, "1e+21"},
      {-1.25e22, "-1.25e+22"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(formatJsonDouble(v), QString(text)) << text;
}

TEST(JsonDouble, EveryValueReadsBackExactly) {
  // The fixed seed gives the same bit patterns on every run, so a failure can be repeated.
  QRandomGenerator rng(42);
  for (int i = 0; i < 20000; ++i) {
    // Random bits, unlike random numbers from a range, reach all magnitudes, both signs and
    // subnormals. About one pattern in 2048 has every exponent bit set and is an infinity or NaN;
    // those are skipped, as their text is null and cannot read back.
    quint64 bits = rng.generate64();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    const QString text = formatJsonDouble(v);
    EXPECT_TRUE(text.contains('.') || text.contains('e')) << text.toStdString();
    // strtod follows the C locale, so this step relies on one whose decimal sign is a point.
    const double back = std::strtod(text.toLatin1().constData(), nullptr);
    // Comparing the bytes tells -0.0 from 0.0, which == would call equal.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text.toStdString();
  }
}

// ---- writing

TEST(CameraWrite, DefaultControlStateCommand) {
  // The commands are compared as whole strings, so the order of the keys is part of the contract.
  // Without a focus rectangle the afRect key is left out rather than written as null.
  EXPECT_EQ(CameraControlState().toCommand(),
            R"(CAMERA_CTRL:{"zoom":1.0,"panX":0.0,"panY":0.0,"flash":false,"afLock":false})");
  // A rectangle that is set lands between flash and afLock. Its last number, 1e-7, shows that
  // numbers inside arrays go through the same format as single ones.
  CameraControlState s = CameraControlState().copyWith({.zoom = 2.5, .flashOn = true,
                                                        .afRect = std::array<double, 4>{0.1, 0.2, 0.5, 1e-7}});
  EXPECT_EQ(s.toCommand(),
            R"(CAMERA_CTRL:{"zoom":2.5,"panX":0.0,"panY":0.0,"flash":true,"afRect":[0.1,0.2,0.5,1e-7],"afLock":false})");
}

TEST(CameraWrite, ReconfigAndOtherRecords) {
  // The extra parentheses are needed because the macro would otherwise split its arguments at the
  // commas inside the braces. Integer fields are written without a point, unlike the doubles in
  // the lens below.
  EXPECT_EQ((CameraReconfigRequest{1280, 720, 30}.toCommand()), R"(CAMERA_RECONFIG:{"w":1280,"h":720,"fps":30})");
  EXPECT_EQ(compactJson((CameraLens{"0", 1.0, 4000, 3000, 2.0}.toJson())),
            R"({"key":"0","zoom":1.0,"maxW":4000,"maxH":3000,"ratio":2.0})");
  CameraStreamModes m;
  m.sizes = {{1920, 1080}, {1280, 720}};
  m.fpsOptions = {30, 60};
  m.w = 1280;
  m.h = 720;
  m.fps = 30;
  m.rot = 90;
  m.mirror = true;
  // The current w, h and fps are nested under cur, apart from the lists of choices, and each size
  // is a two-number array. Facing was not set above, so "back" here is its default.
  EXPECT_EQ(compactJson(m.toJson()),
            R"({"sizes":[[1920,1080],[1280,720]],"fps":[30,60],"cur":{"w":1280,"h":720,"fps":30},"rot":90,"mirror":true,"facing":"back"})");
  EXPECT_EQ(compactJson(CameraControlCaps{0.5, 10.0, true, false, true}.toJson()),
            R"({"zoomMin":0.5,"zoomMax":10.0,"flash":true,"afRegions":false,"autoFocus":true})");
  // Text is escaped as JSON.
  EXPECT_EQ(compactJson(CameraLens{QString::fromUtf8("a\"b\n\u00e9"), 1, 0, 0, 1}.toJson()),
            QString::fromUtf8(R"({"key":"a\"b\n)" "\xc3\xa9" R"(","zoom":1.0,"maxW":0,"maxH":0,"ratio":1.0})"));
}

TEST(CameraWrite, TheDeviceReadsTheHostsCommands) {
  // Fields not named here keep their defaults. Designated initializers must follow the order in
  // which the fields are declared, so a new field has to be put in its place and not at the end.
  const CameraControlState s = CameraControlState().copyWith(
      {.zoom = 3.0, .panX = -0.25, .afRect = std::array<double, 4>{0, 0, 1, 1}, .afLock = true});
  const auto json = DeviceMessagesPeer::jsonAfter(s.toCommand(), "CAMERA_CTRL:");
  // ASSERT rather than EXPECT, since the lines below dereference the result and must not run
  // without one.
  ASSERT_TRUE(json);
  // QJsonValue gives 0, false or an empty array for a missing key, so the values checked here
  // differ from those; a lost key cannot pass unnoticed.
  EXPECT_EQ((*json)["zoom"].toDouble(), 3.0);
  EXPECT_EQ((*json)["panX"].toDouble(), -0.25);
  EXPECT_EQ((*json)["afRect"].toArray().size(), 4);
  EXPECT_TRUE((*json)["afLock"].toBool());
  const auto re = DeviceMessagesPeer::jsonAfter(CameraReconfigRequest{640, 480, 15}.toCommand(), "CAMERA_RECONFIG:");
  ASSERT_TRUE(re);
  EXPECT_EQ((*re)["w"].toInt(), 640);
  EXPECT_EQ((*re)["fps"].toInt(), 15);
}

TEST(CameraWrite, WrittenRecordsReadBack) {
  // Facing and fps are set away from what an empty line would give, so a reader that ignored the
  // JSON and returned defaults would fail the comparison.
  CameraStreamModes m;
  m.sizes = {{640, 480}};
  m.fpsOptions = {15};
  m.facing = "front";
  m.fps = 15;
  EXPECT_EQ(CameraStreamModes::tryParse("CAMERA_MODES:" + compactJson(m.toJson())), m);
  const CameraControlCaps caps{1.0, 8.0, true, true, false};
  EXPECT_EQ(CameraControlCaps::tryParse("CAMERA_CAPS:" + compactJson(caps.toJson())), caps);
  // An all-zero rectangle is still a rectangle: it must come back as present and not be mistaken
  // for an absent one. The tiny zoom sends a number with an exponent through the parser.
  const CameraControlState st = CameraControlState().copyWith({.zoom = 1e-7, .afRect = std::array<double, 4>{}});
  EXPECT_EQ(CameraControlState::tryParseState("CAMERA_STATE:" + compactJson(st.toJson())), st);
  const CameraLens lens{"tele", 3.0, 4000, 3000, 3.0};
  // A braced list of pairs whose first parts are strings becomes a JSON object. The explicit
  // array() makes sure the single lens stays wrapped in a list, as the reader demands.
  nlohmann::ordered_json list = {{"lenses", nlohmann::ordered_json::array({lens.toJson()})}};
  EXPECT_EQ(CameraLens::tryParseList("CAMERA_LENSES:" + compactJson(list)), QList<CameraLens>{lens});
}

// ---- reading

TEST(CameraRead, CapsDefaultsAndShape) {
  // Every key is optional, so an empty object is a valid line that gives the default caps.
  EXPECT_EQ(CameraControlCaps::tryParse("CAMERA_CAPS:{}"), CameraControlCaps());
  EXPECT_EQ(CameraControlCaps::tryParse(DeviceMessagesPeer::capsLine(0.5, 10, true, false, true)),
            (CameraControlCaps{0.5, 10.0, true, false, true}));
  // A line must hold one complete JSON object; a list or a cut-off object gives nothing at all
  // rather than defaults.
  EXPECT_FALSE(CameraControlCaps::tryParse("CAMERA_CAPS:[]"));
  EXPECT_FALSE(CameraControlCaps::tryParse("CAMERA_CAPS:{"));
  // null counts as missing
  EXPECT_EQ(CameraControlCaps::tryParse(R"(CAMERA_CAPS:{"zoomMax":null,"flash":null})"), CameraControlCaps());
}

TEST(CameraRead, StateAfRectNeedsExactlyFourNumbers) {
  // A rectangle of the wrong length is dropped while the rest of the line is kept: zoom is still 2
  // and the missing pans are 0.
  const auto three = CameraControlState::tryParseState(R"(CAMERA_STATE:{"zoom":2,"afRect":[1,2,3]})");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->zoom, 2.0);
  EXPECT_EQ(three->panX, 0.0);
  EXPECT_EQ(three->panY, 0.0);
  EXPECT_FALSE(three->afRect);
  const auto four = CameraControlState::tryParseState(R"(CAMERA_STATE:{"zoom":2,"afRect":[1,2,3,4.5]})");
  ASSERT_TRUE(four && four->afRect);
  EXPECT_EQ(*four->afRect, (std::array<double, 4>{1, 2, 3, 4.5}));
  // With four entries the rectangle counts as meant, so one that is not a number refuses the whole
  // line. The length is judged first: the two strings in the last of these three lines only drop
  // the rectangle, as does a value that is not a list.
  EXPECT_FALSE(CameraControlState::tryParseState(R"(CAMERA_STATE:{"afRect":[1,2,"3",4]})"));
  EXPECT_FALSE(CameraControlState::tryParseState(R"(CAMERA_STATE:{"afRect":"x"})")->afRect);
  EXPECT_FALSE(CameraControlState::tryParseState(R"(CAMERA_STATE:{"afRect":["a","b"]})")->afRect);
  const auto dev = CameraControlState::tryParseState(DeviceMessagesPeer::stateLine(4, 0.5, -0.5, true, true));
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->zoom, 4.0);
  EXPECT_EQ(dev->panY, -0.5);
  EXPECT_TRUE(dev->flashOn && dev->afLock);
}

TEST(CameraRead, LensesKeepObjectsWithAKeyInOrder) {
  // An entry without a key, or one that is not an object, is skipped without spoiling the list, so
  // three entries leave one lens. Its missing sizes become 0 and its ratio 1.0. A key of the wrong
  // type is stricter and refuses the line, as the refusal table shows.
  const auto lenses = CameraLens::tryParseList(R"(CAMERA_LENSES:{"lenses":[{"key":"0","zoom":1},{"zoom":2},5]})");
  ASSERT_TRUE(lenses);
  ASSERT_EQ(lenses->size(), 1);
  EXPECT_EQ(lenses->at(0), (CameraLens{"0", 1.0, 0, 0, 1.0}));
  // The order of the line is kept, not sorted by key: "2" stays ahead of "1". A fractional size is
  // cut, so 4000.9 gives 4000.
  const auto two = CameraLens::tryParseList(
      R"(CAMERA_LENSES:{"lenses":[{"key":"2","zoom":0.5,"maxW":4000.9,"maxH":3000},{"key":"1","ratio":2}]})");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2);
  EXPECT_EQ(two->at(0).key, "2");
  EXPECT_EQ(two->at(0).maxW, 4000);
  EXPECT_EQ(two->at(1).ratio, 2.0);
  // An empty list is a valid answer and differs from a line without "lenses", which is refused.
  EXPECT_EQ(CameraLens::tryParseList(R"(CAMERA_LENSES:{"lenses":[]})"), QList<CameraLens>{});
}

TEST(CameraRead, ModesKeepPairsAndTruncateNumbers) {
  // A size needs at least two numbers: [640] and "x" are skipped, while [1280,720,1] keeps its
  // first two. Fractions are cut and not rounded, so 59.94 becomes 59 and 29.97 becomes 29.
  const auto m = CameraStreamModes::tryParse(
      R"(CAMERA_MODES:{"sizes":[[1920,1080],[640],"x",[1280,720,1]],"fps":[30,59.94],"cur":{"w":1280,"h":720,"fps":29.97}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->sizes, (QList<QPair<int, int>>{{1920, 1080}, {1280, 720}}));
  EXPECT_EQ(m->fpsOptions, (QList<int>{30, 59}));
  EXPECT_EQ(m->fps, 29);
  EXPECT_EQ(m->facing, "back");
  EXPECT_FALSE(m->mirror);
  // Cutting goes toward zero: -90.9 gives -90, where rounding down or to the nearest would give
  // -91. An empty cur object is accepted too.
  const auto neg = CameraStreamModes::tryParse(R"(CAMERA_MODES:{"rot":-90.9,"cur":{}})");
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->rot, -90);
  EXPECT_EQ(CameraStreamModes::tryParse("CAMERA_MODES:{}"), CameraStreamModes());
}

// Every reader of a device's camera, media and route lines, by name.
struct Refusal {
  // Also used as the suffix of the test's name, so it must be unique in the table and made of
  // letters, digits and underscores, as GoogleTest requires.
  const char* name;
  QString command;
};
// GoogleTest finds this overload by the argument's type and prints just the name; some commands
// are more than 100000 characters long.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

// Tries a line on all five readers, so a refusal means that none of them takes it, including those
// for other prefixes. Add a new reader here to have the whole table cover it.
bool anyReaderAccepts(const QString& c) {
  return CameraControlCaps::tryParse(c) || CameraStreamModes::tryParse(c) || CameraControlState::tryParseState(c) ||
         CameraLens::tryParseList(c) || tryParseMediaBlocked(c);
}

class CameraRefusals : public ::testing::TestWithParam<Refusal> {};

// The failure message is cut to 200 characters because the nested lines are far too long to print.
TEST_P(CameraRefusals, GiveNone) { EXPECT_FALSE(anyReaderAccepts(GetParam().command)) << GetParam().command.left(200).toStdString(); }

// The brackets are balanced, so deepNesting(2) is [[]] and nothing is cut off. At a depth of
// 100000, a reader that called itself once per level could use up the stack before it refused the
// line.
QString deepNesting(int depth) { return QString(depth, '[') + QString(depth, ']'); }

// Each row should break one rule, so that a failing name points at its cause. The range rows sit
// close to the limits: 2147483648 and -2147483649 are one step outside a 32-bit int, and 1e309 is
// beyond a double. A zoomMin of 2 alone is refused because the default zoomMax is lower, so the
// range is checked after defaults are filled in. In the long fps list only the last of 60001
// entries is wrong, and nothing of the earlier ones may be returned.
INSTANTIATE_TEST_SUITE_P(
    Lines, CameraRefusals,
    ::testing::Values(
        // no or wrong prefix
        Refusal{"no_prefix", R"({"zoomMin":1})"},
        Refusal{"lowercase_prefix", R"(camera_caps:{})"},
        Refusal{"blank_before_prefix", R"( CAMERA_CAPS:{})"},
        // truncated
        Refusal{"caps_cut", R"(CAMERA_CAPS:{"zoomMin":1.0,)"},
        Refusal{"caps_empty", "CAMERA_CAPS:"},
        Refusal{"state_brace", "CAMERA_STATE:{"},
        Refusal{"lenses_cut", R"(CAMERA_LENSES:{"lenses":[{"key":"0")"},
        Refusal{"modes_cut_number", R"(CAMERA_MODES:{"rot":1e)"},
        Refusal{"blocked_one_part", "MEDIA_BLOCKED:camera"},
        Refusal{"blocked_empty", "MEDIA_BLOCKED:"},
        // wrong shape or type
        Refusal{"caps_list", "CAMERA_CAPS:[]"},
        Refusal{"caps_string", R"(CAMERA_CAPS:"x")"},
        Refusal{"caps_trailing", R"(CAMERA_CAPS:{} {})"},
        Refusal{"caps_zoom_string", R"(CAMERA_CAPS:{"zoomMin":"1"})"},
        Refusal{"caps_flash_number", R"(CAMERA_CAPS:{"flash":1})"},
        Refusal{"caps_autofocus_string", R"(CAMERA_CAPS:{"autoFocus":"true"})"},
        Refusal{"state_zoom_bool", R"(CAMERA_STATE:{"zoom":true})"},
        Refusal{"state_flash_string", R"(CAMERA_STATE:{"flash":"on"})"},
        Refusal{"state_afrect_null_inside", R"(CAMERA_STATE:{"afRect":[1,2,null,4]})"},
        Refusal{"state_aflock_number", R"(CAMERA_STATE:{"afLock":0})"},
        Refusal{"lenses_not_list", R"(CAMERA_LENSES:{"lenses":{}})"},
        Refusal{"lenses_missing", R"(CAMERA_LENSES:{})"},
        Refusal{"lenses_top_list", R"(CAMERA_LENSES:[])"},
        Refusal{"lens_key_number", R"(CAMERA_LENSES:{"lenses":[{"key":5}]})"},
        Refusal{"lens_zoom_string", R"(CAMERA_LENSES:{"lenses":[{"key":"0","zoom":"2"}]})"},
        Refusal{"modes_fps_string", R"(CAMERA_MODES:{"fps":["30"]})"},
        Refusal{"modes_fps_not_list", R"(CAMERA_MODES:{"fps":30})"},
        Refusal{"modes_sizes_not_list", R"(CAMERA_MODES:{"sizes":{}})"},
        Refusal{"modes_size_string", R"(CAMERA_MODES:{"sizes":[["1920",1080]]})"},
        Refusal{"modes_cur_list", R"(CAMERA_MODES:{"cur":[]})"},
        Refusal{"modes_cur_w_string", R"(CAMERA_MODES:{"cur":{"w":"1"}})"},
        Refusal{"modes_facing_number", R"(CAMERA_MODES:{"facing":1})"},
        Refusal{"modes_mirror_string", R"(CAMERA_MODES:{"mirror":"true"})"},
        Refusal{"blocked_three_parts", "MEDIA_BLOCKED:camera:1:x"},
        Refusal{"blocked_kind", "MEDIA_BLOCKED:cam:1"},
        Refusal{"blocked_flag", "MEDIA_BLOCKED:mic:2"},
        Refusal{"blocked_upper", "MEDIA_BLOCKED:Camera:1"},
        // numbers out of range
        Refusal{"caps_min_above_max", R"(CAMERA_CAPS:{"zoomMin":5,"zoomMax":2})"},
        Refusal{"caps_min_above_default_max", R"(CAMERA_CAPS:{"zoomMin":2})"},
        Refusal{"caps_overflow", R"(CAMERA_CAPS:{"zoomMax":1e400})"},
        Refusal{"caps_nan_word", R"(CAMERA_CAPS:{"zoomMax":NaN})"},
        Refusal{"caps_infinity_word", R"(CAMERA_CAPS:{"zoomMax":Infinity})"},
        Refusal{"state_pan_overflow", R"(CAMERA_STATE:{"panX":-1e999})"},
        Refusal{"state_afrect_overflow", R"(CAMERA_STATE:{"afRect":[0,0,1e309,1]})"},
        Refusal{"lens_maxw_big", R"(CAMERA_LENSES:{"lenses":[{"key":"0","maxW":3000000000}]})"},
        Refusal{"lens_maxh_huge_float", R"(CAMERA_LENSES:{"lenses":[{"key":"0","maxH":1e300}]})"},
        Refusal{"lens_maxw_beyond_u64", R"(CAMERA_LENSES:{"lenses":[{"key":"0","maxW":99999999999999999999}]})"},
        Refusal{"modes_w_negative_big", R"(CAMERA_MODES:{"cur":{"w":-2147483649}})"},
        Refusal{"modes_fps_big", R"(CAMERA_MODES:{"fps":[1e19]})"},
        Refusal{"modes_size_big", R"(CAMERA_MODES:{"sizes":[[1e10,5]]})"},
        Refusal{"modes_rot_big_float", R"(CAMERA_MODES:{"rot":2147483648.0})"},
        // oversized and deep
        Refusal{"caps_deep_nesting", "CAMERA_CAPS:" + deepNesting(100000)},
        Refusal{"state_deep_value", R"(CAMERA_STATE:{"zoom":)" + deepNesting(100000) + "}"},
        Refusal{"modes_long_bad_list", R"(CAMERA_MODES:{"fps":[)" + QString("1,").repeated(60000) + R"("x"]})"},
        // text that has no UTF-8 form, or invalid escapes
        Refusal{"lone_surrogate_escape", R"(CAMERA_LENSES:{"lenses":[{"key":"\ud800"}]})"},
        Refusal{"lone_low_surrogate_escape", R"(CAMERA_MODES:{"facing":"\udc00x"})"},
        Refusal{"lone_surrogate_char", QString("CAMERA_MODES:{\"facing\":\"") + QChar(0xD800) + "\"}"},
        Refusal{"bad_escape", R"(CAMERA_MODES:{"facing":"\x41"})"},
        Refusal{"raw_control_char", QString("CAMERA_MODES:{\"facing\":\"a") + QChar(0x01) + "\"}"},
        Refusal{"replacement_in_kind", QString::fromUtf8("MEDIA_BLOCKED:camera\xff:1")},
        Refusal{"replacement_as_flag", QString::fromUtf8("MEDIA_BLOCKED:mic:\xc3")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CameraRead, TextFromBrokenUtf8IsKeptAsReplacementCharacters) {
  // The control link reads a malformed clear line with U+FFFD in place of the bad bytes.
  const auto modes = CameraStreamModes::tryParse(QString::fromUtf8("CAMERA_MODES:{\"facing\":\"fr\xffnt\"}"));
  ASSERT_TRUE(modes);
  EXPECT_EQ(modes->facing, QString("fr") + QChar(0xFFFD) + "nt");
  // The raw string passes the two escapes on to the JSON parser, which must join the surrogate
  // pair into one character, U+1F600. Half a pair has no UTF-8 form and is refused in the table
  // above.
  const auto lens = CameraLens::tryParseList(QString::fromUtf8(R"(CAMERA_LENSES:{"lenses":[{"key":"\ud83d\ude00"}]})"));
  ASSERT_TRUE(lens && lens->size() == 1);
  EXPECT_EQ(lens->at(0).key, QString::fromUtf8("\xF0\x9F\x98\x80"));
}

TEST(CameraRead, MediaBlocked) {
  // Blanks around each part are trimmed and the flag 1 reads as true. Case still counts, as
  // "Camera" is among the refusals.
  EXPECT_EQ(tryParseMediaBlocked("MEDIA_BLOCKED: camera : 1 "), (MediaBlocked{"camera", true}));
  EXPECT_EQ(tryParseMediaBlocked(DeviceMessagesPeer::mediaBlockedLine("mic", false)), (MediaBlocked{"mic", false}));
}

// ---- clamping, copies, labels

TEST(CameraState, ClampedToCaps) {
  // These caps allow zoom from 1 to 5 and no flash. Zoom 8 therefore falls to 5, the pan of -3
  // stops at the fixed limit of -1, and the flash is switched off.
  const CameraControlCaps caps{1.0, 5.0, false, false, false};
  CameraControlState s = CameraControlState().copyWith({.zoom = 8.0, .panX = -3.0, .panY = 0.5, .flashOn = true,
                                                        .afRect = std::array<double, 4>{1, 2, 3, 4}, .afLock = true});
  const CameraControlState c = s.clampedTo(caps);
  EXPECT_EQ(c.zoom, 5.0);
  EXPECT_EQ(c.panX, -1.0);
  EXPECT_EQ(c.panY, 0.5);
  EXPECT_FALSE(c.flashOn);
  // The focus rectangle and lock pass through untouched, even though these caps report no focus
  // regions.
  EXPECT_EQ(c.afRect, s.afRect);
  EXPECT_TRUE(c.afLock);
  EXPECT_EQ(s.copyWith({.zoom = 0.2}).clampedTo(caps).zoom, 1.0);
  EXPECT_TRUE(s.clampedTo({1.0, 5.0, true, false, false}).flashOn);
}

TEST(CameraState, AnEmptyZoomRangeLeavesTheZoomAlone) {
  const CameraControlState s = CameraControlState().copyWith({.zoom = 3.0, .panX = 9.0});
  // Minimum 5 above maximum 2 leaves no zoom to clamp to, and std::clamp is undefined for such
  // bounds, so the zoom stays as it is. The pan has its own fixed limits and is still brought from
  // 9 to 1. The caps reader refuses such a range, but caps built in code can hold it.
  const CameraControlState c = s.clampedTo(CameraControlCaps{5.0, 2.0, true, false, false});
  EXPECT_EQ(c.zoom, 3.0);
  EXPECT_EQ(c.panX, 1.0);
}

TEST(CameraState, CopyWithReplacesOnlyWhatIsGiven) {
  const CameraControlState base =
      CameraControlState().copyWith({.afRect = std::array<double, 4>{1, 1, 2, 2}, .afLock = true});
  // A field left out means "keep the old value" and not "reset to the default", so the rectangle
  // and lock of the base survive a change of panY.
  const CameraControlState c = base.copyWith({.panY = 0.3});
  EXPECT_EQ(c.panY, 0.3);
  EXPECT_EQ(c.afRect, base.afRect);
  EXPECT_TRUE(c.afLock);
  EXPECT_EQ(c.zoom, 1.0);
}

TEST(CameraLensLabel, ZoomText) {
  // Whole zooms lose their decimals and others get one. Wholeness is judged on the zoom and not on
  // the rounded text, so 0.96 gives "1.0" while 1.0 gives "1". A tie rounds up: 0.25 gives "0.3",
  // where rounding half to even would give "0.2". Zero is whole but keeps its decimal.
  const std::vector<std::pair<double, QString>> cases = {
      {0.5, "0.5"}, {1.0, "1"},  {2.0, "2"},   {2.5, "2.5"},  {3.14, "3.1"},
      {0.25, "0.3"}, {0.96, "1.0"}, {10.0, "10"}, {1.05, "1.1"}, {0.0, "0.0"}};
  for (const auto& [zoom, text] : cases) {
    CameraLens lens;
    lens.zoom = zoom;
    EXPECT_EQ(lens.label(), text + QChar(0x00D7)) << zoom;
  }
}

// ---- capture

TEST(Capture, TargetsAndStates) {
  // Blanks and tabs at the ends are trimmed, but the word itself must match exactly, case
  // included, and only one target may be named.
  EXPECT_EQ(parseCaptureTarget("  both \t"), CaptureTarget::both);
  EXPECT_EQ(parseCaptureTarget("pc"), CaptureTarget::pc);
  EXPECT_EQ(parseCaptureTarget("android"), CaptureTarget::android);
  for (const char* bad : {"Both", "", "phone", "p c", "pc,android"}) EXPECT_FALSE(parseCaptureTarget(bad)) << bad;
  EXPECT_FALSE(parseCaptureTarget(QString::fromUtf8("pc\xff")));
  // This text carries the type's name in front; the commands below use the bare word instead.
  EXPECT_EQ(toString(CaptureTarget::android), "CaptureTarget.android");
  EXPECT_EQ(toString(RecordState::paused), "RecordState.paused");
}

TEST(Capture, RecordStateCommandKeepsTheDetailLast) {
  DeviceMessagesPeer device(nullptr);
  // A Windows path has a colon of its own. With the detail as the last part, a reader can split at
  // the first two colons after the prefix and take the rest whole.
  const QString cmd = recordStateCommand(RecordState::recording, CaptureTarget::both, "C:\\Videos\\QEL_1.mp4");
  EXPECT_EQ(cmd, "CAMERA_RECORD_STATE:recording:both:C:\\Videos\\QEL_1.mp4");
  device.fromHost(cmd);
  EXPECT_EQ(device.recordState(), (QStringList{"recording", "both", "C:\\Videos\\QEL_1.mp4"}));
  EXPECT_EQ(recordStateCommand(RecordState::idle, CaptureTarget::pc, ""), "CAMERA_RECORD_STATE:idle:pc:");
  // The carriage return and the line feed each become a blank, hence the two blanks, and the
  // command stays on one line. With an empty detail, as above, the closing colon is still written.
  EXPECT_EQ(recordStateCommand(RecordState::idle, CaptureTarget::pc, "disk\r\nfull"),
            "CAMERA_RECORD_STATE:idle:pc:disk  full");
}

TEST(Capture, FileNames) {
  // Single-digit months, days, hours, minutes and seconds are padded with a zero, which keeps
  // every stamp the same length and makes names sort by time.
  const QDateTime t(QDate(2026, 3, 5), QTime(7, 4, 9));
  EXPECT_EQ(captureFileName(t, false), "QEL_20260305_070409.jpg");
  EXPECT_EQ(captureFileName(t, true), "QEL_20260305_070409.mp4");
  EXPECT_EQ(captureFileName(QDateTime(QDate(2031, 12, 31), QTime(23, 59, 58)), true), "QEL_20311231_235958.mp4");
}

TEST(Capture, PhotoTravelsInChunks) {
  QByteArray jpeg(100000, Qt::Uninitialized);
  for (int i = 0; i < jpeg.size(); ++i) jpeg[i] = static_cast<char>(i * 7);
  // 100000 bytes make chunks of 49152, 49152 and 1696, so three data lines between the begin and
  // end lines. Since 49152 is a multiple of 3, a full chunk becomes exactly 65536 base64
  // characters without padding.
  const QStringList cmds = photoChunkCommands("QEL_20260305_070409.jpg", jpeg);
  ASSERT_EQ(cmds.size(), 5);
  EXPECT_EQ(cmds[0], "CAMERA_PHOTO_BEGIN:QEL_20260305_070409.jpg:100000");
  EXPECT_EQ(cmds[1].size(), QString("CAMERA_PHOTO_DATA:").size() + 65536);
  // 18 is the length of "CAMERA_PHOTO_DATA:", so what is decoded is just the payload of the last
  // chunk.
  EXPECT_EQ(QByteArray::fromBase64(cmds[3].mid(18).toLatin1()).size(), 1696);
  EXPECT_EQ(cmds[4], "CAMERA_PHOTO_END:QEL_20260305_070409.jpg");
  DeviceMessagesPeer device(nullptr);
  for (const QString& c : cmds) device.fromHost(c);
  EXPECT_EQ(device.photos().value("QEL_20260305_070409.jpg"), jpeg);

  // An empty photo still has its begin and end lines but no data line.
  EXPECT_EQ(photoChunkCommands("a.jpg", {}), (QStringList{"CAMERA_PHOTO_BEGIN:a.jpg:0", "CAMERA_PHOTO_END:a.jpg"}));
  // Exactly one full chunk must not be followed by an empty one, so there are three lines and not
  // four.
  EXPECT_EQ(photoChunkCommands("b.jpg", QByteArray(49152, 'x')).size(), 3);
}

}  // namespace
