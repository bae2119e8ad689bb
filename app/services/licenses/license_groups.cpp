/*
 * Builds the sorted list of licence groups from two sources: the registry's entries, turned into
 * text straight away, and three text assets read and split into groups on a worker. Both feed one
 * list, which mergeLicenseGroups folds to one group per name. LicenseSources::use has to store the
 * two pointers before the overload without arguments is called, or that overload finds neither
 * source. When the assets can't be read, the registry's groups are still returned.
 */
#include "app/services/licenses/license_groups.h"

#include <QDebug>
#include <QHash>
#include <QRegularExpression>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "app/common/clock.h"
#include "app/common/off_loop.h"
#include "engine/assets.h"

namespace app {
namespace {

constexpr int kRuleMin = 40;

// Borrowed pointers, null until use() is called; loading skips a null registry and handles a null
// bundle like a failed read.
const engine::LicenseRegistry* gRegistry = nullptr;
const engine::AssetBundle* gAssets = nullptr;

// At least 40 characters, and only "-" once the blanks at either end are gone.
bool isRule(const QString& line) {
  if (line.size() < kRuleMin) return false;
  const QString t = line.trimmed();
  // std::all_of is true for an empty range, so without this test 40 blanks would count as a rule.
  if (t.isEmpty()) return false;
  return std::all_of(t.begin(), t.end(), [](QChar c) { return c == u'-'; });
}

// Blanks must follow the dot: "12. Foo Bar" yields "Foo Bar", while "1.2 Foo" does not match.
const QRegularExpression& headingPattern() {
  static const QRegularExpression re(QStringLiteral("^\\d+\\.\\s+(.+)$"));
  return re;
}

QString closeBody(const QStringList& body) { return body.join(u'\n').trimmed(); }

struct NativeNotices {
  std::vector<LicenseGroup> groups;
  QString lgpl;
  QString gpl;
};

QString loadText(const engine::AssetBundle& bundle, const QString& key) {
  auto bytes = bundle.Load(key.toStdString());
  if (!bytes) throw std::runtime_error("asset missing or unreadable: " + key.toStdString());
  return QString::fromUtf8(bytes->data(), qsizetype(bytes->size()));
}

}  // namespace

void LicenseSources::use(const engine::LicenseRegistry* registry, const engine::AssetBundle* assets) {
  gRegistry = registry;
  gAssets = assets;
}

LicenseSources LicenseSources::current() {
  LicenseSources s;
  s.registry = gRegistry;
  s.assets = gAssets;
  return s;
}

QString entryText(const LicenseEntry& entry) {
  QStringList parts;
  parts.reserve(qsizetype(entry.paragraphs.size()));
  for (const auto& p : entry.paragraphs) {
    if (!p.indent) {
      parts << p.text;
      continue;
    }
    // An indent of 2 gives 8 blanks; a negative one counts as 0.
    parts << QString(std::max(0, *p.indent) * 4, u' ') + p.text;
  }
  return parts.join(QStringLiteral("\n\n"));
}

std::vector<LicenseGroup> parseNotices(const QString& text) {
  QStringList lines = text.split(u'\n');
  for (QString& l : lines)
    if (l.endsWith(u'\r')) l.chop(1);

  std::vector<LicenseGroup> out;
  std::optional<QString> open;
  QStringList body;
  const qsizetype n = lines.size();
  for (qsizetype i = 0; i < n; ++i) {
    const QString& line = lines[i];
    // A heading needs a rule directly above and below, so a numbered line inside a licence text
    // stays body text, and the first and last lines can never be headings.
    if (i > 0 && i + 1 < n && isRule(lines[i - 1]) && isRule(lines[i + 1])) {
      const auto m = headingPattern().match(line.trimmed());
      if (m.hasMatch()) {
        // The rule above this heading was already collected as the previous group's last body
        // line. The body is empty when two headings share one rule.
        if (!body.isEmpty() && isRule(body.back())) body.removeLast();
        if (open) out.push_back({*open, {closeBody(body)}});
        open = m.captured(1).trimmed();
        body.clear();
        ++i;  // the rule below the heading
        continue;
      }
    }
    if (open) body << line;
  }
  if (open) out.push_back({*open, {closeBody(body)}});
  return out;
}

std::vector<LicenseGroup> mergeLicenseGroups(const std::vector<LicenseGroup>& groups) {
  std::vector<LicenseGroup> merged;
  // Holds positions in merged rather than pointers, because push_back may move the groups. The
  // positions are stale once erase_if has run.
  QHash<QString, size_t> at;
  for (const auto& g : groups) {
    auto it = at.constFind(g.packageName);
    if (it == at.constEnd()) {
      it = at.insert(g.packageName, merged.size());
      merged.push_back({g.packageName, {}});
    }
    QStringList& texts = merged[*it].texts;
    for (const QString& t : g.texts)
      if (!t.isEmpty() && !texts.contains(t)) texts << t;
  }
  std::erase_if(merged, [](const LicenseGroup& g) { return g.texts.isEmpty(); });
  std::stable_sort(merged.begin(), merged.end(), [](const LicenseGroup& a, const LicenseGroup& b) {
    return a.packageName.toLower() < b.packageName.toLower();
  });
  return merged;
}

QCoro::Task<std::vector<LicenseGroup>> loadLicenseGroups(LicenseSources sources) {
  std::vector<LicenseGroup> groups;
  if (sources.registry) {
    for (const auto& e : sources.registry->Entries()) {
      LicenseEntry entry;
      // Indent 0 adds no blanks, so the registry text passes through unchanged; each package the
      // entry names gets its own group with it.
      entry.paragraphs.push_back({QString::fromStdString(e.text), 0});
      const QString text = entryText(entry);
      for (const auto& name : e.packages) groups.push_back({QString::fromStdString(name), {text}});
    }
  }

  QString error;
  try {
    if (!sources.assets) throw std::runtime_error("no asset bundle");
    // Read and parsed on a worker: the texts run to megabytes.
    std::function<NativeNotices()> read = [bundle = *sources.assets] {
      NativeNotices n;
      n.groups = parseNotices(loadText(bundle, kNoticesAsset));
      n.lgpl = loadText(bundle, kLgplAsset);
      n.gpl = loadText(bundle, kGplAsset);
      return n;
    };
    // The worker has its own copy of the bundle. An empty result is taken as a timeout and thrown,
    // to share the failure path below.
    auto reading = runOffLoop<NativeNotices>(Clock::system(), std::move(read), sources.readLimitMs);
    std::optional<NativeNotices> native = co_await std::move(reading);
    if (!native) throw std::runtime_error("reading the notices took too long");
    for (auto& g : native->groups) {
      // Groups are added only after all three assets were read, so a missing GPL text drops every
      // native group.
      if (g.packageName == kFfmpegGroup) g.texts << native->lgpl << native->gpl;
      groups.push_back(std::move(g));
    }
  } catch (...) {
    error = currentExceptionText();
  }
  if (!error.isNull()) qDebug().noquote() << QStringLiteral("[licenses] không nạp được thông báo native: ") + error;
  co_return mergeLicenseGroups(groups);
}

QCoro::Task<std::vector<LicenseGroup>> loadLicenseGroups() { return loadLicenseGroups(LicenseSources::current()); }

}  // namespace app
