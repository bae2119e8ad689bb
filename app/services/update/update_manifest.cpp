/*
 * Turns the update server's JSON into an UpdateManifest, rebuilds the exact text the release key
 * signed, and decides whether the build is worth offering. Data runs from tryParseString through
 * tryParse to the small readers in the unnamed namespace; a defect in a required field rejects the
 * document, while defects in optional ones are passed over. Parsing does not look at the
 * signature's validity, so a caller has to await verifyManifestSignature for the package it means
 * to use. decideOffer is a plain comparison and relies on that having been done.
 */
#include "app/services/update/update_manifest.h"

#include <QRegularExpression>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <limits>

namespace app {
namespace {

using Json = nlohmann::json;

// A JSON integer that fits in 64 bits; none for anything else (fractions, strings, huge values).
std::optional<qint64> integer(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end()) return std::nullopt;
  // The unsigned test comes first because is_number_integer is also true for unsigned values, and
  // reading 9223372036854775808 as int64 would turn it negative. Here it gives none.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) return std::nullopt;
    return static_cast<qint64>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

// An empty string is returned as it is, not as none, so callers that need content test for it
// themselves, as tryParse does for the label.
std::optional<QString> text(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

// The version text becomes part of the installer's file name: no separator, no "..", no
// control character.
bool safeForFileName(const QString& version) {
  if (version.contains(QLatin1Char('/')) || version.contains(QLatin1Char('\\')) ||
      version.contains(QLatin1String("..")))
    return false;
  // Format characters are refused along with control ones: a right-to-left override, for instance,
  // would make the file name display differently from what it is.
  for (const QChar c : version)
    if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format) return false;
  return true;
}

// Reads both the top-level document and its "full" object, since they share the keys url, size and
// sha256. None here rejects the manifest in the first case and only leaves out the full package in
// the second.
std::optional<UpdatePackage> readPackage(const Json& doc, bool allowHttp) {
  const auto url = text(doc, "url");
  const auto size = integer(doc, "size");
  const auto sha = text(doc, "sha256");
  if (!url || !size || !sha) return std::nullopt;
  const QUrl parsed(*url, QUrl::StrictMode);
  if (!parsed.isValid() || parsed.host().isEmpty()) return std::nullopt;
  const QString scheme = parsed.scheme();
  if (scheme != QLatin1String("https") && !(allowHttp && scheme == QLatin1String("http"))) return std::nullopt;
  if (*size <= 0) return std::nullopt;
  static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
  // The digest is lowered before it is matched and stored, and signedMessage uses the stored form.
  // The signer must therefore sign lower-case hex even if the document spells it in capitals.
  const QString digest = sha->toLower();
  if (!hex.match(digest).hasMatch()) return std::nullopt;
  return UpdatePackage{parsed, *size, digest};
}

// Notes are display text, so items that are not strings or are blank are skipped instead of
// failing the manifest.
QStringList lines(const Json& notes, const char* key) {
  QStringList out;
  auto it = notes.find(key);
  if (it == notes.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (!item.is_string()) continue;
    const QString line = QString::fromStdString(item.get<std::string>()).trimmed();
    if (!line.isEmpty()) out.append(line);
  }
  return out;
}

}  // namespace

std::optional<AppVersion> AppVersion::parse(const QString& text, qint64 build) {
  static const QRegularExpression re(QStringLiteral("^\\s*v?(\\d+)\\.(\\d+)\\.(\\d+)"));
  const auto m = re.match(text);
  if (!m.hasMatch() || build < 0) return std::nullopt;
  AppVersion v;
  bool ok1 = false, ok2 = false, ok3 = false;
  v.major = m.captured(1).toLongLong(&ok1);
  v.minor = m.captured(2).toLongLong(&ok2);
  v.patch = m.captured(3).toLongLong(&ok3);
  // toLongLong reports failure for digits beyond 64 bits, which the pattern alone would let
  // through.
  if (!ok1 || !ok2 || !ok3) return std::nullopt;
  v.build = build;
  return v;
}

// Compares numerically from major down to build, so 2.10.0 is above 2.9.5, and 2.4.1 (318) is
// above 2.4.1 (317).
int AppVersion::compareTo(const AppVersion& other) const {
  const auto cmp = [](qint64 a, qint64 b) { return a < b ? -1 : (a > b ? 1 : 0); };
  if (int c = cmp(major, other.major)) return c;
  if (int c = cmp(minor, other.minor)) return c;
  if (int c = cmp(patch, other.patch)) return c;
  return cmp(build, other.build);
}

QString AppVersion::text() const {
  return QStringLiteral("%1.%2.%3 (%4)").arg(major).arg(minor).arg(patch).arg(build);
}

std::optional<UpdateManifest> UpdateManifest::tryParseString(const QByteArray& text, bool allowHttp) {
  const Json doc = Json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return tryParse(doc, allowHttp);
}

std::optional<UpdateManifest> UpdateManifest::tryParse(const Json& json, bool allowHttp) {
  if (!json.is_object()) return std::nullopt;
  const auto version = text(json, "version");
  const auto build = integer(json, "build");
  // Builds are kept as int by the updater and its preferences: a bigger one does not fit.
  if (!version || !build || *build <= 0 || *build > std::numeric_limits<int>::max() ||
      !AppVersion::parse(*version, *build))
    return std::nullopt;
  if (!safeForFileName(*version)) return std::nullopt;
  const auto pkg = readPackage(json, allowHttp);
  if (!pkg) return std::nullopt;

  UpdateManifest m;
  m.version = *version;
  m.build = *build;
  m.package = *pkg;
  auto full = json.find("full");
  const bool hasFull = full != json.end() && full->is_object();
  if (hasFull) {
    // A defective full package leaves m.full empty while fullSig may still be set;
    // verifyManifestSignature checks for both.
    m.full = readPackage(*full, allowHttp);
    m.fullSig = text(*full, "sig");
  }
  m.sig = text(json, "sig");
  const auto label = text(json, "label");
  m.label = label && !label->isEmpty() ? *label : m.version;
  m.date = text(json, "date").value_or(QString());
  auto notes = json.find("notes");
  if (notes != json.end() && notes->is_object()) {
    m.notesVi = lines(*notes, "vi");
    m.notesEn = lines(*notes, "en");
  }
  return m;
}

// tryParse has already proved that the version parses, so the fallback serves manifests filled in
// by hand. It ranks as 0.0.0, below any real release.
AppVersion UpdateManifest::appVersion() const {
  return AppVersion::parse(version, build).value_or(AppVersion{0, 0, 0, build});
}

QStringList UpdateManifest::notes(bool vi) const {
  if (vi) return notesVi.isEmpty() ? notesEn : notesVi;
  return notesEn.isEmpty() ? notesVi : notesEn;
}

// Version 2.4.1, build 317, size 1000 gives the lines qel-update-v1, windows, 2.4.1, 317, 1000 and
// the digest, with no line break at the end. The signature covers these exact bytes, so a change
// in order, spacing or prefix makes existing signatures fail.
QString UpdateManifest::signedMessage(bool fullPackage) const {
  const UpdatePackage& p = fullPackage && full ? *full : package;
  QString out = QStringLiteral("qel-update-v1\nwindows");
  if (fullPackage) out += QStringLiteral("-full");
  out += QLatin1Char('\n') + version + QLatin1Char('\n') + QString::number(build) + QLatin1Char('\n') +
         QString::number(p.size) + QLatin1Char('\n') + p.sha256;
  return out;
}

QCoro::Task<bool> verifyManifestSignature(const UpdateManifest& manifest, bool full, QString publicKey) {
  const std::optional<QString>& s = full ? manifest.fullSig : manifest.sig;
  // Without the second test, a missing full package would have signedMessage fall back to the
  // ordinary package's size and digest.
  if (!s || (full && !manifest.full)) co_return false;
  const auto key = QByteArray::fromBase64Encoding(publicKey.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  const auto sig = QByteArray::fromBase64Encoding(s->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  // libsodium takes bare pointers and reads 32 key bytes and 64 signature bytes whatever the
  // buffers hold, so the lengths must be checked before the call.
  if (!key || !sig || key.decoded.size() != qsizetype{crypto_sign_PUBLICKEYBYTES} ||
      sig.decoded.size() != qsizetype{crypto_sign_BYTES}) co_return false;
  // Repeated calls are fine: sodium_init returns 1 when the library is already set up, and only a
  // negative result is a failure.
  if (sodium_init() < 0) co_return false;
  const QByteArray message = manifest.signedMessage(full).toUtf8();
  co_return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.decoded.constData()),
                                        reinterpret_cast<const unsigned char*>(message.constData()),
                                        static_cast<unsigned long long>(message.size()),
                                        reinterpret_cast<const unsigned char*>(key.decoded.constData())) == 0;
}

// With 317 skipped, a newer version with build 317 gives skipped and one with build 318 gives
// available. The version test comes first, so a manifest that is not newer gives none whatever was
// skipped.
UpdateOffer decideOffer(const AppVersion& running, const UpdateManifest& manifest, std::optional<qint64> skipped) {
  if (manifest.appVersion().compareTo(running) <= 0) return UpdateOffer::none;
  if (skipped && *skipped >= manifest.build) return UpdateOffer::skipped;
  return UpdateOffer::available;
}

}  // namespace app
