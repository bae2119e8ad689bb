#pragma once
// Full path names as the system's path calls give them.
#include <cstddef>
#include <string>

namespace platform {

// The system's path limit in characters, terminator included.
inline constexpr size_t kMaxPath = 260;

// A relative path is taken against the working folder; "." and ".." are resolved
// by the text alone (links are not followed). False when path is empty, the
// working folder cannot be read, or the result with its terminator would need
// more than bufferChars UTF-16 characters.
bool FullPathName(const std::string& path, std::string* full, size_t bufferChars = kMaxPath);

// Whether text begins with prefix, letters compared without regard to case.
bool StartsWithNoCase(const std::string& text, const std::string& prefix);

}  // namespace platform
