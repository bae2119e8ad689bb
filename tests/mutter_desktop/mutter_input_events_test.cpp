// What the GNOME input path makes of its input before mutter sees it: the queue merges a move
// only with the same pointer's or finger's move that nothing else stands behind, and the virtual
// HID device's reports become fingers of their own and the pointer with the pen's buttons.
#include <gtest/gtest.h>

#include <deque>
#include <ostream>
#include <vector>

#include "platform/desktop/pointer/mutter_input.h"

namespace platform::desktop::mutter_input {

void PrintTo(const Event& e, std::ostream* o) {
  *o << "{" << int(e.kind) << " " << e.code << " " << e.x << "," << e.y << " " << e.down << "}";
}

namespace {

using Kind = Event::Kind;

Event Move(int32_t x, int32_t y) { return {Kind::kMove, 0, x, y, false}; }
Event Finger(Kind k, uint32_t slot, int32_t x = 0, int32_t y = 0) { return {k, slot, x, y, k != Kind::kTouchUp}; }
Event Button(uint32_t code, bool down) { return {Kind::kButton, code, 0, 0, down}; }

TEST(MutterInputQueue, AMoveMergesOnlyWithTheSameMoversMoveThatNothingElseStandsBehind) {
  struct Case {
    const char* what;
    std::deque<Event> queue;
    Event added;
    std::deque<Event> after;
  };
  const std::vector<Case> cases = {
      {"into an empty queue", {}, Move(5, 5), {Move(5, 5)}},
      {"a move overtaken by a move", {Move(1, 1)}, Move(5, 5), {Move(5, 5)}},
      {"past a finger's move", {Move(1, 1), Finger(Kind::kTouchMotion, 2, 9, 9)}, Move(5, 5),
       {Move(5, 5), Finger(Kind::kTouchMotion, 2, 9, 9)}},
      {"a finger's move with its own", {Finger(Kind::kTouchMotion, 2, 1, 1), Move(3, 3)},
       Finger(Kind::kTouchMotion, 2, 7, 7), {Finger(Kind::kTouchMotion, 2, 7, 7), Move(3, 3)}},
      {"never another finger's", {Finger(Kind::kTouchMotion, 1, 1, 1)}, Finger(Kind::kTouchMotion, 2, 7, 7),
       {Finger(Kind::kTouchMotion, 1, 1, 1), Finger(Kind::kTouchMotion, 2, 7, 7)}},
      {"never past a press", {Move(1, 1), Button(0x110, true)}, Move(5, 5),
       {Move(1, 1), Button(0x110, true), Move(5, 5)}},
      {"never past a finger down", {Finger(Kind::kTouchMotion, 1, 1, 1), Finger(Kind::kTouchDown, 2, 4, 4)},
       Finger(Kind::kTouchMotion, 1, 6, 6),
       {Finger(Kind::kTouchMotion, 1, 1, 1), Finger(Kind::kTouchDown, 2, 4, 4), Finger(Kind::kTouchMotion, 1, 6, 6)}},
      {"never into a finger down", {Finger(Kind::kTouchDown, 1, 1, 1)}, Finger(Kind::kTouchMotion, 1, 6, 6),
       {Finger(Kind::kTouchDown, 1, 1, 1), Finger(Kind::kTouchMotion, 1, 6, 6)}},
      {"a press is never merged", {Button(0x110, true)}, Button(0x110, true),
       {Button(0x110, true), Button(0x110, true)}},
      {"a finger up is never merged", {Finger(Kind::kTouchUp, 1)}, Finger(Kind::kTouchUp, 1),
       {Finger(Kind::kTouchUp, 1), Finger(Kind::kTouchUp, 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::deque<Event> q = c.queue;
    const bool merged = MergeInto(q, c.added);
    if (!merged) q.push_back(c.added);
    EXPECT_EQ(q, c.after);
    EXPECT_EQ(merged, q.size() == c.queue.size());
  }
  // The move being sent is left as it is: the next one waits behind it.
  std::deque<Event> q = {Move(1, 1)};
  EXPECT_FALSE(MergeInto(q, Move(5, 5), 1));
  EXPECT_EQ(q, std::deque<Event>{Move(1, 1)});
}

std::vector<uint8_t> Pen(uint8_t bits, uint16_t x, uint16_t y) {
  std::vector<uint8_t> r(12, 0);
  r[0] = 2;
  r[1] = bits;
  r[2] = uint8_t(x), r[3] = uint8_t(x >> 8), r[4] = uint8_t(y), r[5] = uint8_t(y >> 8);
  r[6] = 0xff, r[7] = 0x0f;  // pressure: GNOME has nowhere to put it
  return r;
}

struct Contact {
  uint8_t id;
  uint16_t x, y;
  bool confident = true;
};

std::vector<uint8_t> Touch(const std::vector<Contact>& contacts) {
  std::vector<uint8_t> r(102, 0);
  r[0] = 1;
  for (size_t i = 0; i < contacts.size(); ++i) {
    uint8_t* s = r.data() + 1 + i * 10;
    s[0] = uint8_t(0x02 | (contacts[i].confident ? 0x01 : 0));
    s[1] = contacts[i].id;
    s[2] = uint8_t(contacts[i].x), s[3] = uint8_t(contacts[i].x >> 8);
    s[4] = uint8_t(contacts[i].y), s[5] = uint8_t(contacts[i].y >> 8);
  }
  r[101] = uint8_t(contacts.size());
  return r;
}

constexpr uint8_t kTip = 0x01, kBarrel = 0x02, kInRange = 0x10;
constexpr uint32_t kLeft = 0x110, kRight = 0x111;

// The pen is the pointer: moved in range, its tip the left button and the tip with the barrel
// button the right one, as on X; the barrel alone presses nothing.
TEST(MutterInputDigitizer, ThePensBarrelButtonGivesTheRightButtonAndItsTipTheLeft) {
  struct Step {
    const char* what;
    std::vector<uint8_t> report;
    std::vector<Event> events;
  };
  const std::vector<Step> steps = {
      {"hovering", Pen(kInRange, 100, 200), {Move(100, 200)}},
      {"the barrel while hovering", Pen(kInRange | kBarrel, 110, 200), {Move(110, 200)}},
      {"the tip with the barrel", Pen(kInRange | kBarrel | kTip, 120, 200), {Move(120, 200), Button(kRight, true)}},
      {"held and moved", Pen(kInRange | kBarrel | kTip, 130, 210), {Move(130, 210)}},
      {"the barrel let go with the tip down", Pen(kInRange | kTip, 130, 210),
       {Move(130, 210), Button(kRight, false), Button(kLeft, true)}},
      {"the tip lifted", Pen(kInRange, 140, 210), {Move(140, 210), Button(kLeft, false)}},
      {"out of range", Pen(0, 0, 0), {}},
      {"a short report", std::vector<uint8_t>{2, kTip, 1, 0}, {}},
      {"another report id", std::vector<uint8_t>{3, 0, 4, 0, 0, 0, 0, 0, 0}, {}},
  };
  DigitizerState s;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    EXPECT_EQ(DigitizerEvents(s, st.report.data(), st.report.size()), st.events);
  }
  // A button held goes up when the device is let go.
  const auto down = Pen(kInRange | kTip | kBarrel, 5, 5);
  DigitizerEvents(s, down.data(), down.size());
  EXPECT_EQ(DigitizerRelease(s), std::vector<Event>{Button(kRight, false)});
  EXPECT_TRUE(DigitizerRelease(s).empty());
}

// Each finger is a touch of its own, never the pointer: down once, moved when it moved, up when
// it left the report or lost its confidence.
TEST(MutterInputDigitizer, FingersStayTouchesOfTheirOwn) {
  struct Step {
    const char* what;
    std::vector<Contact> contacts;
    std::vector<Event> events;
  };
  const std::vector<Step> steps = {
      {"one finger", {{3, 100, 100}}, {Finger(Kind::kTouchDown, 3, 100, 100)}},
      {"held still", {{3, 100, 100}}, {}},
      {"a second beside it", {{3, 100, 100}, {7, 900, 900}}, {Finger(Kind::kTouchDown, 7, 900, 900)}},
      {"both moved", {{3, 110, 100}, {7, 910, 900}},
       {Finger(Kind::kTouchMotion, 3, 110, 100), Finger(Kind::kTouchMotion, 7, 910, 900)}},
      {"the first unconfident", {{3, 110, 100, false}, {7, 910, 900}}, {Finger(Kind::kTouchUp, 3)}},
      {"none left", {}, {Finger(Kind::kTouchUp, 7)}},
  };
  DigitizerState s;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    const auto report = Touch(st.contacts);
    EXPECT_EQ(DigitizerEvents(s, report.data(), report.size()), st.events);
  }
  const auto two = Touch({{1, 5, 5}, {2, 6, 6}});
  DigitizerEvents(s, two.data(), two.size());
  EXPECT_EQ(DigitizerRelease(s), (std::vector<Event>{Finger(Kind::kTouchUp, 1), Finger(Kind::kTouchUp, 2)}));
}

}  // namespace
}  // namespace platform::desktop::mutter_input
