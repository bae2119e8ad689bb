#pragma once
// pace_override.txt in the program's folder: "key=value" lines that set the pacing
// constants while a cast runs. Read again by the pacing about once a second.
#include "host/cast/pacing/pace_settings.h"

#include <filesystem>
#include <cstddef>
#include <functional>
#include <istream>
#include <string>
#include <string_view>

namespace host {

inline constexpr const char* kPaceOverrideFileName = "pace_override.txt";
// A longer file, a link, a FIFO or a device at the path is not read.
inline constexpr size_t kPaceOverrideMaxBytes = 65536;

using PaceLog = std::function<void(const std::string&)>;

// The program's folder + "pace_override.txt"; empty when the folder is unknown.
std::filesystem::path DefaultPaceOverridePath();

// Applies one line: "key=value" with an exact key and a decimal value read as atoi does,
// clamped to the key's range. Lines without "=" and unknown keys change nothing.
void ApplyPaceOverrideLine(std::string_view line, PaceSettings& s);
// Applies every line of the text in order.
void ApplyPaceOverrideText(std::istream& in, PaceSettings& s);

// The file with its last-write time; one per cast session.
class PaceOverride {
 public:
  explicit PaceOverride(std::filesystem::path file, PaceLog log);
  // Reads the file into s (nothing when it is missing or not a small regular file) and logs
  // the values when its last-write time changed since the previous run.
  void Run(PaceSettings& s);

 private:
  std::filesystem::path file_;
  PaceLog log_;
  int64_t fileTime_ = 0;
};

}  // namespace host
