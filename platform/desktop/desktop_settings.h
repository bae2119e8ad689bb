#pragma once
// The desktop's settings (GSettings) as the desktop helpers open them.
#include <gio/gio.h>

#include <optional>
#include <string>

namespace platform {

// A new reference to the settings of `schema`, or null when the schema or `key` is not
// installed (making settings for a missing schema would abort the process).
GSettings* OpenDesktopSettings(const char* schema, const char* key);

// The string `key` of `schema`; none when either is not installed.
std::optional<std::string> ReadDesktopSetting(const char* schema, const char* key);

}  // namespace platform
