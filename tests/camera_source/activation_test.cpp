// The activation object: its attribute store, the associated physical camera and the sources
// it makes; what the source copies from it.
#include <gtest/gtest.h>

#include "platform/mf/core/collection.h"
#include "platform/mf/core/keys.h"
#include "platform/mf/pipeline/sensor_profile.h"
#include "platform/mf/system/device_source.h"
#include "tests/camera_source/vcam_fixture.h"
#include "tests/support/temp_env.h"

namespace vcamtest {
namespace {

using platform::S_OK;
using qelvcam::VirtualCameraMediaSourceActivate;

// Any live source will do for a physical camera: the camera source only checks that it opens.
// Shut down at once, so that nothing holds it in a cycle.
HResult OpenSomeSource(const Guid& iid, void** object) {
  // The real activation class serves here as a source factory: after Initialize alone, with no
  // associated camera and no symbolic link set, ActivateObject yields a working source.
  // QueryInterface still answers after Shutdown and gives the caller its own reference, so the
  // object outlives the local pointer released on return.
  auto a = platform::com::MakeObject<VirtualCameraMediaSourceActivate>();
  a->Initialize();
  ComPtr<mf::IMFMediaSource> s;
  HResult hr = a->ActivateObject(mf::IMFMediaSource::kIid, s.PutVoid());
  if (platform::Failed(hr)) return hr;
  s->Shutdown();
  return s->QueryInterface(iid, object);
}

// A physical camera's activation object: counts its activations.
class FakeCameraActivate final : public platform::com::Object<mf::IMFActivate> {
 public:
  // The attribute store is made here because the forwarding methods below dereference store_
  // without a check.
  explicit FakeCameraActivate(HResult answer) : answer_(answer) { mf::MFCreateAttributes(store_.Put(), 1); }
  HResult ActivateObject(const Guid& iid, void** object) override {
    ++activations;
    // A failing answer is returned unchanged, which lets a test recognise its own error code at
    // the far end of the activation.
    if (platform::Failed(answer_)) return answer_;
    return OpenSomeSource(iid, object);
  }
  // The fake keeps no pointer to the source it opened, so shutting down and detaching have nothing
  // to release.
  HResult ShutdownObject() override { return S_OK; }
  HResult DetachObject() override { return S_OK; }
// The parameter list and the argument list each come in their own parentheses, so their inner
// commas do not split the macro arguments. FORWARD(GetUINT32, (const Guid& k, uint32_t* v), (k,
// v)) becomes an override that returns store_->GetUINT32(k, v).
#define FORWARD(name, params, args) \
  HResult name params override { return store_->name args; }
  FORWARD(GetItem, (const Guid& k, mf::PropVariant* v), (k, v))
  FORWARD(GetItemType, (const Guid& k, mf::MF_ATTRIBUTE_TYPE* t), (k, t))
  FORWARD(CompareItem, (const Guid& k, const mf::PropVariant& v, bool* r), (k, v, r))
  FORWARD(Compare, (mf::IMFAttributes * a, mf::MF_ATTRIBUTES_MATCH_TYPE t, bool* r), (a, t, r))
  FORWARD(GetUINT32, (const Guid& k, uint32_t* v), (k, v))
  FORWARD(GetUINT64, (const Guid& k, uint64_t* v), (k, v))
  FORWARD(GetDouble, (const Guid& k, double* v), (k, v))
  FORWARD(GetGUID, (const Guid& k, Guid* v), (k, v))
  FORWARD(GetStringLength, (const Guid& k, uint32_t* v), (k, v))
  FORWARD(GetString, (const Guid& k, char* b, uint32_t s, uint32_t* n), (k, b, s, n))
  FORWARD(GetAllocatedString, (const Guid& k, char** v, uint32_t* n), (k, v, n))
  FORWARD(GetBlobSize, (const Guid& k, uint32_t* v), (k, v))
  FORWARD(GetBlob, (const Guid& k, uint8_t* b, uint32_t s, uint32_t* n), (k, b, s, n))
  FORWARD(GetAllocatedBlob, (const Guid& k, uint8_t** b, uint32_t* n), (k, b, n))
  FORWARD(GetUnknown, (const Guid& k, const Guid& i, void** o), (k, i, o))
  FORWARD(SetItem, (const Guid& k, const mf::PropVariant& v), (k, v))
  FORWARD(DeleteItem, (const Guid& k), (k))
  FORWARD(DeleteAllItems, (), ())
  FORWARD(SetUINT32, (const Guid& k, uint32_t v), (k, v))
  FORWARD(SetUINT64, (const Guid& k, uint64_t v), (k, v))
  FORWARD(SetDouble, (const Guid& k, double v), (k, v))
  FORWARD(SetGUID, (const Guid& k, const Guid& v), (k, v))
  FORWARD(SetString, (const Guid& k, const char* v), (k, v))
  FORWARD(SetBlob, (const Guid& k, const uint8_t* b, uint32_t n), (k, b, n))
  FORWARD(SetUnknown, (const Guid& k, IUnknown* v), (k, v))
  FORWARD(LockStore, (), ())
  FORWARD(UnlockStore, (), ())
  FORWARD(GetCount, (uint32_t * n), (n))
  FORWARD(GetItemByIndex, (uint32_t i, Guid* k, mf::PropVariant* v), (i, k, v))
  FORWARD(CopyAllItems, (mf::IMFAttributes * d), (d))
#undef FORWARD
  int activations = 0;

 private:
  // A success code makes ActivateObject open a real source; a failure code is what it returns
  // instead.
  HResult answer_;
  ComPtr<mf::IMFAttributes> store_;
};

class ActivationTest : public TempRootTest {
 protected:
  // Initialize is checked with EXPECT because the fatal ASSERT macros of GoogleTest need a
  // function that returns void, and this one returns the object.
  ComPtr<VirtualCameraMediaSourceActivate> NewActivate() {
    auto a = platform::com::MakeObject<VirtualCameraMediaSourceActivate>();
    EXPECT_EQ(a->Initialize(), S_OK);
    return a;
  }
  // Builds a collection of fake cameras that all give the same answer. The local pointer to each
  // camera ends with its loop pass, so from then on the collection's own reference keeps the
  // camera alive. Zero elements gives an empty collection, not a null pointer.
  static ComPtr<mf::IMFCollection> Collection(int elements, HResult answer = S_OK) {
    ComPtr<mf::IMFCollection> c;
    mf::MFCreateCollection(c.Put());
    for (int i = 0; i < elements; ++i) {
      auto cam = platform::com::MakeObject<FakeCameraActivate>(answer);
      c->AddElement(cam->Identity());
    }
    return c;
  }
};

TEST_F(ActivationTest, AsksForTheAssociatedCamerasAndCreatesItsStoreOnDemand) {
  auto a = NewActivate();
  // Starting from 0 shows that the 1 comes from the store, where Initialize must have put it.
  uint32_t v = 0;
  EXPECT_EQ(a->GetUINT32(mf::MF_VIRTUALCAMERA_PROVIDE_ASSOCIATED_CAMERA_SOURCES, &v), S_OK);
  EXPECT_EQ(v, 1u);

  // Without Initialize the first attribute call makes the store.
  auto bare = platform::com::MakeObject<VirtualCameraMediaSourceActivate>();
  // The 9 is there to be overwritten: a GetCount that succeeded without writing the count would
  // leave it and fail the next check.
  uint32_t count = 9;
  EXPECT_EQ(bare->GetCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(bare->SetString(mf::MF_MT_SUBTYPE, "text"), S_OK);
  // Eight bytes leave room for the four letters and the terminating null that EXPECT_STREQ relies
  // on.
  char buf[8];
  uint32_t n = 0;
  EXPECT_EQ(bare->GetString(mf::MF_MT_SUBTYPE, buf, sizeof buf, &n), S_OK);
  EXPECT_STREQ(buf, "text");
}

TEST_F(ActivationTest, AssociatedCameraMustBeExactlyOneThatOpens) {
  struct Case {
    int elements;
    HResult answer;
    HResult hr;
  };
  // This code differs from MF_E_UNEXPECTED, so the table can tell a camera that fails to open from
  // a collection of the wrong size.
  const HResult openFailure = platform::HResultFromWin32(platform::ERROR_ACCESS_DENIED);
  // None or two cameras are refused although each fake would open. With exactly one, the result is
  // that camera's own: its error comes back unchanged, or the activation succeeds.
  const Case cases[] = {{0, S_OK, mf::MF_E_UNEXPECTED},
                        {2, S_OK, mf::MF_E_UNEXPECTED},
                        {1, openFailure, openFailure},
                        {1, S_OK, S_OK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.elements << " associated cameras");
    auto a = NewActivate();
    // The temporary collection lives until the end of this statement, so the attribute store has
    // to hold its own reference for ActivateObject to find it later.
    ASSERT_EQ(a->SetUnknown(mf::MF_VIRTUALCAMERA_ASSOCIATED_CAMERA_SOURCES, Collection(c.elements, c.answer).Get()),
              S_OK);
    ComPtr<mf::IMFMediaSource> s;
    EXPECT_EQ(a->ActivateObject(mf::IMFMediaSource::kIid, s.PutVoid()), c.hr);
    // A failed activation must leave the output pointer null; a source may appear together with
    // S_OK and not otherwise.
    EXPECT_EQ(bool(s), c.hr == S_OK);
    if (s) s->Shutdown();
  }
}

TEST_F(ActivationTest, SymbolicLinkMustNameAPresentCamera) {
  const std::string link = "\\\\?\\usb#vid_1234&pid_5678#cam";
  auto a = NewActivate();
  // Setting the link succeeds although no such camera is present, because the link is resolved
  // during ActivateObject. The same object can therefore fail below and succeed once the device
  // has been added.
  ASSERT_EQ(a->SetString(qelvcam::kDeviceSymbolicLinkAttribute, link.c_str()), S_OK);
  ComPtr<mf::IMFMediaSource> s;
  EXPECT_EQ(a->ActivateObject(mf::IMFMediaSource::kIid, s.PutVoid()),
            platform::HResultFromWin32(platform::ERROR_FILE_NOT_FOUND));

  int opened = 0;
  // The callback captures the local counter by reference, so the device has to be removed before
  // the test returns. The checks in between are non-fatal EXPECTs, which do not return early and
  // skip the removal.
  mf::AddVideoCaptureDevice(link, [&](mf::IMFMediaSource** out) {
    ++opened;
    return OpenSomeSource(mf::IMFMediaSource::kIid, reinterpret_cast<void**>(out));
  });
  DebugCapture debug;
  EXPECT_EQ(a->ActivateObject(mf::IMFMediaSource::kIid, s.PutVoid()), S_OK);
  // One activation opens the physical camera exactly once.
  EXPECT_EQ(opened, 1);
  EXPECT_NE(debug.text().find("Initialize using the explicitly provided deviceSymLink: " + link), std::string::npos);
  mf::RemoveVideoCaptureDevice(link);
  s->Shutdown();
}

TEST_F(ActivationTest, EachActivationMakesAFreshSourceUntilDetached) {
  auto a = NewActivate();
  ComPtr<mf::IMFMediaSource> first, second;
  ASSERT_EQ(a->ActivateObject(mf::IMFMediaSource::kIid, first.PutVoid()), S_OK);
  ASSERT_EQ(a->ActivateObject(mf::IMFMediaSource::kIid, second.PutVoid()), S_OK);
  // Both sources are still held here, so different addresses really mean different objects and not
  // memory that was used again.
  EXPECT_NE(first.Get(), second.Get());
  EXPECT_EQ(a->ActivateObject(mf::IMFMediaSource::kIid, nullptr), platform::E_POINTER);

  // ShutdownObject leaves the source running.
  EXPECT_EQ(a->ShutdownObject(), S_OK);
  // A source that had been shut down would answer this call with an error, so S_OK shows that it
  // is still running.
  uint32_t c = 0;
  EXPECT_EQ(second->GetCharacteristics(&c), S_OK);

  // Detached, the activation object holds no source: ours is the last reference.
  EXPECT_EQ(a->DetachObject(), S_OK);
  // Shutdown comes before the count, since a live source can be held in a reference cycle that
  // would raise the number.
  second->Shutdown();
  // AddRef returns the new count: our pointer makes 1 and this call makes 2. A reference kept by
  // the activation object would make it 3. The Release that follows restores the balance.
  EXPECT_EQ(second->AddRef(), 2u);
  second->Release();
  first->Shutdown();
}

TEST_F(ActivationTest, SourceCarriesTheCameraConfiguration) {
  // The camera code has no knowledge of this key, so finding it on the source shows that the
  // attributes are copied as a whole and not picked from a known list.
  const Guid custom = platform::com::MakeGuid("12345678-1234-1234-1234-123456789ABC");
  auto a = NewActivate();
  ASSERT_EQ(a->SetUINT32(qelvcam::kVirtualCameraKindAttribute, 1), S_OK);
  ASSERT_EQ(a->SetUINT64(custom, 42), S_OK);

  // Both passes use the activation object made above, so the package name has to be looked up at
  // each activation and not once in Initialize.
  for (bool packaged : {false, true}) {
    SCOPED_TRACE(packaged ? "in a package" : "without a package");
    testing_support::EnvGuard env("QEL_APP_PACKAGE_FAMILY_NAME", packaged ? "Contoso.Camera_8wekyb3d8bbwe" : nullptr);
    DebugCapture debug;
    ComPtr<mf::IMFMediaSourceEx> s;
    ASSERT_EQ(a->ActivateObject(mf::IMFMediaSourceEx::kIid, s.PutVoid()), S_OK);
    ComPtr<mf::IMFAttributes> attrs;
    ASSERT_EQ(s->GetSourceAttributes(attrs.Put()), S_OK);
    uint64_t v = 0;
    EXPECT_EQ(attrs->GetUINT64(custom, &v), S_OK);
    EXPECT_EQ(v, 42u);
    uint32_t provide = 0;
    EXPECT_EQ(attrs->GetUINT32(mf::MF_VIRTUALCAMERA_PROVIDE_ASSOCIATED_CAMERA_SOURCES, &provide), S_OK);

    ComPtr<mf::IMFSensorProfileCollection> profiles;
    ASSERT_EQ(attrs->GetUnknown(mf::MF_DEVICEMFT_SENSORPROFILE_COLLECTION, mf::IMFSensorProfileCollection::kIid,
                                profiles.PutVoid()),
              S_OK);
    ASSERT_EQ(profiles->GetProfileCount(), 2u);
    // The order matters, because profile i is compared with entry i. The filters leave resolution
    // and subtype open and split by frame rate: up to 30 frames a second for Legacy, 60 and more
    // for HighFrameRate.
    const std::pair<Guid, std::string> expected[] = {{mf::KSCAMERAPROFILE_Legacy, "((RES==;FRT<=30,1;SUT==))"},
                                                     {mf::KSCAMERAPROFILE_HighFrameRate, "((RES==;FRT>=60,1;SUT==))"}};
    for (uint32_t i = 0; i < 2; ++i) {
      ComPtr<mf::IMFSensorProfile> p;
      ASSERT_EQ(profiles->GetProfile(i, p.Put()), S_OK);
      mf::SENSORPROFILEID id;
      p->GetProfileId(&id);
      EXPECT_EQ(id.Type, expected[i].first);
      EXPECT_EQ(id.Index, 0u);
      std::string filter;
      EXPECT_EQ(p->GetProfileFilter(0, &filter), S_OK);
      EXPECT_EQ(filter, expected[i].second);
    }

    char pfn[64] = {};
    uint32_t n = 0;
    // The result is kept and judged further down, since the right answer depends on whether this
    // pass runs in a package.
    const HResult hr = attrs->GetString(mf::MF_VIRTUALCAMERA_CONFIGURATION_APP_PACKAGE_FAMILY_NAME, pfn, sizeof pfn, &n);
    const std::string out = debug.text();
    EXPECT_NE(out.find("Set VirtualCameraKind: 1"), std::string::npos) << out;
    EXPECT_NE(out.find("Activate SimpleMediaSource (QEL)"), std::string::npos);
    if (packaged) {
      EXPECT_EQ(hr, S_OK);
      EXPECT_STREQ(pfn, "Contoso.Camera_8wekyb3d8bbwe");
      EXPECT_NE(out.find("PFN: Contoso.Camera_8wekyb3d8bbwe"), std::string::npos);
    } else {
      // Outside a package the attribute must be missing altogether; an empty string would not do.
      EXPECT_EQ(hr, mf::MF_E_ATTRIBUTENOTFOUND);
      EXPECT_NE(out.find("Not running in app package"), std::string::npos);
    }
    s->Shutdown();
  }
}

}  // namespace
}  // namespace vcamtest
