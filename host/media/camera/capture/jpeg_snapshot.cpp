/*
 * Compresses one picture to JPEG with TurboJPEG and looks up the user's media folders.
 * JpegSnapshot checks its arguments, creates an encoder for the call, compresses into a buffer the
 * library allocates and copies that into the caller's vector. Each failure goes through Fail,
 * which formats the step and code and returns false. No state is kept between calls.
 */
#include "host/media/camera/capture/jpeg_snapshot.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <new>

#include <turbojpeg.h>

#include "platform/base/known_folders.h"

namespace host {

namespace {

constexpr platform::HResult kOutOfMemory = static_cast<platform::HResult>(0x8007000Eu);
// The largest side a JPEG frame may have.
constexpr int kMaxSide = 65500;
// What the encoder uses when the quality given is out of range.
constexpr int kDefaultQuality = 90;

// Lets unique_ptr release the encoder on every return path.
struct TjHandleFree {
  void operator()(void* h) const { tjDestroy(h); }
};
struct TjBufferFree {
  void operator()(unsigned char* p) const { tjFree(p); }
};

int TurboQuality(float quality) {
  // NaN, infinity and values outside 0..1 use the default. In range, 0.856 becomes 86, and 0
  // becomes 1, the lowest quality TurboJPEG takes.
  if (!std::isfinite(quality) || quality < 0.0f || quality > 1.0f) return kDefaultQuality;
  const long q = std::lround(static_cast<double>(quality) * 100.0);
  return q < 1 ? 1 : static_cast<int>(q);
}

bool Fail(std::string* error, const char* step, platform::HResult hr) {
  FormatHresultError(error, step, hr);
  return false;
}

}  // namespace

void FormatHresultError(std::string* error, const char* step, platform::HResult hr) {
  // Callers may pass null when they do not want the text. snprintf cuts a long step name to fit
  // the buffer.
  if (!error) return;
  char line[96];
  std::snprintf(line, sizeof line, "%s (hr=0x%08lx)", step ? step : "",
                static_cast<unsigned long>(static_cast<uint32_t>(hr)));
  *error = line;
}

bool JpegSnapshot(const uint8_t* pixels, int width, int height, int stride, float quality,
                  std::vector<uint8_t>* out, std::string* error) {
  // The row size is compared in 64 bits, so a huge width cannot overflow: 1920 pixels need a
  // stride of at least 7680. Padding after the pixels is allowed.
  if (!pixels || width < 1 || height < 1 || !out || stride < 0 ||
      static_cast<int64_t>(stride) < static_cast<int64_t>(width) * 4)
    return Fail(error, "tham so", platform::E_INVALIDARG);

  std::unique_ptr<void, TjHandleFree> encoder(tjInitCompress());
  if (!encoder) return Fail(error, "jpeg encoder", kOutOfMemory);
  if (width > kMaxSide || height > kMaxSide) return Fail(error, "size", platform::E_INVALIDARG);

  // The alpha byte of each pixel is skipped as the rows are read: 24-bit BGR goes in.
  unsigned char* raw = nullptr;
  // A null buffer and zero size make TurboJPEG allocate the output itself, and such memory has to
  // go back through tjFree.
  unsigned long size = 0;
  const int rc = tjCompress2(encoder.get(), pixels, width, stride, height, TJPF_BGRX, &raw, &size, TJSAMP_420,
                             TurboQuality(quality), 0);
  // Takes ownership before the result is checked, so a buffer left by a failed call is freed too.
  std::unique_ptr<unsigned char, TjBufferFree> jpeg(raw);
  if (rc != 0 || !jpeg || size == 0) return Fail(error, "write pixels", platform::E_FAIL);
  // The copy is the one step that can throw for lack of memory; catching it keeps the true/false
  // contract.
  try {
    out->assign(jpeg.get(), jpeg.get() + size);
  } catch (const std::bad_alloc&) {
    return Fail(error, "stream", kOutOfMemory);
  }
  return true;
}

std::string KnownFolderPath(KnownFolder folder) {
  auto path = folder == KnownFolder::Pictures ? platform::PicturesFolder() : platform::VideosFolder();
  return path ? path->string() : std::string();
}

}  // namespace host
