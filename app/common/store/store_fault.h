#pragma once
// What went wrong with a stored file, so that the user can be told what to do about it.
#include <QString>

namespace app {

struct StoreFault {
  enum class Kind {
    unavailable,    // the store or the file could not be read now
    damaged,        // the file is there but its content cannot be used
    keyUnusable,    // the secret store's key file is missing or unusable
    misconfigured,  // the secret store's recorded back-end cannot be used
    unwritable,     // a change could not be written (full or read-only folder)
  };
  Kind kind = Kind::unavailable;
  QString file;    // the file concerned (or the keyring entry); may be empty
  QString detail;  // the store's own reason, for the log

  bool operator==(const StoreFault& o) const { return kind == o.kind && file == o.file && detail == o.detail; }
};

}  // namespace app
