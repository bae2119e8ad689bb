#pragma once
// A camera source made through its activation object, with a sample allocator handed over, in
// a system root of its own; and a stand-in for the main program's frame writer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "camera_source/src/VirtualCameraMediaSourceActivate.h"
#include "platform/base/perf_counter.h"
#include "platform/media/shared_camera_frame.h"
#include "platform/mf/pipeline/samples.h"
#include "platform/mf/system/startup.h"
#include "platform/process/console.h"
#include "platform/security/identity.h"
#include "platform/sync/named_section.h"
#include "tests/support/temp_root.h"

namespace vcamtest {

namespace mf = platform::mf;
using platform::HResult;
using platform::com::ComPtr;
using platform::com::Guid;
using platform::com::IUnknown;

inline constexpr int64_t kFrame = 333'333;

// The next queued event of a generator, without waiting; its type and value.
inline HResult NextEvent(mf::IMFMediaEventGenerator* g, mf::MediaEventType* type, mf::PropVariant* value = nullptr) {
  ComPtr<mf::IMFMediaEvent> e;
  HResult hr = g->GetEvent(mf::MF_EVENT_FLAG_NO_WAIT, e.Put());
  if (platform::Failed(hr)) return hr;
  e->GetType(type);
  if (value) e->GetValue(value);
  return hr;
}

// Every queued event type, in order.
inline std::vector<mf::MediaEventType> DrainEvents(mf::IMFMediaEventGenerator* g) {
  std::vector<mf::MediaEventType> out;
  mf::MediaEventType t;
  while (NextEvent(g, &t) == platform::S_OK) out.push_back(t);
  return out;
}

// Collects the debugger's output while it lives.
class DebugCapture {
 public:
  DebugCapture() {
    platform::SetDebugOutputListener([this](const std::string& s) {
      std::lock_guard lock(mutex_);
      text_ += s;
    });
  }
  ~DebugCapture() { platform::SetDebugOutputListener(nullptr); }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

class SourceTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    activate_ = platform::com::MakeObject<qelvcam::VirtualCameraMediaSourceActivate>();
    ASSERT_EQ(activate_->Initialize(), platform::S_OK);
    ASSERT_EQ(activate_->ActivateObject(mf::IMFMediaSourceEx::kIid, source_.PutVoid()), platform::S_OK);
    ASSERT_EQ(mf::MFCreateVideoSampleAllocatorEx(mf::IMFVideoSampleAllocatorEx::kIid, allocator_.PutVoid()),
              platform::S_OK);
    ASSERT_EQ(source_.As(&allocatorControl_), platform::S_OK);
    ASSERT_EQ(allocatorControl_->SetDefaultAllocator(0, allocator_.Get()), platform::S_OK);
  }
  void TearDown() override {
    if (source_) source_->Shutdown();
    stream_ = nullptr;
    source_ = nullptr;
    allocatorControl_ = nullptr;
    activate_ = nullptr;
    TempRootTest::TearDown();
  }

  // A presentation descriptor of the source with stream 0 selected (or not), the type at index
  // typeIndex made current.
  ComPtr<mf::IMFPresentationDescriptor> Presentation(bool select = true, int typeIndex = -1) {
    ComPtr<mf::IMFPresentationDescriptor> pd;
    EXPECT_EQ(source_->CreatePresentationDescriptor(pd.Put()), platform::S_OK);
    if (select) {
      pd->SelectStream(0);
    } else {
      pd->DeselectStream(0);
    }
    if (typeIndex >= 0) {
      bool selected = false;
      ComPtr<mf::IMFStreamDescriptor> sd;
      pd->GetStreamDescriptorByIndex(0, &selected, sd.Put());
      ComPtr<mf::IMFMediaTypeHandler> h;
      sd->GetMediaTypeHandler(h.Put());
      ComPtr<mf::IMFMediaType> t;
      h->GetMediaTypeByIndex(uint32_t(typeIndex), t.Put());
      h->SetCurrentMediaType(t.Get());
    }
    return pd;
  }

  HResult Start(mf::IMFPresentationDescriptor* pd) {
    const mf::PropVariant position;
    return source_->Start(pd, nullptr, &position);
  }

  // Starts with stream 0 selected and takes the stream from MENewStream; the source's and the
  // stream's queues are left empty.
  void StartStream(int typeIndex = -1) {
    ASSERT_EQ(Start(Presentation(true, typeIndex).Get()), platform::S_OK);
    mf::MediaEventType t;
    mf::PropVariant v;
    ASSERT_EQ(NextEvent(source_.Get(), &t, &v), platform::S_OK);
    ASSERT_EQ(t, mf::MENewStream);
    ASSERT_EQ(v.unknown()->QueryInterface(mf::IMFMediaStream2::kIid, stream_.PutVoid()), platform::S_OK);
    DrainEvents(source_.Get());
    DrainEvents(stream_.Get());
  }

  // Requests one sample and takes it from the stream's queue.
  HResult Request(ComPtr<mf::IMFSample>* sample, IUnknown* token = nullptr) {
    HResult hr = stream_->RequestSample(token);
    if (platform::Failed(hr)) return hr;
    ComPtr<mf::IMFMediaEvent> e;
    hr = stream_->GetEvent(mf::MF_EVENT_FLAG_NO_WAIT, e.Put());
    if (platform::Failed(hr)) return hr;
    mf::MediaEventType t;
    e->GetType(&t);
    EXPECT_EQ(t, mf::MEMediaSample);
    mf::PropVariant v;
    e->GetValue(&v);
    return v.unknown()->QueryInterface(mf::IMFSample::kIid, sample->PutVoid());
  }

  ComPtr<qelvcam::VirtualCameraMediaSourceActivate> activate_;
  ComPtr<mf::IMFMediaSourceEx> source_;
  ComPtr<mf::IMFSampleAllocatorControl> allocatorControl_;
  ComPtr<mf::IMFVideoSampleAllocatorEx> allocator_;
  ComPtr<mf::IMFMediaStream2> stream_;
};

// Plays the main program's side of the shared frame: opens the section the source created and
// publishes packed NV12 frames in the layout's order.
class FrameWriter {
 public:
  bool Open() {
    int err = 0;
    section_ = platform::NamedSection::Open(platform::camframe::kSectionName,
                                            platform::security::kGenericRead | platform::security::kGenericWrite, &err);
    if (!section_) return false;
    view_ = section_->Map(platform::camframe::kSectionSize, true);
    return view_ != nullptr;
  }
  platform::camframe::SharedFrameHeader* header() {
    return reinterpret_cast<platform::camframe::SharedFrameHeader*>(view_->data());
  }
  // Publishes a w x h frame with luma y and chroma u, v.
  void Publish(uint32_t w, uint32_t h, uint8_t y, uint8_t u, uint8_t v) {
    std::vector<uint8_t> frame(size_t(w) * h * 3 / 2);
    std::memset(frame.data(), y, size_t(w) * h);
    for (size_t i = size_t(w) * h; i + 1 < frame.size(); i += 2) {
      frame[i] = u;
      frame[i + 1] = v;
    }
    Publish(w, h, frame);
  }
  void Publish(uint32_t w, uint32_t h, const std::vector<uint8_t>& frame) {
    auto* hd = header();
    const uint32_t s = hd->latestSeq;
    const uint32_t i = s % platform::camframe::kSlotCount;
    std::memcpy(view_->data() + platform::camframe::SlotOffset(i), frame.data(), frame.size());
    hd->slots[i].width = w;
    hd->slots[i].height = h;
    hd->slots[i].byteLength = uint32_t(frame.size());
    hd->slots[i].sequence = s + 1;
    hd->lastWriteQpc = platform::QueryPerformanceCounter();
    hd->writerActive = 1;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::atomic_ref<uint32_t>(hd->latestSeq).store(s + 1, std::memory_order_release);
  }

 private:
  std::unique_ptr<platform::NamedSection> section_;
  std::unique_ptr<platform::SectionView> view_;
};

}  // namespace vcamtest
