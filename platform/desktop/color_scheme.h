#pragma once
// The desktop's colour scheme: the GSettings key color-scheme of the schema
// org.gnome.desktop.interface ("default", "prefer-dark" or "prefer-light").
#include <optional>
#include <string>

namespace platform {

// The key's value; none when the schema or the key is not installed.
std::optional<std::string> ReadColorScheme();

}  // namespace platform
