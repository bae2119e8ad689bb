#pragma once
// The main program's one log: "qel_screencast.log" in the working folder (or the fallback
// folder), owner-only, one flushed line per event. The main instance moves it to
// "qel_screencast.1.log" whenever it is above 5 MiB, at open and while running.
// Beside its lines it has a trace level: routine lines that only help when looking into a fault,
// written only while the trace setting is on (platform/trace/trace_log.h; read when the log opens).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace host {

inline constexpr uint64_t kLogRotateLimit = 0x500000;  // 5 MiB
inline constexpr const char* kLogFileName = "qel_screencast.log";

class ProcessLog {
 public:
  // Writes one whole line (the text already carries its "[tag] "), then flushes.
  // Discarded while the log is closed. Safe from any thread.
  void Line(std::string_view line);
  void Line(std::string_view tag, std::string_view text);
  // A line of the trace level: written as Line() while the trace level is on, else dropped.
  void Trace(std::string_view line);
  bool TraceOn() const { return trace_.load(std::memory_order_relaxed); }
  void Flush();

  bool IsOpen() const;
  // Full path of the opened log; empty while closed.
  std::string Path() const;

  // Opens "qel_screencast.log" in the working folder, else in FallbackLogFolder().
  // Only the main instance rotates; a side instance (rotate false) follows the file
  // the main one starts and stops writing past twice the limit.
  void Open(bool rotate = true);
  // Tests: opens at an explicit first choice instead of the working folder.
  void OpenAt(const std::filesystem::path& first, bool rotate = true, uint64_t limit = kLogRotateLimit);
  void CloseForTest();

 private:
  static int OpenLogFile(const std::filesystem::path& p);
  static std::string RotationLine(uint64_t oldSize);
  bool OpenFile(const std::filesystem::path& p);
  void WriteLocked(std::string_view out);
  bool FollowRotationLocked();

  mutable std::mutex mu_;
  int fd_ = -1;
  std::string path_;
  bool rotate_ = true;
  bool full_ = false;
  uint64_t limit_ = kLogRotateLimit;
  std::atomic<bool> trace_{false};
};

ProcessLog& Log();

// $LOCALAPPDATA/QEL/logs (both created); empty when the variable is missing or too long.
std::filesystem::path FallbackLogFolder();
// Moves the file to RotatedLogName() when larger than limit; gives the old size, else 0.
uint64_t RotateLogIfLarger(const std::filesystem::path& path, uint64_t limit);
// "a/qel_screencast.log" -> "a/qel_screencast.1.log"; ".1" appended when the name has no dot.
std::filesystem::path RotatedLogName(const std::filesystem::path& path);

// Lines produced before the log opens, written right after.
struct PendingLines {
  std::string migration;
  std::string shortcut;
  std::string arguments;
};
PendingLines& Pending();

// Moves the application-data folder of earlier builds to "QEL Labs/QEL" (roaming data).
void MigrateAppData();
void MigrateAppDataIn(const std::filesystem::path& roaming);
inline constexpr const char* kDefaultOrganisationFolder = "com.example";

}  // namespace host
