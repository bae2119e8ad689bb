#pragma once
// The desktop's font antialiasing: the GSettings key font-antialiasing of the schema
// org.gnome.desktop.interface ("none", "grayscale" or "rgba"). Without that schema (or key) in
// the system, every call fails.
#include <optional>
#include <string>

namespace platform {

// The key's value; none when the schema or key is missing.
std::optional<std::string> ReadFontAntialiasing();
// Sets the key; false when the schema or key is missing, the key is not writable or the value
// is not one of the key's choices.
bool WriteFontAntialiasing(const std::string& value);

}  // namespace platform
