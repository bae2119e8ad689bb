// The virtual-camera store: creation rules, registration that outlives the process, removal.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "platform/mf/system/startup.h"
#include "platform/mf/system/virtual_camera.h"
#include "tests/support/temp_env.h"
#include "tests/support/temp_root.h"

namespace {

namespace mf = platform::mf;
using platform::HResult;
using platform::S_OK;
using platform::com::ComPtr;
using testing_support::EnvGuard;

// Name and source used by every case that does not pass its own. The source is a class id in
// braces; the same digits without the braces must be refused.
constexpr const char* kName = "QEL Camera";
constexpr const char* kSource = "{A1B2C3D4-5E6F-4A7B-8C9D-E0F1A2B3C4D5}";

class VirtualCameraTest : public TempRootTest {
 protected:
  // The platform starts only once the base has set up its root, and TearDown undoes the two in
  // reverse order.
  void SetUp() override {
    TempRootTest::SetUp();
    ASSERT_EQ(mf::MFStartup(mf::MF_VERSION), S_OK);
  }
  void TearDown() override {
    mf::MFShutdown();
    TempRootTest::TearDown();
  }
  // The defaults ask for a system camera open to all users, the combination that needs an
  // administrator. Each test overrides only the arguments it is about.
  static HResult Create(ComPtr<mf::IMFVirtualCamera>* cam,
                        mf::MFVirtualCameraLifetime lifetime = mf::MFVirtualCameraLifetime_System,
                        mf::MFVirtualCameraAccess access = mf::MFVirtualCameraAccess_AllUsers, const char* name = kName,
                        const char* source = kSource) {
    return mf::MFCreateVirtualCamera(mf::MFVirtualCameraType_SoftwareCameraSource, lifetime, access, name, source,
                                     nullptr, 0, cam->Put());
  }
};

TEST_F(VirtualCameraTest, RefusesBadArgumentsAndNonAdministrators) {
  // Runs as administrator, so that each refusal below comes from the bad argument and not from the
  // caller's identity.
  EnvGuard admin("QEL_IDENTITY", "admin");
  ComPtr<mf::IMFVirtualCamera> cam;
  const auto sys = mf::MFVirtualCameraLifetime_System;
  const auto all = mf::MFVirtualCameraAccess_AllUsers;
  EXPECT_EQ(Create(&cam, sys, all, ""), platform::E_INVALIDARG);
  EXPECT_EQ(Create(&cam, sys, all, nullptr), platform::E_INVALIDARG);
  EXPECT_EQ(Create(&cam, sys, all, kName, "A1B2C3D4-5E6F-4A7B-8C9D-E0F1A2B3C4D5"), platform::E_INVALIDARG);
  EXPECT_EQ(Create(&cam, sys, all, kName, "{not a class id}"), platform::E_INVALIDARG);
  EXPECT_EQ(Create(&cam, mf::MFVirtualCameraLifetime(2), all), platform::E_INVALIDARG);
  // Called directly because Create fixes the type and could not pass a wrong one.
  EXPECT_EQ(mf::MFCreateVirtualCamera(mf::MFVirtualCameraType(1), sys, all, kName, kSource, nullptr, 0, cam.Put()),
            platform::E_INVALIDARG);
  {
    // The same ordinary user is refused a camera for all users but gets one limited to the current
    // user, so it is the access argument that calls for an administrator.
    EnvGuard user("QEL_IDENTITY", "user");
    EXPECT_EQ(Create(&cam), platform::E_ACCESSDENIED);
    EXPECT_EQ(Create(&cam, sys, mf::MFVirtualCameraAccess_CurrentUser), S_OK);
  }
  // Undoes the startup made in SetUp, so a creation that succeeded before now reports a platform
  // that is not initialised. The startup two lines down gives TearDown's shutdown its counterpart
  // again.
  mf::MFShutdown();
  EXPECT_EQ(Create(&cam), mf::MF_E_PLATFORM_NOT_INITIALIZED);
  mf::MFStartup(mf::MF_VERSION);
}

TEST_F(VirtualCameraTest, SystemCameraStaysRegisteredUntilRemovedAndTheSameArgumentsFindIt) {
  EnvGuard admin("QEL_IDENTITY", "admin");
  ComPtr<mf::IMFVirtualCamera> cam;
  ASSERT_EQ(Create(&cam), S_OK);
  EXPECT_TRUE(mf::ListVirtualCameras().empty());  // not before Start
  // Creating an object registers nothing, so before Start there is no camera to remove.
  EXPECT_EQ(cam->Remove(), platform::E_NOTFOUND);
  ASSERT_EQ(cam->Start(nullptr), S_OK);
  ASSERT_EQ(cam->Start(nullptr), S_OK);  // again: still one camera
  // Drops the only object. What the list shows from here on comes from the registration alone.
  cam = nullptr;

  auto list = mf::ListVirtualCameras();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].friendlyName, kName);
  EXPECT_EQ(list[0].sourceId, kSource);
  EXPECT_EQ(list[0].lifetime, mf::MFVirtualCameraLifetime_System);
  EXPECT_EQ(list[0].access, mf::MFVirtualCameraAccess_AllUsers);
  EXPECT_TRUE(list[0].enabled);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  // Unescaped, the prefix reads \\?\SWD#VCAMDEVAPI#{ and the rest of the link is left open.
  EXPECT_EQ(list[0].symbolicLink.rfind("\\\\?\\SWD#VCAMDEVAPI#{", 0), 0u);

  // A user sees it, but may not remove it.
  platform::security::Identity someone;
  // An identity other than the creator's: a camera with all-users access must be visible to it
  // too.
  ASSERT_TRUE(platform::security::ParseIdentity("user:other", &someone));
  EXPECT_EQ(mf::VisibleVirtualCameras(someone).size(), 1u);

  // Another name is another camera; the same arguments stand for this one.
  ComPtr<mf::IMFVirtualCamera> other, same;
  ASSERT_EQ(Create(&other, mf::MFVirtualCameraLifetime_System, mf::MFVirtualCameraAccess_AllUsers, "Other"), S_OK);
  // This object was never started, and its Remove must not fall through to the registered camera
  // that has the same source but another name.
  EXPECT_EQ(other->Remove(), platform::E_NOTFOUND);
  // This object is never started either, yet its Remove succeeds, because its arguments match the
  // camera registered earlier through an object that is gone.
  ASSERT_EQ(Create(&same), S_OK);
  ASSERT_EQ(same->Remove(), S_OK);
  EXPECT_TRUE(mf::ListVirtualCameras().empty());
  // Removal ends the object as well: Start reports shutdown and does not register the camera
  // afresh.
  EXPECT_EQ(same->Start(nullptr), mf::MF_E_SHUTDOWN);

  // Two objects made before either started register one camera.
  ComPtr<mf::IMFVirtualCamera> a, b;
  ASSERT_EQ(Create(&a), S_OK);
  ASSERT_EQ(Create(&b), S_OK);
  ASSERT_EQ(a->Start(nullptr), S_OK);
  ASSERT_EQ(b->Start(nullptr), S_OK);
  EXPECT_EQ(mf::ListVirtualCameras().size(), 1u);
  // Both objects stand for one registration, so the first Remove takes it away and the second
  // finds nothing.
  EXPECT_EQ(b->Remove(), S_OK);
  EXPECT_EQ(a->Remove(), platform::E_NOTFOUND);
}

TEST_F(VirtualCameraTest, StartReportsToItsCallback) {
  EnvGuard admin("QEL_IDENTITY", "admin");
  class Callback final : public platform::com::Object<mf::IMFAsyncCallback> {
   public:
    HResult GetParameters(uint32_t*, uint32_t*) override { return platform::E_NOTIMPL; }
    // A promise takes one value only; a second Invoke would make set_value throw.
    HResult Invoke(mf::IMFAsyncResult* r) override {
      done.set_value(r->GetStatus());
      return S_OK;
    }
    std::promise<HResult> done;
  };
  auto cb = platform::com::MakeObject<Callback>();
  auto f = cb->done.get_future();
  ComPtr<mf::IMFVirtualCamera> cam;
  ASSERT_EQ(Create(&cam), S_OK);
  ASSERT_EQ(cam->Start(cb.Get()), S_OK);
  // The wait has a limit, so a callback that never comes fails the test instead of hanging it.
  // Start's own return value and the status given to the callback are checked separately.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), S_OK);
  EXPECT_EQ(cam->Remove(), S_OK);
}

TEST_F(VirtualCameraTest, ProcessEndsTakeSessionCamerasButNotSystemOnes) {
  EnvGuard admin("QEL_IDENTITY", "admin");
  // The child inherits the environment, and with it the identity and the root, so both processes
  // work on the same store.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ComPtr<mf::IMFVirtualCamera> sys, session;
    // The chain stops at the first failure. The child reports through its exit code, since a
    // failed assertion there would not reach the parent's test result.
    bool ok = Create(&sys) == S_OK && sys->Start(nullptr) == S_OK &&
              Create(&session, mf::MFVirtualCameraLifetime_Session, mf::MFVirtualCameraAccess_CurrentUser,
                     "Session Camera") == S_OK &&
              session->Start(nullptr) == S_OK && mf::ListVirtualCameras().size() == 2;
    ::_exit(ok ? 0 : 1);  // ends without releasing either object
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Checks for a normal exit first; a child killed by a signal has no meaningful exit status.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto list = mf::ListVirtualCameras();
  // The child saw two cameras and the parent sees one: the session camera went with its process,
  // the system camera stayed.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].friendlyName, kName);

  // A session camera of this process goes with its object.
  ComPtr<mf::IMFVirtualCamera> session;
  // The child's system camera is still registered, so the counts go from 1 to 2 at Start and back
  // to 1 on release.
  ASSERT_EQ(Create(&session, mf::MFVirtualCameraLifetime_Session, mf::MFVirtualCameraAccess_CurrentUser, "Mine"), S_OK);
  ASSERT_EQ(session->Start(nullptr), S_OK);
  EXPECT_EQ(mf::ListVirtualCameras().size(), 2u);
  session = nullptr;
  EXPECT_EQ(mf::ListVirtualCameras().size(), 1u);
}

TEST_F(VirtualCameraTest, CurrentUserCamerasBelongToTheirUser) {
  ComPtr<mf::IMFVirtualCamera> cam;
  {
    // The camera is created and started as alice; the guard's scope ends before the checks.
    EnvGuard user("QEL_IDENTITY", "user:alice");
    ASSERT_EQ(Create(&cam, mf::MFVirtualCameraLifetime_System, mf::MFVirtualCameraAccess_CurrentUser), S_OK);
    ASSERT_EQ(cam->Start(nullptr), S_OK);
  }
  platform::security::Identity alice, bob;
  // Visibility is asked for an explicit identity, so alice and bob can be compared without
  // switching the process to either.
  ASSERT_TRUE(platform::security::ParseIdentity("user:alice", &alice));
  ASSERT_TRUE(platform::security::ParseIdentity("user:bob", &bob));
  EXPECT_EQ(mf::VisibleVirtualCameras(alice).size(), 1u);
  EXPECT_TRUE(mf::VisibleVirtualCameras(bob).empty());
  EnvGuard user("QEL_IDENTITY", "user:bob");
  ComPtr<mf::IMFVirtualCamera> bobs;
  // Name, source, lifetime and access all equal alice's, so only the user tells the two cameras
  // apart.
  ASSERT_EQ(Create(&bobs, mf::MFVirtualCameraLifetime_System, mf::MFVirtualCameraAccess_CurrentUser), S_OK);
  EXPECT_EQ(bobs->Remove(), platform::E_NOTFOUND);  // alice's camera is not bob's
}

}  // namespace
