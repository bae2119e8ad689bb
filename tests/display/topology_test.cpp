/*
 * Checks the shared display topology, kept in a JSON file under a temporary root, and the painter
 * whose frames carry a readable counter. The topology tests change the state through calls such as
 * AddDisplay or by editing the file, then read it back and compare names, positions and the
 * generation number. Some of them fork children, because the state is shared between processes
 * through that file. The painting tests need no root: they paint into plain buffers and read the
 * counter back.
 */
#include "platform/display/topology.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstring>

#include "platform/base/system_root.h"
#include "tests/support/temp_root.h"

namespace {

using namespace platform::display;

// Builds a display whose mode list holds just its current mode. The device name, position, owner
// and primary flag keep their defaults, so AddDisplay gives the name and a test sets the rest when
// it matters.
Display Monitor(uint32_t w, uint32_t h) {
  Display d;
  d.adapterId = "ROOT\\QELVDD\\0000";
  d.monitorId = "MONITOR\\QEL0001\\{x}";
  d.mode = {w, h, 60};
  d.modes = {d.mode};
  return d;
}

// Runs body in a child process and returns its pid once it has ended (reaped unless keepZombie).
pid_t RunInChild(const std::function<void()>& body, bool keepZombie = false) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child leaves through _exit, so neither the fixture's teardown nor the test runner's exit
    // handlers run a second time in it.
    body();
    ::_exit(0);
  }
  // With keepZombie the call returns without waiting, so the caller has to wait for the end itself
  // and reap the child later.
  if (!keepZombie) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  return pid;
}

using TopologyTest = TempRootTest;

TEST_F(TopologyTest, AddRemoveUpdateNamesPlacesAndCountsGenerations) {
  // With no topology file yet, reading gives generation 0 and an empty list rather than an error.
  EXPECT_EQ(Read().generation, 0u);
  EXPECT_TRUE(Read().displays.empty());

  EXPECT_EQ(AddDisplay(Monitor(1920, 1080)), "\\\\.\\DISPLAY1");
  Display tall = Monitor(1080, 1920);
  tall.rotation = 2;  // 90°: occupies 1920 x 1080
  EXPECT_EQ(AddDisplay(tall), "\\\\.\\DISPLAY2");
  Display third = Monitor(800, 600);
  EXPECT_EQ(AddDisplay(third), "\\\\.\\DISPLAY3");

  Topology t = Read();
  // One generation for each of the three additions.
  EXPECT_EQ(t.generation, 3u);
  ASSERT_EQ(t.displays.size(), 3u);
  // Displays added without a place line up to the right. The first is 1920 wide, so the second
  // starts at 1920; turned by 90° it takes another 1920, which puts the third at 3840.
  EXPECT_EQ(t.displays[1].x, 1920);
  EXPECT_EQ(t.displays[2].x, 3840);
  EXPECT_EQ(t.displays[2].y, 0);
  Rect b = t.displays[1].Bounds();
  EXPECT_EQ(b.right - b.left, 1920);
  EXPECT_EQ(b.bottom - b.top, 1080);

  // Explicit placement is kept; the lowest free name is reused.
  EXPECT_TRUE(RemoveDisplay("\\\\.\\DISPLAY2"));
  // A removal that finds nothing reports false and must not count as a change, as the generation
  // check below shows.
  EXPECT_FALSE(RemoveDisplay("\\\\.\\DISPLAY2"));
  Display placed = Monitor(640, 480);
  placed.x = -640;
  placed.y = 100;
  EXPECT_EQ(AddDisplay(placed, true), "\\\\.\\DISPLAY2");
  t = Read();
  // Three additions, one successful removal and one more addition make 5.
  EXPECT_EQ(t.generation, 5u);
  ASSERT_EQ(t.displays.size(), 3u);
  // The reused name does not bring back the old slot: the new display goes to the end of the list,
  // so DISPLAY2 now follows DISPLAY3.
  EXPECT_EQ(t.displays[2].deviceName, "\\\\.\\DISPLAY2");
  EXPECT_EQ(t.displays[2].x, -640);
  EXPECT_EQ(t.displays[2].y, 100);

  // Every field survives the file.
  Display changed = t.displays[0];
  // Each value here differs from what Monitor sets, so a field lost on the way to the file shows
  // up as its old or default value.
  changed.mode = {2560, 1440, 144};
  changed.modes = {{2560, 1440, 144}, {1920, 1080, 60}};
  changed.edid = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x44, 0xAC};
  changed.colorBits = 10;
  changed.rotation = 3;
  changed.active = false;
  changed.virtualMonitor = true;
  changed.adapterLuid = 0x1234567890ull;
  changed.friendlyName = "Màn hình QEL";
  EXPECT_TRUE(UpdateDisplay(changed));
  Display missing = Monitor(1, 1);
  // UpdateDisplay finds its target by device name. An unknown name is refused, not added, and
  // leaves the generation at the 6 reached by the update before it.
  missing.deviceName = "\\\\.\\DISPLAY9";
  EXPECT_FALSE(UpdateDisplay(missing));
  t = Read();
  EXPECT_EQ(t.generation, 6u);
  const Display& r = t.displays[0];
  EXPECT_EQ(r.mode, (Mode{2560, 1440, 144}));
  EXPECT_EQ(r.modes, changed.modes);
  EXPECT_EQ(r.edid, changed.edid);
  EXPECT_EQ(r.colorBits, 10u);
  EXPECT_EQ(r.rotation, 3u);
  EXPECT_FALSE(r.active);
  EXPECT_TRUE(r.virtualMonitor);
  EXPECT_EQ(r.adapterLuid, 0x1234567890ull);
  EXPECT_EQ(r.friendlyName, "Màn hình QEL");
  EXPECT_EQ(EdidManufacturer(r.edid), "QEL");
}

// The display written last as primary wins and the flag is cleared on the other, whether the write
// is an addition or an update.
TEST_F(TopologyTest, OnlyOneDisplayIsPrimary) {
  Display a = Monitor(800, 600);
  a.primary = true;
  AddDisplay(a);
  Display b = Monitor(800, 600);
  b.primary = true;
  AddDisplay(b);
  Topology t = Read();
  EXPECT_FALSE(t.displays[0].primary);
  EXPECT_TRUE(t.displays[1].primary);
  t.displays[0].primary = true;
  UpdateDisplay(t.displays[0]);
  t = Read();
  EXPECT_TRUE(t.displays[0].primary);
  EXPECT_FALSE(t.displays[1].primary);
}

TEST_F(TopologyTest, AChangeThatCannotBeWrittenIsAFailure) {
  Display d;
  d.mode = {1920, 1080, 60};
  const std::string name = AddDisplay(d);
  ASSERT_FALSE(name.empty());
  // A topology file that cannot be replaced (here: a folder in its place).
  const auto file = platform::SystemPath("display") / "topology.json";
  // The plain file has to go first, as a folder cannot be created beneath a regular file.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "in-the-way");
  EXPECT_EQ(AddDisplay(d), "") << "a display that was never written has no name";
}

// Reads the raw JSON, including entries that Read skips. Parsing throws when the file is missing,
// so a test must have written the topology first.
nlohmann::json ReadFile() {
  std::ifstream in(platform::SystemPath("display") / "topology.json");
  return nlohmann::json::parse(in);
}

// Replaces the file directly, with no generation counted, so no other writer may be running. The
// temporary stream closes at the end of the statement, and the next read sees the whole text.
void WriteFile(const nlohmann::json& j) {
  std::ofstream(platform::SystemPath("display") / "topology.json") << j.dump(2);
}

TEST_F(TopologyTest, AnEntryThatDoesNotReadIsSkippedAndKeptByEveryWriter) {
  AddDisplay(Monitor(1920, 1080));
  AddDisplay(Monitor(1280, 720));
  AddDisplay(Monitor(1024, 768));
  nlohmann::json file = ReadFile();
  file["displays"][0]["x"] = "left";  // one wrongly typed value
  file["displays"][2]["y"] = 1e300;   // a number beyond the field's range
  file["displays"].push_back(42);
  file["still"] = "no";  // a wrongly typed flag reads as its default
  // Copies taken before the write, to show later that the damaged entries come back unchanged,
  // wrong values included.
  const nlohmann::json first = file["displays"][0], third = file["displays"][2];
  WriteFile(file);

  Topology t = Read();
  // Of the four entries, the first, the third and the bare number do not read, which leaves
  // DISPLAY2 alone.
  ASSERT_EQ(t.displays.size(), 1u);
  EXPECT_EQ(t.displays[0].deviceName, "\\\\.\\DISPLAY2");
  EXPECT_FALSE(DesktopStill());

  // An unrelated writer keeps what it could not read, and does not reuse its names.
  EXPECT_EQ(AddDisplay(Monitor(800, 600)), "\\\\.\\DISPLAY4");
  SetDesktopStill(true);
  file = ReadFile();
  // Writers put the readable displays first, here DISPLAY2 and DISPLAY4, and the three unread
  // entries after them in their old order, so the damaged first entry is now at index 2.
  ASSERT_EQ(file["displays"].size(), 5u);
  EXPECT_EQ(file["displays"][2], first);
  EXPECT_EQ(file["displays"][3], third);
  EXPECT_EQ(file["displays"][4], 42);
  ASSERT_EQ(Read().displays.size(), 2u);

  // Once mended, the entry reads again.
  file["displays"][2]["x"] = 0;
  WriteFile(file);
  t = Read();
  ASSERT_EQ(t.displays.size(), 3u);
  EXPECT_EQ(t.displays[2].deviceName, "\\\\.\\DISPLAY1");
  EXPECT_EQ(t.displays[2].mode, (Mode{1920, 1080, 60}));
}

TEST_F(TopologyTest, ChangesFromManyProcessesAndThreadsAreAllKept) {
  AddDisplay(Monitor(1920, 1080));
  constexpr int kProcesses = 4, kThreads = 4, kChanges = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // The fork comes before any thread is started, and each child makes its own threads. Threads
    // and processes are mixed because a lock that belongs to a whole process would not keep that
    // process's threads apart.
    const pid_t pid = ::fork();
    if (pid == 0) {
      bool ok = true;
      std::vector<std::thread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&ok] {
          for (int n = 0; n < kChanges; ++n) {
            // Read, count one more, write back: only the lock keeps every count.
            if (!ChangeTopology([](Topology& t) { return ++t.displays.at(0).x, true; })) ok = false;
          }
        });
      }
      // All threads must be done before the exit code is taken from ok, and _exit would cut short
      // any still running.
      for (auto& th : threads) th.join();
      ::_exit(ok ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The display starts at x = 0 and each change adds one, so 4 processes x 4 threads x 25 changes
  // give 400. An update lost between a read and a write would leave less.
  EXPECT_EQ(Read().displays.at(0).x, kProcesses * kThreads * kChanges);
}

TEST_F(TopologyTest, ChangesFromAnotherProcessWakeAWaiter) {
  uint64_t before = Read().generation;
  // Nothing changes: the wait ends at its limit with the same generation.
  EXPECT_EQ(WaitForChange(before, 20), before);

  RunInChild([] { AddDisplay(Monitor(1280, 720)); });
  // The child has already ended here, so the change came before the wait. Passing the generation
  // seen earlier makes the call notice it instead of waiting for yet another change.
  uint64_t after = WaitForChange(before, 10000);
  EXPECT_GT(after, before);
  Topology t = Read();
  ASSERT_EQ(t.displays.size(), 1u);
  EXPECT_EQ(t.displays[0].mode.width, 1280u);
}

TEST_F(TopologyTest, DisplaysOfEndedOwnersAreDropped) {
  // This pid has been reaped and no longer names the child. The next one has ended too but keeps
  // its pid until it is reaped, so a mere check that the pid exists would take it for alive.
  pid_t reaped = RunInChild([] {});
  pid_t zombie = RunInChild([] {}, /*keepZombie=*/true);
  // Wait for the zombie to end without reaping it.
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie. Without this wait it might still be running when the
  // topology is read, and its display would rightly stay.
  ASSERT_EQ(::waitid(P_PID, zombie, &info, WEXITED | WNOWAIT), 0);

  Display mine = Monitor(800, 600);
  mine.ownerPid = static_cast<uint32_t>(::getpid());
  Display gone = Monitor(800, 600);
  gone.ownerPid = static_cast<uint32_t>(reaped);
  Display undead = Monitor(800, 600);
  undead.ownerPid = static_cast<uint32_t>(zombie);
  // No owner is set, so ownerPid stays 0. Such a display belongs to no process and is not dropped
  // when one ends.
  Display machine = Monitor(800, 600);
  AddDisplay(mine);
  AddDisplay(gone);
  AddDisplay(undead);
  AddDisplay(machine);

  // Adding already dropped nothing alive; the next read drops both dead owners and writes that back.
  Topology t = Read();
  ASSERT_EQ(t.displays.size(), 2u);
  EXPECT_EQ(t.displays[0].ownerPid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(t.displays[1].ownerPid, 0u);
  EXPECT_EQ(Read().generation, t.generation);  // written once, not on every read
  ::waitpid(zombie, nullptr, 0);
}

TEST_F(TopologyTest, EnsureDefaultWritesOnlyTheFirstTime) {
  EnsureDefault();
  Topology t = Read();
  ASSERT_EQ(t.displays.size(), 1u);
  const Display& d = t.displays[0];
  EXPECT_EQ(d.deviceName, "\\\\.\\DISPLAY1");
  EXPECT_EQ(d.mode, (Mode{1920, 1080, 60}));
  EXPECT_TRUE(d.primary);
  EXPECT_NE(d.adapterLuid, 0u);
  // The default monitor must not carry the manufacturer code that the virtual ones have.
  EXPECT_NE(EdidManufacturer(d.edid), "QEL");

  RemoveDisplay(d.deviceName);
  // An emptied list is a state of its own: a second call must not bring the default display back
  // after it was removed.
  EnsureDefault();
  EXPECT_TRUE(Read().displays.empty());
}

// Bytes 8 and 9, high byte first, hold three five-bit letters with A as 1. 0x10AC splits into 4, 5
// and 12, which reads DEL. Ten bytes are therefore the shortest input that can give a name.
TEST(EdidManufacturerTest, DecodesThreeLetters) {
  struct Case {
    uint8_t hi, lo;
    size_t size;
    const char* want;
  } cases[] = {
      {0x44, 0xAC, 128, "QEL"},
      {0x10, 0xAC, 128, "DEL"},
      {0x04, 0x21, 10, "AAA"},
      {0x44, 0xAC, 9, ""},   // too short
      {0x00, 0x00, 128, ""},  // no letters
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> edid(c.size);
    if (c.size >= 10) {
      edid[8] = c.hi;
      edid[9] = c.lo;
    }
    EXPECT_EQ(EdidManufacturer(edid), c.want) << std::hex << int(c.hi) << int(c.lo);
  }
}

TEST(PaintDesktopTest, TheBusySceneKeepsTheCounterStaysInItsRowsAndMovesEveryFrame) {
  // Each row has 12 bytes of padding after its 400 bytes of pixels, and the buffers get one extra
  // row. Both are filled with 0xA5, so painting outside the picture changes a byte the loops below
  // check.
  const uint32_t w = 100, h = 37, pitch = w * 4 + 12;
  std::vector<uint8_t> a(static_cast<size_t>(pitch) * (h + 1), 0xA5), b = a;
  PaintBusyScene(7, a.data(), pitch, w, h);
  PaintBusyScene(8, b.data(), pitch, w, h);
  EXPECT_EQ(ReadFrameCounter(a.data(), pitch, w, h), 7u);
  EXPECT_EQ(ReadFrameCounter(b.data(), pitch, w, h), 8u);
  for (size_t i = static_cast<size_t>(pitch) * h; i < a.size(); ++i) ASSERT_EQ(a[i], 0xA5);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t i = w * 4; i < pitch; ++i) ASSERT_EQ(a[y * pitch + i], 0xA5);
  // Below the counter the picture has moved.
  EXPECT_NE(std::memcmp(a.data() + 10 * pitch, b.data() + 10 * pitch, w * 4), 0);
}

TEST(PaintDesktopTest, FrameCounterRoundTripsAtSeveralSizes) {
  struct Size {
    uint32_t w, h, pad;
  } sizes[] = {{64, 8, 0}, {100, 37, 12}, {1920, 1080, 0}};
  // The values cover no bits, all bits, and both end bits together. 0x0123456789ABCDEF is not
  // symmetrical, so it also catches bits written and read in different orders.
  const uint64_t frames[] = {0, 1, 2, 0x8000000000000001ull, 0x0123456789ABCDEFull, ~0ull};
  // The size painted comes from the arguments and not from the display's mode, which is 0 x 0
  // here.
  Display d = Monitor(0, 0);
  d.deviceName = "\\\\.\\DISPLAY2";
  for (const auto& s : sizes) {
    uint32_t pitch = s.w * 4 + s.pad;
    // One guard row after the image catches painting past its end.
    std::vector<uint8_t> pixels(static_cast<size_t>(pitch) * (s.h + 1), 0xA5);
    // The buffer is not cleared between frames, so each paint must fully replace the counter of
    // the frame before.
    for (uint64_t f : frames) {
      PaintDesktop(d, f, pixels.data(), pitch, s.w, s.h);
      auto read = ReadFrameCounter(pixels.data(), pitch, s.w, s.h);
      ASSERT_TRUE(read.has_value()) << s.w << "x" << s.h << " frame " << f;
      EXPECT_EQ(*read, f) << s.w << "x" << s.h;
      for (size_t i = static_cast<size_t>(pitch) * s.h; i < pixels.size(); ++i) ASSERT_EQ(pixels[i], 0xA5);
      for (uint32_t y = 0; y < s.h && s.pad; ++y)
        for (uint32_t i = s.w * 4; i < pitch; ++i) ASSERT_EQ(pixels[y * pitch + i], 0xA5);
    }
  }
}

TEST(PaintDesktopTest, ContentDependsOnDisplayAndFrame) {
  const uint32_t w = 320, h = 200, pitch = w * 4;
  auto paint = [&](const std::string& name, uint64_t frame) {
    Display d = Monitor(w, h);
    d.deviceName = name;
    std::vector<uint8_t> px(pitch * h);
    PaintDesktop(d, frame, px.data(), pitch, w, h);
    return px;
  };
  auto a5 = paint("\\\\.\\DISPLAY1", 5);
  EXPECT_EQ(a5, paint("\\\\.\\DISPLAY1", 5));  // deterministic
  auto b5 = paint("\\\\.\\DISPLAY2", 5);
  // Row 199 and column 319 give 1280 * 199 + 319 * 4 = 255996, the last pixel of the 256000 bytes.
  // The comparison takes three of its bytes and leaves out the fourth.
  size_t bg = pitch * (h - 1) + (w - 1) * 4;  // bottom-right corner: background here
  EXPECT_NE(std::vector<uint8_t>(a5.begin() + bg, a5.begin() + bg + 3),
            std::vector<uint8_t>(b5.begin() + bg, b5.begin() + bg + 3));
  // The moving block: frames differ outside the counter too.
  auto a6 = paint("\\\\.\\DISPLAY1", 6);
  bool differsBelowCounter = false;
  for (size_t i = pitch * 8; i < a5.size(); ++i) differsBelowCounter |= a5[i] != a6[i];
  EXPECT_TRUE(differsBelowCounter);
}

TEST(PaintDesktopTest, NoCounterInOtherPixels) {
  const uint32_t w = 64, h = 8, pitch = w * 4;
  std::vector<uint8_t> px(pitch * h, 0);
  EXPECT_FALSE(ReadFrameCounter(px.data(), pitch, w, h));  // all black
  std::fill(px.begin(), px.end(), 0xFF);
  EXPECT_FALSE(ReadFrameCounter(px.data(), pitch, w, h));  // all white
  PaintDesktop(Monitor(w, h), 77, px.data(), pitch, w, h);
  // Byte 1 of the pixel at column 3, row 5, inside an otherwise valid counter. One value that is
  // neither black nor white makes the whole counter unreadable rather than a wrong number.
  px[5 * pitch + 3 * 4 + 1] = 0x80;  // one grey value
  EXPECT_FALSE(ReadFrameCounter(px.data(), pitch, w, h));
  // Too small to hold a counter: painted within bounds, read as none.
  std::vector<uint8_t> tiny(16 * 4 * 4 + 4, 0x11);
  // Four rows of 64 bytes fill 256 of the 260 bytes; the last four are the guard.
  PaintDesktop(Monitor(16, 4), 3, tiny.data(), 16 * 4, 16, 4);
  EXPECT_EQ(tiny.back(), 0x11);
  EXPECT_FALSE(ReadFrameCounter(tiny.data(), 16 * 4, 16, 4));
}

TEST_F(TopologyTest, StillDesktopAndRedrawRequestsBumpTheGeneration) {
  EXPECT_FALSE(DesktopStill());
  SetDesktopStill(true);
  EXPECT_TRUE(DesktopStill());
  uint64_t g = Read().generation;
  SetDesktopStill(true);  // no change
  // Setting the flag to the value it already has writes nothing new, so a watcher is not woken for
  // it.
  EXPECT_EQ(Read().generation, g);
  EXPECT_EQ(RedrawRequests(), 0u);
  RequestRedraw();
  RequestRedraw();
  EXPECT_EQ(RedrawRequests(), 2u);
  // Redraw requests are counted and not merged, so two in a row raise the generation by two.
  EXPECT_EQ(Read().generation, g + 2);
}

TEST_F(TopologyTest, CursorDefaultsAndChanges) {
  Cursor c = ReadCursor();
  EXPECT_TRUE(c.visible);
  EXPECT_EQ(c.x, 100);
  EXPECT_EQ(c.y, 100);
  EXPECT_EQ(c.shape.id, 1u);
  EXPECT_EQ(c.shape.type, 2u);
  EXPECT_EQ(c.shape.width, 32u);
  EXPECT_EQ(c.shape.height, 32u);
  EXPECT_EQ(c.shape.pitch, 128u);
  ASSERT_EQ(c.shape.bits.size(), 128u * 32u);
  EXPECT_EQ(c.shape.bits[3], 255);  // the arrow's tip is opaque
  // The last byte of the shape, 31 * 128 + 31 * 4 + 3 = 4095, is the alpha of the bottom-right
  // pixel, which the arrow leaves clear.
  EXPECT_EQ(c.shape.bits[31 * 128 + 31 * 4 + 3], 0);

  MoveCursor(10, -20);
  MoveCursor(10, -20);  // same place: no change
  ShowCursor(false);
  c = ReadCursor();
  EXPECT_EQ(c.x, 10);
  EXPECT_EQ(c.y, -20);
  EXPECT_FALSE(c.visible);
  // One step for the first move and one for hiding; the repeated move adds none.
  EXPECT_EQ(c.sequence, 2u);
  EXPECT_EQ(c.shape.id, 1u);

  // Shapes set in another process get fresh ids and arrive whole; moving keeps the shape.
  RunInChild([] {
    CursorShape s;
    // The id given here is not kept: the store hands out the next one.
    s.id = 0;
    s.type = 1;
    s.width = 8;
    s.height = 16;  // masked colour: AND and XOR halves
    s.pitch = 32;
    s.hotX = 3;
    s.hotY = 4;
    s.bits.assign(32 * 16, 0x5A);
    SetCursorShape(s);
    SetCursorShape(s);
    MoveCursor(500, 600);
  });
  c = ReadCursor();
  // The default shape has id 1 and the two calls made 2 and 3, so even an identical shape counts
  // as new.
  EXPECT_EQ(c.shape.id, 3u);
  EXPECT_EQ(c.shape.type, 1u);
  EXPECT_EQ(c.shape.hotX, 3u);
  EXPECT_EQ(c.shape.hotY, 4u);
  EXPECT_EQ(c.shape.bits, std::vector<uint8_t>(32 * 16, 0x5A));
  EXPECT_EQ(c.x, 500);
  // Two from before, plus two shapes and one move made in the child.
  EXPECT_EQ(c.sequence, 5u);
}

}  // namespace
