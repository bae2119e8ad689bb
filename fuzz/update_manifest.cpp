// The update manifest from any bytes: a manifest that reads holds every rule of the document
// (positive build and size, a lower-case digest of 64 digits, an https address with a host
// unless plain http is allowed, a version text safe in a file name), its signed text has six
// lines, and written out again it reads back the same.
#include "app/services/update/update_manifest.h"
#include "fuzz/fuzz_support.h"

#include <QRegularExpression>

namespace {

void checkPackage(const app::UpdatePackage& p, bool allowHttp) {
  static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
  FUZZ_CHECK(p.size > 0);
  FUZZ_CHECK(hex.match(p.sha256).hasMatch());
  FUZZ_CHECK(!p.url.host().isEmpty());
  FUZZ_CHECK(p.url.scheme() == QLatin1String("https") || (allowHttp && p.url.scheme() == QLatin1String("http")));
}

nlohmann::json package(const app::UpdatePackage& p) {
  return {{"url", p.url.toString().toStdString()}, {"size", p.size}, {"sha256", p.sha256.toStdString()}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::initQt();
  const QByteArray text = fuzz::bytes(data, size);
  for (const bool allowHttp : {false, true}) {
    const auto m = app::UpdateManifest::tryParseString(text, allowHttp);
    if (!m) continue;
    FUZZ_CHECK(m->build > 0);
    FUZZ_CHECK(app::AppVersion::parse(m->version, m->build).has_value());
    FUZZ_CHECK(!m->version.contains(QLatin1Char('/')) && !m->version.contains(QLatin1Char('\\')) &&
               !m->version.contains(QLatin1String("..")));
    for (const QChar c : m->version) FUZZ_CHECK(c.category() != QChar::Other_Control);
    FUZZ_CHECK(!m->label.isEmpty() || m->version.isEmpty());
    checkPackage(m->package, allowHttp);
    if (m->full) checkPackage(*m->full, allowHttp);
    for (const QStringList* lines : {&m->notesVi, &m->notesEn})
      for (const QString& line : *lines) FUZZ_CHECK(!line.isEmpty() && line == line.trimmed());
    FUZZ_CHECK(m->signedMessage(false).count(QLatin1Char('\n')) == 5 + m->version.count(QLatin1Char('\n')));

    // Written out again, it reads back the same.
    nlohmann::json doc = package(m->package);
    doc["version"] = m->version.toStdString();
    doc["build"] = m->build;
    doc["label"] = m->label.toStdString();
    doc["date"] = m->date.toStdString();
    if (m->full) doc["full"] = package(*m->full);
    doc["notes"] = {{"vi", nlohmann::json::array()}, {"en", nlohmann::json::array()}};
    for (const QString& l : m->notesVi) doc["notes"]["vi"].push_back(l.toStdString());
    for (const QString& l : m->notesEn) doc["notes"]["en"].push_back(l.toStdString());
    const auto again = app::UpdateManifest::tryParse(doc, allowHttp);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->version == m->version && again->build == m->build && again->package == m->package);
    FUZZ_CHECK(again->full == m->full && again->notesVi == m->notesVi && again->notesEn == m->notesEn);
    FUZZ_CHECK(again->signedMessage(false) == m->signedMessage(false));
  }
  return 0;
}
