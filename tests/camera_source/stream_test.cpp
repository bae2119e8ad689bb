// The media stream: its formats, its states, and the pacing of sample requests against the
// shared frame's writer.
#include <gtest/gtest.h>

#include "camera_source/src/SimpleMediaStream.h"
#include "platform/mf/core/keys.h"
#include "tests/camera_source/vcam_fixture.h"

namespace vcamtest {
namespace {

using platform::S_OK;

// Checks what one stream delivers and when, by comparing sample times with the system clock in
// units of 100 ns, where kFrame is one frame at 30 per second. StartStream has to come before the
// first Request. RequestSample does its waiting inside the call, and Request then takes the
// finished sample from the queue without waiting. Where a test needs new pictures, a FrameWriter
// publishes them into the shared section between requests, and FirstLuma tells which picture
// arrived.
int64_t TimeOf(mf::IMFSample* s) {
  int64_t t = 0;
  EXPECT_EQ(s->GetSampleTime(&t), S_OK);
  return t;
}

// The first luma byte of a sample's picture, and its width from the pitch.
uint8_t FirstLuma(mf::IMFSample* s, int32_t* pitch = nullptr, uint32_t* length = nullptr) {
  ComPtr<mf::IMFMediaBuffer> b;
  s->GetBufferByIndex(0, b.Put());
  ComPtr<mf::IMF2DBuffer2> b2;
  b.As(&b2);
  uint8_t *scan0 = nullptr, *start = nullptr;
  int32_t p = 0;
  uint32_t n = 0;
  // The lock yields the first row, the pitch and the total length together. NV12 has one luma byte
  // per pixel, so the pitch equals the width when rows carry no padding.
  b2->Lock2DSize(mf::MF2DBuffer_LockFlags_Read, &scan0, &p, &start, &n);
  // The byte is copied out before the unlock, because scan0 may be used only while the buffer is
  // locked.
  const uint8_t v = scan0[0];
  b2->Unlock2D();
  if (pitch) *pitch = p;
  if (length) *length = n;
  return v;
}

// Adds nothing to the fixture; the separate type gives these tests a suite name of their own.
class MediaStreamTest : public SourceTest {};

TEST_F(MediaStreamTest, OffersThreeNv12FormatsWith720pCurrent) {
  auto pd = Presentation();
  bool selected = false;
  ComPtr<mf::IMFStreamDescriptor> sd;
  ASSERT_EQ(pd->GetStreamDescriptorByIndex(0, &selected, sd.Put()), S_OK);
  ComPtr<mf::IMFMediaTypeHandler> h;
  ASSERT_EQ(sd->GetMediaTypeHandler(h.Put()), S_OK);
  uint32_t count = 0;
  ASSERT_EQ(h->GetMediaTypeCount(&count), S_OK);
  ASSERT_EQ(count, 3u);
  // Width, height and bit rate in the order of offer. NV12 takes 12 bits per pixel, so at 30
  // frames per second 1280 x 720 x 12 x 30 = 331,776,000.
  const uint32_t expected[3][3] = {{1280, 720, 331'776'000}, {1920, 1080, 746'496'000}, {640, 480, 110'592'000}};
  for (uint32_t i = 0; i < 3; ++i) {
    ComPtr<mf::IMFMediaType> t;
    ASSERT_EQ(h->GetMediaTypeByIndex(i, t.Put()), S_OK);
    uint32_t w = 0, hh = 0, num = 0, den = 0, bitrate = 0, interlace = 0;
    Guid sub;
    EXPECT_EQ(t->GetGUID(mf::MF_MT_SUBTYPE, &sub), S_OK);
    EXPECT_EQ(sub, mf::MFVideoFormat_NV12);
    mf::MFGetAttributeSize(t.Get(), mf::MF_MT_FRAME_SIZE, &w, &hh);
    mf::MFGetAttributeRatio(t.Get(), mf::MF_MT_FRAME_RATE, &num, &den);
    t->GetUINT32(mf::MF_MT_AVG_BITRATE, &bitrate);
    t->GetUINT32(mf::MF_MT_INTERLACE_MODE, &interlace);
    EXPECT_EQ(w, expected[i][0]);
    EXPECT_EQ(hh, expected[i][1]);
    EXPECT_EQ(bitrate, expected[i][2]);
    EXPECT_EQ(num, 30u);
    EXPECT_EQ(den, 1u);
    EXPECT_EQ(interlace, mf::MFVideoInterlace_Progressive);
  }
  ComPtr<mf::IMFMediaType> current;
  // Presentation was called without a type index and so left the current type alone; this is the
  // source's own default.
  ASSERT_EQ(h->GetCurrentMediaType(current.Put()), S_OK);
  uint32_t w = 0, hh = 0;
  mf::MFGetAttributeSize(current.Get(), mf::MF_MT_FRAME_SIZE, &w, &hh);
  EXPECT_EQ(w, 1280u);
  EXPECT_EQ(hh, 720u);
}

TEST_F(MediaStreamTest, StateTable) {
  StartStream();
  ComPtr<mf::IMFSample> s;
  // One requested transition, its answer, the state that holds afterwards and what a sample
  // request then gives.
  struct Step {
    mf::MF_STREAM_STATE to;
    HResult hr;
    mf::MF_STREAM_STATE after;
    HResult request;
  };
  const auto STOPPED = mf::MF_STREAM_STATE_STOPPED, PAUSED = mf::MF_STREAM_STATE_PAUSED,
             RUNNING = mf::MF_STREAM_STATE_RUNNING;
  // The steps build on each other: each begins in the state the previous one left, so their order
  // is part of the test. Paused is reached from running but refused from stopped, stopping twice
  // is accepted, and the unknown value 7 is refused with the stream still running.
  const Step steps[] = {
      {PAUSED, S_OK, PAUSED, mf::MF_E_INVALIDREQUEST},
      {RUNNING, S_OK, RUNNING, S_OK},
      {STOPPED, S_OK, STOPPED, mf::MF_E_INVALIDREQUEST},
      {PAUSED, mf::MF_E_INVALID_STATE_TRANSITION, STOPPED, mf::MF_E_INVALIDREQUEST},
      {STOPPED, S_OK, STOPPED, mf::MF_E_INVALIDREQUEST},
      {RUNNING, S_OK, RUNNING, S_OK},
      {mf::MF_STREAM_STATE(7), mf::MF_E_INVALID_STATE_TRANSITION, RUNNING, S_OK},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(testing::Message() << "to " << st.to);
    EXPECT_EQ(stream_->SetStreamState(st.to), st.hr);
    mf::MF_STREAM_STATE now;
    EXPECT_EQ(stream_->GetStreamState(&now), S_OK);
    EXPECT_EQ(now, st.after);
    // Request also removes the sample event it causes, so the queue is empty after the loop unless
    // a state change put something there.
    EXPECT_EQ(Request(&s), st.request);
  }
  // State changes never queue stream events.
  EXPECT_TRUE(DrainEvents(stream_.Get()).empty());
  EXPECT_EQ(stream_->GetStreamState(nullptr), platform::E_INVALIDARG);
}

TEST_F(MediaStreamTest, WithoutAWriterSamplesComeTwoFrameTimesApart) {
  StartStream();
  ComPtr<mf::IMFSample> first, second;
  // Taken before the first request, so it is no later than the start of the pace. The second
  // sample must then be at least 2 x 333,333 = 666,666 units, about 67 ms, after it.
  const int64_t before = mf::MFGetSystemTime();
  // Any object can serve as a token; this one is used only for its identity.
  auto token = platform::com::MakeObject<qelvcam::VirtualCameraMediaSourceActivate>();
  ASSERT_EQ(Request(&first, token->Identity()), S_OK);
  ASSERT_EQ(Request(&second), S_OK);
  // The pace starts when the first request began producing; without a new frame it waits the
  // full two frame times.
  EXPECT_GE(TimeOf(second.Get()), before + 2 * kFrame);
  EXPECT_LT(TimeOf(second.Get()) - TimeOf(first.Get()), 30 * kFrame);  // generous: it does not hang
  int64_t duration = 0;
  EXPECT_EQ(second->GetSampleDuration(&duration), S_OK);
  EXPECT_EQ(duration, kFrame);
  ComPtr<IUnknown> carried;
  EXPECT_EQ(first->GetUnknown(mf::MFSampleExtension_Token, IUnknown::kIid, carried.PutVoid()), S_OK);
  // Comparing pointers is valid because COM gives one object the same IUnknown pointer on each
  // query.
  EXPECT_EQ(carried.Get(), token->Identity());
  // The second request passed no token, and the first one's does not carry over to its sample.
  EXPECT_EQ(second->GetUnknown(mf::MFSampleExtension_Token, IUnknown::kIid, carried.PutVoid()),
            mf::MF_E_ATTRIBUTENOTFOUND);
}

TEST_F(MediaStreamTest, NewFramesAreDeliveredOnceTheMinimumGapHasPassed) {
  StartStream();
  FrameWriter writer;
  // Opening comes after the source exists, since the source creates the section that the writer
  // opens.
  ASSERT_TRUE(writer.Open());
  ComPtr<mf::IMFSample> first, s;
  const int64_t before = mf::MFGetSystemTime();
  ASSERT_EQ(Request(&first), S_OK);
  EXPECT_EQ(FirstLuma(first.Get()) == 32 || FirstLuma(first.Get()) == 210, true);  // the bar
  constexpr int kFrames = 10;
  for (int i = 1; i <= kFrames; ++i) {
    // The luma runs from 101 to 110, different for each frame and from both values accepted above,
    // so a repeated or skipped frame is recognised. The size is that of the current format.
    writer.Publish(1280, 720, uint8_t(100 + i), 128, 128);
    ASSERT_EQ(Request(&s), S_OK);
    EXPECT_EQ(FirstLuma(s.Get()), 100 + i);
  }
  // The first request came before any frame was published, so it counts as a read but not as a
  // real one: 11 reads, 10 of them real.
  EXPECT_EQ(writer.header()->readRealCount, uint32_t(kFrames));
  EXPECT_EQ(writer.header()->readCount, uint32_t(kFrames + 1));
  // Never closer than 0.8 frame times; each new frame ends the wait early, so the run is
  // clearly shorter than without a writer (two frame times each).
  EXPECT_GE(TimeOf(s.Get()), before + kFrames * (kFrame * 8 / 10));
  // With ten frames the lower bound is 10 x 266,666 = 2,666,660 units and this upper bound is 10 x
  // 666,666 = 6,666,660, roughly 0.27 and 0.67 seconds.
  EXPECT_LT(TimeOf(s.Get()) - TimeOf(first.Get()), kFrames * 2 * kFrame);
}

TEST_F(MediaStreamTest, ANewFormatReconfiguresAndRestartsThePace) {
  StartStream();
  ComPtr<mf::IMFSample> s;
  ASSERT_EQ(Request(&s), S_OK);
  int32_t pitch = 0;
  uint32_t length = 0;
  FirstLuma(s.Get(), &pitch, &length);
  EXPECT_EQ(pitch, 1280);
  EXPECT_EQ(length, 1280u * 720 * 3 / 2);

  // Each switch of format starts the pace over: the next sample comes at once, not two frame
  // times after the last (no writer here), so four requests take clearly less than that.
  int64_t requesting = 0;
  for (int i = 0; i < 4; ++i) {
    // Goes 2, 0, 2, 0. The stream begins at index 0, so every start in the loop really changes the
    // format.
    const int index = i % 2 == 0 ? 2 : 0;
    ASSERT_EQ(Start(Presentation(true, index).Get()), S_OK);
    EXPECT_EQ(DrainEvents(source_.Get()), (std::vector<mf::MediaEventType>{mf::MEUpdatedStream, mf::MESourceStarted}));
    // This drain is also needed for the request below: Request takes the next event in the queue,
    // which must be the sample and not the stream's start.
    EXPECT_EQ(DrainEvents(stream_.Get()), (std::vector<mf::MediaEventType>{mf::MEStreamStarted}));
    // Read after Start has returned, so the time spent reconfiguring is not counted as waiting.
    const int64_t before = mf::MFGetSystemTime();
    ASSERT_EQ(Request(&s), S_OK);
    requesting += TimeOf(s.Get()) - before;
    FirstLuma(s.Get(), &pitch, &length);
    EXPECT_EQ(pitch, index == 2 ? 640 : 1280);
    // The length follows the format: 640 x 480 x 3 / 2 = 460,800 bytes against 1,382,400 for 720p.
    EXPECT_EQ(length, index == 2 ? 640u * 480 * 3 / 2 : 1280u * 720 * 3 / 2);
  }
  EXPECT_LT(requesting, 4 * 2 * kFrame);
}

TEST_F(MediaStreamTest, AllTenSamplesOutRefusesTheNextRequest) {
  StartStream();
  FrameWriter writer;
  ASSERT_TRUE(writer.Open());
  // Holding the references keeps the samples from going back to the allocator, which is what uses
  // it up.
  std::vector<ComPtr<mf::IMFSample>> held(10);
  for (int i = 0; i < 10; ++i) {
    writer.Publish(640, 480, uint8_t(i), 128, 128);  // keeps the pace short
    ASSERT_EQ(Request(&held[size_t(i)]), S_OK) << i;
  }
  writer.Publish(640, 480, 10, 128, 128);
  // Called directly and not through Request, so the code is plainly that of RequestSample; the
  // next line shows that the refusal queues no event.
  EXPECT_EQ(stream_->RequestSample(nullptr), mf::MF_E_SAMPLEALLOCATOR_EMPTY);
  EXPECT_TRUE(DrainEvents(stream_.Get()).empty());
  // Drops the last reference the test holds to one sample. That one returning is enough for the
  // next request.
  held.pop_back();
  ComPtr<mf::IMFSample> again;
  EXPECT_EQ(Request(&again), S_OK);
}

TEST_F(MediaStreamTest, AStreamThatAllocatesItselfNeedsNoAllocator) {
  for (auto usage : {mf::MFSampleAllocatorUsage_UsesProvidedAllocator, mf::MFSampleAllocatorUsage_UsesCustomAllocator}) {
    // Made directly and not by the source, so no allocator reaches it unless the test hands one
    // over.
    auto stream = platform::com::MakeObject<qelvcam::SimpleMediaStream>();
    EXPECT_EQ(stream->Initialize(nullptr, 0, usage), platform::E_INVALIDARG);
    // Works on the same object that just refused a null source, so a failed Initialize can be
    // repeated.
    ASSERT_EQ(stream->Initialize(source_.Get(), 0, usage), S_OK);
    ComPtr<mf::IMFStreamDescriptor> sd;
    ASSERT_EQ(stream->GetStreamDescriptor(sd.Put()), S_OK);
    ComPtr<mf::IMFMediaTypeHandler> h;
    sd->GetMediaTypeHandler(h.Put());
    ComPtr<mf::IMFMediaType> t;
    h->GetCurrentMediaType(t.Put());
    EXPECT_EQ(stream->Start(nullptr), platform::E_INVALIDARG);
    // Same stream, same type, no allocator: only the usage decides. One that expects a provided
    // allocator fails with E_POINTER, one with its own starts.
    EXPECT_EQ(stream->Start(t.Get()),
              usage == mf::MFSampleAllocatorUsage_UsesProvidedAllocator ? platform::E_POINTER : S_OK);
    // source_ did not create this stream, so the shutdown in TearDown is not relied on to reach
    // it.
    stream->Shutdown();
  }
}

}  // namespace
}  // namespace vcamtest
