// Event queues: waiting, callbacks and shutdown.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "platform/mf/core/events.h"

namespace {

namespace mf = platform::mf;
using platform::HResult;
using platform::S_OK;
using platform::com::ComPtr;

ComPtr<mf::IMFMediaEventQueue> Queue() {
  ComPtr<mf::IMFMediaEventQueue> q;
  EXPECT_EQ(mf::MFCreateEventQueue(q.Put()), S_OK);
  return q;
}

// Falls back to MEUnknown when GetType writes nothing.
mf::MediaEventType TypeOf(mf::IMFMediaEvent* e) {
  mf::MediaEventType t = mf::MEUnknown;
  e->GetType(&t);
  return t;
}

// Ends the get it was invoked for and hands over the outcome.
class Catcher final : public platform::com::Object<mf::IMFAsyncCallback> {
 public:
  explicit Catcher(mf::IMFMediaEventQueue* q) : queue_(q) {}
  HResult GetParameters(uint32_t*, uint32_t*) override { return platform::E_NOTIMPL; }
  HResult Invoke(mf::IMFAsyncResult* result) override {
    ComPtr<mf::IMFMediaEvent> e;
    // Invoke only signals that the request is over. EndGetEvent fetches the event or the reason
    // for failure, and after a shutdown there is no event to read a type from.
    const HResult hr = queue_->EndGetEvent(result, e.Put());
    outcome.set_value({hr, e ? TypeOf(e.Get()) : mf::MEUnknown});
    return S_OK;
  }
  // A promise can be set once, so each Catcher serves a single request.
  std::promise<std::pair<HResult, mf::MediaEventType>> outcome;

 private:
  // Holds a reference, so the queue still exists when Invoke needs it.
  ComPtr<mf::IMFMediaEventQueue> queue_;
};

TEST(EventQueueTest, EventsComeInOrderAndNoWaitSaysWhenThereIsNone) {
  auto q = Queue();
  ComPtr<mf::IMFMediaEvent> e;
  // Without this flag the call would block for good, as nothing has been queued yet.
  EXPECT_EQ(q->GetEvent(mf::MF_EVENT_FLAG_NO_WAIT, e.Put()), mf::MF_E_NO_EVENTS_AVAILABLE);
  const mf::PropVariant v = mf::PropVariant::Int64(-5);
  ASSERT_EQ(q->QueueEventParamVar(mf::MESourceStarted, platform::com::kGuidNull, S_OK, &v), S_OK);
  ASSERT_EQ(q->QueueEventParamUnk(mf::MENewStream, platform::com::kGuidNull, S_OK, nullptr), S_OK);
  // Flag 0 means wait, but two events are already queued, so both gets return at once.
  ASSERT_EQ(q->GetEvent(0, e.Put()), S_OK);
  EXPECT_EQ(TypeOf(e.Get()), mf::MESourceStarted);
  mf::PropVariant got;
  e->GetValue(&got);
  EXPECT_EQ(got.int64(), -5);
  ASSERT_EQ(q->GetEvent(0, e.Put()), S_OK);
  EXPECT_EQ(TypeOf(e.Get()), mf::MENewStream);
}

TEST(EventQueueTest, ShutdownWakesAWaiterAndRefusesEverythingAfter) {
  auto q = Queue();
  auto waited = std::async(std::launch::async, [&] {
    ComPtr<mf::IMFMediaEvent> e;
    return q->GetEvent(0, e.Put());
  });
  // Gives the other thread time to block in GetEvent. If it comes late, the result is the same,
  // because a get after shutdown also reports MF_E_SHUTDOWN.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(q->Shutdown(), S_OK);
  EXPECT_EQ(waited.get(), mf::MF_E_SHUTDOWN);
  ComPtr<mf::IMFMediaEvent> e;
  EXPECT_EQ(q->GetEvent(mf::MF_EVENT_FLAG_NO_WAIT, e.Put()), mf::MF_E_SHUTDOWN);
  EXPECT_EQ(q->QueueEventParamVar(mf::MEUnknown, platform::com::kGuidNull, S_OK, nullptr), mf::MF_E_SHUTDOWN);
  // Shutting down twice is allowed and still succeeds.
  EXPECT_EQ(q->Shutdown(), S_OK);
}

TEST(EventQueueTest, CallbackGetsTheNextEventOneRequestAtATime) {
  auto q = Queue();
  auto catcher = platform::com::MakeObject<Catcher>(q.Get());
  // The future is taken before the request starts, so the outcome can be awaited whichever thread
  // delivers it.
  auto outcome = catcher->outcome.get_future();
  ASSERT_EQ(q->BeginGetEvent(catcher.Get(), nullptr), S_OK);
  // One pending request blocks others: a second begin and a direct get are both refused, each with
  // its own code.
  EXPECT_EQ(q->BeginGetEvent(catcher.Get(), nullptr), mf::MF_E_MULTIPLE_BEGIN);
  ComPtr<mf::IMFMediaEvent> e;
  EXPECT_EQ(q->GetEvent(mf::MF_EVENT_FLAG_NO_WAIT, e.Put()), mf::MF_E_MULTIPLE_SUBSCRIBERS);
  ASSERT_EQ(q->QueueEventParamVar(mf::MEStreamStarted, platform::com::kGuidNull, S_OK, nullptr), S_OK);
  // The time limit makes a lost callback fail the test instead of hanging it.
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(outcome.get(), std::make_pair(S_OK, mf::MEStreamStarted));

  // A pending request ends with the queue.
  auto second = platform::com::MakeObject<Catcher>(q.Get());
  auto ended = second->outcome.get_future();
  ASSERT_EQ(q->BeginGetEvent(second.Get(), nullptr), S_OK);
  q->Shutdown();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Shutdown still invokes the callback, so whoever waits on a pending request learns that it
  // ended.
  EXPECT_EQ(ended.get().first, mf::MF_E_SHUTDOWN);
}

}  // namespace
