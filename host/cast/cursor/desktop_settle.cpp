/*
 * Watches the frames and the shell's windows until the desktop looks finished, then keeps checking
 * for the secondary taskbar. The first Step after a start or a restart sets the time base; later
 * ones collect redraw entries and let Decide judge. Decide needs the shell to be ready, a long run
 * of large updates or a time limit, and at a session start it may wait longer for black edges. All
 * times are the steady microseconds passed to Step, with 0 meaning "not yet".
 */
#include "host/cast/cursor/desktop_settle.h"

#include "host/process_log.h"
#include "platform/desktop/windows/window_system.h"

namespace host {
namespace {

namespace desk = platform::desktop;
using platform::display::Rect;

// Shared edges count as inside, so a window exactly as large as the monitor is contained.
bool Contains(const Rect& outer, const Rect& inner) {
  return outer.left <= inner.left && outer.top <= inner.top && outer.right >= inner.right &&
         outer.bottom >= inner.bottom;
}

}  // namespace

bool HasSecondaryTaskbar(const Rect& m) {
  // Each search continues after the window found last, so taskbars of other monitors are passed
  // over.
  for (desk::WindowHandle w = desk::FindWindowEx(0, "Shell_SecondaryTrayWnd"); w != 0;
       w = desk::FindWindowEx(w, "Shell_SecondaryTrayWnd")) {
    Rect r;
    if (!desk::IsWindowVisible(w) || !desk::GetWindowRect(w, &r)) continue;
    if (!Contains(m, r)) continue;
    // On a monitor of 0,0 to 1920,1080 a bar from 0,1040 to 1920,1080 matches; the same bar ten
    // pixels higher touches neither edge and does not.
    bool fullWidth = r.left == m.left && r.right == m.right && (r.top == m.top || r.bottom == m.bottom);
    bool fullHeight = r.top == m.top && r.bottom == m.bottom && (r.left == m.left || r.right == m.right);
    if (fullWidth || fullHeight) return true;
  }
  return false;
}

// A SecondaryTaskbarSeen of -1 counts as no taskbar, so Decide does not wait for one that was
// never seen.
DesktopSettle::DesktopSettle(bool clientRotates, std::function<void(const std::string&)> log)
    : clientRotates_(clientRotates), log_(std::move(log)), settling_(clientRotates),
      hadTaskbar_(SecondaryTaskbarSeen.load() == 1) {
  if (!log_) log_ = [](const std::string& line) { Log().Line(line); };
}

void DesktopSettle::RestartAsRotationEvent() {
  settling_ = true;
  rotationEvent_ = true;
  // Zero makes the next Step take its own time as the start and reset the counters of the previous
  // run.
  settleStart_ = 0;
}

bool DesktopSettle::Step(int r, int64_t now, const ISettleSource& source) {
  if (!clientRotates_) return false;
  Rect monitor{source.DesktopLeft(), source.DesktopTop(), source.DesktopLeft() + source.DesktopWidth(),
               source.DesktopTop() + source.DesktopHeight()};

  if (settling_ || reportStart_ != 0) {
    if (settling_ && settleStart_ == 0) {
      settleStart_ = reportStart_ = lastBigUpdate_ = now;
      bigRun_ = 0;
      shellReady_ = 0;
      firstUpdateAfterShell_ = 0;
      blackLogged_ = false;
      entries_.clear();
    }
    if (r == 0 && source.FrameWasUpdated() && entries_.size() < kRedrawReportEntries)
      entries_.emplace_back((now - reportStart_) / 1000, source.DirtyPercent());
    if (now - reportStart_ >= kRedrawReportUs) {
      std::string line = "Ve lai 1s sau su kien:";
      for (const auto& [ms, percent] : entries_)
        line += " +" + std::to_string(ms) + "(" + std::to_string(percent) + "%)";
      if (entries_.empty()) line += " (khong)";
      log_(line);
      // While settling, a new report window begins at once; afterwards 0 ends the reports, so the
      // window open at the end still gets its line.
      reportStart_ = settling_ ? now : 0;
      entries_.clear();
    }
  }

  if (settling_) {
    Decide(r, now, source, monitor);
  } else if (now - lastTaskbarCheck_ >= kTaskbarCheckUs) {
    lastTaskbarCheck_ = now;
    CheckTaskbar(monitor);
  }
  return settling_;
}

void DesktopSettle::CheckTaskbar(const Rect& monitor) {
  hadTaskbar_ = HasSecondaryTaskbar(monitor);
  SecondaryTaskbarSeen.exchange(hadTaskbar_ ? 1 : 0);
}

void DesktopSettle::Decide(int r, int64_t now, const ISettleSource& source, const Rect& monitor) {
  bool fresh = r == 0 && source.FrameWasUpdated();
  if (fresh && source.DirtyPercent() >= kBigUpdatePercent) {
    // Large updates at most 25 ms apart extend the run: at 16 ms spacing it grows by one each,
    // while a 30 ms gap restarts it at 1.
    bigRun_ = now - lastBigUpdate_ > kBigUpdateGapUs ? 1 : bigRun_ + 1;
    lastBigUpdate_ = now;
  }

  if (shellReady_ == 0) {
    bool ready = true;
    Rect shell;
    desk::WindowHandle progman = desk::FindWindow("Progman");
    // A missing Progman window or an unreadable rectangle does not block; only a rectangle that
    // fails to cover the monitor does.
    if (progman != 0 && desk::GetWindowRect(progman, &shell) && !Contains(shell, monitor)) ready = false;
    if (ready && hadTaskbar_ && !HasSecondaryTaskbar(monitor)) ready = false;
    if (ready) shellReady_ = now;
  } else if (fresh && firstUpdateAfterShell_ == 0) {
    firstUpdateAfterShell_ = now;
  }

  // Ready at 100 ms with the first fresh frame at 110 ms gives done at 140 ms; with no fresh frame
  // it is done at 180 ms.
  bool shellDone = shellReady_ != 0 &&
                   ((firstUpdateAfterShell_ != 0 && now - firstUpdateAfterShell_ >= kShellQuietUs) ||
                    now - shellReady_ >= kShellReadyUs);
  // A run of 30 large updates passes without the shell, since an animated desktop may never become
  // quiet.
  if (!shellDone && bigRun_ < kAnimatedRun) {
    int64_t cap = rotationEvent_ ? kSettleCapRotationUs : kSettleCapUs;
    if (now - settleStart_ < cap) return;
  }

  int black = source.BlackEdgePercent();
  // Applies to session starts only, and at most until 2.5 s after the start, so a picture with
  // truly black edges cannot hold it forever.
  if (!rotationEvent_ && now - settleStart_ < kBlackWaitUs && black >= kBlackEdgePercent) {
    if (!blackLogged_) {
      log_("Shell xong nhung khung con dai den " + std::to_string(black) + "% bam mep -> cho Windows ve");
      blackLogged_ = true;
    }
    return;
  }

  settling_ = false;
  // Refreshes the remembered state, so a later restart waits for the taskbar only if it is there
  // now.
  CheckTaskbar(monitor);
  std::string reason = shellDone ? ", shell xong" : bigRun_ >= kAnimatedRun ? ", hoat anh lien tuc" : ", het tran";
  int64_t shellMs = shellReady_ != 0 ? (shellReady_ - settleStart_) / 1000 : -1;
  log_("Desktop on dinh sau " + std::to_string((now - settleStart_) / 1000) + " ms (" +
       (rotationEvent_ ? "xoay" : "bat dau phien") + reason + ", shell " + std::to_string(shellMs) + " ms" +
       (hadTaskbar_ ? ", co taskbar" : "") + (blackLogged_ ? ", da cho dai den" : "") + ")");
}

}  // namespace host
