#pragma once
// Where the stand-in system keeps the state that several processes share.
#include <filesystem>

namespace platform {

// QEL_SYSTEM_ROOT, else $XDG_RUNTIME_DIR/qel-system, else /tmp/qel-system-<uid>.
// Created (mode 0700) on first use.
std::filesystem::path SystemRoot();

// A folder below the root, created on first use.
std::filesystem::path SystemPath(const std::filesystem::path& relative);

}  // namespace platform
