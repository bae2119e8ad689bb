// Overlapped requests: a device that keeps requests pending, answers them later from another
// thread, hears of cancels and closed handles, and keeps serving every other handle meanwhile.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/devices/control_stream.h"
#include "platform/devices/device_io.h"
#include "platform/sync/event.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"

using namespace platform;

namespace {

constexpr uint32_t kEcho = 0x100;  // answered at once
constexpr uint32_t kWait = 0x104;  // kept until the test releases it; answers its input
constexpr uint32_t kKeptFails = 0x108;  // kept, and failed right after from the handler

// A device whose kWait requests wait in a list until Release answers them.
class KeepingDevice {
 public:
  // The first callback answers requests. The second counts handles opened and closed, and wakes
  // the waiters so that WaitCloses sees the change.
  KeepingDevice()
      : endpoint_([this](const IoRequest& r) { return Handle(r); },
                  [this](uint64_t, bool opened) {
                    std::lock_guard lock(mutex_);
                    ++(opened ? opens_ : closes_);
                    changed_.notify_all();
                  }) {}

  bool Publish() { return endpoint_.PublishNamed("Keeper"); }
  void Remove() { endpoint_.Remove(); }

  // Waits until n requests are kept.
  bool WaitKept(size_t n) {
    std::unique_lock lock(mutex_);
    // This compares the present length of the list, which shrinks on release and cancel. The
    // cancel and close counters only grow, so a test waits for 1 and later for 2. The 20 second
    // limit turns a lost wake-up into a failed test instead of a hang.
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return kept_.size() >= n; });
  }
  // Waits until n kept requests were cancelled.
  bool WaitCancelled(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return cancelled_ >= n; });
  }
  bool WaitCloses(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return closes_ >= n; });
  }
  // Answers the oldest kept request with its input, from a thread of its own.
  void ReleaseOldest() {
    Entry k;
    {
      // The entry leaves the list under the lock, and Complete runs after the lock is released. A
      // cancel that comes later finds nothing to erase.
      std::lock_guard lock(mutex_);
      ASSERT_FALSE(kept_.empty());
      k = kept_.front();
      kept_.pop_front();
    }
    // Joining means that the answer has been handed over when this method returns. Complete must
    // return true, so the request may not have been answered already.
    std::thread([k] { EXPECT_TRUE(k.completion.Complete({STATUS_SUCCESS, k.input})); }).join();
  }
  // Answers in the reverse order of arrival, which lets a test complete a later request before an
  // earlier one.
  void ReleaseNewest() {
    Entry k;
    {
      std::lock_guard lock(mutex_);
      ASSERT_FALSE(kept_.empty());
      k = kept_.back();
      kept_.pop_back();
    }
    std::thread([k] { EXPECT_TRUE(k.completion.Complete({STATUS_SUCCESS, k.input})); }).join();
  }
  size_t KeptCount() {
    std::lock_guard lock(mutex_);
    return kept_.size();
  }

 private:
  // Holds copies of the completion and the input, since they are needed after the handler that
  // received the request has returned.
  struct Entry {
    IoCompletion completion;
    std::vector<uint8_t> input;
    uint64_t id = 0;
  };

  // Returning any status but STATUS_PENDING answers the request on the spot. STATUS_PENDING
  // promises an answer through the request's completion, which may come from another thread or
  // even before this return.
  IoReply Handle(const IoRequest& r) {
    if (r.code == kEcho) return {STATUS_SUCCESS, r.input};
    if (r.code == kKeptFails) {
      // The answer is given before the handler reports the request as pending, which is the order
      // the endpoint must hide from the caller.
      r.completion.Complete({STATUS_UNSUCCESSFUL, {}});
      return {STATUS_PENDING, {}};
    }
    // The caller sees this status as ERROR_INVALID_FUNCTION.
    if (r.code != kWait) return {STATUS_INVALID_DEVICE_REQUEST, {}};
    IoCompletion c = r.completion;
    uint64_t id;
    {
      std::lock_guard lock(mutex_);
      // Positions in the list shift as requests are released, so the cancel handler finds its
      // entry by this number.
      id = ++nextId_;
      // Listed before the cancel handler is registered, so that a cancel finds the entry unless a
      // release has taken it.
      kept_.push_back({c, r.input, id});
      changed_.notify_all();
    }
    // A cancelled request is answered as such and leaves the list.
    c.OnCancel([this, c, id] {
      {
        std::lock_guard lock(mutex_);
        for (auto it = kept_.begin(); it != kept_.end(); ++it)
          if (it->id == id) {
            kept_.erase(it);
            break;
          }
        // Counted under the same lock as the erase: whoever sees the new count also sees the
        // shorter list. The count rises even if the entry was already gone.
        ++cancelled_;
        changed_.notify_all();
      }
      c.Complete({STATUS_CANCELLED, {}});
    });
    return {STATUS_PENDING, {}};
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Entry> kept_;
  uint64_t nextId_ = 0;
  int cancelled_ = 0;
  int opens_ = 0;
  int closes_ = 0;
  // Declared last, so it is built after the mutex, list and counters its callbacks use, and
  // destroyed before them.
  DeviceEndpoint endpoint_;
};

class OverlappedIoTest : public TempRootTest {
 protected:
  // Flags of 0 give a synchronous handle, kFileFlagOverlapped one that can keep requests pending.
  // A failed open is recorded here but still returns null, so callers assert on the result before
  // using it.
  std::unique_ptr<DeviceHandle> Open(uint32_t flags) {
    int err = 0;
    auto h = OpenDevice("\\\\.\\Keeper", &err, flags);
    EXPECT_TRUE(h) << err;
    return h;
  }
};

std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> b) { return b; }

TEST_F(OverlappedIoTest, APendingRequestCompletesLaterWhileOtherHandlesAreServed) {
  KeepingDevice device;
  ASSERT_TRUE(device.Publish());
  auto reader = Open(kFileFlagOverlapped);
  auto other = Open(0);
  auto mic = Open(kFileFlagOverlapped);
  ASSERT_TRUE(reader && other && mic);
  EXPECT_TRUE(reader->IsOverlapped());
  EXPECT_FALSE(other->IsOverlapped());

  // Starts signalled, so the WAIT_TIMEOUT below can only come from the reset done when the request
  // is issued.
  Event event(true, true);
  Overlapped ov;
  ov.event = &event;
  const auto in = Bytes({1, 2, 3, 4, 5, 6});
  // The buffer is larger than the answer and filled with 0xEE, so a write past the six returned
  // bytes would show in out[6].
  std::vector<uint8_t> out(16, 0xEE);
  uint32_t n = 99;
  int err = 0;
  EXPECT_FALSE(DeviceIoControl(*reader, kWait, in.data(), in.size(), out.data(), out.size(), &n, &err, &ov));
  EXPECT_EQ(err, ERROR_IO_PENDING);
  EXPECT_EQ(event.Wait(0), WAIT_TIMEOUT) << "issuing resets the event";
  ASSERT_TRUE(device.WaitKept(1));
  // With false the call only polls and reports ERROR_IO_INCOMPLETE; with true it waits for the
  // request to finish.
  EXPECT_FALSE(GetOverlappedResult(*reader, ov, &n, false, &err));
  EXPECT_EQ(err, ERROR_IO_INCOMPLETE);

  // The same device serves a synchronous handle, another overlapped one and the
  // reader's own handle while the request waits.
  for (DeviceHandle* h : {other.get(), mic.get(), reader.get()}) {
    const uint8_t ping[3] = {7, 8, 9};
    uint8_t pong[3] = {};
    ASSERT_TRUE(DeviceIoControl(*h, kEcho, ping, 3, pong, 3, &n, &err)) << err;
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(std::memcmp(ping, pong, 3), 0);
  }
  // The echo on the same handle has not signalled the event of the waiting request.
  EXPECT_EQ(event.Wait(0), WAIT_TIMEOUT);

  device.ReleaseOldest();
  EXPECT_EQ(event.Wait(20000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetOverlappedResult(*reader, ov, &n, false, &err)) << err;
  EXPECT_EQ(n, in.size());
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 6), in);
  EXPECT_EQ(out[6], 0xEE);
  // Answered once: nothing is left to cancel.
  EXPECT_FALSE(CancelIoEx(*reader, nullptr, &err));
  EXPECT_EQ(err, ERROR_NOT_FOUND);
}

// What the device answers in its handler is the call's own answer, as on a synchronous handle.
TEST_F(OverlappedIoTest, RequestsAnsweredAtOnceAreNoPendingOnes) {
  KeepingDevice device;
  ASSERT_TRUE(device.Publish());
  auto h = Open(kFileFlagOverlapped);
  ASSERT_TRUE(h);
  Event event(true, false);
  Overlapped ov;
  ov.event = &event;
  const uint8_t ping[3] = {1, 2, 3};
  uint8_t pong[3] = {};
  uint32_t n = 0;
  int err = -1;
  EXPECT_TRUE(DeviceIoControl(*h, kEcho, ping, 3, pong, 3, &n, &err, &ov));
  EXPECT_EQ(err, ERROR_SUCCESS);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(std::memcmp(ping, pong, 3), 0);
  // The event began unsignalled, so an answer given within the call still has to set it, for
  // callers that always wait on the event.
  EXPECT_EQ(event.Wait(0), WAIT_OBJECT_0);
  EXPECT_TRUE(GetOverlappedResult(*h, ov, &n, false, &err));
  EXPECT_EQ(n, 3u);
  // A driver that does not know the request says so in the call.
  EXPECT_FALSE(DeviceIoControl(*h, 0x999, nullptr, 0, nullptr, 0, &n, &err, &ov));
  EXPECT_EQ(err, ERROR_INVALID_FUNCTION);
  // The record was free for reuse because its first request had finished. It now holds the failure
  // of the second one.
  EXPECT_FALSE(GetOverlappedResult(*h, ov, &n, false, &err));
  EXPECT_EQ(err, ERROR_INVALID_FUNCTION);
  EXPECT_EQ(device.KeptCount(), 0u);
}

// A request the device keeps is pending for the caller even when its answer follows at once.
TEST_F(OverlappedIoTest, AKeptRequestAnsweredRightAfterIsStillPending) {
  KeepingDevice device;
  ASSERT_TRUE(device.Publish());
  auto h = Open(kFileFlagOverlapped);
  ASSERT_TRUE(h);
  Event event(true, false);
  Overlapped ov;
  ov.event = &event;
  // Whether the answer overtakes the pending notice is a matter of timing, so one round would
  // prove little. Each round waits for its result before the record is used again.
  for (int i = 0; i < 200; ++i) {
    uint32_t n = 0;
    int err = 0;
    EXPECT_FALSE(DeviceIoControl(*h, kKeptFails, nullptr, 0, nullptr, 0, &n, &err, &ov));
    ASSERT_EQ(err, ERROR_IO_PENDING) << "request " << i;
    EXPECT_FALSE(GetOverlappedResult(*h, ov, &n, true, &err));
    // This is how the device's STATUS_UNSUCCESSFUL reaches the caller.
    EXPECT_EQ(err, ERROR_GEN_FAILURE);
  }
}

TEST_F(OverlappedIoTest, RequestsOfOneHandleCompleteInTheOrderTheDeviceAnswers) {
  KeepingDevice device;
  ASSERT_TRUE(device.Publish());
  auto h = Open(kFileFlagOverlapped);
  ASSERT_TRUE(h);
  // Each request has its own event and record, so the completion of one can be told from the
  // other.
  Event e1(true, false), e2(true, false);
  Overlapped o1, o2;
  o1.event = &e1;
  o2.event = &e2;
  uint8_t a = 0xA1, b = 0xB2, outA = 0, outB = 0;
  int err = 0;
  EXPECT_FALSE(DeviceIoControl(*h, kWait, &a, 1, &outA, 1, nullptr, &err, &o1));
  EXPECT_EQ(err, ERROR_IO_PENDING);
  // A record still in flight is not taken for another request.
  EXPECT_FALSE(DeviceIoControl(*h, kWait, &b, 1, &outB, 1, nullptr, &err, &o1));
  EXPECT_EQ(err, ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(DeviceIoControl(*h, kWait, &b, 1, &outB, 1, nullptr, &err, &o2));
  EXPECT_EQ(err, ERROR_IO_PENDING);
  ASSERT_TRUE(device.WaitKept(2));

  // The list holds A and then B, so this answers B first. A must stay incomplete with its event
  // unset, although it was issued earlier on the same handle.
  device.ReleaseNewest();
  uint32_t n = 0;
  EXPECT_TRUE(GetOverlappedResult(*h, o2, &n, true, &err)) << err;
  EXPECT_EQ(outB, 0xB2);
  EXPECT_EQ(e1.Wait(0), WAIT_TIMEOUT);
  EXPECT_FALSE(GetOverlappedResult(*h, o1, &n, false, &err));
  EXPECT_EQ(err, ERROR_IO_INCOMPLETE);
  device.ReleaseOldest();
  EXPECT_TRUE(GetOverlappedResult(*h, o1, &n, true, &err)) << err;
  EXPECT_EQ(outA, 0xA1);
}

TEST_F(OverlappedIoTest, CancelCompletesWithOperationAborted) {
  KeepingDevice device;
  ASSERT_TRUE(device.Publish());
  auto h = Open(kFileFlagOverlapped);
  ASSERT_TRUE(h);
  Event event(true, false);
  // The second record is never issued; it shows that a cancel aimed at one record does not touch
  // another.
  Overlapped ov, other;
  ov.event = &event;
  uint8_t out[8];
  int err = 0;
  EXPECT_FALSE(DeviceIoControl(*h, kWait, nullptr, 0, out, sizeof out, nullptr, &err, &ov));
  EXPECT_EQ(err, ERROR_IO_PENDING);
  ASSERT_TRUE(device.WaitKept(1));
  // A record with nothing pending is not found; the pending one is cancelled.
  EXPECT_FALSE(CancelIoEx(*h, &other, &err));
  EXPECT_EQ(err, ERROR_NOT_FOUND);
  // Success means that the cancel was passed on. The result is collected by the waiting call
  // below, and until then the record and buffer must stay alive.
  EXPECT_TRUE(CancelIoEx(*h, &ov, &err));
  uint32_t n = 5;
  EXPECT_FALSE(GetOverlappedResult(*h, ov, &n, true, &err));
  EXPECT_EQ(err, ERROR_OPERATION_ABORTED);
  // An aborted request transfers nothing, so the earlier 5 is overwritten with 0.
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(event.Wait(0), WAIT_OBJECT_0);
  EXPECT_TRUE(device.WaitCancelled(1));
  // This can be checked without a further wait, because the device removes the entry before it
  // counts the cancel.
  EXPECT_EQ(device.KeptCount(), 0u);

  // The handle goes on working.
  uint8_t ping = 3, pong = 0;
  EXPECT_TRUE(DeviceIoControl(*h, kEcho, &ping, 1, &pong, 1, &n, &err));
  EXPECT_EQ(pong, 3);
}

TEST_F(OverlappedIoTest, ASynchronousHandleWaitsForItsKeptRequestAlone) {
  KeepingDevice device;
  ASSERT_TRUE(device.Publish());
  auto sync = Open(0);
  auto other = Open(0);
  ASSERT_TRUE(sync && other);
  // Atomic because the test reads it while the waiter runs. The plain ok and err are read only
  // after the join.
  std::atomic<bool> done{false};
  uint8_t in = 0x42, out = 0;
  bool ok = false;
  int err = 0;
  std::thread waiter([&] {
    uint32_t n = 0;
    ok = DeviceIoControl(*sync, kWait, &in, 1, &out, 1, &n, &err);
    done = true;
  });
  // From here the waiter is known to be inside its call, so the check of done below is not passed
  // merely because the thread had not started.
  ASSERT_TRUE(device.WaitKept(1));
  uint8_t ping = 1, pong = 0;
  uint32_t n = 0;
  int e = 0;
  EXPECT_TRUE(DeviceIoControl(*other, kEcho, &ping, 1, &pong, 1, &n, &e));
  EXPECT_FALSE(done.load());
  device.ReleaseOldest();
  waiter.join();
  EXPECT_TRUE(ok) << err;
  EXPECT_EQ(out, 0x42);
}

TEST_F(OverlappedIoTest, ClosedHandlesCancelTheirRequestsOnBothSides) {
  KeepingDevice device;
  ASSERT_TRUE(device.Publish());
  // The client's handle goes: its record completes as aborted, the device hears a cancel and the close.
  Event event(true, false);
  Overlapped ov;
  ov.event = &event;
  // The record, event and buffer live outside the block, so they outlast the handle whose closing
  // completes the request.
  uint8_t out[4];
  {
    auto h = Open(kFileFlagOverlapped);
    ASSERT_TRUE(h);
    int err = 0;
    EXPECT_FALSE(DeviceIoControl(*h, kWait, nullptr, 0, out, sizeof out, nullptr, &err, &ov));
    ASSERT_TRUE(device.WaitKept(1));
  }
  // A wait of 0 suffices, since the request is completed by the time the handle's destructor
  // returns.
  EXPECT_EQ(event.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(ov.internal, STATUS_CANCELLED);
  EXPECT_TRUE(device.WaitCancelled(1));
  EXPECT_TRUE(device.WaitCloses(1));

  // A client killed with a request pending is a connection that ends after the request.
  const std::string path = (root_ / "devices" / "Keeper.sock").string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Twelve bytes of opening and a 20-byte request header go out in one send, so the device must
  // split the stream itself. The header starts at offset 12 with its kind, then the tag 77 at 16
  // and the code at 20; the last eight bytes stay zero.
  uint8_t msg[12 + 20] = {};
  control_wire::PutU32(msg, control_wire::kOpenMagic);
  control_wire::PutU32(msg + 4, control_wire::kOpenVersion);
  control_wire::PutU32(msg + 8, control_wire::kOpenOverlapped);
  control_wire::PutU32(msg + 12, control_wire::kKindRequest);
  control_wire::PutU32(msg + 16, 77);
  control_wire::PutU32(msg + 20, kWait);
  ASSERT_EQ(::send(fd, msg, sizeof msg, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof msg));
  // The first cancel emptied the list, so one kept entry means that this request has arrived.
  ASSERT_TRUE(device.WaitKept(1));
  ::close(fd);
  // The counters run on from the first half of the test, hence 2.
  EXPECT_TRUE(device.WaitCancelled(2));
  EXPECT_TRUE(device.WaitCloses(2));

  auto after = Open(0);
  ASSERT_TRUE(after);
  uint8_t ping = 1, pong = 0;
  uint32_t n = 0;
  int err = 0;
  EXPECT_TRUE(DeviceIoControl(*after, kEcho, &ping, 1, &pong, 1, &n, &err));
}

TEST_F(OverlappedIoTest, ADeviceThatGoesFailsEveryPendingRequest) {
  KeepingDevice device;
  ASSERT_TRUE(device.Publish());
  auto h = Open(kFileFlagOverlapped);
  auto sync = Open(0);
  ASSERT_TRUE(h && sync);
  Event event(true, false);
  Overlapped ov;
  ov.event = &event;
  uint8_t out[4];
  int err = 0;
  EXPECT_FALSE(DeviceIoControl(*h, kWait, nullptr, 0, out, sizeof out, nullptr, &err, &ov));
  // Starts as true, so that the later check for false proves the call has returned a failure.
  bool syncOk = true;
  int syncErr = 0;
  std::thread waiter([&] {
    uint8_t o = 0;
    uint32_t n = 0;
    syncOk = DeviceIoControl(*sync, kWait, nullptr, 0, &o, 1, &n, &syncErr);
  });
  // Both requests must be with the device before it is removed; otherwise one of them could fail
  // on being issued and not while pending.
  ASSERT_TRUE(device.WaitKept(2));
  device.Remove();
  // The device never answers these requests, so the join ends only because Remove makes the
  // blocked synchronous call fail.
  waiter.join();
  EXPECT_FALSE(syncOk);
  EXPECT_EQ(syncErr, ERROR_DEVICE_NOT_CONNECTED);
  uint32_t n = 0;
  EXPECT_FALSE(GetOverlappedResult(*h, ov, &n, true, &err));
  EXPECT_EQ(err, ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(event.Wait(0), WAIT_OBJECT_0);
  // Nothing more is issued on the lost handle.
  EXPECT_FALSE(DeviceIoControl(*h, kEcho, nullptr, 0, nullptr, 0, nullptr, &err, &ov));
  EXPECT_EQ(err, ERROR_DEVICE_NOT_CONNECTED);
}

TEST_F(OverlappedIoTest, ARogueAnswerBreaksOnlyThatHandle) {
  // A raw device that answers an overlapped request with a tag nobody sent.
  const std::string path = (root_ / "devices" / "Rogue.sock").string();
  std::filesystem::create_directories(root_ / "devices");
  int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // Listening starts before the thread does, so the client can connect even if accept has not been
  // reached yet.
  ASSERT_EQ(::listen(lfd, 1), 0);
  std::thread rogue([lfd] {
    int fd = ::accept(lfd, nullptr, nullptr);
    uint8_t buf[20];
    ASSERT_EQ(::recv(fd, buf, 16, MSG_WAITALL), 16);
    // The last four of the 16 opening bytes give the length of the data that follows. It has to be
    // read in full, or the request header would be read from the wrong place.
    std::vector<uint8_t> sids(control_wire::GetU32(buf + 12));
    ASSERT_EQ(::recv(fd, sids.data(), sids.size(), MSG_WAITALL), static_cast<ssize_t>(sids.size()));
    const uint8_t ok[4] = {};
    ::send(fd, ok, 4, 0);
    ASSERT_EQ(::recv(fd, buf, 20, MSG_WAITALL), 20);
    uint8_t reply[12] = {};
    // The tag sits at offset 4 of the request and offset 0 of the reply. A request tagged 1 would
    // be answered as 1001, which matches nothing pending.
    control_wire::PutU32(reply, control_wire::GetU32(buf + 4) + 1000);
    ::send(fd, reply, sizeof reply, 0);
    ::recv(fd, buf, 1, 0);  // until the client hangs up
    ::close(fd);
  });
  int err = 0;
  auto h = OpenDevice("\\\\.\\Rogue", &err, kFileFlagOverlapped);
  ASSERT_TRUE(h);
  Overlapped ov;
  uint8_t out[4];
  EXPECT_FALSE(DeviceIoControl(*h, 1, nullptr, 0, out, 4, nullptr, &err, &ov));
  // The loss shows in the issuing call itself, which waits for the device's first word on the
  // request. The record must carry the same error afterwards.
  EXPECT_EQ(err, ERROR_DEVICE_NOT_CONNECTED);
  uint32_t n = 0;
  EXPECT_FALSE(GetOverlappedResult(*h, ov, &n, true, &err));
  EXPECT_EQ(err, ERROR_DEVICE_NOT_CONNECTED);
  // The rogue thread blocks in its last recv until this connection closes, so joining it before
  // the reset would never return.
  h.reset();
  rogue.join();
  ::close(lfd);
}

}  // namespace
