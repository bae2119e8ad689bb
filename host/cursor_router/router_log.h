#pragma once
// The cursor router's own log, "qel_cursor_router.log" in the program's folder (or in the
// fallback folder when that cannot be written). Every line is opened, written and closed on its
// own, prefixed with the local time; past 5 MiB the file moves to "qel_cursor_router.1.log".
// Callable from any thread; a line that cannot be written is dropped.
#include <cstdint>
#include <filesystem>
#include <string>

namespace host {

inline constexpr const char* kCursorRouterLogName = "qel_cursor_router.log";
inline constexpr uint64_t kCursorRouterLogLimit = 0x500000;  // 5 MiB

// Appends one line made from a printf format.
void CursorRouterLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The file the last line went to; empty before the first line.
std::string CursorRouterLogPath();

// Tests: forgets the path and the fallback attempt; the next line starts in `folder` (empty:
// the program's folder again).
void ResetCursorRouterLogForTest(const std::filesystem::path& folder);

}  // namespace host
