// The webcam's shared section with any header bytes: the camera source's reader, the main
// program's feed and the webcam status never read or write outside the section or the
// reader's buffer, and report a frame only with a size a slot can hold.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "camera_source/src/shared_frame_reader.h"
#include "host/media/camera/vcam/vcam_feed.h"
#include "platform/base/perf_counter.h"
#include "platform/media/shared_camera_frame.h"
#include "platform/security/identity.h"
#include "platform/sync/named_section.h"
// Last: Qt defines "slots" as a word of its own.
#include "fuzz/fuzz_support.h"

namespace {

namespace cf = platform::camframe;

int64_t gNow = 0;
int64_t Now() { return gNow; }

struct Section {
  qelvcam::SharedFrameReader reader;
  std::unique_ptr<platform::NamedSection> handle;
  std::unique_ptr<platform::SectionView> view;
  host::VCamFeed feed;
};

Section* gSection = nullptr;
std::string gRoot;

// The section and the private root go when the fuzzer exits.
void Leave() {
  delete gSection;
  gSection = nullptr;
  std::error_code ec;
  std::filesystem::remove_all(gRoot, ec);
}

Section& TheSection() {
  static Section* s = [] {
    std::string root = (std::filesystem::temp_directory_path() / "qel-fuzz-vcam-XXXXXX").string();
    if (!::mkdtemp(root.data())) std::abort();
    ::setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
    platform::SetPerformanceCounterForTest(&Now);
    auto* sec = new Section;
    if (!sec->reader.OpenOrCreate()) std::abort();
    sec->handle = platform::NamedSection::Open(
        cf::kSectionName, platform::security::kGenericRead | platform::security::kGenericWrite, nullptr);
    if (!sec->handle || !(sec->view = sec->handle->Map(0, true))) std::abort();
    gSection = sec;
    gRoot = root;
    std::atexit(Leave);
    return sec;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Section& s = TheSection();
  FuzzedDataProvider in(data, size);
  const std::vector<uint8_t> header = in.ConsumeBytes<uint8_t>(cf::kHeaderSize);
  std::memset(s.view->data(), 0, cf::kHeaderSize);
  if (!header.empty()) std::memcpy(s.view->data(), header.data(), header.size());
  auto* h = reinterpret_cast<cf::SharedFrameHeader*>(s.view->data());
  // Near the header's own write time (wrapping, as the header's value is any number) or anywhere.
  gNow = in.ConsumeBool()
             ? static_cast<int64_t>(static_cast<uint64_t>(h->lastWriteQpc) +
                                    static_cast<uint64_t>(in.ConsumeIntegralInRange<int64_t>(-1, 2000) * 1000000))
             : in.ConsumeIntegral<int64_t>();

  // The reader's buffer is exactly its capacity: a copy past it is caught.
  const size_t capacity = in.ConsumeIntegralInRange<size_t>(1, cf::kSlotSize);
  std::vector<uint8_t> dst(capacity);
  uint32_t w = 0, ht = 0;
  (void)s.reader.LatestSequence();
  if (s.reader.ReadLatest(dst.data(), dst.size(), &w, &ht)) {
    FUZZ_CHECK(w >= 1 && w <= cf::kMaxWidth && ht >= 1 && ht <= cf::kMaxHeight);
  }
  s.reader.ReportRead(in.ConsumeIntegral<uint32_t>(), in.ConsumeIntegral<uint32_t>(), in.ConsumeBool());
  (void)host::ReadVirtualCameraStatus();

  // The feed: any frame size, any flips, written through whatever the header says.
  s.feed.SetFlip(in.ConsumeBool(), in.ConsumeBool());
  const int fw = in.ConsumeIntegralInRange<int>(-2, 2000);
  const int fh = in.ConsumeIntegralInRange<int>(-2, 1200);
  if (!header.empty()) std::memcpy(s.view->data(), header.data(), header.size());
  if (s.feed.OpenForWrite(fw, fh)) s.feed.WriteFrame(fw, fh);
  s.feed.WriteFrame(in.ConsumeIntegralInRange<int>(-2, 2000), in.ConsumeIntegralInRange<int>(-2, 1200));
  return 0;
}
