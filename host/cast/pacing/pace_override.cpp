/*
 * Lets a text file of key=value lines replace pacing settings while a session runs.
 * PaceOverride::Run looks for the file, ReadOverrideFile loads it whole within a size limit, and
 * the Apply functions parse it line by line and write into the settings. Later lines win over
 * earlier ones, and a key that does not match exactly is ignored.
 */
#include "host/cast/pacing/pace_override.h"

#include "platform/base/atomic_file.h"
#include "platform/base/known_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <sstream>

namespace host {
namespace {

// atoi without its overflow: blanks skipped, an optional sign, digits up to the first
// other byte, 0 when there are none; saturates at the int range.
int ParseInt(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == '\n' || v[i] == '\v' || v[i] == '\f' || v[i] == '\r'))
    ++i;
  bool negative = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
  int64_t value = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    value = value * 10 + (v[i] - '0');
    // Held at one past INT_MAX so the next digit cannot overflow and a minus sign can still reach
    // INT_MIN; 99999999999 ends as 2147483647.
    if (value > int64_t(INT_MAX) + 1) value = int64_t(INT_MAX) + 1;
  }
  if (negative) value = -value;
  return static_cast<int>(std::clamp<int64_t>(value, INT_MIN, INT_MAX));
}

void Store(std::atomic<int32_t>& field, int value, int lo, int hi) { field = std::clamp(value, lo, hi); }

}  // namespace

std::filesystem::path DefaultPaceOverridePath() {
  const auto folder = platform::ProgramFolder();
  if (!folder) return {};
  return *folder / kPaceOverrideFileName;
}

void ApplyPaceOverrideLine(std::string_view line, PaceSettings& s) {
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  const std::string_view key = line.substr(0, eq);
  const int v = ParseInt(line.substr(eq + 1));
  // Text without digits counts as 0, so "cap=abc" sets cap to 0, while "kickpct=5" is raised to
  // 10.
  if (key == "cap") Store(s.cap, v, 0, 1000);
  else if (key == "idle") Store(s.idle, v, 0, 1000);
  else if (key == "fresh") s.fresh = v != 0;
  else if (key == "lock") s.lock = v != 0;
  else if (key == "kick") s.kick = v != 0;
  else if (key == "target") Store(s.target, v, 0, 20000);
  else if (key == "gain") Store(s.gain, v, 0, 100);
  else if (key == "kickpct") Store(s.kickpct, v, 10, 100);
  else if (key == "kickms") Store(s.kickms, v, 500, 30000);
  else if (key == "kickrest") Store(s.kickrest, v, 0, 120000);
}

void ApplyPaceOverrideText(std::istream& in, PaceSettings& s) {
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) ApplyPaceOverrideLine(line, s);
  }
}

PaceOverride::PaceOverride(std::filesystem::path file, PaceLog log) : file_(std::move(file)), log_(std::move(log)) {}

namespace {

// The whole file when it is a regular file of at most the cap; never follows a link at the
// path and never waits on a FIFO.
std::optional<std::string> ReadOverrideFile(const std::filesystem::path& file, struct stat& st) {
  const int fd = platform::OpenRegularFile(file, O_RDONLY, 0, nullptr, &st);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The limit is checked against the running total before appending, so a file that grows while
    // being read is refused too. Testing n <= 0 first keeps a negative n out of the cast.
    if (n <= 0 || text.size() + static_cast<size_t>(n) > kPaceOverrideMaxBytes) {
      ::close(fd);
      if (n == 0) return text;
      return std::nullopt;
    }
    text.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

void PaceOverride::Run(PaceSettings& s) {
  struct stat st {};
  if (file_.empty() || ::lstat(file_.c_str(), &st) != 0) {
    // With the time cleared, a file that comes back is logged again; values it set earlier stay in
    // the settings.
    fileTime_ = 0;
    return;
  }
  const std::optional<std::string> text = ReadOverrideFile(file_, st);
  // An unreadable or oversized file leaves the settings as they are.
  if (!text) return;
  std::istringstream in(*text);
  // Applied on every run, even when the file is unchanged, so its values win again over changes
  // made elsewhere since; only the log line depends on the time.
  ApplyPaceOverrideText(in, s);
  const int64_t time = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  if (time == fileTime_) return;
  fileTime_ = time;
  if (!log_) return;
  log_("[pace] pace_override.txt: cap=" + std::to_string(s.cap) + " idle=" + std::to_string(s.idle) +
       " fresh=" + std::to_string(s.fresh) + " lock=" + std::to_string(s.lock) + " target=" +
       std::to_string(s.target) + " gain=" + std::to_string(s.gain) + " kick=" + std::to_string(s.kick) +
       " kickpct=" + std::to_string(s.kickpct) + " kickms=" + std::to_string(s.kickms) +
       " kickrest=" + std::to_string(s.kickrest));
}

}  // namespace host
