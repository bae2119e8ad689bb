// The cursor router's move path: RouteMouseMove for moves that stay inside, cross onto the
// tablet and hit a wall, with 2, 4 and 8 zones, against a pass-through procedure making the
// same pointer and key calls (and the same pointer write where the router moves the pointer).
// And one 60 ms edge-light tick: four 134x1080 lights blended between their two frames,
// against memcpy of the same bytes.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <tuple>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/pair_runner.h"
#include "host/cursor_router/core/cursor_router_state.h"
#include "host/cursor_router/lights/edge_lights.h"
#include "host/cursor_router/router_log.h"
#include "platform/desktop/pointer/low_level_hooks.h"
#include "platform/desktop/windows/thread_messages.h"
#include "platform/display/topology.h"

namespace {

namespace desk = platform::desktop;
using host::CursorRouterState;
using host::CursorZone;

constexpr int kMoves = 10'000;
// Moves that set the pointer write the stand-in desktop's pointer file: fewer per round.
constexpr int kPointerWrites = 400;

CursorZone Zone(int32_t l, int32_t t, int32_t r, int32_t b, double panL, double panT, double panW, double panH) {
  CursorZone z;
  z.l = l, z.t = t, z.r = r, z.b = b;
  z.panL = panL, z.panT = panT, z.panW = panW, z.panH = panH;
  z.imgL = panL, z.imgT = panT, z.imgW = panW, z.imgH = panH;
  return z;
}

// The primary first, the tablet last, and zones that touch neither between them, so that every
// search walks all of them.
std::vector<CursorZone> Zones(int n) {
  std::vector<CursorZone> z{Zone(0, 0, 1920, 1080, 0, 0, 527, 296)};
  for (int i = 0; i < n - 2; ++i)
    z.push_back(Zone(4000 + 2000 * i, 0, 5920 + 2000 * i, 1080, 2000 + 600.0 * i, 0, 527, 296));
  z.push_back(Zone(1920, 0, 3200, 800, 527, 400.0 * 296 / 1080 - 81.5, 260, 163));
  return z;
}

struct Move {
  int32_t fromX, fromY;  // where the pointer is
  desk::MouseHookData data;
  int32_t landX, landY;  // where the router puts it; fromX/fromY when it passes
  bool leaves;           // the move leaves the pointer's monitor
};

// Inside; a cross right and back left (so the pointer ends where it began); a wall.
std::vector<Move> Moves(const std::string& kind) {
  if (kind == "inside") return {{100, 100, {101, 100, 0, 0, 0}, 100, 100, false}};
  if (kind == "cross")
    return {{1919, 600, {1920, 600, 0, 0, 0}, 1920, 669, true}, {1920, 669, {1919, 669, 0, 0, 0}, 1919, 600, true}};
  return {{1919, 1000, {1920, 1000, 0, 0, 0}, 1919, 1000, true}};
}

std::filesystem::path gRoot;
bool gReady = false;

void SetUpDesktop() {
  if (gReady) return;
  gReady = true;
  std::string tmpl = (std::filesystem::temp_directory_path() / "qel-router-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  gRoot = tmpl;
  ::setenv("QEL_SYSTEM_ROOT", (gRoot / "root").c_str(), 1);
  host::ResetCursorRouterLogForTest(gRoot);
  for (auto [w, h, primary] : {std::tuple{1920u, 1080u, true}, std::tuple{1280u, 800u, false}}) {
    platform::display::Display d;
    d.adapterId = "PCI\\VEN_1234";
    d.monitorId = "MONITOR\\SIM0001\\{1}";
    d.mode = {w, h, 60};
    d.modes = {d.mode};
    d.primary = primary;
    platform::display::AddDisplay(d);
  }
  std::atexit([] {
    CursorRouterState::Instance().StopHookThread();
    std::error_code ec;
    std::filesystem::remove_all(gRoot, ec);
  });
}

// The procedure a hook without the router would run: the calls the router makes for the move
// (the pointer; for a move leaving its monitor also the Ctrl key, the pointer's state, the clip
// and, where the router moves the pointer, the same write), without any decision.
void PassThrough(const Move& m) {
  int32_t x = 0, y = 0;
  desk::GetCursorPos(&x, &y);
  bench::keep(&x);
  if (!m.leaves) return;
  const int16_t ctrl = desk::GetAsyncKeyState(desk::kVkControl);
  desk::CursorInfo info;
  desk::GetCursorInfo(&info);
  platform::display::Rect clip;
  desk::GetClipCursor(&clip);
  bench::keep(&ctrl);
  bench::keep(&info);
  bench::keep(&clip);
  desk::SetCursorPos(m.landX, m.landY);
}

struct RouteResult {
  int projectWrong = 0, baselineWrong = 0;
};

// One cycle of the moves, each followed by a read of the pointer: where each side leaves it
// is where the move lands (the router's decision, or the pass-through's own write).
int WrongLandings(const std::vector<Move>& ms, bool router) {
  int wrong = 0;
  desk::SetCursorPos(ms[0].fromX, ms[0].fromY);
  for (const Move& m : ms) {
    if (router)
      CursorRouterState::Instance().RouteMouseMove(m.data);
    else
      PassThrough(m);
    int32_t x = 0, y = 0;
    desk::GetCursorPos(&x, &y);
    if (x != m.landX || y != m.landY) ++wrong;
  }
  return wrong;
}

void AddRoutePair(const std::string& kind, int zones) {
  auto result = std::make_shared<RouteResult>();
  auto moves = std::make_shared<std::vector<Move>>();
  bench::Pair p;
  p.name = "cursor route " + kind + ", " + std::to_string(zones) + " zones";
  p.setUp = [=] {
    SetUpDesktop();
    CursorRouterState& st = CursorRouterState::Instance();
    st.ApplyLayout(CursorRouterState::MakeLayout(Zones(zones)));
    st.SetEnabled(true);
    st.SetEasyCursor(kind != "wall");
    *moves = Moves(kind);
    desk::SetCursorPos((*moves)[0].fromX, (*moves)[0].fromY);
  };
  p.project = [=] {
    CursorRouterState& st = CursorRouterState::Instance();
    const auto& ms = *moves;
    const int count = kind == "inside" ? kMoves : kPointerWrites;
    for (int i = 0; i < count; ++i) {
      const Move& m = ms[i % ms.size()];
      const bool swallowed = st.RouteMouseMove(m.data);
      if (swallowed != (kind != "inside")) ++result->projectWrong;
    }
    int32_t x = 0, y = 0;
    desk::GetCursorPos(&x, &y);
    if (x != ms[0].fromX || y != ms[0].fromY) ++result->projectWrong;
  };
  p.baseline = [=] {
    const auto& ms = *moves;
    const int count = kind == "inside" ? kMoves : kPointerWrites;
    for (int i = 0; i < count; ++i) PassThrough(ms[i % ms.size()]);
    int32_t x = 0, y = 0;
    desk::GetCursorPos(&x, &y);
    if (x != ms[0].fromX || y != ms[0].fromY) ++result->baselineWrong;
  };
  p.check = [=] {
    return result->projectWrong == 0 && result->baselineWrong == 0 && WrongLandings(*moves, true) == 0 &&
           WrongLandings(*moves, false) == 0;
  };
  bench::pairs().push_back(std::move(p));
}

// 10,000 moves through the hook procedure in a cycle that mostly needs no repositioning:
// across and back, inside twice, a wall beside the tablet's lower end, inside there.
std::vector<Move> MixedCycle() {
  return {{1919, 600, {1920, 600, 0, 0, 0}, 1920, 669, true},  {1920, 669, {1919, 669, 0, 0, 0}, 1919, 600, true},
          {1919, 600, {1918, 600, 0, 0, 0}, 1919, 600, false}, {1919, 600, {1918, 601, 0, 0, 0}, 1919, 600, false},
          {1919, 600, {1920, 900, 0, 0, 0}, 1919, 900, true},  {1919, 900, {1918, 900, 0, 0, 0}, 1919, 900, false}};
}

void AddCallbackFigure() {
  bench::Pair p;
  p.name = "cursor hook procedure, mixed";
  auto maxUs = std::make_shared<uint64_t>(0);
  auto wrong = std::make_shared<int>(0);
  p.setUp = [=] {
    SetUpDesktop();
    CursorRouterState& st = CursorRouterState::Instance();
    st.ApplyLayout(CursorRouterState::MakeLayout(Zones(8)));
    st.SetEnabled(true);
    st.SetEasyCursor(false);
  };
  p.project = [=] {
    const std::vector<Move> cycle = MixedCycle();
    CursorRouterState& st = CursorRouterState::Instance();
    st.Counters().maxCallbackUs.store(0);
    desk::SetCursorPos(1919, 600);
    for (int i = 0; i < kMoves; ++i) {
      const Move& m = cycle[i % cycle.size()];
      if (i % cycle.size() == 0) desk::SetCursorPos(m.fromX, m.fromY);
      const intptr_t r = CursorRouterState::LowLevelMouseProc(desk::kHcAction, desk::kWmMouseMove, m.data);
      if ((r != 0) != m.leaves) ++*wrong;
    }
    *maxUs = st.Counters().maxCallbackUs.load();
  };
  p.baseline = [=] {
    const std::vector<Move> cycle = MixedCycle();
    desk::SetCursorPos(1919, 600);
    for (int i = 0; i < kMoves; ++i) {
      const Move& m = cycle[i % cycle.size()];
      if (i % cycle.size() == 0) desk::SetCursorPos(m.fromX, m.fromY);
      PassThrough(m);
    }
  };
  p.check = [=] {
    std::fprintf(stderr, "cursor hook procedure: maxCallbackUs over the last %d mixed moves = %llu\n", kMoves,
                 static_cast<unsigned long long>(*maxUs));
    // The same over moves that only read the pointer (no pointer file written).
    CursorRouterState& st = CursorRouterState::Instance();
    st.Counters().maxCallbackUs.store(0);
    desk::SetCursorPos(1919, 600);
    const desk::MouseHookData inside{1918, 600, 0, 0, 0};
    for (int i = 0; i < kMoves; ++i)
      CursorRouterState::LowLevelMouseProc(desk::kHcAction, desk::kWmMouseMove, inside);
    std::fprintf(stderr, "cursor hook procedure: maxCallbackUs over %d moves inside = %llu\n", kMoves,
                 static_cast<unsigned long long>(st.Counters().maxCallbackUs.load()));
    return *maxUs > 0 && *wrong == 0 && WrongLandings(MixedCycle(), true) == 0 &&
           WrongLandings(MixedCycle(), false) == 0;
  };
  bench::pairs().push_back(std::move(p));
}

// Four lights of a 1920x1080 monitor's left and right edges and two of a neighbour's.
void AddLightTick() {
  struct Lights {
    std::vector<host::GlowImage> glows;
    std::vector<std::vector<uint8_t>> out, copied;  // the blend's and memcpy's
  };
  auto s = std::make_shared<Lights>();
  bench::Pair p;
  p.name = "edge light tick, four 134x1080";
  p.setUp = [=] {
    host::CursorLayout layout;
    layout.zones = {Zone(1920, 0, 3840, 1080, 527, 0, 527, 296), Zone(0, 0, 1920, 1080, 0, 0, 527, 296),
                    Zone(3840, 0, 5760, 1080, 1054, 0, 527, 296)};
    const auto lights = host::FindEdgeLights(layout, {}, {});
    for (const auto& l : lights) {
      if (s->glows.size() == 4) break;
      host::GlowImage g;
      host::RenderGlow(l, &g);
      if (g.w != 134 || g.h != 1080) continue;
      s->glows.push_back(std::move(g));
    }
    if (s->glows.size() != 4) std::abort();
    for (const auto& g : s->glows) {
      s->out.emplace_back(g.dim.size());
      s->copied.emplace_back(g.dim.size());
    }
  };
  p.bytesPerRound = 4.0 * 134 * 1080 * 4;
  p.project = [=] {
    for (size_t i = 0; i < s->glows.size(); ++i) host::BlendGlow(s->glows[i], 0.37, s->out[i].data());
    bench::keep(s->out[0].data());
  };
  p.baseline = [=] {
    for (size_t i = 0; i < s->glows.size(); ++i)
      std::memcpy(s->copied[i].data(), s->glows[i].bright.data(), s->glows[i].bright.size());
    bench::keep(s->copied[0].data());
  };
  p.check = [=] {
    // The memcpy left the bright frames; the blend is 0.37 of the bright frame over the dim one
    // (within a code value), and its ends are its two frames.
    for (size_t i = 0; i < s->glows.size(); ++i) {
      if (s->copied[i] != s->glows[i].bright) return false;
      const auto& g = s->glows[i];
      for (size_t k = 0; k < g.dim.size(); ++k)
        if (std::abs(double(s->out[i][k]) - (0.37 * g.bright[k] + 0.63 * g.dim[k])) > 1.0) return false;
      std::vector<uint8_t> ends(s->out[i].size());
      host::BlendGlow(s->glows[i], 0.0, ends.data());
      if (ends != s->glows[i].dim) return false;
      host::BlendGlow(s->glows[i], 1.0, ends.data());
      if (ends != s->glows[i].bright) return false;
    }
    return true;
  };
  bench::pairs().push_back(std::move(p));
}

bench::Register reg([] {
  for (const char* kind : {"inside", "cross", "wall"})
    for (int zones : {2, 4, 8}) AddRoutePair(kind, zones);
  AddCallbackFigure();
  AddLightTick();
});

}  // namespace
