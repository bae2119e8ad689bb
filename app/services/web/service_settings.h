#pragma once
// Addresses and settings of the outside services the program talks to: the update server, the
// report server and the maker's web site. Read from services.json in the user's config folder
// (QEL/services.json under XDG_CONFIG_HOME), each field overridable by a QEL_* variable.
//
// The report access key has no built-in value: it is empty unless a setting gives it, and it is
// never written to a log.
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

namespace app {

struct ServiceSettings {
  // The update manifest (GET).
  QUrl manifestUrl;
  // The problem report upload (POST).
  QUrl reportUrl;
  // Sent with each report; empty when no setting gives one.
  QString reportKey;
  // A PEM file of CA certificates trusted besides the system's; empty for none.
  QString extraCaFile;
  QString supportEmail;
  QString webSiteName;
  QUrl webSiteUrl;
  // The program that starts the installer with administrator rights.
  QString elevateCommand;

  // The built-in values.
  static ServiceSettings defaults();
  // The defaults, then the settings file, then the environment. A missing or unreadable file
  // leaves the defaults; a field of the wrong type is ignored.
  static ServiceSettings load();
  // load() on a worker thread, so the event loop never waits for the file; the defaults and
  // the environment when the read takes longer than limitMs.
  static QCoro::Task<ServiceSettings> loadOffLoop(qint64 limitMs = kLoadLimitMs);
  static constexpr qint64 kLoadLimitMs = 10'000;
  // The same over a given file text (the environment still applies).
  static ServiceSettings fromFileText(const QByteArray& text);
  // Where load() reads.
  static QString filePath();
};

}  // namespace app
