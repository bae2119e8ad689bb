#pragma once
// FFmpeg's libraries, opened on the first call into them (a cast, the camera, the audio paths)
// rather than at the program's start: with their codecs' own libraries they are most of what
// the loader would otherwise map and bind before the window shows.
#include <string>

#include "platform/base/lazy_library.h"

namespace host::ffmpeg {

platform::LazyLibrary& Avutil();
platform::LazyLibrary& Avcodec();
platform::LazyLibrary& Avformat();
platform::LazyLibrary& Swscale();
platform::LazyLibrary& Swresample();

// Opens them all on the calling thread; false with the loader's text when one cannot be opened.
bool LoadAll(std::string* error = nullptr);
// Whether any of them is in the process.
bool AnyInProcess();

}  // namespace host::ffmpeg
