/*
 * Turns licence material into displayable groups without any I/O: entryText flattens a registry
 * entry, parseNotices cuts a notices text at its framed headings, and mergeLicenseGroups joins
 * groups from any source into one sorted list. The functions keep no state between calls, apart
 * from the heading pattern, which is compiled once.
 */
#include "app/services/licenses/license_notices.h"

#include <QHash>
#include <QSet>
#include <QRegularExpression>

#include <algorithm>

namespace app {
namespace {

constexpr int kRuleMin = 40;

// At least 40 characters, and only "-" once the blanks at either end are gone.
bool isRule(const QString& line) {
  if (line.size() < kRuleMin) return false;
  const QString t = line.trimmed();
  // A line of 40 blanks passes the length test and is rejected here, since std::all_of accepts an
  // empty range.
  if (t.isEmpty()) return false;
  return std::all_of(t.begin(), t.end(), [](QChar c) { return c == u'-'; });
}

const QRegularExpression& headingPattern() {
  static const QRegularExpression re(QStringLiteral("^\\d+\\.\\s+(.+)$"));
  return re;
}

QString closeBody(const QStringList& body) { return body.join(u'\n').trimmed(); }

}  // namespace

QString entryText(const LicenseEntry& entry) {
  QStringList parts;
  parts.reserve(qsizetype(entry.paragraphs.size()));
  for (const auto& p : entry.paragraphs) {
    if (!p.indent) {
      parts << p.text;
      continue;
    }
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
    // With the lines rule, "1. Foo", rule, "text", the match is at index 1, the rule at index 2 is
    // skipped and the body starts at "text". Lines before the first heading are dropped.
    if (i > 0 && i + 1 < n && isRule(lines[i - 1]) && isRule(lines[i + 1])) {
      const auto m = headingPattern().match(line.trimmed());
      if (m.hasMatch()) {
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
  // Runs parallel to merged: seen[i] holds the texts already in merged[i], so both must grow
  // together. It spares comparing long texts one by one.
  std::vector<QSet<QString>> seen;
  QHash<QString, size_t> at;
  for (const auto& g : groups) {
    auto it = at.constFind(g.packageName);
    if (it == at.constEnd()) {
      it = at.insert(g.packageName, merged.size());
      merged.push_back({g.packageName, {}});
      seen.emplace_back();
    }
    for (const QString& t : g.texts) {
      if (t.isEmpty() || seen[*it].contains(t)) continue;
      seen[*it].insert(t);
      merged[*it].texts << t;
    }
  }
  std::erase_if(merged, [](const LicenseGroup& g) { return g.texts.isEmpty(); });
  // Names differing only in case remain separate groups; the stable sort keeps them in the order
  // first met.
  std::stable_sort(merged.begin(), merged.end(), [](const LicenseGroup& a, const LicenseGroup& b) {
    return a.packageName.toLower() < b.packageName.toLower();
  });
  return merged;
}

}  // namespace app
