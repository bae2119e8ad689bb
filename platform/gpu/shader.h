#pragma once
// Shader compilation (D3DCompile). The software GPU runs its passes as CPU code, so compiling
// checks the source names its entry point and the profile is one the device runs, and gives
// bytecode that names them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_error.h"

namespace platform::gpu {

// S_OK with bytecode; E_FAIL with the compiler's message in errors.
HResult CompileShader(std::string_view source, std::string_view entry, std::string_view profile,
                      std::vector<uint8_t>* bytecode, std::string* errors);

// CompileShader fails with this message (empty clears); process-local.
void SetShaderCompileFailure(const std::string& message);

}  // namespace platform::gpu
