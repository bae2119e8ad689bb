#pragma once
// The licence groups of the licences dialog, and how they are read and joined: the notices text
// of the native components (numbered headings framed by dashed rules), the texts of the engine
// registry's entries, and the merge into one sorted list.
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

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

}  // namespace app
