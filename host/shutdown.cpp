/*
 * Ends the process in a fixed order, and removes a program-menu shortcut that starts a different
 * executable. The shortcut check writes no log line itself; it leaves its result in Pending() for
 * the log to pick up once open.
 */
#include "host/shutdown.h"

#include <algorithm>
#include <cctype>

#include "host/cast/virtual_display_unplug.h"
#include "host/media/audio/driver/audio_driver_client.h"
#include "host/process_log.h"
#include "platform/base/known_folders.h"
#include "platform/process/process.h"
#include "platform/desktop/shortcut.h"

namespace host {

void ShutdownHost(bool side) {
  if (!side) {
    UnplugVirtualDisplay();
    RestoreRealDefaultOutput();
    SetSpeakerEndpointVisible(false);
    SetMicEndpointVisible(false);
  }
  // Comes after the endpoint calls, so lines they log are flushed before the process ends.
  Log().Flush();
  platform::TerminateSelf(0);
}

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

void RemoveStaleToastShortcut() {
  const auto programs = platform::ProgramsFolder();
  if (!programs) return;
  const auto file = *programs / "QEL.desktop";
  std::error_code ec;
  // symlink_status doesn't follow links, so a dangling link still counts as present.
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return;
  const auto program = platform::ProgramPath();
  if (!program || program->string().size() >= 260) return;
  std::string refused;
  const auto target = platform::ReadShortcutTarget(file, &refused);
  if (!target) {
    if (!refused.empty()) Pending().shortcut = "[toast] bo qua shortcut Start Menu " + file.string() + ": " + refused;
    return;
  }
  // ASCII case is ignored: paths differing in case alone count as the same program and the
  // shortcut stays.
  if (Lower(*target) == Lower(program->string())) return;
  // One "?" for every character above 127 (lead byte counted, continuation bytes skipped).
  std::string shown;
  for (unsigned char c : *target) {
    if (c < 0x80) {
      shown += static_cast<char>(c);
    } else if ((c & 0xC0) != 0x80) {
      // For example "é" (C3 A9) adds one "?": C3 lands here, A9 is skipped.
      shown += '?';
    }
  }
  const bool removed = std::filesystem::remove(file, ec) && !ec;
  Pending().shortcut = "[toast] shortcut Start Menu tro exe cu (" + shown +
                       (removed ? ") -> da xoa, plugin tao lai dung exe" : ") -> xoa LOI");
}

}  // namespace host
