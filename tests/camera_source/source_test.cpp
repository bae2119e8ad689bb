// The media source: its state table and the order of its events, the camera control, the
// allocator control and what holds after Shutdown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "camera_source/src/SimpleMediaSource.h"
#include "platform/mf/core/keys.h"
#include "platform/mf/pipeline/sensor_profile.h"
#include "tests/camera_source/vcam_fixture.h"

namespace vcamtest {
namespace {

using platform::S_OK;
using ::testing::ElementsAre;

// Drives a camera source through the calls its client makes and checks both the returned codes and
// the events each call queues. The fixture supplies a source that already has its allocator;
// StartStream then starts it, keeps the stream from the first event in stream_ and empties both
// queues, so a later drain shows only what the test itself caused. Anything that reads stream_,
// such as StreamState or Request, needs a start first. Source and stream queue their events
// separately, so order is checked within each queue and not between the two.
class MediaSourceTest : public SourceTest {
 protected:
  // The local starts as paused, a state no caller here expects, so a call that succeeded without
  // writing its result would still fail the comparison.
  mf::MF_STREAM_STATE StreamState() {
    mf::MF_STREAM_STATE s = mf::MF_STREAM_STATE_PAUSED;
    EXPECT_EQ(stream_->GetStreamState(&s), S_OK);
    return s;
  }
};

TEST_F(MediaSourceTest, IsLiveAndOffersOneStream) {
  uint32_t c = 0;
  EXPECT_EQ(source_->GetCharacteristics(&c), S_OK);
  // Compared for equality and not as a bit test, so an extra characteristic next to the live flag
  // would fail too.
  EXPECT_EQ(c, mf::MFMEDIASOURCE_IS_LIVE);
  auto pd = Presentation();
  uint32_t n = 0;
  ASSERT_EQ(pd->GetStreamDescriptorCount(&n), S_OK);
  EXPECT_EQ(n, 1u);
}

TEST_F(MediaSourceTest, StartsAndRestartsWithStreamEventsBeforeTheSourceEvent) {
  // The temporary descriptor lives until the end of the full statement, so the raw pointer from
  // Get stays valid for the whole call to Start.
  ASSERT_EQ(Start(Presentation().Get()), S_OK);
  mf::MediaEventType t;
  mf::PropVariant v;
  // The first events are taken one at a time because the value of MENewStream carries the stream.
  // DrainEvents keeps types only and would lose it.
  ASSERT_EQ(NextEvent(source_.Get(), &t, &v), S_OK);
  EXPECT_EQ(t, mf::MENewStream);
  // QueryInterface takes a reference of its own, so stream_ stays valid when v is overwritten by
  // the next event.
  ASSERT_EQ(v.unknown()->QueryInterface(mf::IMFMediaStream2::kIid, stream_.PutVoid()), S_OK);
  ASSERT_EQ(NextEvent(source_.Get(), &t, &v), S_OK);
  EXPECT_EQ(t, mf::MESourceStarted);
  EXPECT_EQ(v.vt(), mf::VT_I8);
  EXPECT_THAT(DrainEvents(stream_.Get()), ElementsAre(mf::MEStreamStarted));
  EXPECT_EQ(StreamState(), mf::MF_STREAM_STATE_RUNNING);

  // Started again: the stream was selected already.
  ASSERT_EQ(Start(Presentation().Get()), S_OK);
  // The restart announces an updated stream and no new one, and the next line finds the start
  // event on the stream_ kept from the first start: the client's pointer outlives a restart.
  EXPECT_THAT(DrainEvents(source_.Get()), ElementsAre(mf::MEUpdatedStream, mf::MESourceStarted));
  EXPECT_THAT(DrainEvents(stream_.Get()), ElementsAre(mf::MEStreamStarted));

  // Deselected: stopped without a stream event, and the source still reports its start.
  ASSERT_EQ(Start(Presentation(false).Get()), S_OK);
  EXPECT_THAT(DrainEvents(source_.Get()), ElementsAre(mf::MESourceStarted));
  EXPECT_THAT(DrainEvents(stream_.Get()), ElementsAre());
  // The silent stop is visible only through the state, since neither queue mentions it.
  EXPECT_EQ(StreamState(), mf::MF_STREAM_STATE_STOPPED);

  // Selected again: a new stream for the client.
  ASSERT_EQ(Start(Presentation().Get()), S_OK);
  // Only the types matter here; stream_ is not taken again from this event, so it still holds the
  // pointer from the first start.
  EXPECT_THAT(DrainEvents(source_.Get()), ElementsAre(mf::MENewStream, mf::MESourceStarted));
}

TEST_F(MediaSourceTest, StopStopsEveryStreamAndOnlyFromStarted) {
  // Nothing has been started yet. The same answer comes back further down for a second stop, so a
  // stopped source counts as not started.
  EXPECT_EQ(source_->Stop(), mf::MF_E_INVALID_STATE_TRANSITION);
  StartStream();
  ASSERT_EQ(source_->Stop(), S_OK);
  EXPECT_THAT(DrainEvents(source_.Get()), ElementsAre(mf::MESourceStopped));
  EXPECT_THAT(DrainEvents(stream_.Get()), ElementsAre(mf::MEStreamStopped));
  EXPECT_EQ(source_->Stop(), mf::MF_E_INVALID_STATE_TRANSITION);
  ComPtr<mf::IMFSample> sample;
  // Request hands back the failure of RequestSample before it looks for an event. The code is the
  // one for a stream that is not running, which differs from the shutdown code.
  EXPECT_EQ(Request(&sample), mf::MF_E_INVALIDREQUEST);
}

// The refused calls all go to one source, and its queue is examined once after the last of them;
// an event left by any of them would show up there.
TEST_F(MediaSourceTest, RefusedStartsQueueNothing) {
  auto pd = Presentation();
  const mf::PropVariant position;
  // Any identifier other than the null one will do. The descriptor and position passed with it are
  // valid, which leaves the time format as the only ground for refusal.
  const Guid otherFormat = platform::com::MakeGuid("11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(source_->Start(pd.Get(), &otherFormat, &position), mf::MF_E_UNSUPPORTED_TIME_FORMAT);
  EXPECT_EQ(source_->Start(nullptr, nullptr, &position), platform::E_INVALIDARG);
  EXPECT_EQ(source_->Start(pd.Get(), nullptr, nullptr), platform::E_INVALIDARG);

  // A descriptor of two streams does not match the source.
  bool selected = false;
  ComPtr<mf::IMFStreamDescriptor> sd;
  ASSERT_EQ(pd->GetStreamDescriptorByIndex(0, &selected, sd.Put()), S_OK);
  // The same descriptor is listed twice, so each entry is valid by itself and only the count, two
  // against the source's one, is wrong.
  mf::IMFStreamDescriptor* two[2] = {sd.Get(), sd.Get()};
  ComPtr<mf::IMFPresentationDescriptor> pd2;
  ASSERT_EQ(mf::MFCreatePresentationDescriptor(2, two, pd2.Put()), S_OK);
  EXPECT_EQ(source_->Start(pd2.Get(), nullptr, &position), platform::E_INVALIDARG);

  EXPECT_THAT(DrainEvents(source_.Get()), ElementsAre());
  // A pointer to the null identifier is accepted just as a null pointer is. The descriptor is the
  // one used in the refused calls, so those did not spoil it or the source.
  EXPECT_EQ(source_->Start(pd.Get(), &platform::com::kGuidNull, &position), S_OK);
}

TEST_F(MediaSourceTest, StartWithoutAnAllocatorFails) {
  // A second source from the same activation object. The fixture handed its allocator to source_
  // only, so this one has none.
  ComPtr<mf::IMFMediaSourceEx> bare;
  ASSERT_EQ(activate_->ActivateObject(mf::IMFMediaSourceEx::kIid, bare.PutVoid()), S_OK);
  // Presentation always asks source_, so the descriptor is built here from the source under test.
  // Stream 0 is selected so that the start has a stream to bring up, which is where the allocator
  // is needed.
  auto pd = [&] {
    ComPtr<mf::IMFPresentationDescriptor> p;
    bare->CreatePresentationDescriptor(p.Put());
    p->SelectStream(0);
    return p;
  }();
  const mf::PropVariant position;
  EXPECT_EQ(bare->Start(pd.Get(), nullptr, &position), platform::E_POINTER);
  // TearDown shuts down source_ only, so this source has to be shut down here.
  bare->Shutdown();
}

TEST_F(MediaSourceTest, PauseIsAlwaysRefused) {
  EXPECT_EQ(source_->Pause(), mf::MF_E_INVALID_STATE_TRANSITION);
  StartStream();
  EXPECT_EQ(source_->Pause(), mf::MF_E_INVALID_STATE_TRANSITION);
  source_->Shutdown();
  // Even after Shutdown the answer is the transition error and not the shutdown code, which sets
  // Pause apart from the calls in the next test.
  EXPECT_EQ(source_->Pause(), mf::MF_E_INVALID_STATE_TRANSITION);
}

TEST_F(MediaSourceTest, AfterShutdownEveryCheckedCallAnswersShutdown) {
  StartStream();
  // The descriptor and both extra interfaces are fetched while the source is alive. Afterwards
  // CreatePresentationDescriptor fails, and Start would have no valid descriptor to be tried with.
  auto taken = Presentation();
  ComPtr<mf::IKsControl> ks;
  ASSERT_EQ(source_.As(&ks), S_OK);
  ComPtr<mf::IMFGetService> gs;
  ASSERT_EQ(source_.As(&gs), S_OK);

  // A client waiting for an event wakes up.
  std::atomic<HResult> waited{S_OK};
  // With flags of 0 GetEvent blocks, and StartStream left the queue empty, so the thread stays in
  // the call until Shutdown ends it.
  std::thread waiter([&] {
    ComPtr<mf::IMFMediaEvent> e;
    waited = source_->GetEvent(0, e.Put());
  });
  // Gives the thread time to enter the wait. If it is late, the check still passes, because
  // GetEvent answers with the same code after Shutdown.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(source_->Shutdown(), S_OK);
  // The join comes before the load, so the result is final, and it ends the thread's use of the
  // captured locals.
  waiter.join();
  EXPECT_EQ(waited.load(), mf::MF_E_SHUTDOWN);

  const mf::PropVariant position;
  ComPtr<mf::IMFPresentationDescriptor> pd;
  ComPtr<mf::IMFMediaEvent> e;
  ComPtr<mf::IMFAttributes> a;
  uint32_t c = 0, returned = 0, id = 0;
  mf::MFSampleAllocatorUsage usage;
  void* obj = nullptr;
  mf::KSPROPERTY prop{qelvcam::kColorMaskPropertySet, 0, mf::KSPROPERTY_TYPE_GET};
  uint32_t mask = 0;
  EXPECT_EQ(source_->Start(taken.Get(), nullptr, &position), mf::MF_E_SHUTDOWN);
  EXPECT_EQ(source_->Stop(), mf::MF_E_SHUTDOWN);
  // Asked without waiting, so a source that forgot its shutdown would return a wrong code here
  // instead of hanging the test.
  EXPECT_EQ(source_->GetEvent(mf::MF_EVENT_FLAG_NO_WAIT, e.Put()), mf::MF_E_SHUTDOWN);
  EXPECT_EQ(source_->CreatePresentationDescriptor(pd.Put()), mf::MF_E_SHUTDOWN);
  EXPECT_EQ(source_->GetCharacteristics(&c), mf::MF_E_SHUTDOWN);
  EXPECT_EQ(source_->GetSourceAttributes(a.Put()), mf::MF_E_SHUTDOWN);
  EXPECT_EQ(source_->GetStreamAttributes(0, a.Put()), mf::MF_E_SHUTDOWN);
  EXPECT_EQ(gs->GetService(platform::com::kGuidNull, IUnknown::kIid, &obj), mf::MF_E_SHUTDOWN);
  EXPECT_EQ(ks->KsProperty(&prop, sizeof prop, &mask, sizeof mask, &returned), mf::MF_E_SHUTDOWN);
  EXPECT_EQ(allocatorControl_->SetDefaultAllocator(0, allocator_.Get()), mf::MF_E_SHUTDOWN);
  EXPECT_EQ(allocatorControl_->GetAllocatorUsage(0, &id, &usage), mf::MF_E_SHUTDOWN);
  // A repeated Shutdown succeeds, which TearDown relies on when it shuts the same source down once
  // more.
  EXPECT_EQ(source_->Shutdown(), S_OK);

  // The stream went down with its source.
  mf::MF_STREAM_STATE st;
  ComPtr<mf::IMFMediaSource> parent;
  ComPtr<mf::IMFStreamDescriptor> sd;
  // stream_ holds its own reference, so the object is still there to be called although its source
  // has gone down.
  EXPECT_EQ(stream_->RequestSample(nullptr), mf::MF_E_SHUTDOWN);
  EXPECT_EQ(stream_->GetStreamState(&st), mf::MF_E_SHUTDOWN);
  EXPECT_EQ(stream_->SetStreamState(mf::MF_STREAM_STATE_RUNNING), mf::MF_E_SHUTDOWN);
  EXPECT_EQ(stream_->GetMediaSource(parent.Put()), mf::MF_E_SHUTDOWN);
  EXPECT_EQ(stream_->GetStreamDescriptor(sd.Put()), mf::MF_E_SHUTDOWN);
  EXPECT_EQ(stream_->GetEvent(mf::MF_EVENT_FLAG_NO_WAIT, e.Put()), mf::MF_E_SHUTDOWN);
  EXPECT_EQ(stream_->QueueEvent(mf::MEUnknown, platform::com::kGuidNull, S_OK, nullptr), mf::MF_E_SHUTDOWN);
}

TEST_F(MediaSourceTest, ServicesAreNotOffered) {
  ComPtr<mf::IMFGetService> gs;
  ASSERT_EQ(source_.As(&gs), S_OK);
  // A non-null start value makes the clearing visible: with nullptr here, the check that the
  // failed call resets the output would pass without it.
  void* obj = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(gs->GetService(mf::MF_MT_SUBTYPE, IUnknown::kIid, &obj), mf::MF_E_UNSUPPORTED_SERVICE);
  EXPECT_EQ(obj, nullptr);
  EXPECT_EQ(gs->GetService(mf::MF_MT_SUBTYPE, IUnknown::kIid, nullptr), platform::E_POINTER);
  EXPECT_EQ(source_->SetD3DManager(nullptr), platform::E_NOTIMPL);
}

TEST_F(MediaSourceTest, ColourMaskControl) {
  ComPtr<mf::IKsControl> ks;
  ASSERT_EQ(source_.As(&ks), S_OK);
  using platform::HResultFromWin32;
  const HResult moreData = HResultFromWin32(platform::ERROR_MORE_DATA);
  const HResult insufficient = HResultFromWin32(platform::ERROR_INSUFFICIENT_BUFFER);
  const HResult setNotFound = HResultFromWin32(mf::ERROR_SET_NOT_FOUND);
  const Guid kSet = qelvcam::kColorMaskPropertySet;
  const Guid other = mf::MF_MT_SUBTYPE;

  // One call to KsProperty and what it should give. Without withData a null buffer is passed,
  // without withReturned a null count, and in that case the expected count is not compared.
  struct Case {
    const char* what;
    Guid set;
    uint32_t id, flags, propertyLength;
    bool withData;
    uint32_t dataLength;
    bool withReturned;
    HResult hr;
    uint32_t returned;
  };
  // The header length of 24 is a 16-byte set identifier plus two 4-byte fields, and the mask takes
  // 4 bytes. An expected count of 99 means the call left it untouched. A null buffer of length 0
  // asks for the size and gets 4 with "more data"; a 2-byte buffer is too small but also learns
  // the 4; a real buffer of length 0 fails with the count still at 99.
  const Case cases[] = {
      {"size query", kSet, 0, mf::KSPROPERTY_TYPE_GET, 24, false, 0, true, moreData, 4},
      {"size query without a count", kSet, 0, mf::KSPROPERTY_TYPE_GET, 24, false, 0, false, platform::E_POINTER, 99},
      {"short header", kSet, 0, mf::KSPROPERTY_TYPE_GET, 23, true, 4, true, platform::E_INVALIDARG, 99},
      {"other set", other, 0, mf::KSPROPERTY_TYPE_GET, 24, true, 4, true, setNotFound, 99},
      {"other id", kSet, 1, mf::KSPROPERTY_TYPE_GET, 24, true, 4, true, setNotFound, 99},
      {"no data", kSet, 0, mf::KSPROPERTY_TYPE_GET, 24, false, 4, true, platform::E_POINTER, 99},
      {"empty data", kSet, 0, mf::KSPROPERTY_TYPE_GET, 24, true, 0, true, insufficient, 99},
      {"short data", kSet, 0, mf::KSPROPERTY_TYPE_GET, 24, true, 2, true, insufficient, 4},
      {"neither get nor set", kSet, 0, 0, 24, true, 4, true, platform::E_INVALIDARG, 99},
      {"get", kSet, 0, mf::KSPROPERTY_TYPE_GET, 24, true, 4, true, S_OK, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mf::KSPROPERTY p{c.set, c.id, c.flags};
    // The count is reset to 99 for each case, so a value written by one case cannot satisfy the
    // next.
    uint32_t data = 0, returned = 99;
    EXPECT_EQ(ks->KsProperty(&p, c.propertyLength, c.withData ? &data : nullptr, c.dataLength,
                             c.withReturned ? &returned : nullptr),
              c.hr);
    if (c.withReturned) {
      EXPECT_EQ(returned, c.returned);
    }
  }

  uint32_t mask = 0x00FF00, returned = 99;
  mf::KSPROPERTY set{kSet, 0, mf::KSPROPERTY_TYPE_SET};
  EXPECT_EQ(ks->KsProperty(&set, sizeof set, &mask, sizeof mask, &returned), S_OK);
  // A set returns no data, so the count goes from 99 to 0.
  EXPECT_EQ(returned, 0u);
  mf::KSPROPERTY get{kSet, 0, mf::KSPROPERTY_TYPE_GET};
  uint32_t read = 0;
  EXPECT_EQ(ks->KsProperty(&get, sizeof get, &read, sizeof read, &returned), S_OK);
  // The value passes through the source: read began at 0 and comes back as the mask set above.
  EXPECT_EQ(read, 0x00FF00u);
  // The header is the one the get above accepted, so the refusal concerns methods and events as
  // such.
  EXPECT_EQ(ks->KsMethod(&get, sizeof get, nullptr, 0, &returned), setNotFound);
  EXPECT_EQ(ks->KsEvent(&get, sizeof get, nullptr, 0, &returned), setNotFound);
}

// The control walks the streams; Shutdown empties their list at the same time.
TEST_F(MediaSourceTest, ColourMaskRacesShutdownSafely) {
  // Each round makes a new source, since one source can be shut down only once with effect;
  // repeating it varies how the two threads interleave.
  for (int round = 0; round < 20; ++round) {
    ComPtr<mf::IMFMediaSourceEx> source;
    ASSERT_EQ(activate_->ActivateObject(mf::IMFMediaSourceEx::kIid, source.PutVoid()), S_OK);
    ComPtr<mf::IKsControl> ks;
    ASSERT_EQ(source.As(&ks), S_OK);
    // Holds the control thread back until this thread is about to call Shutdown. Otherwise thread
    // creation could decide the order and the calls might not overlap.
    std::atomic<bool> go{false};
    std::atomic<int> shutdownAnswers{0};
    std::thread control([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 2000; ++i) {
        uint32_t mask = uint32_t(i), returned = 0;
        // Odd rounds set the mask and even rounds get it, so both paths meet the shutdown.
        mf::KSPROPERTY p{qelvcam::kColorMaskPropertySet, 0, i % 2 ? mf::KSPROPERTY_TYPE_SET : mf::KSPROPERTY_TYPE_GET};
        const HResult hr = ks->KsProperty(&p, sizeof p, &mask, sizeof mask, &returned);
        // Either answer is right, depending on who came first; any other code fails. A failed
        // assertion leaves only the lambda, so the join below still returns.
        ASSERT_TRUE(hr == S_OK || hr == mf::MF_E_SHUTDOWN) << std::hex << hr;
        if (hr == mf::MF_E_SHUTDOWN) ++shutdownAnswers;
      }
    });
    go = true;
    std::this_thread::yield();
    source->Shutdown();
    // The thread uses locals of this round by reference, so it must end before they go out of
    // scope.
    control.join();
    uint32_t mask = 0, returned = 0;
    mf::KSPROPERTY p{qelvcam::kColorMaskPropertySet, 0, mf::KSPROPERTY_TYPE_GET};
    // With Shutdown done and the other thread gone there is no race left, and only one answer is
    // accepted.
    EXPECT_EQ(ks->KsProperty(&p, sizeof p, &mask, sizeof mask, &returned), mf::MF_E_SHUTDOWN);
  }
}

TEST_F(MediaSourceTest, AllocatorControl) {
  // Both outputs begin with values that differ from the expected ones, 99 against 0 and "does not
  // allocate" against "uses provided allocator", so an unwritten output is noticed.
  uint32_t input = 99;
  mf::MFSampleAllocatorUsage usage = mf::MFSampleAllocatorUsage_DoesNotAllocate;
  EXPECT_EQ(allocatorControl_->GetAllocatorUsage(0, &input, &usage), S_OK);
  EXPECT_EQ(usage, mf::MFSampleAllocatorUsage_UsesProvidedAllocator);
  EXPECT_EQ(input, 0u);
  EXPECT_EQ(allocatorControl_->GetAllocatorUsage(1, &input, &usage), mf::MF_E_NOT_FOUND);
  EXPECT_EQ(allocatorControl_->GetAllocatorUsage(0, nullptr, &usage), platform::E_POINTER);

  EXPECT_EQ(allocatorControl_->SetDefaultAllocator(1, allocator_.Get()), mf::MF_E_NOT_FOUND);
  EXPECT_EQ(allocatorControl_->SetDefaultAllocator(0, nullptr), platform::E_POINTER);
  // An attribute store is a valid object without the allocator interface, so this exercises the
  // interface query and not the null check before it.
  ComPtr<mf::IMFAttributes> notAnAllocator;
  mf::MFCreateAttributes(notAnAllocator.Put(), 1);
  EXPECT_EQ(allocatorControl_->SetDefaultAllocator(0, notAnAllocator.Get()), platform::E_NOINTERFACE);

  StartStream();
  // The allocator cannot be replaced while the stream runs. Stopping is enough to allow it again,
  // as the last check shows, even with the same allocator.
  EXPECT_EQ(allocatorControl_->SetDefaultAllocator(0, allocator_.Get()), mf::MF_E_INVALIDREQUEST);
  ASSERT_EQ(source_->Stop(), S_OK);
  EXPECT_EQ(allocatorControl_->SetDefaultAllocator(0, allocator_.Get()), S_OK);
}

TEST_F(MediaSourceTest, StreamAttributesDescribeAColourCaptureStream) {
  ComPtr<mf::IMFAttributes> a;
  EXPECT_EQ(source_->GetStreamAttributes(1, a.Put()), mf::MF_E_NOT_FOUND);
  ASSERT_EQ(source_->GetStreamAttributes(0, a.Put()), S_OK);
  Guid category;
  // The start values differ from the expected ones, above all 9 for the identifier, where the
  // right answer is 0.
  uint32_t id = 9, shared = 0, types = 0;
  EXPECT_EQ(a->GetGUID(mf::MF_DEVICESTREAM_STREAM_CATEGORY, &category), S_OK);
  EXPECT_EQ(category, mf::PINNAME_VIDEO_CAPTURE);
  EXPECT_EQ(a->GetUINT32(mf::MF_DEVICESTREAM_STREAM_ID, &id), S_OK);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(a->GetUINT32(mf::MF_DEVICESTREAM_FRAMESERVER_SHARED, &shared), S_OK);
  EXPECT_EQ(shared, 1u);
  EXPECT_EQ(a->GetUINT32(mf::MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES, &types), S_OK);
  EXPECT_EQ(types, mf::MFFrameSourceTypes_Color);
}

}  // namespace
}  // namespace vcamtest
