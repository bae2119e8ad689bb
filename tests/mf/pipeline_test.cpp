// Descriptors, picture buffers, the sample allocator, device sources and the waitable timer.
#include <gtest/gtest.h>

#include "platform/mf/pipeline/descriptors.h"
#include "platform/mf/pipeline/samples.h"
#include "platform/mf/pipeline/sensor_profile.h"
#include "platform/mf/system/device_source.h"
#include "platform/mf/system/startup.h"
#include "platform/mf/system/timer.h"

namespace {

namespace mf = platform::mf;
using platform::HResult;
using platform::S_OK;
using platform::com::ComPtr;
using platform::com::Guid;

// Builds a new type object at each call, so two calls with the same size give equal but separate
// objects.
ComPtr<mf::IMFMediaType> Nv12(uint32_t w, uint32_t h) {
  ComPtr<mf::IMFMediaType> t;
  mf::MFCreateMediaType(t.Put());
  t->SetGUID(mf::MF_MT_MAJOR_TYPE, mf::MFMediaType_Video);
  t->SetGUID(mf::MF_MT_SUBTYPE, mf::MFVideoFormat_NV12);
  mf::MFSetAttributeSize(t.Get(), mf::MF_MT_FRAME_SIZE, w, h);
  return t;
}

TEST(DescriptorTest, CloneSharesStreamsButNotSelection) {
  auto t0 = Nv12(1280, 720), t1 = Nv12(640, 480);
  mf::IMFMediaType* types[2] = {t0.Get(), t1.Get()};
  ComPtr<mf::IMFStreamDescriptor> sd;
  ASSERT_EQ(mf::MFCreateStreamDescriptor(4, 2, types, sd.Put()), S_OK);
  ComPtr<mf::IMFMediaTypeHandler> h;
  ASSERT_EQ(sd->GetMediaTypeHandler(h.Put()), S_OK);
  ComPtr<mf::IMFMediaType> current;
  // Listing types does not choose one; there is no current type until one is set.
  EXPECT_EQ(h->GetCurrentMediaType(current.Put()), mf::MF_E_NOT_INITIALIZED);
  EXPECT_EQ(h->GetMediaTypeByIndex(2, current.Put()), mf::MF_E_NO_MORE_TYPES);
  // The argument is a fresh object, so support is decided by the items of the type and not by its
  // address.
  EXPECT_EQ(h->IsMediaTypeSupported(Nv12(640, 480).Get(), nullptr), S_OK);
  EXPECT_EQ(h->IsMediaTypeSupported(Nv12(320, 240).Get(), nullptr), mf::MF_E_INVALIDMEDIATYPE);

  mf::IMFStreamDescriptor* list[1] = {sd.Get()};
  ComPtr<mf::IMFPresentationDescriptor> pd, copy;
  ASSERT_EQ(mf::MFCreatePresentationDescriptor(1, list, pd.Put()), S_OK);
  pd->SetUINT32(mf::MF_MT_AVG_BITRATE, 5);
  ASSERT_EQ(pd->Clone(copy.Put()), S_OK);
  ASSERT_EQ(copy->SelectStream(0), S_OK);
  EXPECT_EQ(copy->SelectStream(1), platform::E_INVALIDARG);
  // Starts as true, so the false expected below must have been written by the call.
  bool selected = true;
  ComPtr<mf::IMFStreamDescriptor> a, b;
  pd->GetStreamDescriptorByIndex(0, &selected, a.Put());
  EXPECT_FALSE(selected);
  copy->GetStreamDescriptorByIndex(0, &selected, b.Put());
  EXPECT_TRUE(selected);
  // Both presentations point to the same stream descriptor; only the selected flag is kept
  // separately for each.
  EXPECT_EQ(a.Get(), b.Get());
  uint32_t v = 0;
  // Attributes set before the clone are carried over to it.
  EXPECT_EQ(copy->GetUINT32(mf::MF_MT_AVG_BITRATE, &v), S_OK);
  uint32_t id = 0;
  b->GetStreamIdentifier(&id);
  EXPECT_EQ(id, 4u);
}

TEST(SampleAllocatorTest, TenSamplesOfTheTypeThatComeBackWhenReleased) {
  ComPtr<mf::IMFVideoSampleAllocatorEx> alloc;
  ASSERT_EQ(mf::MFCreateVideoSampleAllocatorEx(mf::IMFVideoSampleAllocatorEx::kIid, alloc.PutVoid()), S_OK);
  ComPtr<mf::IMFSample> s;
  // There is no pool before initialisation, and this error differs from that of an exhausted pool.
  EXPECT_EQ(alloc->AllocateSample(s.Put()), mf::MF_E_NOT_INITIALIZED);
  ASSERT_EQ(alloc->InitializeSampleAllocator(10, Nv12(1280, 720).Get()), S_OK);

  std::vector<ComPtr<mf::IMFSample>> out(10);
  for (auto& o : out) ASSERT_EQ(alloc->AllocateSample(o.Put()), S_OK);
  // The eleventh request fails at once; the pool neither grows nor waits.
  EXPECT_EQ(alloc->AllocateSample(s.Put()), mf::MF_E_SAMPLEALLOCATOR_EMPTY);

  // A returned sample comes back clean.
  out[3]->SetSampleTime(5);
  out[3]->SetUINT32(mf::MF_MT_AVG_BITRATE, 1);
  // Dropping the last reference returns the sample to the pool. It is then the only free one, so
  // the next allocation must give this marked sample back.
  out[3] = nullptr;
  ASSERT_EQ(alloc->AllocateSample(s.Put()), S_OK);
  int64_t time = 0;
  EXPECT_EQ(s->GetSampleTime(&time), mf::MF_E_NO_SAMPLE_TIMESTAMP);
  // Starts at a non-zero value, so the expected 0 has to come from GetCount.
  uint32_t n = 9;
  s->GetCount(&n);
  EXPECT_EQ(n, 0u);

  ComPtr<mf::IMFMediaBuffer> b;
  ASSERT_EQ(s->GetBufferByIndex(0, b.Put()), S_OK);
  ComPtr<mf::IMF2DBuffer2> b2;
  ASSERT_EQ(b.As(&b2), S_OK);
  uint8_t *scan0 = nullptr, *start = nullptr;
  int32_t pitch = 0;
  uint32_t length = 0;
  ASSERT_EQ(b2->Lock2DSize(mf::MF2DBuffer_LockFlags_Write, &scan0, &pitch, &start, &length), S_OK);
  // The pitch equals the width, so rows have no padding at this size.
  EXPECT_EQ(pitch, 1280);
  EXPECT_EQ(scan0, start);
  // NV12 has one luma byte per pixel and half as many chroma bytes: 921600 + 460800 = 1382400.
  EXPECT_EQ(length, 1280u * 720 * 3 / 2);
  scan0[length - 1] = 1;  // the whole picture is writable
  EXPECT_EQ(b2->Unlock2D(), S_OK);
  // Each unlock needs its own lock, so one too many is an error.
  EXPECT_EQ(b2->Unlock2D(), platform::E_UNEXPECTED);

  // Samples outlive a re-initialised or destroyed allocator.
  ASSERT_EQ(alloc->InitializeSampleAllocator(2, Nv12(640, 480).Get()), S_OK);
  // Nine samples of the first pool are released after the allocator has moved on to another type,
  // and the tenth, held by s, after the allocator is gone.
  out.clear();
  alloc = nullptr;
  s = nullptr;
}

TEST(SampleAllocatorTest, RefusesTypesWithoutAPictureFormat) {
  ComPtr<mf::IMFVideoSampleAllocatorEx> alloc;
  ASSERT_EQ(mf::MFCreateVideoSampleAllocatorEx(mf::IMFVideoSampleAllocatorEx::kIid, alloc.PutVoid()), S_OK);
  auto yuy2 = Nv12(640, 480);
  // Only the subtype changes, so the refusal below can come from nothing else.
  yuy2->SetGUID(mf::MF_MT_SUBTYPE, mf::MFVideoFormat_YUY2);
  EXPECT_EQ(alloc->InitializeSampleAllocator(10, yuy2.Get()), mf::MF_E_INVALIDMEDIATYPE);
  // A zero width is a fault of the type, while a zero sample count is a fault of the argument; the
  // codes differ accordingly.
  EXPECT_EQ(alloc->InitializeSampleAllocator(10, Nv12(0, 480).Get()), mf::MF_E_INVALIDMEDIATYPE);
  EXPECT_EQ(alloc->InitializeSampleAllocator(0, Nv12(640, 480).Get()), platform::E_INVALIDARG);
}

TEST(SensorProfileTest, FiltersPerStreamAndUniqueIds) {
  ComPtr<mf::IMFSensorProfileCollection> c;
  ASSERT_EQ(mf::MFCreateSensorProfileCollection(c.Put()), S_OK);
  ComPtr<mf::IMFSensorProfile> p, again;
  ASSERT_EQ(mf::MFCreateSensorProfile(mf::KSCAMERAPROFILE_Legacy, 0, nullptr, p.Put()), S_OK);
  // Lacks one closing parenthesis compared with the next line, which is accepted.
  EXPECT_EQ(p->AddProfileFilter(0, "((RES==;FRT<=30,1;SUT==)"), platform::E_INVALIDARG);
  EXPECT_EQ(p->AddProfileFilter(0, "((RES==;FRT<=30,1;SUT==))"), S_OK);
  ASSERT_EQ(c->AddProfile(p.Get()), S_OK);
  ASSERT_EQ(mf::MFCreateSensorProfile(mf::KSCAMERAPROFILE_Legacy, 0, nullptr, again.Put()), S_OK);
  // A separate object, but with the same profile type and index as the first, and the collection
  // refuses such duplicates.
  EXPECT_EQ(c->AddProfile(again.Get()), platform::E_INVALIDARG);
  mf::SENSORPROFILEID id{mf::KSCAMERAPROFILE_HighFrameRate, 0, 0};
  EXPECT_EQ(c->FindProfile(&id, again.Put()), mf::MF_E_NOT_FOUND);
  std::string filter;
  // The filter was added for stream 0, and stream 1 does not inherit it.
  EXPECT_EQ(p->GetProfileFilter(1, &filter), mf::MF_E_NOT_FOUND);
}

TEST(DeviceSourceTest, OpensOnlyAPresentVideoCaptureDevice) {
  ComPtr<mf::IMFAttributes> a;
  mf::MFCreateAttributes(a.Put(), 2);
  ComPtr<mf::IMFMediaSource> s;
  // The calls below get one step further each time: no source type, a source type that is not
  // video capture, a link with no device behind it, and finally a registered device.
  EXPECT_EQ(mf::MFCreateDeviceSource(a.Get(), s.Put()), mf::MF_E_ATTRIBUTENOTFOUND);
  a->SetGUID(mf::MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, mf::MFMediaType_Video);
  EXPECT_EQ(mf::MFCreateDeviceSource(a.Get(), s.Put()), platform::E_INVALIDARG);
  a->SetGUID(mf::MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, mf::MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
  a->SetString(mf::MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, "\\\\?\\USB#CAM");
  EXPECT_EQ(mf::MFCreateDeviceSource(a.Get(), s.Put()), platform::HResultFromWin32(platform::ERROR_FILE_NOT_FOUND));
  // Registered in lower case but opened and removed in upper case, so links are compared without
  // regard to case. The error of the device's own opener reaches the caller unchanged.
  mf::AddVideoCaptureDevice("\\\\?\\usb#cam", [](mf::IMFMediaSource**) { return platform::E_ACCESSDENIED; });
  EXPECT_EQ(mf::MFCreateDeviceSource(a.Get(), s.Put()), platform::E_ACCESSDENIED);
  // The registry outlives this test, so the entry must be taken out again.
  mf::RemoveVideoCaptureDevice("\\\\?\\USB#CAM");
  EXPECT_TRUE(mf::VideoCaptureDevices().empty());
}

TEST(WaitableTimerTest, FiresOnceArmedAndNotBefore) {
  auto timer = mf::WaitableTimer::Create();
  ASSERT_TRUE(timer);
  // An unarmed timer does not fire; the wait ends after its 10 ms.
  EXPECT_FALSE(timer->Wait(10));
  const int64_t before = mf::MFGetSystemTime();
  // The unit is 100 ns, so 50'000 of them make 5 ms. Wait takes milliseconds, while
  // MFGetSystemTime uses the 100 ns unit again.
  ASSERT_TRUE(timer->Arm(50'000));  // 5 ms
  EXPECT_TRUE(timer->Wait(5000));
  EXPECT_GE(mf::MFGetSystemTime(), before + 50'000);
  EXPECT_FALSE(timer->Wait(10));  // once only
}

TEST(StartupTest, CountsStartsAndChecksTheVersion) {
  EXPECT_EQ(mf::MFStartup(1), mf::MF_E_BAD_STARTUP_VERSION);
  // The process may have been started already, so the end state is compared with this value and
  // not with false.
  const bool before = mf::MFStarted();
  ASSERT_EQ(mf::MFStartup(mf::MF_VERSION), S_OK);
  ASSERT_EQ(mf::MFStartup(mf::MF_VERSION), S_OK);
  mf::MFShutdown();
  // Two starts need two shutdowns; after the first one the platform is still up.
  EXPECT_TRUE(mf::MFStarted());
  mf::MFShutdown();
  EXPECT_EQ(mf::MFStarted(), before);
}

}  // namespace
