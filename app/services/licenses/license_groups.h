#pragma once
// The open-source components and their licence texts, for the licences dialog: the entries of
// the engine's licence registry (application packages, icon sets, fonts) joined with the notices
// of the main program's native components, shipped as text assets.
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>
#include <vector>

namespace engine {
class AssetBundle;
class LicenseRegistry;
}  // namespace engine

namespace app {

struct LicenseGroup {
  QString packageName;
  // In the order first met.
  QStringList texts;
};

// One paragraph of a registry entry: indented by indent times four blanks; no indent: centred,
// taken as it is.
struct LicenseParagraph {
  QString text;
  std::optional<int> indent = 0;
};

struct LicenseEntry {
  QStringList packages;
  std::vector<LicenseParagraph> paragraphs;
};

// Where the groups come from. Both are owned by the engine and outlive every load the
// application layer starts.
struct LicenseSources {
  const engine::LicenseRegistry* registry = nullptr;
  const engine::AssetBundle* assets = nullptr;
  // Time allowed for reading the notice assets off the event loop.
  qint64 readLimitMs = 10'000;

  // The program's own, set once by the application entry; none until then.
  static void use(const engine::LicenseRegistry* registry, const engine::AssetBundle* assets);
  static LicenseSources current();
};

inline const QString kNoticesAsset = QStringLiteral("windows/licenses/THIRD_PARTY_NOTICES.txt");
inline const QString kLgplAsset = QStringLiteral("windows/licenses/LGPL-3.0.txt");
inline const QString kGplAsset = QStringLiteral("windows/licenses/GPL-3.0.txt");
// The group that gets the full LGPL and GPL texts after its own notice.
inline const QString kFfmpegGroup = QStringLiteral("FFmpeg");

// The paragraphs joined by an empty line, each indented paragraph prefixed by its blanks.
QString entryText(const LicenseEntry& entry);
// The groups of one notices text, in file order, one text each.
std::vector<LicenseGroup> parseNotices(const QString& text);
// One group per name, sorted by the lower-case name, without empty or repeated texts.
std::vector<LicenseGroup> mergeLicenseGroups(const std::vector<LicenseGroup>& groups);

// The registry's groups and the native notices, merged. A failure to read the notices drops
// only the native groups (and prints a line to the debug output).
QCoro::Task<std::vector<LicenseGroup>> loadLicenseGroups(LicenseSources sources);
QCoro::Task<std::vector<LicenseGroup>> loadLicenseGroups();

}  // namespace app
