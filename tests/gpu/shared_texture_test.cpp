/*
 * Checks textures shared by name and guarded by a keyed mutex, first inside one process and then
 * between processes. The creating texture hands out a named handle, a device opens the name, and
 * the two texture objects then pass one lock back and forth by releasing it with the key the other
 * side waits for. The cross-process tests fork a child that makes its own device, order the steps
 * with Signal objects, and judge the child by what Reap returns. Several of them kill the child at
 * a chosen moment to see what happens to the lock and the names it leaves behind.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/security/identity.h"
#include "platform/sync/event.h"
#include "tests/gpu/fork_child.h"
#include "tests/gpu/gpu_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_env.h"

using namespace gpu_test;
using namespace platform;
using platform::gpu::DXGI_ERROR_INVALID_CALL;
using platform::gpu::HR_WAIT_ABANDONED;
using platform::gpu::HR_WAIT_TIMEOUT;

namespace {

// Sharing by name needs both flags: SharedHandlesAndOpening shows CreateSharedHandle refusing a
// texture that has the keyed mutex flag alone.
constexpr uint32_t kShared = kMiscSharedKeyedMutex | kMiscSharedNtHandle;
constexpr uint32_t kReadWrite = kSharedResourceRead | kSharedResourceWrite;

class KeyedMutexTest : public GpuFixture {};

TEST_F(KeyedMutexTest, KeyProtocol) {
  auto t = Make(Desc(4, 4, FORMAT_B8G8R8A8_UNORM, Usage::Default, kMiscSharedKeyedMutex));
  KeyedMutex* km = t->GetKeyedMutex();
  ASSERT_TRUE(km);
  EXPECT_FALSE(Make(Desc(4, 4, FORMAT_B8G8R8A8_UNORM))->GetKeyedMutex());

  EXPECT_EQ(km->ReleaseSync(0), DXGI_ERROR_INVALID_CALL);  // not held
  EXPECT_EQ(km->AcquireSync(1, 0), HR_WAIT_TIMEOUT);        // free, but last released with 0
  EXPECT_EQ(km->AcquireSync(0, 0), S_OK);
  EXPECT_EQ(km->AcquireSync(0, 0), DXGI_ERROR_INVALID_CALL);  // already held by this one
  EXPECT_EQ(km->ReleaseSync(1), S_OK);
  // The release above left key 1, so key 0 no longer matches although the mutex is free. The zero
  // timeout makes a mismatch return at once instead of blocking.
  EXPECT_EQ(km->AcquireSync(0, 0), HR_WAIT_TIMEOUT);
  EXPECT_EQ(km->AcquireSync(1, 0), S_OK);
  EXPECT_EQ(km->ReleaseSync(7), S_OK);
  // An unlimited wait returns here because key 7 was released on the line above; with another key
  // the test would hang.
  EXPECT_EQ(km->AcquireSync(7, INFINITE), S_OK);
  EXPECT_EQ(km->ReleaseSync(0), S_OK);
}

TEST_F(KeyedMutexTest, SharedHandlesAndOpening) {
  auto tex = Make(Desc(8, 4, FORMAT_B8G8R8A8_UNORM, Usage::Default, kShared), 0x11);
  auto plain = Make(Desc(8, 4, FORMAT_B8G8R8A8_UNORM, Usage::Default, kMiscSharedKeyedMutex));
  const std::string name = "Global\\QelVddFrame_00000001_1";
  // Grants generic all to the system account and to the console user. An identity matching neither
  // entry is refused further down.
  const std::string sddl = "D:P(A;;GA;;;SY)(A;;GA;;;" + security::ConsoleUserSid() + ")";
  std::unique_ptr<SharedHandle> handle, second;
  EXPECT_EQ(plain->CreateSharedHandle(sddl, kReadWrite, name, &handle), E_INVALIDARG);  // not an NT-handle texture
  EXPECT_EQ(tex->CreateSharedHandle("D:(bad)", kReadWrite, name, &handle), E_INVALIDARG);
  EXPECT_EQ(tex->CreateSharedHandle(sddl, 0, name, &handle), E_INVALIDARG);
  EXPECT_EQ(tex->CreateSharedHandle(sddl, kReadWrite, "a/b", &handle), E_INVALIDARG);

  // The four refused calls above must not have registered the name, so opening it still finds
  // nothing.
  std::shared_ptr<Texture2D> opened;
  EXPECT_EQ(dev_->OpenSharedResourceByName(name, kReadWrite, &opened), HR_FILE_NOT_FOUND);
  ASSERT_EQ(tex->CreateSharedHandle(sddl, kReadWrite, name, &handle), S_OK);
  EXPECT_EQ(handle->Name(), name);
  // The name belongs to the first handle for as long as that lives. The last line of this test
  // repeats the rival's call after the handle is gone, and then it succeeds.
  auto rival = Make(Desc(8, 4, FORMAT_B8G8R8A8_UNORM, Usage::Default, kShared));
  EXPECT_EQ(rival->CreateSharedHandle(sddl, kReadWrite, name, &second), DXGI_ERROR_NAME_ALREADY_EXISTS);

  {
    // The access check uses the identity in force at the time of the open, so changing the
    // variable between calls is enough to act as another caller on the same device.
    testing_support::EnvGuard other("QEL_IDENTITY", "user:other");
    EXPECT_EQ(dev_->OpenSharedResourceByName(name, kSharedResourceRead, &opened), E_ACCESSDENIED);
    EXPECT_FALSE(opened);
    other.Set("QEL_IDENTITY", "admin:other");  // not named by the descriptor either
    EXPECT_EQ(dev_->OpenSharedResourceByName(name, kSharedResourceRead, &opened), E_ACCESSDENIED);
    other.Set("QEL_IDENTITY", "system");
    EXPECT_EQ(dev_->OpenSharedResourceByName(name, kSharedResourceRead, &opened), S_OK);
  }

  // A device on another adapter cannot open it.
  AdapterDesc1 second1;
  ASSERT_EQ(EnumAdapters1(1, &second1), S_OK);
  // If both adapters had the same luid, the refusal below would prove nothing about adapters.
  ASSERT_NE(second1.luid, dev_->AdapterLuid());
  std::shared_ptr<Device> elsewhere;
  ASSERT_EQ(CreateDevice(second1.luid, 0, &elsewhere), S_OK);
  EXPECT_EQ(elsewhere->OpenSharedResourceByName(name, kReadWrite, &opened), E_INVALIDARG);

  ASSERT_EQ(dev_->OpenSharedResourceByName(name, kReadWrite, &opened), S_OK);
  EXPECT_EQ(opened->Desc().width, 8u);
  EXPECT_EQ(opened->Desc().format, FORMAT_B8G8R8A8_UNORM);
  EXPECT_EQ(opened->GetDevice(), dev_);
  // The opener sees the 0x11 that Make wrote through the creating texture, so both objects show
  // the same pixels.
  EXPECT_TRUE(All(opened.get(), 0x11));
  KeyedMutex* mine = tex->GetKeyedMutex();
  KeyedMutex* theirs = opened->GetKeyedMutex();
  ASSERT_TRUE(mine && theirs);

  // Two openings hold the mutex in turn; a copy needs the opening that holds it.
  ASSERT_EQ(mine->AcquireSync(0, 0), S_OK);
  // The holder is a texture object, not the process. The second opening has to wait like an
  // outsider, and it cannot release what the first one holds.
  EXPECT_EQ(theirs->AcquireSync(0, 0), HR_WAIT_TIMEOUT);
  EXPECT_EQ(theirs->ReleaseSync(0), DXGI_ERROR_INVALID_CALL);
  auto frame = Make(Desc(8, 4, FORMAT_B8G8R8A8_UNORM), 0x22);
  // The memory is locked through tex, but the destination named here is the other object, so the
  // copy is refused with one message. Taking the messages also empties the list, which lets the
  // next check expect none.
  ctx_->CopyResource(opened.get(), frame.get());
  EXPECT_EQ(dev_->TakeDebugMessages().size(), 1u);
  ctx_->CopyResource(tex.get(), frame.get());
  EXPECT_TRUE(dev_->TakeDebugMessages().empty());
  // Key 1 passes the turn to the other opening, which must then see the 0x22 copied through tex.
  // It gives the mutex back with key 0.
  ASSERT_EQ(mine->ReleaseSync(1), S_OK);
  ASSERT_EQ(theirs->AcquireSync(1, 0), S_OK);
  EXPECT_TRUE(All(opened.get(), 0x22));
  ASSERT_EQ(theirs->ReleaseSync(0), S_OK);

  // Closing the handle frees the name; the opened texture keeps its memory.
  handle.reset();
  std::shared_ptr<Texture2D> late;
  EXPECT_EQ(dev_->OpenSharedResourceByName(name, kReadWrite, &late), HR_FILE_NOT_FOUND);
  tex.reset();
  EXPECT_TRUE(All(opened.get(), 0x22));
  EXPECT_EQ(rival->CreateSharedHandle(sddl, kReadWrite, name, &second), S_OK);
}

// A texture object that goes away while holding the mutex abandons it.
TEST_F(KeyedMutexTest, DestroyedHolderAbandons) {
  auto tex = Make(Desc(4, 4, FORMAT_R8_UNORM, Usage::Default, kShared));
  std::unique_ptr<SharedHandle> handle;
  ASSERT_EQ(tex->CreateSharedHandle("", kReadWrite, "Global\\QelAbandon", &handle), S_OK);
  std::shared_ptr<Texture2D> a, b;
  ASSERT_EQ(dev_->OpenSharedResourceByName("Global\\QelAbandon", kReadWrite, &a), S_OK);  // default descriptor
  ASSERT_EQ(dev_->OpenSharedResourceByName("Global\\QelAbandon", kReadWrite, &b), S_OK);
  ASSERT_EQ(a->GetKeyedMutex()->AcquireSync(0, 0), S_OK);
  a.reset();
  // No one ever released with key 5: abandonment is reported whatever key is asked for. The result
  // also makes b the holder, which is why its release succeeds and the mutex then works normally
  // with key 1.
  EXPECT_EQ(b->GetKeyedMutex()->AcquireSync(5, 0), HR_WAIT_ABANDONED);
  EXPECT_EQ(b->GetKeyedMutex()->ReleaseSync(1), S_OK);
  EXPECT_EQ(tex->GetKeyedMutex()->AcquireSync(1, 0), S_OK);
}

class SharedAcrossProcessesTest : public GpuFixture {};

// The writer runs in a child process as the driver does; the reader copies out here.
TEST_F(SharedAcrossProcessesTest, FramesFromAChildProcess) {
  const std::string name = "Global\\QelVddFrame_0000ABCD_1";
  const std::string sddl = "D:P(A;;GA;;;SY)(A;;GA;;;" + security::ConsoleUserSid() + ")";
  // ready tells the parent that the name exists and a frame waits under key 1; done lets the
  // writer exit.
  Signal ready, done;
  // Test assertions in a forked child would not reach the parent's results, so each failing step
  // returns its own number and the parent compares the reaped code with 0.
  pid_t child = ForkChild([&] {
    std::shared_ptr<Device> dev;
    if (CreateDevice(0, 0, &dev) != S_OK) return 1;
    std::shared_ptr<Texture2D> tex, frame;
    if (dev->CreateTexture2D(Desc(64, 32, FORMAT_B8G8R8A8_UNORM, Usage::Default, kShared), nullptr, 0, &tex) != S_OK)
      return 2;
    std::vector<uint8_t> pixels(64 * 32 * 4);
    // Gives each byte a value that follows from its position: byte 4 is 28, and byte 37 is 259,
    // stored as 3. The parent recomputes the same values from row and column.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
    if (dev->CreateTexture2D(Desc(64, 32, FORMAT_B8G8R8A8_UNORM), pixels.data(), 0, &frame) != S_OK) return 3;
    std::unique_ptr<SharedHandle> handle;
    if (tex->CreateSharedHandle(sddl, kReadWrite, name, &handle) != S_OK) return 4;
    KeyedMutex* km = tex->GetKeyedMutex();
    if (km->AcquireSync(0, 0) != S_OK) return 5;
    dev->ImmediateContext()->CopyResource(tex.get(), frame.get());
    if (km->ReleaseSync(1) != S_OK) return 6;
    ready.Post();
    if (km->AcquireSync(0, 10000) != S_OK) return 7;  // the reader gave it back
    if (!dev->TakeDebugMessages().empty()) return 8;
    if (km->ReleaseSync(0) != S_OK) return 9;
    // Keeps the writer and its handle alive until the parent has compared the pixels, so the name
    // disappears at a known point, after Reap.
    return done.Await() ? 0 : 10;
  });
  ASSERT_TRUE(ready.Await());

  std::shared_ptr<Texture2D> shared;
  // Read access is enough to take and release the mutex and to copy out of the texture.
  ASSERT_EQ(dev_->OpenSharedResourceByName(name, kSharedResourceRead, &shared), S_OK);
  {
    testing_support::EnvGuard other("QEL_IDENTITY", "user:other");
    std::shared_ptr<Texture2D> refused;
    EXPECT_EQ(dev_->OpenSharedResourceByName(name, kSharedResourceRead, &refused), E_ACCESSDENIED);
  }
  auto copy = Make(Desc(64, 32, FORMAT_B8G8R8A8_UNORM));
  ASSERT_EQ(shared->GetKeyedMutex()->AcquireSync(1, 10000), S_OK);
  ctx_->CopyResource(copy.get(), shared.get());
  ASSERT_EQ(shared->GetKeyedMutex()->ReleaseSync(0), S_OK);
  EXPECT_TRUE(dev_->TakeDebugMessages().empty());
  MappedSubresource m = RawAccess(copy.get());
  bool same = true;
  // The writer's rows were tight, 64 pixels of 4 bytes, so byte b of row r was number r * 256 + b.
  // The mapped copy may have wider rows and is therefore stepped by its own pitch.
  for (uint32_t r = 0; r < 32; ++r)
    for (uint32_t b = 0; b < 256; ++b) same = same && m.data[r * m.rowPitch + b] == static_cast<uint8_t>((r * 256 + b) * 7);
  EXPECT_TRUE(same);

  done.Post();
  EXPECT_EQ(Reap(child), 0);
  // The writer's handle went with it; this mapping did not.
  std::shared_ptr<Texture2D> gone;
  EXPECT_EQ(dev_->OpenSharedResourceByName(name, kSharedResourceRead, &gone), HR_FILE_NOT_FOUND);
  // Key 0 matches because the writer's last release used 0.
  ASSERT_EQ(shared->GetKeyedMutex()->AcquireSync(0, 0), S_OK);
  ctx_->CopyResource(copy.get(), shared.get());
  EXPECT_TRUE(dev_->TakeDebugMessages().empty());
  EXPECT_EQ(RawAccess(copy.get()).data[4], static_cast<uint8_t>(28));
}

// A holder killed while holding the mutex: the next acquirer is told and holds it.
TEST_F(SharedAcrossProcessesTest, KilledHolderAbandonsTheMutex) {
  const std::string name = "Global\\QelVddFrame_0000ABCD_2";
  auto tex = Make(Desc(16, 16, FORMAT_B8G8R8A8_UNORM, Usage::Default, kShared));
  std::unique_ptr<SharedHandle> handle;
  ASSERT_EQ(tex->CreateSharedHandle("D:(A;;GA;;;IU)", kReadWrite, name, &handle), S_OK);
  Signal holding;
  pid_t child = ForkChild([&] {
    std::shared_ptr<Device> dev;
    std::shared_ptr<Texture2D> mine;
    if (CreateDevice(0, 0, &dev) != S_OK || dev->OpenSharedResourceByName(name, kReadWrite, &mine) != S_OK) return 1;
    if (mine->GetKeyedMutex()->AcquireSync(0, 10000) != S_OK) return 2;
    holding.Post();
    // The child can end only by the kill, which runs no destructors. The abandonment must
    // therefore be noticed without the texture cleanup that DestroyedHolderAbandons relies on.
    for (;;) ::pause();
  });
  ASSERT_TRUE(holding.Await());
  KeyedMutex* km = tex->GetKeyedMutex();
  // Key 0 is the key the child acquired with, and the timeout confirms that the child really holds
  // the mutex before it is killed.
  EXPECT_EQ(km->AcquireSync(0, 0), HR_WAIT_TIMEOUT);

  // A waiter that is already blocked finds out too.
  HResult waited = S_OK;
  // Nobody releases with key 1 while this waits, so only the holder's death can end the wait
  // early. The expected result is the same whether the kill lands before or after the thread
  // blocks.
  std::thread waiter([&] { waited = km->AcquireSync(1, 10000); });
  ::kill(child, SIGKILL);
  waiter.join();
  EXPECT_EQ(waited, HR_WAIT_ABANDONED);
  // A child ended by a signal has no exit code, which Reap reports as nullopt.
  EXPECT_EQ(Reap(child), std::nullopt);
  ctx_->CopyResource(Make(Desc(16, 16, FORMAT_B8G8R8A8_UNORM)).get(), tex.get());
  EXPECT_TRUE(dev_->TakeDebugMessages().empty());  // held by this process now
  // The waiter thread acquired the mutex and this thread releases it: ownership goes with the
  // texture object, not with the thread.
  EXPECT_EQ(km->ReleaseSync(1), S_OK);
  EXPECT_EQ(km->AcquireSync(1, 0), S_OK);
}


// Readers killed while they hold the mutex, while they wait on it and in between: the
// writer in another process keeps handing frames over, as the display driver does, and
// the next reader gets them.
TEST_F(SharedAcrossProcessesTest, KilledReadersNeverWedgeTheWriter) {
  const std::string name = "Global\\QelVddFrame_0000ABCD_3";
  // Lives in memory that parent and children both map, so the frame count and the stop flag are
  // seen across processes.
  struct Shared {
    std::atomic<uint64_t> frames{0};
    std::atomic<bool> stop{false};
  };
  // Must be mapped before the forks, so that the children inherit it, and as MAP_SHARED, or each
  // process would change a private copy.
  void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* shared = new (mem) Shared;
  std::unique_ptr<void, std::function<void(void*)>> unmap(mem, [](void* p) { ::munmap(p, sizeof(Shared)); });
  Signal published;
  pid_t writer = ForkChild([&] {
    std::shared_ptr<Device> dev;
    std::shared_ptr<Texture2D> tex;
    std::unique_ptr<SharedHandle> handle;
    if (CreateDevice(0, 0, &dev) != S_OK ||
        dev->CreateTexture2D(Desc(16, 16, FORMAT_B8G8R8A8_UNORM, Usage::Default, kShared), nullptr, 0, &tex) != S_OK ||
        tex->CreateSharedHandle("D:(A;;GA;;;IU)", kReadWrite, name, &handle) != S_OK)
      return 1;
    published.Post();
    KeyedMutex* km = tex->GetKeyedMutex();
    while (!shared->stop) {
      // Key 0: free for the writer; key 1: a frame nobody took yet (overwritten).
      HResult hr = km->AcquireSync(0, 0);
      // Both attempts use a zero timeout, so the writer does not block on a reader and keeps
      // looking at the stop flag. If both time out it sleeps briefly and tries again.
      if (hr == HR_WAIT_TIMEOUT) hr = km->AcquireSync(1, 0);
      if (hr != HR_WAIT_TIMEOUT) {
        // An abandoned mutex is held by the writer just as after S_OK, so it writes the next frame
        // and releases as usual.
        if (hr != S_OK && hr != HR_WAIT_ABANDONED) return 2;
        // Only the writer changes the count, so reading it here and storing it later loses no
        // update.
        const uint64_t n = shared->frames + 1;
        std::memcpy(RawAccess(tex.get()).data, &n, sizeof n);
        if (km->ReleaseSync(1) != S_OK) return 3;
        // Stored after the release, so a count the parent sees stands for a frame that has already
        // been handed over.
        shared->frames = n;
      }
      ::usleep(500);
    }
    return 0;
  });
  // A failing ASSERT leaves the test early without setting stop, and the writer would then loop
  // forever. The destructor kills and reaps it on that path.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      // kill with 0 or a negative number addresses a group of processes, and -1 all that the
      // caller may signal, so such values must not reach it.
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      Reap(pid);
    }
  } writerGuard{writer};
  ASSERT_TRUE(published.Await());

  // The first three name the state a reader is killed in: with the mutex held, blocked on a key,
  // or after giving it back. A Reading reader takes one frame and exits with 0.
  enum class Phase { Holding, Waiting, Between, Reading };
  auto reader = [&](Phase phase, Signal& ready) {
    return ForkChild([&, phase] {
      std::shared_ptr<Device> dev;
      std::shared_ptr<Texture2D> tex;
      if (CreateDevice(0, 0, &dev) != S_OK || dev->OpenSharedResourceByName(name, kReadWrite, &tex) != S_OK) return 1;
      KeyedMutex* km = tex->GetKeyedMutex();
      if (phase == Phase::Waiting) {
        ready.Post();
        km->AcquireSync(7, 60000);  // a key nobody releases
        return 2;
      }
      HResult hr = km->AcquireSync(1, 10000);
      if (hr != S_OK && hr != HR_WAIT_ABANDONED) return 3;
      uint64_t n = 0;
      std::memcpy(&n, RawAccess(tex.get()).data, sizeof n);
      // Frames are numbered from 1, so 0 means that the reader got the mutex without a written
      // frame.
      if (n == 0) return 4;
      if (phase == Phase::Holding) {
        ready.Post();
        for (;;) ::pause();
      }
      if (km->ReleaseSync(0) != S_OK) return 5;
      if (phase == Phase::Reading) return 0;
      ready.Post();
      for (;;) ::pause();
    });
  };

  // Later rounds start from a mutex that has already lost a holder and a waiter, so damage that
  // builds up would show as well.
  for (int round = 0; round < 3; ++round) {
    for (Phase phase : {Phase::Holding, Phase::Waiting, Phase::Between}) {
      SCOPED_TRACE("round " + std::to_string(round) + " phase " + std::to_string(static_cast<int>(phase)));
      Signal ready;
      pid_t victim = reader(phase, ready);
      ASSERT_TRUE(ready.Await());
      if (phase == Phase::Waiting) {
        // The victim posts ready just before it starts to wait. Without this check the kill could
        // come before it is blocked, and the waiting case would go untested.
        ASSERT_TRUE(testing_support::WaitFor([&] { return BlockedInFutex(victim); }, 10000));
      }
      ::kill(victim, SIGKILL);
      EXPECT_EQ(Reap(victim), std::nullopt);

      const uint64_t before = shared->frames;
      // With before at 10 this waits for frame 14, so several full handovers must follow the
      // death, not just one that was already under way.
      ASSERT_TRUE(testing_support::WaitFor([&] { return shared->frames > before + 3; }, 10000)) << "the writer stalled";
      Signal unused;
      // The Reading phase returns before it would post, so the signal only fills the parameter.
      ASSERT_EQ(Reap(reader(Phase::Reading, unused)), 0) << "the next reader got no frame";
    }
  }
  shared->stop = true;
  EXPECT_EQ(Reap(writer), 0);
  // The writer is already reaped and its number may be reused, so the guard must not signal it.
  writerGuard.pid = -1;
}

// Names a killed creator left behind go when the system sweeps them; live creators' names
// and other roots' names stay.
TEST_F(SharedAcrossProcessesTest, NamesOfDeadCreatorsAreSweptAway) {
  const std::string texName = "Global\\QelVddFrame_0000ABCD_4", evName = "Global\\QelVddCursor_0000ABCD";
  const std::string otherRoot = (dir_ / "other").string();
  // Depends on the system root in force at the call: evName is found again below after the root is
  // switched, although the first root's object is gone.
  auto exists = [](const std::string& objectName) { return std::filesystem::exists("/dev/shm" + ShmNameFor(objectName)); };
  Signal created;
  pid_t child = ForkChild([&] {
    std::shared_ptr<Device> dev;
    std::shared_ptr<Texture2D> tex;
    std::unique_ptr<SharedHandle> handle;
    int e = 0;
    if (CreateDevice(0, 0, &dev) != S_OK ||
        dev->CreateTexture2D(Desc(16, 16, FORMAT_B8G8R8A8_UNORM, Usage::Default, kShared), nullptr, 0, &tex) != S_OK ||
        tex->CreateSharedHandle("D:(A;;GA;;;IU)", kReadWrite, texName, &handle) != S_OK)
      return 1;
    auto ev = NamedEvent::Create(evName, "", false, false, &e);
    ::setenv("QEL_SYSTEM_ROOT", otherRoot.c_str(), 1);
    // The same event name can be created twice at once because the root differs. The changed
    // variable affects the child alone.
    auto elsewhere = NamedEvent::Create(evName, "", false, false, &e);
    if (!ev || !elsewhere) return 2;
    created.Post();
    for (;;) ::pause();
  });
  ASSERT_TRUE(created.Await());
  int err = 0;
  // Belongs to the living parent and serves as the control: the sweep after the kill must leave it
  // in place.
  auto mine = NamedEvent::Create("Global\\QelTestEvent_5", "", false, false, &err);
  ASSERT_TRUE(mine);
  EXPECT_EQ(RemoveOrphanedNamedObjects(), 0u);  // every creator lives
  ::kill(child, SIGKILL);
  EXPECT_EQ(Reap(child), std::nullopt);
  EXPECT_TRUE(exists(texName));
  EXPECT_TRUE(exists(evName));

  // Two are the child's texture and event under this root. Its event under the other root is not
  // counted until that root is selected below.
  EXPECT_EQ(RemoveOrphanedNamedObjects(), 2u);
  EXPECT_FALSE(exists(texName));
  EXPECT_FALSE(exists(evName));
  EXPECT_TRUE(exists("Global\\QelTestEvent_5"));
  std::shared_ptr<Texture2D> gone;
  EXPECT_EQ(dev_->OpenSharedResourceByName(texName, kSharedResourceRead, &gone), HR_FILE_NOT_FOUND);

  testing_support::EnvGuard other("QEL_SYSTEM_ROOT", otherRoot.c_str());
  EXPECT_TRUE(exists(evName));
  EXPECT_EQ(RemoveOrphanedNamedObjects(), 1u);
  EXPECT_FALSE(exists(evName));
}

// Another process rewrites where the pixels start while the texture is opened: what was
// checked is what is used, so an open either refuses it or reads the real pixels.
TEST_F(SharedAcrossProcessesTest, ALayoutChangedWhileOpeningIsReadOnce) {
  const std::string name = "Global\\QelVddFrame_0000ABCD_5";
  auto tex = Make(Desc(16, 16, FORMAT_B8G8R8A8_UNORM, Usage::Default, kShared), 0x5A);
  std::unique_ptr<SharedHandle> handle;
  ASSERT_EQ(tex->CreateSharedHandle("D:(A;;GA;;;IU)", kReadWrite, name, &handle), S_OK);
  RawMapping raw(ShmNameFor(name));
  ASSERT_TRUE(raw.data);
  // The header holds {pixel offset, pixel bytes}, and the object ends with the pixels.
  const uint64_t pixelBytes = 256 * 16;
  uint64_t* offset = nullptr;
  // Finds the field by its content instead of a fixed position: the second word must be 4096 and
  // the first plus 4096 must give the object's size. Steps of 8 keep the word aligned, which the
  // atomic access below needs.
  for (size_t at = 0; at + 16 <= 512 && !offset; at += 8) {
    uint64_t v[2];
    std::memcpy(v, raw.bytes() + at, sizeof v);
    if (v[1] == pixelBytes && v[0] + pixelBytes == raw.size) offset = reinterpret_cast<uint64_t*>(raw.bytes() + at);
  }
  ASSERT_TRUE(offset);
  const uint64_t real = *offset;

  // Forked before the flipper thread starts: a child forked while another thread is inside the
  // allocator inherits its lock held.
  Signal go;
  pid_t opener = ForkChild([&] {
    if (!go.Await()) return 4;
    std::shared_ptr<Device> dev;
    if (CreateDevice(0, 0, &dev) != S_OK) return 1;
    // Many opens, for a few seconds at most (a loaded sanitizer build is slow).
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < end; ++i) {
      std::shared_ptr<Texture2D> mine;
      const HResult hr = dev->OpenSharedResourceByName(name, kSharedResourceRead, &mine);
      // The open met the false offset and refused it, which is allowed. A successful open must
      // show the 0x5A that Make wrote.
      if (hr == E_INVALIDARG) continue;
      if (hr != S_OK) return 2;
      if (RawAccess(mine.get()).data[0] != 0x5A) return 3;
    }
    return 0;
  });
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    // Atomic stores land whole, so the opener reads either the real offset or 2^40, far past the
    // object's end, and not a mixture. Each pass ends by storing the real value, so that is what
    // remains.
    std::atomic_ref<uint64_t> word(*offset);
    while (!stop.load(std::memory_order_relaxed)) {
      word.store(uint64_t{1} << 40, std::memory_order_relaxed);
      word.store(real, std::memory_order_relaxed);
    }
  });
  go.Post();
  // Kept in a variable instead of asserted here, because the thread has to be stopped and joined
  // first: destroying a joinable std::thread ends the program.
  const auto result = Reap(opener, 60000);
  stop = true;
  flipper.join();
  EXPECT_EQ(result, 0);
}

}  // namespace
