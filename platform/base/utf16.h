#pragma once
// UTF-8 to UTF-16 for the stand-in system's wide-character interfaces.
#include <string>
#include <string_view>

namespace platform {

// Decodes UTF-8; a byte that starts no complete sequence stands for itself.
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace platform
