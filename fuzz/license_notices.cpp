// The notices text of the native components: any bytes give groups whose names are one trimmed
// line and whose texts are trimmed parts of the input; the merge gives unique names in case-blind
// order with neither empty nor repeated texts, and merging again changes nothing.
#include "app/services/licenses/license_notices.h"
#include "fuzz/fuzz_support.h"

#include <QSet>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString in = fuzz::text(data, size);
  const auto groups = app::parseNotices(in);
  for (const auto& g : groups) {
    FUZZ_CHECK(!g.packageName.isEmpty());
    FUZZ_CHECK(g.packageName == g.packageName.trimmed());
    FUZZ_CHECK(!g.packageName.contains(u'\n'));
    FUZZ_CHECK(g.texts.size() == 1);
    FUZZ_CHECK(g.texts[0] == g.texts[0].trimmed());
    FUZZ_CHECK(g.texts[0].size() <= in.size());
  }

  const auto merged = app::mergeLicenseGroups(groups);
  QSet<QString> names;
  for (size_t i = 0; i < merged.size(); ++i) {
    const auto& g = merged[i];
    FUZZ_CHECK(!names.contains(g.packageName));
    names.insert(g.packageName);
    FUZZ_CHECK(!g.texts.isEmpty());
    FUZZ_CHECK(QSet<QString>(g.texts.begin(), g.texts.end()).size() == g.texts.size());
    for (const QString& t : g.texts) FUZZ_CHECK(!t.isEmpty());
    if (i > 0) FUZZ_CHECK(!(g.packageName.toLower() < merged[i - 1].packageName.toLower()));
  }
  const auto again = app::mergeLicenseGroups(merged);
  FUZZ_CHECK(again.size() == merged.size());
  for (size_t i = 0; i < again.size(); ++i) {
    FUZZ_CHECK(again[i].packageName == merged[i].packageName);
    FUZZ_CHECK(again[i].texts == merged[i].texts);
  }
  return 0;
}
