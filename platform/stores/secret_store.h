#pragma once
// The per-user secret store: a key -> text store whose values are encrypted at rest.
//
// Two back-ends: the desktop's Secret Service through libsecret, or a folder of
// sealed files (XChaCha20-Poly1305) whose key lives in a separate owner-only folder.
// Keys are short names of [A-Za-z0-9._-]; values are text without NUL bytes.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

enum class SecretStatus { Ok, NotFound, Error };

// What an Error was about, so that the user can be told what to do.
enum class SecretFaultKind {
  Unavailable,    // the store or the entry could not be reached or read now
  Damaged,        // the entry is there but cannot be opened
  KeyUnusable,    // the file back-end's key file is missing or unusable
  Misconfigured,  // the recorded choice of back-end cannot be used
  Unwritable,     // the entry could not be written or removed (full or read-only folder)
};

struct SecretFault {
  SecretFaultKind kind = SecretFaultKind::Unavailable;
  std::filesystem::path file;  // the file concerned; empty when there is none (Secret Service)
};

// Thread-safe; every call blocks until the store has answered. On Error, *fault (when
// given) tells what the failure was about.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Ok: *value holds the entry. NotFound: there is no entry. Error: *err says why.
  virtual SecretStatus Read(std::string_view key, std::string* value, std::string* err,
                            SecretFault* fault = nullptr) = 0;
  // Creates or replaces the entry.
  virtual SecretStatus Write(std::string_view key, std::string_view value, std::string* err,
                             SecretFault* fault = nullptr) = 0;
  // Ok also when there was no entry.
  virtual SecretStatus Delete(std::string_view key, std::string* err, SecretFault* fault = nullptr) = 0;
  // Keeps the entry's stored form, as it is, under the name "<key>.<tag>" beside it and
  // leaves the entry absent. NotFound when there is no entry. *keptAt: where it went.
  virtual SecretStatus MoveAside(std::string_view key, std::string_view tag, std::string* keptAt, std::string* err,
                                 SecretFault* fault = nullptr) = 0;
  // Where the entry is kept, for messages: its file, or its label in the Secret Service.
  virtual std::string Location(std::string_view key) const = 0;
  // "libsecret" or "file".
  virtual const char* Backend() const = 0;
};

// Folders of the file back-end: sealed entries (and the back-end choice) in data,
// the key in keys. Both are created with mode 0700 on first write.
struct SecretFolders {
  std::filesystem::path data;
  std::filesystem::path keys;
};

// $XDG_DATA_HOME/QEL/secrets (default ~/.local/share/QEL/secrets) and
// $XDG_CONFIG_HOME/QEL/keys (default ~/.config/QEL/keys).
SecretFolders DefaultSecretFolders();

// Sealed files in folders.data, key file "secret_store.key" in folders.keys.
std::unique_ptr<SecretStore> OpenFileSecretStore(const SecretFolders& folders);

// The default collection of the session's Secret Service. The service is reached at
// every call; while it cannot be reached every call fails (never "not found").
std::unique_ptr<SecretStore> OpenLibsecretStore();

// True when a Secret Service runs (or can be started) on the session bus.
bool SecretServiceAvailable();

// The current user's store. QEL_SECRET_BACKEND=file or =libsecret forces a back-end.
// Otherwise the back-end recorded in folders.data/"backend" is used; on the first
// open it is libsecret when a Secret Service runs and no sealed files exist, else the
// file back-end, and the choice is recorded so that later starts never switch store.
std::unique_ptr<SecretStore> OpenUserSecretStore(const SecretFolders& folders = DefaultSecretFolders());

}  // namespace platform
