/*
 * Checks a registry kept in files: typed values under keys, names matched without regard to letter
 * case, deletion, damaged files, parallel writers and the rights needed for machine classes. Each
 * hive is separate, and the current user's lies in HKCU.json under the test's root. Calls report
 * through a RegStatus whose code says what failed and whose text can also carry a notice after a
 * success. The damage tests write that file directly and then watch which calls move it aside.
 */
#include "platform/stores/registry.h"

#include "platform/base/atomic_file.h"
#include "tests/support/temp_env.h"
#include "tests/support/temp_root.h"

#include <thread>

using namespace platform;

namespace {
const std::string kKey = "Software\\QEL Labs\\QEL";
constexpr Hive HKCU = Hive::CurrentUser;
}  // namespace

class RegistryTest : public TempRootTest {
 protected:
  std::filesystem::path HiveFile() const { return root_ / "registry" / "HKCU.json"; }
  // Lists the damaged copies that were moved aside. The registry folder must exist, or the
  // iterator throws.
  std::vector<std::filesystem::path> Aside() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(root_ / "registry"))
      if (e.path().filename().string().rfind("HKCU.json.corrupt-", 0) == 0) out.push_back(e.path());
    return out;
  }
};

TEST_F(RegistryTest, RoundTripIgnoringLetterCase) {
  RegStatus st;
  EXPECT_FALSE(ReadDword(HKCU, kKey, "Mode", &st).has_value());
  EXPECT_EQ(st.code, ERROR_FILE_NOT_FOUND);

  // The largest value, which would not survive being stored as a signed 32-bit number.
  ASSERT_TRUE(WriteDword(HKCU, kKey, "Mode", 0xffffffffu, &st)) << st.text;
  ASSERT_TRUE(WriteString(HKCU, kKey, "Name", "Máy tính \"QEL\"\n", &st)) << st.text;
  ASSERT_TRUE(WriteBinary(HKCU, kKey, "Blob", {0x00, 0xff, 0x10}, &st)) << st.text;
  ASSERT_TRUE(WriteBinary(HKCU, kKey, "Empty", {}, &st)) << st.text;
  // An empty key path stands for the root of the hive, and values can be kept there.
  ASSERT_TRUE(WriteString(HKCU, "", "AtRoot", "r", &st)) << st.text;

  // One trailing backslash on the path is accepted; a leading or doubled one is refused in a later
  // test.
  EXPECT_EQ(ReadDword(HKCU, "SOFTWARE\\qel labs\\qel\\", "mode"), 0xffffffffu);
  EXPECT_EQ(ReadString(HKCU, kKey, "NAME"), "Máy tính \"QEL\"\n");
  EXPECT_EQ(ReadBinary(HKCU, kKey, "blob"), (std::vector<uint8_t>{0x00, 0xff, 0x10}));
  // An empty blob is a value that exists, so it reads as an empty vector and not as none.
  EXPECT_EQ(ReadBinary(HKCU, kKey, "Empty"), std::vector<uint8_t>{});
  EXPECT_EQ(ReadString(HKCU, "", "atroot"), "r");

  // Another type under the same name, written in another case, replaces the value.
  ASSERT_TRUE(WriteString(HKCU, kKey, "MODE", "text", &st));
  EXPECT_FALSE(ReadDword(HKCU, kKey, "Mode", &st).has_value());
  // The value is there but is a string now, so the answer is a wrong type and not a missing value.
  EXPECT_EQ(st.code, ERROR_UNSUPPORTED_TYPE);
  EXPECT_EQ(ReadString(HKCU, kKey, "mode"), "text");

  // Hives are separate.
  EXPECT_FALSE(ReadString(Hive::LocalMachine, kKey, "Name").has_value());
}

TEST_F(RegistryTest, DeleteValuesAndKeys) {
  RegStatus st;
  ASSERT_TRUE(WriteDword(HKCU, kKey + "\\Sub", "V", 1));
  ASSERT_TRUE(WriteDword(HKCU, kKey, "W", 2));

  // Only the deepest key was written; the keys above it came into being with it, and a key that
  // has sub-keys cannot be deleted this way.
  EXPECT_FALSE(DeleteKey(HKCU, "software\\qel labs", &st));
  EXPECT_EQ(st.code, ERROR_ACCESS_DENIED);  // has sub-keys
  EXPECT_FALSE(DeleteKey(HKCU, kKey + "\\Nope", &st));
  EXPECT_EQ(st.code, ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(DeleteValue(HKCU, kKey, "nope", &st));
  EXPECT_EQ(st.code, ERROR_FILE_NOT_FOUND);

  EXPECT_TRUE(DeleteValue(HKCU, kKey, "w", &st));
  EXPECT_FALSE(ReadDword(HKCU, kKey, "W").has_value());
  // Sub still has its value V here: values do not hinder DeleteKey, sub-keys do. That is why the
  // keys go from the deepest upwards.
  EXPECT_TRUE(DeleteKey(HKCU, kKey + "\\SUB", &st)) << st.text;
  EXPECT_FALSE(ReadDword(HKCU, kKey + "\\Sub", "V").has_value());
  EXPECT_TRUE(DeleteKey(HKCU, kKey, &st)) << st.text;  // empty now
  EXPECT_TRUE(DeleteKey(HKCU, "Software\\QEL Labs", &st)) << st.text;

  // Both paths contain an empty key name, one before the first backslash and one between two of
  // them.
  for (const char* bad : {"\\Software", "Software\\\\QEL"}) {
    EXPECT_FALSE(WriteDword(HKCU, bad, "V", 1, &st)) << bad;
    EXPECT_EQ(st.code, ERROR_INVALID_PARAMETER) << bad;
  }
  // These bytes are not valid UTF-8, and such text is refused rather than stored.
  EXPECT_FALSE(WriteString(HKCU, kKey, "V", std::string("\xff\xfe", 2), &st));
  EXPECT_EQ(st.code, ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, DamagedFileReadsEmptyAndIsKeptAside) {
  // In order: an empty file, one cut off midway, an array in place of an object, a negative DWORD,
  // an odd number of hex digits and an unknown type. One bad value is enough to make the whole
  // file count as damaged.
  const std::vector<std::string> damaged = {
      "",
      "{\"Software\\\\QEL Labs\\\\QEL\": {\"Mode\": {\"type\": \"REG_DWORD\", \"da",
      "[1, 2]",
      "{\"K\": {\"V\": {\"type\": \"REG_DWORD\", \"data\": -1}}}",
      "{\"K\": {\"V\": {\"type\": \"REG_BINARY\", \"data\": \"abc\"}}}",
      "{\"K\": {\"V\": {\"type\": \"REG_MULTI\", \"data\": \"\"}}}",
  };
  for (const auto& content : damaged) {
    SCOPED_TRACE(content);
    // Starting from an empty folder makes the count of copies belong to this sample alone.
    std::filesystem::remove_all(root_ / "registry");
    std::filesystem::create_directories(root_ / "registry");
    ASSERT_TRUE(WriteFileAtomic(HiveFile(), content));

    // A failed change leaves the file as it is.
    RegStatus st;
    EXPECT_FALSE(DeleteValue(HKCU, kKey, "Mode", &st));
    EXPECT_EQ(ReadFile(HiveFile()), content);
    EXPECT_TRUE(Aside().empty());

    // The first read that finds it damaged keeps it aside and says so.
    EXPECT_FALSE(ReadDword(HKCU, kKey, "Mode", &st).has_value());
    // The code is the same as for any absent value, so a caller that looks only at the code sees
    // an empty registry; the damage is told in the text.
    EXPECT_EQ(st.code, ERROR_FILE_NOT_FOUND);
    EXPECT_NE(st.text.find("damaged"), std::string::npos) << st.text;
    EXPECT_NE(st.text.find("moved aside"), std::string::npos) << st.text;
    auto aside = Aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadFile(aside[0]), content);
    EXPECT_FALSE(ReadDword(HKCU, kKey, "Mode", &st).has_value());
    // The file was moved away by the first read, so this one simply finds none.
    EXPECT_EQ(st.text, "") << "reported once";

    ASSERT_TRUE(WriteDword(HKCU, kKey, "Mode", 7, &st)) << st.text;
    EXPECT_EQ(ReadDword(HKCU, kKey, "Mode"), 7u);
    // The write made a new file and left the earlier copy alone, without adding a second.
    EXPECT_EQ(Aside().size(), 1u);
  }

  // A damaged file found by a write is kept aside too.
  std::filesystem::remove_all(root_ / "registry");
  std::filesystem::create_directories(root_ / "registry");
  ASSERT_TRUE(WriteFileAtomic(HiveFile(), "[1, 2]"));
  RegStatus st;
  ASSERT_TRUE(WriteDword(HKCU, kKey, "Mode", 7, &st)) << st.text;
  // The write succeeded, so a text that is not empty does not by itself mean failure.
  EXPECT_NE(st.text.find("moved aside"), std::string::npos);
  ASSERT_EQ(Aside().size(), 1u);
  EXPECT_EQ(ReadFile(Aside()[0]), "[1, 2]");
}

TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  // The threads write 100 different values, 25 each, into one key of one file. If a write could
  // load the file while another was about to store it, the later store would drop the other's
  // value.
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i)
        WriteDword(Hive::CurrentUser, kKey, "v" + std::to_string(t) + "_" + std::to_string(i), i);
    });
  }
  // The results of the writes are not looked at in the threads; the reads after the join find any
  // that was lost.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(ReadDword(HKCU, kKey, "V" + std::to_string(t) + "_" + std::to_string(i)),
                static_cast<uint32_t>(i));
}

TEST_F(RegistryTest, DeleteTreeTakesTheKeyWithEverythingBelow) {
  RegStatus st;
  ASSERT_TRUE(WriteString(HKCU, kKey + "\\A\\B", "V", "x"));
  ASSERT_TRUE(WriteString(HKCU, kKey + "\\A", "W", "y"));
  // AB begins with the same letter as A, to show that the tree is matched by whole key names and
  // not by the start of the text.
  ASSERT_TRUE(WriteString(HKCU, kKey + "\\AB", "V", "sibling"));

  ASSERT_TRUE(DeleteTree(HKCU, "software\\qel labs\\QEL\\a", &st)) << st.text;
  EXPECT_FALSE(ReadString(HKCU, kKey + "\\A\\B", "V").has_value());
  EXPECT_FALSE(ReadString(HKCU, kKey + "\\A", "W").has_value());
  EXPECT_EQ(ReadString(HKCU, kKey + "\\AB", "V"), "sibling");  // a name that only starts alike stays
  EXPECT_TRUE(DeleteKey(HKCU, kKey + "\\AB"));                   // and the parent has no sub-key left
  EXPECT_TRUE(DeleteKey(HKCU, kKey));

  EXPECT_FALSE(DeleteTree(HKCU, kKey + "\\A", &st));
  EXPECT_EQ(st.code, ERROR_FILE_NOT_FOUND);
  // A key made without values exists, parents included.
  ASSERT_TRUE(CreateKey(HKCU, kKey + "\\Empty\\Sub", &st)) << st.text;
  // Creating Sub made Empty as well, and the sub-key blocks DeleteKey even though neither key has
  // a value.
  EXPECT_FALSE(DeleteKey(HKCU, kKey + "\\Empty", &st));
  EXPECT_EQ(st.code, ERROR_ACCESS_DENIED);
  EXPECT_TRUE(DeleteTree(HKCU, kKey + "\\EMPTY", &st)) << st.text;
  // An empty path would mean the whole hive, so it is refused as an invalid parameter.
  EXPECT_FALSE(DeleteTree(HKCU, "", &st));
  EXPECT_EQ(st.code, ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, OnlyAdministratorsChangeMachineClasses) {
  testing_support::EnvGuard env;
  const std::string clsid = "SOFTWARE\\Classes\\CLSID\\{X}";
  RegStatus st;
  for (const char* who : {"user", "user:bob", "service"}) {
    SCOPED_TRACE(who);
    // The identity is looked up anew by later calls: changing the variable is enough to change
    // what the next write may do.
    env.Set("QEL_IDENTITY", who);
    EXPECT_FALSE(WriteString(Hive::LocalMachine, clsid + "\\InprocServer32", "", "/x.so", &st));
    EXPECT_EQ(st.code, ERROR_ACCESS_DENIED);
    // The Classes key itself is guarded and not only what lies below it, whatever the letter case.
    EXPECT_FALSE(WriteDword(Hive::LocalMachine, "software\\CLASSES", "V", 1, &st));
    EXPECT_EQ(st.code, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(CreateKey(Hive::LocalMachine, clsid, &st));
    EXPECT_EQ(st.code, ERROR_ACCESS_DENIED);
    // Absent keys are reported as absent, as the system does.
    EXPECT_FALSE(DeleteTree(Hive::LocalMachine, clsid, &st));
    // The writes above were all refused, so the key does not exist, and that is found out before
    // the rights are checked.
    EXPECT_EQ(st.code, ERROR_FILE_NOT_FOUND);
    // Elsewhere, and in the user's own classes, anyone writes.
    EXPECT_TRUE(WriteString(Hive::LocalMachine, "SOFTWARE\\ClassesOther", "V", "x", &st)) << st.text;
    EXPECT_TRUE(WriteString(HKCU, clsid, "", "x", &st)) << st.text;
  }
  for (const char* who : {"admin", "system"}) {
    SCOPED_TRACE(who);
    env.Set("QEL_IDENTITY", who);
    EXPECT_TRUE(WriteString(Hive::LocalMachine, clsid + "\\InprocServer32", "", "/x.so", &st)) << st.text;
  }
  env.Set("QEL_IDENTITY", "user");
  EXPECT_EQ(ReadString(Hive::LocalMachine, clsid + "\\InprocServer32", ""), "/x.so");  // reading is free
  // An administrator has made the key by now, so the same user gets access denied where the loop
  // above got not found.
  EXPECT_FALSE(DeleteValue(Hive::LocalMachine, clsid + "\\InprocServer32", "", &st));
  EXPECT_EQ(st.code, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteTree(Hive::LocalMachine, clsid, &st));
  EXPECT_EQ(st.code, ERROR_ACCESS_DENIED);
  // A tree above the classes holds them: refused whole.
  EXPECT_FALSE(DeleteTree(Hive::LocalMachine, "SOFTWARE", &st));
  EXPECT_EQ(st.code, ERROR_ACCESS_DENIED);
  // This value is one the user could write, yet it stays: the refusal comes before anything in the
  // tree is removed.
  EXPECT_EQ(ReadString(Hive::LocalMachine, "SOFTWARE\\ClassesOther", "V"), "x");

  env.Set("QEL_IDENTITY", "admin");
  // The same call that was refused for the user succeeds once the identity is an administrator's.
  EXPECT_TRUE(DeleteTree(Hive::LocalMachine, clsid, &st)) << st.text;
  EXPECT_FALSE(ReadString(Hive::LocalMachine, clsid + "\\InprocServer32", "").has_value());
}
