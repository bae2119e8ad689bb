// Attribute stores, collections and media types.
#include <gtest/gtest.h>

#include <thread>

#include "platform/mf/core/collection.h"
#include "platform/mf/core/media_type.h"

namespace {

namespace mf = platform::mf;
using platform::HResult;
using platform::S_OK;
using platform::com::ComPtr;
using platform::com::Guid;
using platform::com::MakeGuid;

// Three arbitrary keys that differ only in their first field.
constexpr Guid kA = MakeGuid("00000001-0000-0000-0000-000000000001");
constexpr Guid kB = MakeGuid("00000002-0000-0000-0000-000000000002");
constexpr Guid kC = MakeGuid("00000003-0000-0000-0000-000000000003");

// The 2 is an initial capacity, not a limit: tests below store three and even 800 items. The check
// is an EXPECT because a fatal assertion cannot be used in a function that returns a value.
ComPtr<mf::IMFAttributes> Store() {
  ComPtr<mf::IMFAttributes> a;
  EXPECT_EQ(mf::MFCreateAttributes(a.Put(), 2), S_OK);
  return a;
}

TEST(GuidTest, TextRoundTripsAndMalformedTextIsRefused) {
  const Guid g = MakeGuid("a1b2c3d4-5e6f-4a7b-8c9d-e0f1a2b3c4d5");
  EXPECT_EQ(platform::com::GuidText(g), "{A1B2C3D4-5E6F-4A7B-8C9D-E0F1A2B3C4D5}");
  EXPECT_EQ(platform::com::ParseGuid("{A1B2C3D4-5E6F-4A7B-8C9D-E0F1A2B3C4D5}"), g);
  // In turn: empty, closing brace missing, a Z that is no hex digit, and the first hyphen moved to
  // the end, which keeps the usual length of 36.
  for (const char* bad : {"", "{A1B2C3D4-5E6F-4A7B-8C9D-E0F1A2B3C4D5", "A1B2C3D4-5E6F-4A7B-8C9D-E0F1A2B3C4DZ",
                          "A1B2C3D45E6F-4A7B-8C9D-E0F1A2B3C4D5-"})
    EXPECT_FALSE(platform::com::ParseGuid(bad)) << bad;
}

TEST(AttributesTest, TypedValuesAreReadOnlyAsTheirType) {
  auto a = Store();
  const uint8_t blob[3] = {1, 2, 3};
  ASSERT_EQ(a->SetUINT32(kA, 7), S_OK);
  ASSERT_EQ(a->SetString(kB, "héllo"), S_OK);
  ASSERT_EQ(a->SetBlob(kC, blob, 3), S_OK);

  uint32_t u32 = 0;
  uint64_t u64 = 0;
  double d = 0;
  Guid g;
  EXPECT_EQ(a->GetUINT32(kA, &u32), S_OK);
  EXPECT_EQ(u32, 7u);
  // Getters do not convert, not even from 32 to 64 bits. A wrong type and a missing key give
  // different errors, so a caller can tell them apart.
  EXPECT_EQ(a->GetUINT64(kA, &u64), mf::MF_E_INVALIDTYPE);
  EXPECT_EQ(a->GetDouble(kA, &d), mf::MF_E_INVALIDTYPE);
  EXPECT_EQ(a->GetGUID(kA, &g), mf::MF_E_INVALIDTYPE);
  EXPECT_EQ(a->GetUINT32(kB, &u32), mf::MF_E_INVALIDTYPE);
  EXPECT_EQ(a->GetUINT32(mf::MF_MT_SUBTYPE, &u32), mf::MF_E_ATTRIBUTENOTFOUND);
  mf::MF_ATTRIBUTE_TYPE t;
  EXPECT_EQ(a->GetItemType(kB, &t), S_OK);
  EXPECT_EQ(t, mf::MF_ATTRIBUTE_STRING);

  // Strings: the length in bytes, and a buffer needs room for the terminating zero.
  uint32_t len = 0;
  EXPECT_EQ(a->GetStringLength(kB, &len), S_OK);
  // Five letters but six bytes, since é takes two in UTF-8. The terminating zero is not counted,
  // so a buffer of 6 is refused and one of 7 is enough.
  EXPECT_EQ(len, 6u);
  char small[6];
  EXPECT_EQ(a->GetString(kB, small, sizeof small, &len), mf::E_NOT_SUFFICIENT_BUFFER);
  char buf[7];
  EXPECT_EQ(a->GetString(kB, buf, sizeof buf, &len), S_OK);
  EXPECT_STREQ(buf, "héllo");
  char* owned = nullptr;
  EXPECT_EQ(a->GetAllocatedString(kB, &owned, &len), S_OK);
  EXPECT_STREQ(owned, "héllo");
  // The Allocated getters hand ownership to the caller, who must free the memory with this
  // function.
  platform::com::CoTaskMemFree(owned);

  uint8_t out[3] = {};
  uint32_t size = 0;
  // A blob has no terminator, so a buffer of exactly its 3 bytes is enough.
  EXPECT_EQ(a->GetBlob(kC, out, 2, &size), mf::E_NOT_SUFFICIENT_BUFFER);
  EXPECT_EQ(a->GetBlob(kC, out, 3, &size), S_OK);
  EXPECT_EQ(out[2], 3);
  uint8_t* ownedBlob = nullptr;
  EXPECT_EQ(a->GetAllocatedBlob(kC, &ownedBlob, &size), S_OK);
  EXPECT_EQ(size, 3u);
  platform::com::CoTaskMemFree(ownedBlob);

  // A value of another type replaces the old one in place.
  ASSERT_EQ(a->SetDouble(kA, 1.5), S_OK);
  Guid key;
  mf::PropVariant v;
  // Index 0 is still kA, so replacing the value did not move the item to the end. With three
  // items, index 3 is the first one out of range.
  ASSERT_EQ(a->GetItemByIndex(0, &key, &v), S_OK);
  EXPECT_EQ(key, kA);
  EXPECT_EQ(v.dbl(), 1.5);
  EXPECT_EQ(a->GetItemByIndex(3, &key, &v), platform::E_INVALIDARG);
  // A PropVariant can hold kinds that an attribute store does not take; a signed 64-bit integer is
  // one of them.
  EXPECT_EQ(a->SetItem(kA, mf::PropVariant::Int64(1)), mf::MF_E_INVALIDTYPE);
}

TEST(AttributesTest, ObjectsAreHeldAndQueried) {
  auto a = Store();
  auto inner = Store();
  ASSERT_EQ(a->SetUnknown(kA, inner.Get()), S_OK);
  ComPtr<mf::IMFAttributes> back;
  EXPECT_EQ(a->GetUnknown(kA, mf::IMFAttributes::kIid, back.PutVoid()), S_OK);
  // The stored object itself comes back, not a copy. Asking for an interface it lacks fails in the
  // query, although the item exists.
  EXPECT_EQ(back.Get(), inner.Get());
  ComPtr<mf::IMFCollection> wrong;
  EXPECT_EQ(a->GetUnknown(kA, mf::IMFCollection::kIid, wrong.PutVoid()), platform::E_NOINTERFACE);
}

TEST(AttributesTest, CopyAndCompare) {
  auto ours = Store();
  ours->SetUINT32(kA, 1);
  ours->SetUINT32(kB, 2);
  auto theirs = Store();
  theirs->SetUINT32(kC, 9);
  ASSERT_EQ(ours->CopyAllItems(theirs.Get()), S_OK);  // replaces what was there
  uint32_t n = 0;
  theirs->GetCount(&n);
  EXPECT_EQ(n, 2u);

  theirs->SetUINT32(kC, 3);  // theirs: A B C; ours: A B
  struct Case {
    mf::MF_ATTRIBUTES_MATCH_TYPE type;
    bool result;
  };
  // Every item of ours is in theirs, but C is missing from ours, so the two modes that need C
  // fail. Intersection looks at the shared keys A and B, and smaller takes the set with fewer
  // items, here ours.
  const Case cases[] = {{mf::MF_ATTRIBUTES_MATCH_OUR_ITEMS, true},
                        {mf::MF_ATTRIBUTES_MATCH_THEIR_ITEMS, false},
                        {mf::MF_ATTRIBUTES_MATCH_ALL_ITEMS, false},
                        {mf::MF_ATTRIBUTES_MATCH_INTERSECTION, true},
                        {mf::MF_ATTRIBUTES_MATCH_SMALLER, true}};
  for (const Case& c : cases) {
    // Starts as the opposite of the expected value, so a Compare that writes nothing is noticed.
    bool r = !c.result;
    EXPECT_EQ(ours->Compare(theirs.Get(), c.type, &r), S_OK);
    EXPECT_EQ(r, c.result) << c.type;
  }
  // A is now 1 in ours and 5 in theirs; a shared key with unequal values breaks even the
  // intersection.
  theirs->SetUINT32(kA, 5);
  bool r = true;
  EXPECT_EQ(ours->Compare(theirs.Get(), mf::MF_ATTRIBUTES_MATCH_INTERSECTION, &r), S_OK);
  EXPECT_FALSE(r);
}

TEST(AttributesTest, ConcurrentWritersKeepEveryItem) {
  auto a = Store();
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < 200; ++i) {
        // Thread t uses keys from t * 1000 to t * 1000 + 199. The ranges do not overlap, so 4 *
        // 200 items must remain.
        Guid k{t * 1000 + i};
        a->SetUINT32(k, i);
        uint32_t v;
        // Reads run while other threads insert, so lookups are exercised against a growing store
        // too.
        a->GetUINT32(k, &v);
      }
    });
  }
  for (auto& th : threads) th.join();
  uint32_t n = 0;
  a->GetCount(&n);
  EXPECT_EQ(n, 800u);
}

TEST(MediaTypeTest, SizesPackHighFirstAndEqualityIsItemByItem) {
  ComPtr<mf::IMFMediaType> a, b;
  mf::MFCreateMediaType(a.Put());
  mf::MFCreateMediaType(b.Put());
  for (auto* t : {a.Get(), b.Get()}) {
    t->SetGUID(mf::MF_MT_MAJOR_TYPE, mf::MFMediaType_Video);
    t->SetGUID(mf::MF_MT_SUBTYPE, mf::MFVideoFormat_NV12);
    mf::MFSetAttributeSize(t, mf::MF_MT_FRAME_SIZE, 1280, 720);
  }
  uint64_t packed = 0;
  a->GetUINT64(mf::MF_MT_FRAME_SIZE, &packed);
  // Width sits in the upper 32 bits and height in the lower 32.
  EXPECT_EQ(packed, (uint64_t(1280) << 32) | 720);
  uint32_t flags = 0;
  EXPECT_EQ(a->IsEqual(b.Get(), &flags), S_OK);
  mf::MFSetAttributeSize(b.Get(), mf::MF_MT_FRAME_SIZE, 640, 480);
  // S_FALSE is a success code, so testing only for failure would miss the difference. The flags
  // tell what still matches: major type and subtype do, the full set of items does not.
  EXPECT_EQ(a->IsEqual(b.Get(), &flags), platform::S_FALSE);
  EXPECT_EQ(flags, mf::MF_MEDIATYPE_EQUAL_MAJOR_TYPES | mf::MF_MEDIATYPE_EQUAL_FORMAT_TYPES);
  Guid major;
  EXPECT_EQ(a->GetMajorType(&major), S_OK);
  EXPECT_EQ(major, mf::MFMediaType_Video);
}

TEST(CollectionTest, KeepsOrderAndBounds) {
  ComPtr<mf::IMFCollection> c;
  ASSERT_EQ(mf::MFCreateCollection(c.Put()), S_OK);
  auto x = Store(), y = Store();
  c->AddElement(x.Get());
  // Inserting at 0 moves x to index 1.
  c->InsertElementAt(0, y.Get());
  uint32_t n = 0;
  c->GetElementCount(&n);
  EXPECT_EQ(n, 2u);
  ComPtr<platform::com::IUnknown> e;
  EXPECT_EQ(c->GetElement(0, e.Put()), S_OK);
  EXPECT_EQ(e.Get(), y.Get());
  EXPECT_EQ(c->GetElement(2, e.Put()), platform::E_INVALIDARG);
  // An insert position beyond the end is refused; the gap is not filled with empty entries.
  EXPECT_EQ(c->InsertElementAt(5, x.Get()), platform::E_INVALIDARG);
  // Removal hands the element back to the caller.
  EXPECT_EQ(c->RemoveElement(0, e.Put()), S_OK);
  EXPECT_EQ(e.Get(), y.Get());
}

}  // namespace
