#pragma once
// Where the stand-in system keeps the state that several processes share.
#include <filesystem>
#include <string>

namespace platform {

// QEL_SYSTEM_ROOT, else $XDG_RUNTIME_DIR/qel-system, else /tmp/qel-system-<uid>.
// Created (mode 0700) on first use. The shared /tmp fallback is used only
// when it is a folder of this user that nobody else can read or write
// (checked by PrepareOwnerOnlyFolder); otherwise the process prints why and
// ends with exit code 1.
std::filesystem::path SystemRoot();

// A folder below the root, created on first use.
std::filesystem::path SystemPath(const std::filesystem::path& relative);

// Creates folder with mode 0700 when missing. True when it is (now) a folder,
// not a link, owned by this user and without any group or other permission;
// otherwise false with the reason in *err.
bool PrepareOwnerOnlyFolder(const std::filesystem::path& folder, std::string* err);

}  // namespace platform
