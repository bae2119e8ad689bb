/*
 * Stores named secrets for the user either in sealed files or in the desktop's Secret Service,
 * behind the one SecretStore interface. OpenUserSecretStore picks the back-end from an environment
 * variable, then from a recorded marker file, then by probing, and records a probed choice so that
 * later runs look in the same place. The file back-end seals values under one key file, kept in a
 * folder apart from the entries and made by the first write that needs it. Failures return a
 * status, plus a text and a fault for callers that pass pointers. An unusable setup yields a store
 * that refuses its operations with the reason.
 */
#include "platform/stores/secret_store.h"

#include "platform/base/atomic_file.h"
#include "platform/desktop/shared_session_bus.h"

#include <libsecret/secret.h>
#include <sodium.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {
namespace {

// Sealed file layout: this marker, the nonce, then the ciphertext with its tag. A 5-byte value
// gives 3 + 24 + 5 + 16 = 48 bytes.
constexpr std::string_view kMagic = "QS1";
constexpr const char* kKeyFile = "secret_store.key";
// Compared with path::extension() in HasSealedFiles, so it must keep its leading dot and hold no
// second one.
constexpr const char* kEntrySuffix = ".sealed";
// Lies in the data folder beside the entries; without the entry suffix it is not counted as a
// sealed file.
constexpr const char* kBackendFile = "backend";
constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;

void SetErr(std::string* err, std::string text) {
  if (err) *err = std::move(text);
}

// Lets callers report a failure in one return statement. Both out pointers may be null, and an
// empty file path means that no particular file is at fault.
SecretStatus Fail(std::string* err, SecretFault* fault, SecretFaultKind kind, fs::path file, std::string text) {
  SetErr(err, std::move(text));
  if (fault) *fault = SecretFault{kind, std::move(file)};
  return SecretStatus::Error;
}

// The name becomes part of a file name, so a slash is refused and so is a leading dot: "a/b", ".."
// and ".x" fail, "mail.token-1" passes. The empty test must come first because front() needs at
// least one character. MoveAside applies the same rule to its tag.
bool ValidKey(std::string_view key) {
  if (key.empty() || key.size() > 128 || key.front() == '.') return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

fs::path HomeBased(const char* xdgVar, const char* fallback) {
  const char* v = std::getenv(xdgVar);
  // An unset, empty or relative value counts as absent, as the XDG base directory rules ask; a
  // relative one would make the store depend on the working directory.
  if (v && *v && fs::path(v).is_absolute()) return fs::path(v);
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/tmp") / fallback;
}

// Creates the folder (and its parents) and makes it owner-only.
bool EnsurePrivateDir(const fs::path& dir, std::string* err) {
  std::error_code ec;
  // An existing folder is no error here, so this can run before each write.
  fs::create_directories(dir, ec);
  if (ec) {
    SetErr(err, "cannot create " + dir.string() + ": " + ec.message());
    return false;
  }
  // The mode is set on existing folders too, but only on the last one of the path; parents made
  // above keep the mode the umask gave them.
  if (::chmod(dir.c_str(), 0700) != 0) {
    SetErr(err, "cannot restrict " + dir.string() + ": " + std::strerror(errno));
    return false;
  }
  return true;
}

// Looks only at the last extension: "a.sealed" counts, "a.sealed.old" does not. A folder that does
// not exist gives false, which is the normal state before the first write.
bool HasSealedFiles(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == kEntrySuffix) return true;
  }
  return false;
}

// Wipes a buffer that held key material.
struct WipedKey {
  unsigned char bytes[kKeyBytes];
  WipedKey() { sodium_memzero(bytes, sizeof bytes); }
  // sodium_memzero is used because a compiler may drop a plain memset on memory that is about to
  // go away.
  ~WipedKey() { sodium_memzero(bytes, sizeof bytes); }
};

// ---------------------------------------------------------------- file back-end

class FileSecretStore : public SecretStore {
 public:
  explicit FileSecretStore(SecretFolders folders) : folders_(std::move(folders)) {}

  const char* Backend() const override { return "file"; }

  SecretStatus Read(std::string_view key, std::string* value, std::string* err, SecretFault* fault) override {
    if (!ValidKey(key)) return Fail(err, fault, SecretFaultKind::Unavailable, {}, "invalid key name");
    std::lock_guard lock(mutex_);
    std::string readErr;
    int sysErr = 0;
    const fs::path entry = EntryPath(key);
    // The entry is read before the key, so a name that was never stored gives NotFound even when
    // no key file exists yet.
    auto sealed = ReadFile(entry, &readErr, &sysErr);
    if (!sealed) {
      if (sysErr == ENOENT) return SecretStatus::NotFound;
      return Fail(err, fault, SecretFaultKind::Unavailable, entry,
                  "cannot read entry " + std::string(key) + ": " + readErr);
    }
    WipedKey k;
    auto st = LoadKey(k, err, fault);
    if (st != SecretStatus::Ok) {
      // LoadKey's NotFound speaks of the key file. Passed on unchanged it would tell the caller
      // that the entry is absent, although a sealed entry was just read.
      if (st == SecretStatus::NotFound) {
        return Fail(err, fault, SecretFaultKind::KeyUnusable, KeyPath(),
                    "the key file " + KeyPath().string() + " is missing");
      }
      return st;
    }
    const std::string aad = Aad(key);
    // The smallest valid file is 3 + 24 + 16 = 43 bytes, an empty value. This check must precede
    // the pointer and length arithmetic below, which would otherwise run past the buffer or wrap
    // below zero.
    if (sealed->size() < kMagic.size() + kNonceBytes + crypto_aead_xchacha20poly1305_ietf_ABYTES ||
        std::string_view(*sealed).substr(0, kMagic.size()) != kMagic) {
      return Fail(err, fault, SecretFaultKind::Damaged, entry, "entry " + std::string(key) + " is damaged");
    }
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed->data() + kMagic.size());
    const auto* cipher = nonce + kNonceBytes;
    const size_t cipherLen = sealed->size() - kMagic.size() - kNonceBytes;
    // The ciphertext is longer than the plain text by the tag: a 48-byte file leaves 48 - 27 = 21
    // bytes here and 21 - 16 = 5 of plain text.
    std::string plain(cipherLen - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
    unsigned long long plainLen = 0;
    // Decryption fails when the bytes were changed, when another key sealed them, or when the file
    // was renamed to another entry's name, since the name is part of the authenticated data. These
    // cases cannot be told apart, so all are reported as Damaged.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plainLen,
                                                   nullptr, cipher, cipherLen,
                                                   reinterpret_cast<const unsigned char*>(aad.data()), aad.size(),
                                                   nonce, k.bytes) != 0) {
      return Fail(err, fault, SecretFaultKind::Damaged, entry,
                  "entry " + std::string(key) + " cannot be opened with the stored key");
    }
    plain.resize(plainLen);
    if (value) {
      // The caller's old content may be a secret as well, so it is wiped before the assignment
      // lets go of its buffer.
      if (!value->empty()) sodium_memzero(value->data(), value->size());
      *value = std::move(plain);
    } else {
      // With a null value the call still checks that the entry opens, and the plain text is wiped
      // instead of handed out.
      sodium_memzero(plain.data(), plain.size());
    }
    return SecretStatus::Ok;
  }

  SecretStatus Write(std::string_view key, std::string_view value, std::string* err, SecretFault* fault) override {
    if (!ValidKey(key)) return Fail(err, fault, SecretFaultKind::Unwritable, {}, "invalid key name");
    // The libsecret back-end passes values as C strings, which end at the first NUL. Refusing them
    // here too gives both back-ends the same range of values.
    if (value.find('\0') != std::string_view::npos) {
      return Fail(err, fault, SecretFaultKind::Unwritable, {}, "value holds a NUL byte");
    }
    std::lock_guard lock(mutex_);
    // EnsurePrivateDir has already filled in the error text, so only the fault is set here.
    if (!EnsurePrivateDir(folders_.data, err)) {
      if (fault) *fault = {SecretFaultKind::Unwritable, folders_.data};
      return SecretStatus::Error;
    }
    WipedKey k;
    auto st = LoadKey(k, err, fault);
    if (st == SecretStatus::NotFound) {
      // A new key only while nothing is sealed under a lost one.
      if (HasSealedFiles(folders_.data)) {
        // Making a new key here would leave the entries already on disk impossible to open, so the
        // write is refused and the user can still bring the old key back.
        return Fail(err, fault, SecretFaultKind::KeyUnusable, KeyPath(),
                    "the key file " + KeyPath().string() + " is missing");
      }
      st = CreateKey(k, err, fault);
    }
    // LoadKey or CreateKey has already set the text and the fault.
    if (st != SecretStatus::Ok) return SecretStatus::Error;

    const std::string aad = Aad(key);
    std::string sealed(kMagic.size() + kNonceBytes + value.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
    std::memcpy(sealed.data(), kMagic.data(), kMagic.size());
    auto* nonce = reinterpret_cast<unsigned char*>(sealed.data() + kMagic.size());
    // Each write draws a new nonce, because using one twice with the same key would break the
    // encryption. It need not be secret and is stored in front of the ciphertext for Read.
    randombytes_buf(nonce, kNonceBytes);
    unsigned long long cipherLen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceBytes, &cipherLen,
                                               reinterpret_cast<const unsigned char*>(value.data()), value.size(),
                                               reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), nullptr,
                                               nonce, k.bytes);
    std::string writeErr;
    // The entry is replaced in one step, so a failed write does not leave a half-written file in
    // place of the earlier value.
    if (!WriteFileAtomic(EntryPath(key), sealed, &writeErr, FileMode::OwnerOnly)) {
      return Fail(err, fault, SecretFaultKind::Unwritable, EntryPath(key),
                  "cannot write entry " + std::string(key) + ": " + writeErr);
    }
    return SecretStatus::Ok;
  }

  SecretStatus Delete(std::string_view key, std::string* err, SecretFault* fault) override {
    if (!ValidKey(key)) return Fail(err, fault, SecretFaultKind::Unwritable, {}, "invalid key name");
    std::lock_guard lock(mutex_);
    std::error_code ec;
    // remove() reports no error for a missing file, so deleting an entry that does not exist gives
    // Ok.
    fs::remove(EntryPath(key), ec);
    if (ec) {
      return Fail(err, fault, SecretFaultKind::Unwritable, EntryPath(key),
                  "cannot delete entry " + std::string(key) + ": " + ec.message());
    }
    return SecretStatus::Ok;
  }

  // The sealed file is renamed as it is (it stays sealed); the new name is no entry's.
  SecretStatus MoveAside(std::string_view key, std::string_view tag, std::string* keptAt, std::string* err,
                         SecretFault* fault) override {
    if (!ValidKey(key) || !ValidKey(tag)) return Fail(err, fault, SecretFaultKind::Unwritable, {}, "invalid key name");
    std::lock_guard lock(mutex_);
    const fs::path entry = EntryPath(key);
    fs::path aside = entry;
    // Key "mail" with tag "old" moves from "mail.sealed" to "mail.sealed.old", which Read does not
    // find and HasSealedFiles does not count.
    aside += "." + std::string(tag);
    // link() never replaces a file kept aside before.
    if (::link(entry.c_str(), aside.c_str()) != 0) {
      // errno is saved at once, since building the message may change it.
      const int e = errno;
      if (e == ENOENT) return SecretStatus::NotFound;
      return Fail(err, fault, SecretFaultKind::Unwritable, entry,
                  "cannot keep entry " + std::string(key) + " aside: " + std::strerror(e));
    }
    if (::unlink(entry.c_str()) != 0) {
      // The entry could not be removed, so the second name is taken away again and the entry stays
      // as it was. errno is saved first because that unlink may overwrite it.
      const int e = errno;
      ::unlink(aside.c_str());
      return Fail(err, fault, SecretFaultKind::Unwritable, entry,
                  "cannot keep entry " + std::string(key) + " aside: " + std::strerror(e));
    }
    // Syncing the folder makes the changed names last through a crash. It is best effort: the move
    // has already happened, so a failure here is not reported.
    if (int dfd = ::open(folders_.data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    if (keptAt) *keptAt = aside.string();
    return SecretStatus::Ok;
  }

  std::string Location(std::string_view key) const override { return EntryPath(key).string(); }

 private:

  fs::path EntryPath(std::string_view key) const { return folders_.data / (std::string(key) + kEntrySuffix); }
  // The key lives outside the data folder, so a copy of the entries alone does not carry the key
  // that opens them.
  fs::path KeyPath() const { return folders_.keys / kKeyFile; }
  // Binds a sealed value to its entry name.
  static std::string Aad(std::string_view key) { return "qel-secret:" + std::string(key); }

  // NotFound when there is no key file yet.
  SecretStatus LoadKey(WipedKey& k, std::string* err, SecretFault* fault) const {
    const fs::path path = KeyPath();
    const auto bad = [&](std::string text) {
      return Fail(err, fault, SecretFaultKind::KeyUnusable, path, std::move(text));
    };
    // O_NOFOLLOW makes a symbolic link in the key file's place fail to open, which is reported as
    // an unusable key and not as a missing one.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      if (errno == ENOENT) return SecretStatus::NotFound;
      return bad("cannot open the key file " + path.string() + ": " + std::strerror(errno));
    }
    struct stat st {};
    SecretStatus result = SecretStatus::Ok;
    // The checks use the open descriptor and not the path, so they apply to the very file that is
    // read below. The mode test wants no group or other bits: 0640 & 0077 is 0040 and is refused,
    // 0600 gives 0 and passes. The size must be exactly one key.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      result = bad("the key file " + path.string() + " is not a regular file");
    } else if (st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
      result = bad("the key file " + path.string() + " is not private to its owner");
    } else if (st.st_size != static_cast<off_t>(kKeyBytes)) {
      result = bad("the key file " + path.string() + " has a wrong size");
    } else {
      size_t got = 0;
      // read() may return fewer bytes than asked or be interrupted by a signal, so it is repeated
      // until the key is full. End of file or an error leaves got short, which is reported after
      // the loop.
      while (got < kKeyBytes) {
        ssize_t n = ::read(fd, k.bytes + got, kKeyBytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      if (got != kKeyBytes) result = bad("cannot read the key file " + path.string());
    }
    ::close(fd);
    return result;
  }

  // Makes a new key file; when another process made one first, that one is used.
  SecretStatus CreateKey(WipedKey& k, std::string* err, SecretFault* fault) const {
    const fs::path path = KeyPath();
    const auto unwritable = [&](std::string text) {
      return Fail(err, fault, SecretFaultKind::Unwritable, path, std::move(text));
    };
    if (!EnsurePrivateDir(folders_.keys, err)) {
      if (fault) *fault = {SecretFaultKind::Unwritable, folders_.keys};
      return SecretStatus::Error;
    }
    // The key is written in full under a temporary name and then linked to its final one, so
    // another process sees either no key file or a complete one. The process number keeps the
    // temporary names of running processes apart.
    fs::path tmp = path;
    tmp += ".new-" + std::to_string(::getpid());
    randombytes_buf(k.bytes, kKeyBytes);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return unwritable("cannot create the key file " + path.string() + ": " + std::strerror(errno));
    // open() applies its mode only to a file it creates, less the umask, so fchmod sets it in
    // either case. The sync comes before the link, so that the final name does not appear ahead of
    // its content.
    bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, k.bytes, kKeyBytes) == static_cast<ssize_t>(kKeyBytes) &&
              ::fsync(fd) == 0;
    int writeErrno = errno;
    ::close(fd);
    if (!ok) {
      ::unlink(tmp.c_str());
      return unwritable("cannot write the key file " + path.string() + ": " + std::strerror(writeErrno));
    }
    // link() never replaces an existing key.
    int linked = ::link(tmp.c_str(), path.c_str());
    // Saved before the unlink below can change errno.
    int linkErrno = errno;
    ::unlink(tmp.c_str());
    if (linked != 0) {
      if (linkErrno == EEXIST) {
        // Another process linked its key first. Its bytes replace the ones generated above, so
        // both processes seal under the same key. A NotFound is turned into an error, so CreateKey
        // itself returns only Ok or Error.
        auto st = LoadKey(k, err, fault);
        return st == SecretStatus::NotFound ? Fail(err, fault, SecretFaultKind::KeyUnusable, path,
                                                   "the key file vanished")
                                            : st;
      }
      return unwritable("cannot create the key file " + path.string() + ": " + std::strerror(linkErrno));
    }
    // Asks for the new name to reach the disk before Write seals an entry under this key.
    if (int dfd = ::open(folders_.keys.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    return SecretStatus::Ok;
  }

  SecretFolders folders_;
  // Held for the whole of each read, write, delete or move on this object. Other processes do not
  // share it; for them the code relies on link() and atomic replacement.
  mutable std::mutex mutex_;
};

// ---------------------------------------------------------------- libsecret back-end

const SecretSchema* QelSchema() {
  // Items are matched by schema name and by the "key" attribute, so changing either would hide the
  // secrets already stored. The entry with a null name ends the attribute list.
  static const SecretSchema schema = {
      "com.qel.SecretStore",
      SECRET_SCHEMA_NONE,
      {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// True when a session bus address is known; GLib would otherwise try to launch one.
bool SessionBusKnown() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // Without an address variable the usual socket is looked for: XDG_RUNTIME_DIR=/run/user/1000
  // leads to /run/user/1000/bus.
  if (!(addr && *addr) && !(runtime && *runtime && fs::exists(fs::path(runtime) / "bus", ec))) return false;
  // libsecret talks over GLib's shared connection, which must not end the process.
  KeepSharedSessionBus();
  return true;
}

// Takes over the error and frees it, so the caller must not use it afterwards. A null error gives
// the fallback text, as when a store call fails without details.
std::string TakeError(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

// The public methods check the name and the bus, then take the mutex; Lookup, Store and Clear
// expect it to be held. That split lets MoveAside run all three under one lock, which std::mutex
// would not allow if it called Read or Write.
class LibsecretStore : public SecretStore {
 public:
  const char* Backend() const override { return "libsecret"; }

  SecretStatus Read(std::string_view key, std::string* value, std::string* err, SecretFault* fault) override {
    if (!ValidKey(key)) return Unreachable(err, fault, "invalid key name");
    if (!SessionBusKnown()) return Unreachable(err, fault, "no session bus for the Secret Service");
    std::lock_guard lock(mutex_);
    return Lookup(std::string(key), value, err, fault);
  }

  SecretStatus Write(std::string_view key, std::string_view value, std::string* err, SecretFault* fault) override {
    if (!ValidKey(key)) return Unreachable(err, fault, "invalid key name");
    // Store passes the value as a C string, so anything after a NUL would be lost without notice.
    if (value.find('\0') != std::string_view::npos) return Unreachable(err, fault, "value holds a NUL byte");
    if (!SessionBusKnown()) return Unreachable(err, fault, "no session bus for the Secret Service");
    std::lock_guard lock(mutex_);
    return Store(std::string(key), std::string(value), err, fault);
  }

  SecretStatus Delete(std::string_view key, std::string* err, SecretFault* fault) override {
    if (!ValidKey(key)) return Unreachable(err, fault, "invalid key name");
    if (!SessionBusKnown()) return Unreachable(err, fault, "no session bus for the Secret Service");
    std::lock_guard lock(mutex_);
    return Clear(std::string(key), err, fault);
  }

  // The value is stored again under the new name, then the entry is cleared.
  SecretStatus MoveAside(std::string_view key, std::string_view tag, std::string* keptAt, std::string* err,
                         SecretFault* fault) override {
    if (!ValidKey(key) || !ValidKey(tag)) return Unreachable(err, fault, "invalid key name");
    if (!SessionBusKnown()) return Unreachable(err, fault, "no session bus for the Secret Service");
    std::lock_guard lock(mutex_);
    const std::string k(key);
    const std::string aside = k + "." + std::string(tag);
    std::string value;
    SecretStatus st = Lookup(k, &value, err, fault);
    // The order protects the value: a failed store leaves the entry untouched, and a failed clear
    // leaves both copies and returns an error. Only when all three steps succeed is keptAt set.
    if (st == SecretStatus::Ok) st = Store(aside, value, err, fault);
    // Runs whatever the result was; Store wipes only its own copy.
    sodium_memzero(value.data(), value.size());
    if (st == SecretStatus::Ok) st = Clear(k, err, fault);
    if (st == SecretStatus::Ok && keptAt) *keptAt = Location(aside);
    return st;
  }

  // A text for people, not a path. It contains the label that Store gives the item, so the entry
  // can be found in a keyring viewer.
  std::string Location(std::string_view key) const override {
    return "Secret Service: QEL " + std::string(key);
  }

 private:
  static SecretStatus Unreachable(std::string* err, SecretFault* fault, std::string text) {
    return Fail(err, fault, SecretFaultKind::Unavailable, {}, std::move(text));
  }

  SecretStatus Lookup(const std::string& k, std::string* value, std::string* err, SecretFault* fault) {
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(QelSchema(), nullptr, &error, "key", k.c_str(), nullptr);
    if (error) return Unreachable(err, fault, "Secret Service: " + TakeError(error, "lookup failed"));
    // No result and no error means that the service answered and has no such item.
    if (!found) return SecretStatus::NotFound;
    if (value) {
      if (!value->empty()) sodium_memzero(value->data(), value->size());
      value->assign(found);
    }
    // The string belongs to libsecret's allocator and must go back through this call, which also
    // wipes it.
    secret_password_free(found);
    return SecretStatus::Ok;
  }

  // Takes the value by copy, so that it can be wiped here once the service has it.
  SecretStatus Store(const std::string& k, std::string v, std::string* err, SecretFault* fault) {
    const std::string label = "QEL " + k;
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(QelSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(),
                                             nullptr, &error, "key", k.c_str(), nullptr);
    sodium_memzero(v.data(), v.size());
    if (!ok || error) {
      return Fail(err, fault, SecretFaultKind::Unwritable, {}, "Secret Service: " + TakeError(error, "store failed"));
    }
    return SecretStatus::Ok;
  }

  SecretStatus Clear(const std::string& k, std::string* err, SecretFault* fault) {
    GError* error = nullptr;
    secret_password_clear_sync(QelSchema(), nullptr, &error, "key", k.c_str(), nullptr);
    // The call's return value is ignored because it is also false when nothing matched. Clearing a
    // missing entry therefore gives Ok, as in the file back-end.
    if (error) {
      return Fail(err, fault, SecretFaultKind::Unwritable, {}, "Secret Service: " + TakeError(error, "clear failed"));
    }
    return SecretStatus::Ok;
  }

  std::mutex mutex_;
};

// Every call fails with the same reason (a misconfigured store); file: the file at fault.
class BrokenSecretStore : public SecretStore {
 public:
  BrokenSecretStore(std::string reason, fs::path file = {}) : reason_(std::move(reason)), file_(std::move(file)) {}
  const char* Backend() const override { return "none"; }
  SecretStatus Read(std::string_view, std::string*, std::string* err, SecretFault* fault) override {
    return Refuse(err, fault);
  }
  SecretStatus Write(std::string_view, std::string_view, std::string* err, SecretFault* fault) override {
    return Refuse(err, fault);
  }
  SecretStatus Delete(std::string_view, std::string* err, SecretFault* fault) override { return Refuse(err, fault); }
  SecretStatus MoveAside(std::string_view, std::string_view, std::string*, std::string* err,
                         SecretFault* fault) override {
    return Refuse(err, fault);
  }
  std::string Location(std::string_view key) const override { return std::string(key); }

 private:
  // Names the file at fault where there is one, such as the marker file; otherwise the path is
  // empty.
  SecretStatus Refuse(std::string* err, SecretFault* fault) const {
    return Fail(err, fault, SecretFaultKind::Misconfigured, file_, reason_);
  }
  std::string reason_;
  fs::path file_;
};

}  // namespace

// With HOME=/home/user and no XDG variables this gives /home/user/.local/share/QEL/secrets and
// /home/user/.config/QEL/keys.
SecretFolders DefaultSecretFolders() {
  return {HomeBased("XDG_DATA_HOME", ".local/share") / "QEL" / "secrets",
          HomeBased("XDG_CONFIG_HOME", ".config") / "QEL" / "keys"};
}

std::unique_ptr<SecretStore> OpenFileSecretStore(const SecretFolders& folders) {
  // Must succeed before the store uses random bytes or encryption. Repeated calls return 1, not an
  // error, so opening several stores is fine. Failure still gives a store object, so callers need
  // no null check.
  if (sodium_init() < 0) return std::make_unique<BrokenSecretStore>("libsodium could not start");
  return std::make_unique<FileSecretStore>(folders);
}

std::unique_ptr<SecretStore> OpenLibsecretStore() { return std::make_unique<LibsecretStore>(); }

// Asks the bus whether the service is running now or could be started on demand. No bus or no
// usable answer counts as unavailable.
bool SecretServiceAvailable() {
  if (!SessionBusKnown()) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  bool available = false;
  for (const char* method : {"NameHasOwner", "ListActivatableNames"}) {
    const bool hasOwner = std::strcmp(method, "NameHasOwner") == 0;
    // Each call waits at most 5000 ms, so a bus that does not answer can hold the caller for about
    // ten seconds over both questions.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        hasOwner ? g_variant_new("(s)", "org.freedesktop.secrets") : nullptr,
        hasOwner ? G_VARIANT_TYPE("(b)") : G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
      if (error) g_error_free(error);
      // GLib wants a null error pointer for the next call, and the old one was just freed. The
      // second question is still asked when the first fails.
      error = nullptr;
      continue;
    }
    if (hasOwner) {
      gboolean owned = FALSE;
      g_variant_get(reply, "(b)", &owned);
      available = owned;
    } else {
      GVariantIter* iter = nullptr;
      const gchar* name = nullptr;
      g_variant_get(reply, "(as)", &iter);
      // "&s" lends pointers into the reply, so the names are not freed here and the reply must
      // outlive the loop.
      while (g_variant_iter_loop(iter, "&s", &name)) {
        if (std::strcmp(name, "org.freedesktop.secrets") == 0) available = true;
      }
      g_variant_iter_free(iter);
    }
    g_variant_unref(reply);
    if (available) break;
  }
  g_object_unref(bus);
  return available;
}

std::unique_ptr<SecretStore> OpenUserSecretStore(const SecretFolders& folders) {
  // A forced choice comes before the marker and is not recorded, so it lasts only as long as the
  // variable is set. An empty value counts as unset, and an unknown one gives a refusing store
  // instead of a guess.
  if (const char* forced = std::getenv("QEL_SECRET_BACKEND"); forced && *forced) {
    const std::string_view f(forced);
    if (f == "file") return OpenFileSecretStore(folders);
    if (f == "libsecret") return OpenLibsecretStore();
    return std::make_unique<BrokenSecretStore>("QEL_SECRET_BACKEND names no known back-end");
  }
  const fs::path marker = folders.data / kBackendFile;
  std::string readErr;
  int sysErr = 0;
  if (auto recorded = ReadFile(marker, &readErr, &sysErr)) {
    while (!recorded->empty() && (recorded->back() == '\n' || recorded->back() == '\r')) recorded->pop_back();
    if (*recorded == "file") return OpenFileSecretStore(folders);
    if (*recorded == "libsecret") return OpenLibsecretStore();
    return std::make_unique<BrokenSecretStore>(
        "the recorded secret back-end in " + marker.string() + " is unknown", marker);
  } else if (sysErr != ENOENT) {
    // Only a missing marker leads on to probing. If it exists but cannot be read, choosing afresh
    // might pick the other back-end and make stored secrets seem to be gone.
    return std::make_unique<BrokenSecretStore>("cannot read " + marker.string() + ": " + readErr, marker);
  }
  // Sealed files already present decide for the file back-end, and the bus is then not asked at
  // all.
  const bool useFile = HasSealedFiles(folders.data) || !SecretServiceAvailable();
  std::string ignored;
  // Recording the choice keeps later runs on it even if the service comes or goes. When the marker
  // cannot be written, this choice is still used and the next open decides again.
  if (EnsurePrivateDir(folders.data, &ignored)) {
    WriteFileAtomic(marker, useFile ? "file\n" : "libsecret\n", &ignored, FileMode::OwnerOnly);
  }
  return useFile ? OpenFileSecretStore(folders) : OpenLibsecretStore();
}

}  // namespace platform
