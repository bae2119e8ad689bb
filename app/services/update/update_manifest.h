#pragma once
// The update server's manifest as the host reads it, the version order, the offer decision and
// the Ed25519 check of the signed package text. Parsing never throws for bad content: a defect
// gives none. Numbers that do not fit (beyond 64-bit, or fractional) make the manifest invalid.
#include <QString>
#include <QStringList>
#include <QUrl>

#include <nlohmann/json_fwd.hpp>
#include <qcoro/qcorotask.h>

#include <optional>

namespace app {

struct AppVersion {
  qint64 major = 0;
  qint64 minor = 0;
  qint64 patch = 0;
  qint64 build = 0;

  // The three leading numbers of text (after blanks and an optional "v"), and build.
  static std::optional<AppVersion> parse(const QString& text, qint64 build);
  int compareTo(const AppVersion& other) const;
  // 2.4.1 (317)
  QString text() const;
  bool operator==(const AppVersion&) const = default;
};

struct UpdatePackage {
  QUrl url;
  qint64 size = 0;
  // Lower-case hex.
  QString sha256;
  bool operator==(const UpdatePackage&) const = default;
};

enum class UpdateOffer { none, skipped, available };

struct UpdateManifest {
  // As the document gives it.
  QString version;
  QString label;
  qint64 build = 0;
  QString date;
  UpdatePackage package;
  std::optional<UpdatePackage> full;
  QStringList notesVi;
  QStringList notesEn;
  std::optional<QString> sig;
  std::optional<QString> fullSig;

  static std::optional<UpdateManifest> tryParseString(const QByteArray& text, bool allowHttp);
  static std::optional<UpdateManifest> tryParse(const nlohmann::json& json, bool allowHttp);

  AppVersion appVersion() const;
  QStringList notes(bool vi) const;
  // The text the release key signs for one package (full: the full installer, which must exist).
  QString signedMessage(bool full) const;
};

// The release key built into the program (base64 of 32 bytes). It lives in the executable, not in
// this library: see release_key.cpp.
QString releasePublicKey();

// Whether the package's signature verifies with publicKey (base64).
QCoro::Task<bool> verifyManifestSignature(const UpdateManifest& manifest, bool full,
                                          QString publicKey = releasePublicKey());

UpdateOffer decideOffer(const AppVersion& running, const UpdateManifest& manifest, std::optional<qint64> skipped);

}  // namespace app
