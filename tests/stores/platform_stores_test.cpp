// The secret store's file back-end and choice of back-end, and the preference file.
#include "platform/stores/preferences.h"
#include "platform/stores/secret_store.h"
#include "tests/stores/store_fixtures.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include <sys/stat.h>

namespace fs = std::filesystem;
using platform::SecretStatus;

namespace stores_test {
namespace {

// Reads the file in binary, without changing line ends. A missing file gives an empty string just
// as an empty one does, so a test that cares about the difference has to check that the file
// exists.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives only the permission bits; the mask drops the file type. A failed stat is recorded as a
// test failure and the test goes on.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Gives each test the default folders of its own test home. They are asked for after the base
// SetUp, since they are worked out from that home.
class SecretFileStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    folders_ = platform::DefaultSecretFolders();
  }
  platform::SecretFolders folders_;
};

TEST_F(SecretFileStoreTest, FoldersFollowXdgAndKeepKeyApartFromData) {
  EXPECT_EQ(folders_.data, env_->home() / ".local/share/QEL/secrets");
  // The key lies outside the data folder, so a copy of the data folder alone holds sealed entries
  // without what opens them.
  EXPECT_EQ(folders_.keys, env_->home() / ".config/QEL/keys");
}

TEST_F(SecretFileStoreTest, EntriesAreSealedOwnerOnlyAndSurviveReopening) {
  const std::string secret = "c2VsofU8ZKBhQRNovID0eN0aQCYdPOUqi3EyGQ03DWr8AI==";
  {
    auto store = platform::OpenFileSecretStore(folders_);
    std::string err, value;
    // Before the first write the answer is NotFound, not Error. Callers can tell an entry that was
    // never made from one that cannot be read.
    EXPECT_EQ(store->Read("qel_ed25519_seed_v1", &value, &err), SecretStatus::NotFound);
    ASSERT_EQ(store->Write("qel_ed25519_seed_v1", secret, &err), SecretStatus::Ok) << err;
    ASSERT_EQ(store->Write("wd_blocked_peers_v1", "{}", &err), SecretStatus::Ok) << err;
  }
  const fs::path entry = folders_.data / "qel_ed25519_seed_v1.sealed";
  const fs::path key = folders_.keys / "secret_store.key";
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_EQ(Slurp(entry).find(secret), std::string::npos);
  // Also looks for the first eight characters, which would show a secret that was written in the
  // clear only in part or split up.
  EXPECT_EQ(Slurp(entry).find("c2VjcmV0"), std::string::npos);
  EXPECT_EQ(Mode(entry), 0600u);
  EXPECT_EQ(Mode(key), 0600u);
  EXPECT_EQ(Mode(folders_.data), 0700u);
  EXPECT_EQ(Mode(folders_.keys), 0700u);
  EXPECT_EQ(fs::file_size(key), 32u);

  // A new store has nothing from the first one in memory, so it has to open the entry with the key
  // file on disk.
  auto reopened = platform::OpenFileSecretStore(folders_);
  std::string err, value;
  ASSERT_EQ(reopened->Read("qel_ed25519_seed_v1", &value, &err), SecretStatus::Ok) << err;
  EXPECT_EQ(value, secret);
  // An empty value is still an entry: it reads as Ok with "", and only after Delete does the read
  // give NotFound.
  ASSERT_EQ(reopened->Write("qel_ed25519_seed_v1", "", &err), SecretStatus::Ok);
  ASSERT_EQ(reopened->Read("qel_ed25519_seed_v1", &value, &err), SecretStatus::Ok);
  EXPECT_EQ(value, "");
  EXPECT_EQ(reopened->Delete("qel_ed25519_seed_v1", &err), SecretStatus::Ok);
  EXPECT_EQ(reopened->Read("qel_ed25519_seed_v1", &value, &err), SecretStatus::NotFound);
  // Deleting what is not there is a success, so a delete can be repeated.
  EXPECT_EQ(reopened->Delete("qel_ed25519_seed_v1", &err), SecretStatus::Ok);
  // No temporary files are left behind.
  for (const auto& e : fs::directory_iterator(folders_.data)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

TEST_F(SecretFileStoreTest, DamageIsAnErrorNeverAMissingEntry) {
  auto store = platform::OpenFileSecretStore(folders_);
  std::string err, value;
  ASSERT_EQ(store->Write("a", "first", &err), SecretStatus::Ok);
  ASSERT_EQ(store->Write("b", "second", &err), SecretStatus::Ok);

  // An entry copied over another is refused (sealed values are bound to their name).
  fs::copy_file(folders_.data / "a.sealed", folders_.data / "b.sealed", fs::copy_options::overwrite_existing);
  EXPECT_EQ(store->Read("b", &value, &err), SecretStatus::Error);
  EXPECT_FALSE(err.empty());

  // A flipped byte.
  std::string bytes = Slurp(folders_.data / "a.sealed");
  // Only the lowest bit of the last byte changes. The length stays the same, so the damage can be
  // found only by checking the sealed content.
  bytes.back() ^= 1;
  std::ofstream(folders_.data / "a.sealed", std::ios::binary | std::ios::trunc) << bytes;
  EXPECT_EQ(store->Read("a", &value, &err), SecretStatus::Error);

  // A key file others may read is not used.
  ASSERT_EQ(store->Write("c", "third", &err), SecretStatus::Ok);
  fs::permissions(folders_.keys / "secret_store.key", fs::perms(0644));
  // The same store used this key for the write just above, yet refuses it now: the state of the
  // key file counts at each use, not just when the store is opened.
  EXPECT_EQ(store->Read("c", &value, &err), SecretStatus::Error);
  EXPECT_NE(err.find("private"), std::string::npos) << err;
  fs::permissions(folders_.keys / "secret_store.key", fs::perms(0600));
  // Reading works again once the mode is back, so neither the entry nor the key was touched by the
  // refusal.
  EXPECT_EQ(store->Read("c", &value, &err), SecretStatus::Ok);

  // A lost key: reads fail and no new key is made over sealed entries.
  fs::remove(folders_.keys / "secret_store.key");
  EXPECT_EQ(store->Read("c", &value, &err), SecretStatus::Error);
  // Writing "d" with a new key would succeed, but "c" could then no longer be opened even if the
  // old key came back. The write therefore fails and leaves neither a key nor an entry behind.
  EXPECT_EQ(store->Write("d", "fourth", &err), SecretStatus::Error);
  EXPECT_FALSE(fs::exists(folders_.keys / "secret_store.key"));
  EXPECT_FALSE(fs::exists(folders_.data / "d.sealed"));
}

// Each failure names what it is about and its file, so that the user can be told what to do.
TEST_F(SecretFileStoreTest, FailuresNameTheirKindAndFile) {
  using platform::SecretFaultKind;
  const fs::path entry = folders_.data / "e.sealed";
  const fs::path key = folders_.keys / "secret_store.key";
  // One way to break the stored entry "e" or its key, and the kind and file that the failing call
  // must report.
  struct Case {
    const char* what;
    std::function<void()> damage;
    bool write;  // the failing call is a write (else a read of "e")
    SecretFaultKind kind;
    fs::path file;
  };
  // The damage functions hold entry and key by reference and run later, in the loop. They do not
  // depend on each other, because every round starts from empty folders.
  const std::vector<Case> cases = {
      {"truncated entry", [&] { fs::resize_file(entry, 5); }, false, SecretFaultKind::Damaged, entry},
      {"flipped byte",
       [&] {
         std::string b = Slurp(entry);
         // Changes one bit in the middle of the file and leaves its length alone.
         b[b.size() / 2] ^= 0x40;
         std::ofstream(entry, std::ios::binary | std::ios::trunc) << b;
       },
       false, SecretFaultKind::Damaged, entry},
      {"lost key, read", [&] { fs::remove(key); }, false, SecretFaultKind::KeyUnusable, key},
      {"lost key, write", [&] { fs::remove(key); }, true, SecretFaultKind::KeyUnusable, key},
      {"key of a wrong size", [&] { fs::resize_file(key, 7); }, false, SecretFaultKind::KeyUnusable, key},
      {"entry unreadable (a folder)",
       [&] {
         // A folder in place of the file makes the read itself fail. Nothing is known about the
         // content then, so the kind is Unavailable and not Damaged.
         fs::remove(entry);
         fs::create_directories(entry / "x");
       },
       false, SecretFaultKind::Unavailable, entry},
      {"entry cannot be replaced (a folder)",
       [&] {
         // The same obstacle met by a write gives Unwritable: the kind depends on the failed
         // operation as well as on the state of the disk. The folder inside keeps the outer one
         // from being removed as an empty folder.
         fs::remove(entry);
         fs::create_directories(entry / "x");
       },
       true, SecretFaultKind::Unwritable, entry},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    // Removing data and key together gives a clean start. With the key gone and an old entry left,
    // the first write of the round would be refused.
    fs::remove_all(folders_.data, ec);
    fs::remove_all(folders_.keys, ec);
    auto store = platform::OpenFileSecretStore(folders_);
    std::string err, value;
    ASSERT_EQ(store->Write("e", "value", &err), SecretStatus::Ok) << c.what << ": " << err;
    c.damage();
    platform::SecretFault fault;
    // Emptied so that the text checked below comes from the failing call and not from the setup.
    err.clear();
    const SecretStatus st = c.write ? store->Write("e", "other", &err, &fault) : store->Read("e", &value, &err, &fault);
    EXPECT_EQ(st, SecretStatus::Error) << c.what;
    EXPECT_FALSE(err.empty()) << c.what;
    // A lost key is blamed on the key file for reads and writes alike, though the call was about
    // "e". This tells the user which file to bring back.
    EXPECT_EQ(fault.kind, c.kind) << c.what << ": " << err;
    EXPECT_EQ(fault.file, c.file) << c.what << ": " << err;
  }

  // A data folder that cannot be made: nothing can be written there.
  std::error_code ec;
  fs::remove_all(folders_.data, ec);
  fs::create_directories(folders_.data.parent_path());
  // A plain file now has the folder's name, so the folder cannot be made. The fault names the
  // folder and not an entry file inside it.
  std::ofstream(folders_.data) << "a file where the folder goes";
  platform::SecretFault fault;
  std::string err;
  EXPECT_EQ(platform::OpenFileSecretStore(folders_)->Write("e", "v", &err, &fault), SecretStatus::Error);
  EXPECT_EQ(fault.kind, SecretFaultKind::Unwritable) << err;
  EXPECT_EQ(fault.file, folders_.data);
}

TEST_F(SecretFileStoreTest, AGarbageBackendRecordIsNamedAsTheFault) {
  // The variable takes precedence over the record, so it has to be unset for the record to be
  // looked at.
  unsetenv("QEL_SECRET_BACKEND");
  fs::create_directories(folders_.data);
  // A back-end name cut short, bytes that are not text, and two names on one line. None is taken
  // for the nearest valid name or for a missing record.
  for (const char* recorded : {"fil\n", "\x01\xff", "libsecret file\n"}) {
    std::ofstream(folders_.data / "backend", std::ios::trunc) << recorded;
    platform::SecretFault fault;
    std::string err, value;
    // Opening still gives a store. The bad record shows up when that store is used, as the same
    // fault for reads and writes.
    auto store = platform::OpenUserSecretStore();
    EXPECT_EQ(store->Read("qel_ed25519_seed_v1", &value, &err, &fault), SecretStatus::Error);
    EXPECT_EQ(fault.kind, platform::SecretFaultKind::Misconfigured);
    EXPECT_EQ(fault.file, folders_.data / "backend");
    EXPECT_EQ(store->Write("qel_ed25519_seed_v1", "x", &err, &fault), SecretStatus::Error);
    EXPECT_EQ(fault.kind, platform::SecretFaultKind::Misconfigured);
  }
  // Holds the record of the last round, so neither the failed read nor the failed write replaced
  // it with a new choice.
  EXPECT_EQ(Slurp(folders_.data / "backend"), "libsecret file\n") << "the record is left as it is";
}

TEST_F(SecretFileStoreTest, MoveAsideKeepsTheSealedBytesAndFreesTheEntry) {
  auto store = platform::OpenFileSecretStore(folders_);
  std::string err, value, keptAt;
  const fs::path entry = folders_.data / "list.sealed";
  const fs::path aside = folders_.data / "list.sealed.corrupt-1";
  EXPECT_EQ(store->MoveAside("list", "corrupt-1", &keptAt, &err), SecretStatus::NotFound);
  ASSERT_EQ(store->Write("list", "{broken", &err), SecretStatus::Ok);
  // The entry is cut to 10 bytes and can no longer be opened. The move below must work all the
  // same, since it is meant for entries like this.
  fs::resize_file(entry, 10);
  const std::string damaged = Slurp(entry);
  EXPECT_EQ(store->Location("list"), entry.string());

  ASSERT_EQ(store->MoveAside("list", "corrupt-1", &keptAt, &err), SecretStatus::Ok) << err;
  EXPECT_EQ(keptAt, aside.string());
  EXPECT_EQ(Slurp(aside), damaged);
  EXPECT_EQ(Mode(aside), 0600u);
  // After the move the entry is missing, no longer damaged, so a new value can be written under
  // its name.
  EXPECT_EQ(store->Read("list", &value, &err), SecretStatus::NotFound);

  // The entry is free for a fresh value; a second move under the same name never replaces the first.
  ASSERT_EQ(store->Write("list", "{}", &err), SecretStatus::Ok);
  platform::SecretFault fault;
  // The name for this tag is taken. Going ahead would destroy the first copy, so the move fails,
  // and both that copy and the current entry stay as they were.
  EXPECT_EQ(store->MoveAside("list", "corrupt-1", &keptAt, &err, &fault), SecretStatus::Error);
  EXPECT_EQ(fault.kind, platform::SecretFaultKind::Unwritable);
  EXPECT_EQ(Slurp(aside), damaged);
  ASSERT_EQ(store->Read("list", &value, &err), SecretStatus::Ok);
  EXPECT_EQ(value, "{}");
  // The tag becomes part of a file name, so one with a slash could lead out of the folder.
  EXPECT_EQ(store->MoveAside("list", "../x", &keptAt, &err), SecretStatus::Error) << "a tag is a plain name";
}

TEST_F(SecretFileStoreTest, RejectsKeyNamesThatAreNotPlainNames) {
  auto store = platform::OpenFileSecretStore(folders_);
  std::string err, value;
  // Key names become file names, so an empty name, a path, a leading dot, a space and even a
  // newline at the end are refused. Reads give Error and not NotFound, as such an entry could not
  // exist.
  for (const char* bad : {"", "../escape", "a/b", ".hidden", "with space", "x\n"}) {
    EXPECT_EQ(store->Write(bad, "v", &err), SecretStatus::Error) << bad;
    EXPECT_EQ(store->Read(bad, &value, &err), SecretStatus::Error) << bad;
  }
  // The length is given because the literal would otherwise end at the zero byte. The name is fine
  // here; the value is refused for the zero byte inside it.
  EXPECT_EQ(store->Write("ok", std::string_view("a\0b", 3), &err), SecretStatus::Error);
}

TEST_F(SecretFileStoreTest, UserStoreChoosesOnceAndKeepsToItsChoice) {
  unsetenv("QEL_SECRET_BACKEND");
  // No session bus here: the file back-end is chosen and recorded.
  auto first = platform::OpenUserSecretStore();
  EXPECT_STREQ(first->Backend(), "file");
  EXPECT_EQ(Slurp(folders_.data / "backend"), "file\n");

  // A store recorded as the Secret Service keeps failing while that cannot be
  // reached, rather than reporting its entries missing.
  std::ofstream(folders_.data / "backend", std::ios::trunc) << "libsecret\n";
  auto recorded = platform::OpenUserSecretStore();
  EXPECT_STREQ(recorded->Backend(), "libsecret");
  std::string err, value;
  // NotFound would tell the caller that nothing is stored and that a new value may be made. Error
  // keeps the existing entries from being taken for lost, and there is no silent change to the
  // file back-end.
  EXPECT_EQ(recorded->Read("qel_ed25519_seed_v1", &value, &err), SecretStatus::Error);
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(recorded->Write("qel_ed25519_seed_v1", "x", &err), SecretStatus::Error);

  // The record still says "libsecret", so getting "file" shows that the variable wins over it.
  setenv("QEL_SECRET_BACKEND", "file", 1);
  EXPECT_STREQ(platform::OpenUserSecretStore()->Backend(), "file");
  // An unknown name does not fall back to a working back-end: the store is returned, but its calls
  // fail.
  setenv("QEL_SECRET_BACKEND", "bogus", 1);
  EXPECT_EQ(platform::OpenUserSecretStore()->Read("k", &value, &err), SecretStatus::Error);
}

// ---------------------------------------------------------------- preferences

class PreferenceFileTest : public StoreTest {
 protected:
  // Spelled out instead of asked from the store, so that the first test can check DefaultPath()
  // against it.
  fs::path File() const { return env_->home() / ".local/share/QEL/preferences.json"; }
};

TEST_F(PreferenceFileTest, TypedValuesSurviveReopening) {
  EXPECT_EQ(platform::PreferenceStore::DefaultPath(), File());
  {
    platform::PreferenceStore prefs(File());
    EXPECT_TRUE(prefs.Set("askBeforeSwitchStream", true));
    // This is 2^53 + 1, the first whole number a double cannot hold. Passed through a double it
    // would come back as 9007199254740992, so the check shows that integers are kept as integers.
    EXPECT_TRUE(prefs.Set("wd.lastAliveMs", std::int64_t{9'007'199'254'740'993}));
    // A whole-numbered double has to keep its type. If it were written as 2 and read as an
    // integer, std::get<double> below would throw.
    EXPECT_TRUE(prefs.Set("scale", 2.0));
    // JSON inside a string, with quotes to escape and letters outside ASCII, must come back
    // unchanged.
    EXPECT_TRUE(prefs.Set("wd_trusted_peers_v1", std::string("{\"x\":{\"name\":\"Máy tính bảng\"}}")));
    EXPECT_TRUE(prefs.Set("list", std::vector<std::string>{"a", "", "ü"}));
    EXPECT_TRUE(prefs.Set("gone", true));
    EXPECT_TRUE(prefs.Remove("gone"));
    // Removing a key that is not there counts as success.
    EXPECT_TRUE(prefs.Remove("never-there"));
  }
  platform::PreferenceStore prefs(File());
  EXPECT_EQ(std::get<bool>(*prefs.Get("askBeforeSwitchStream")), true);
  EXPECT_EQ(std::get<std::int64_t>(*prefs.Get("wd.lastAliveMs")), 9'007'199'254'740'993);
  EXPECT_EQ(std::get<double>(*prefs.Get("scale")), 2.0);
  EXPECT_EQ(std::get<std::string>(*prefs.Get("wd_trusted_peers_v1")), "{\"x\":{\"name\":\"Máy tính bảng\"}}");
  EXPECT_EQ(std::get<std::vector<std::string>>(*prefs.Get("list")), (std::vector<std::string>{"a", "", "ü"}));
  EXPECT_FALSE(prefs.Contains("gone"));
  // JSON has no way to write infinity, so the value is refused and the key is not added.
  EXPECT_FALSE(prefs.Set("nan", std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(prefs.Contains("nan"));
}

TEST_F(PreferenceFileTest, DamagedFileIsMovedAsideNotLost) {
  fs::create_directories(File().parent_path());
  // Text cut short, valid JSON that is not an object, and an empty file. The empty file counts as
  // damage too and is moved like the others.
  for (const char* damaged : {"{\"a\": tru", "[1,2]", ""}) {
    std::ofstream(File(), std::ios::trunc) << damaged;
    // The constructor does all the work: it reads the file, finds the damage and moves the file
    // away. The store is then empty but readable, so the write at the end of the round succeeds.
    platform::PreferenceStore prefs(File());
    EXPECT_TRUE(prefs.Keys().empty());
    EXPECT_FALSE(prefs.LastError().empty());
    EXPECT_TRUE(prefs.Readable());
    EXPECT_FALSE(prefs.DamageReason().empty());
    bool kept = false;
    for (const auto& e : fs::directory_iterator(File().parent_path())) {
      // rfind with position 0 tests for a name that starts this way. The content is compared too,
      // so only an exact copy of this round's text counts.
      if (e.path().filename().string().rfind("preferences.json.corrupt-", 0) == 0 && Slurp(e.path()) == damaged) {
        kept = true;
        EXPECT_EQ(prefs.MovedAside(), e.path()) << "where it went is told";
        // Removed so that the next round finds only its own copy.
        fs::remove(e.path());
      }
    }
    EXPECT_TRUE(kept) << damaged;
    EXPECT_TRUE(prefs.Set("k", std::string("v")));
  }
}

TEST_F(PreferenceFileTest, UnreadableFileIsNeverWrittenOver) {
  // A folder where the file should be: it cannot be read.
  fs::create_directories(File());
  // The folder inside makes it visible later that the obstacle was left in place.
  fs::create_directories(File() / "inside");
  platform::PreferenceStore prefs(File());
  EXPECT_FALSE(prefs.Readable());
  // Damage is moved aside, but something that could not be read is left where it is, as its
  // content may be good. Changes are refused for the same reason.
  EXPECT_TRUE(prefs.MovedAside().empty());
  std::string err;
  EXPECT_FALSE(prefs.Set("k", true, &err));
  EXPECT_FALSE(err.empty());
  EXPECT_FALSE(prefs.Remove("k", &err));
  EXPECT_TRUE(fs::is_directory(File() / "inside"));
}

TEST_F(PreferenceFileTest, FailedWriteKeepsTheOldValue) {
  platform::PreferenceStore prefs(File());
  ASSERT_TRUE(prefs.Set("k", std::string("old")));
  // Block the rename target: replace the file by a non-empty folder.
  fs::remove(File());
  fs::create_directories(File() / "blocker");
  std::string err;
  EXPECT_FALSE(prefs.Set("k", std::string("new"), &err));
  EXPECT_FALSE(err.empty());
  // The new value must not stay in memory after the failed write, or the program would go on with
  // a setting that is lost at the next start. The failed Remove below keeps the key for the same
  // reason.
  EXPECT_EQ(std::get<std::string>(*prefs.Get("k")), "old");
  EXPECT_FALSE(prefs.Remove("k"));
  EXPECT_TRUE(prefs.Contains("k"));
}

}  // namespace
}  // namespace stores_test
