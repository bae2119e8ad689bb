#pragma once
// Photos of the camera preview: BGRA rows to JPEG in memory, and the user's media folders.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/win_error.h"

namespace host {

// Encodes BGRA rows (alpha dropped) at quality 0..1. On failure *error holds one line
// "<step> (hr=0x%08lx)", at most 95 characters.
bool JpegSnapshot(const uint8_t* pixels, int width, int height, int stride, float quality,
                  std::vector<uint8_t>* out, std::string* error);
void FormatHresultError(std::string* error, const char* step, platform::HResult hr);

enum class KnownFolder { Pictures, Videos };
// UTF-8 path; empty when the folder cannot be found.
std::string KnownFolderPath(KnownFolder folder);

}  // namespace host
