/*
 * Builds the service settings in layers: built-in values, then the JSON file, then environment
 * variables, each layer overwriting what the one before it left. Both load and loadOffLoop end in
 * fromFileText, which takes empty text to mean that there is no file, so the environment applies
 * on every path. The helpers change their target only when they find a usable value; otherwise the
 * earlier layer's value stays.
 */
#include "app/services/web/service_settings.h"

#include "app/common/clock.h"
#include "app/common/off_loop.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <nlohmann/json.hpp>

namespace app {
namespace {

void takeText(const nlohmann::json& doc, const char* key, QString& out) {
  auto it = doc.find(key);
  if (it != doc.end() && it->is_string()) out = QString::fromStdString(it->get<std::string>());
}

void takeUrl(const nlohmann::json& doc, const char* key, QUrl& out) {
  QString text;
  takeText(doc, key, text);
  // Missing, non-string and empty values all end here, so a URL can be replaced from the file but
  // not blanked.
  if (text.isEmpty()) return;
  const QUrl url(text, QUrl::StrictMode);
  if (url.isValid()) out = url;
}

void envText(const char* name, QString& out) {
  // Being set is what counts: a variable set to nothing clears the field, which is how a key from
  // the file can be switched off. envUrl differs, as an empty URL is invalid and leaves the
  // earlier value.
  if (qEnvironmentVariableIsSet(name)) out = qEnvironmentVariable(name);
}

void envUrl(const char* name, QUrl& out) {
  if (!qEnvironmentVariableIsSet(name)) return;
  const QUrl url(qEnvironmentVariable(name), QUrl::StrictMode);
  if (url.isValid()) out = url;
}

}  // namespace

ServiceSettings ServiceSettings::defaults() {
  ServiceSettings s;
  s.manifestUrl = QUrl(QStringLiteral("https://update.qel.app/latest/windows.json"));
  s.reportUrl = QUrl(QStringLiteral("https://report.qel.app/v1/reports"));
  s.supportEmail = QStringLiteral("support@qel.app");
  s.webSiteName = QStringLiteral("qel.app");
  s.webSiteUrl = QUrl(QStringLiteral("https://qel.app"));
  s.elevateCommand = QStringLiteral("pkexec");
  return s;
}

QString ServiceSettings::filePath() {
  QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored like an unset one, since it would make the location
  // depend on the current directory.
  if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.config");
  return base + QStringLiteral("/QEL/services.json");
}

ServiceSettings ServiceSettings::load() {
  QFile file(filePath());
  QByteArray text;
  // The file is small; anything bigger than this is not ours.
  if (file.open(QIODevice::ReadOnly) && file.size() <= 64 * 1024) text = file.readAll();
  return fromFileText(text);
}

QCoro::Task<ServiceSettings> ServiceSettings::loadOffLoop(qint64 limitMs) {
  auto reading = runOffLoop<ServiceSettings>(Clock::system(), [] { return load(); }, limitMs);
  std::optional<ServiceSettings> settings = co_await std::move(reading);
  // The fallback parses empty text and does not touch the file, so it cannot block on the same
  // slow disk.
  co_return settings ? *settings : fromFileText({});
}

ServiceSettings ServiceSettings::fromFileText(const QByteArray& text) {
  ServiceSettings s = defaults();
  if (!text.isEmpty()) {
    // With exceptions off, broken JSON gives a discarded value, which is not an object, so the
    // file layer is passed over as a whole.
    const auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_object()) {
      takeUrl(doc, "manifestUrl", s.manifestUrl);
      takeUrl(doc, "reportUrl", s.reportUrl);
      takeText(doc, "reportKey", s.reportKey);
      takeText(doc, "extraCaFile", s.extraCaFile);
      takeText(doc, "supportEmail", s.supportEmail);
      takeText(doc, "webSiteName", s.webSiteName);
      takeUrl(doc, "webSiteUrl", s.webSiteUrl);
      takeText(doc, "elevateCommand", s.elevateCommand);
    }
  }
  envUrl("QEL_UPDATE_MANIFEST_URL", s.manifestUrl);
  envUrl("QEL_REPORT_URL", s.reportUrl);
  envText("QEL_REPORT_KEY", s.reportKey);
  envText("QEL_EXTRA_CA_FILE", s.extraCaFile);
  envText("QEL_SUPPORT_EMAIL", s.supportEmail);
  envText("QEL_WEBSITE_NAME", s.webSiteName);
  envUrl("QEL_WEBSITE_URL", s.webSiteUrl);
  envText("QEL_ELEVATE_COMMAND", s.elevateCommand);
  // Checked after both layers, because either may have blanked the command, and launching needs a
  // program name.
  if (s.elevateCommand.trimmed().isEmpty()) s.elevateCommand = QStringLiteral("pkexec");
  return s;
}

}  // namespace app
