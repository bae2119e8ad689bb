#pragma once
// Text conversion shared by the native parts of the main program.
#include <string>
#include <string_view>
#include <vector>

namespace host {

// Strict UTF-16 -> UTF-8 of at most the first 32767 units; null, an invalid sequence
// (a lone surrogate) or a failure gives "".
std::string WideToUtf8(const char16_t* text);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool IsValidUtf8(std::string_view bytes);

// The process arguments without the program path. An argument that is not valid UTF-8
// becomes "" (as a rejected conversion does); badIndexes lists them (1-based).
std::vector<std::string> CommandLineArgumentsUtf8(int argc, char** argv, std::vector<int>* badIndexes = nullptr);

}  // namespace host
