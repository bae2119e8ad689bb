// The licence groups: the notices reader, the merge, the registry's entry texts, the load with
// and without the notice assets, and the notices the build writes from the linked packages.
#include "app/common/async.h"
#include "app/services/licenses/license_groups.h"
#include "engine/assets.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_env.h"

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace app {
namespace {

namespace fs = std::filesystem;

// Forty dashes, the length from which a line frames a heading; the cases below show that 39 do
// not.
const QString kRule = QString(40, u'-');

// Keeps the order of the groups, so comparing its result checks the sorting as well as the names.
QStringList names(const std::vector<LicenseGroup>& groups) {
  QStringList out;
  for (const auto& g : groups) out << g.packageName;
  return out;
}

// Turns an asynchronous load into a plain call: the task is spawned and the event loop runs until
// the result is stored.
std::vector<LicenseGroup> run(QCoro::Task<std::vector<LicenseGroup>> task) {
  // The optional tells a load that ended with no groups from one that has not ended.
  std::optional<std::vector<LicenseGroup>> out;
  spawn([](QCoro::Task<std::vector<LicenseGroup>> t, std::optional<std::vector<LicenseGroup>>* o) -> QCoro::Task<> {
    *o = co_await std::move(t);
  }(std::move(task), &out));
  // EXPECT, since ASSERT cannot be used in a function that returns a value. After a timeout the
  // caller gets an empty list and its own checks fail too.
  EXPECT_TRUE(testing_support::runUntil([&] { return out.has_value(); }));
  return out.value_or(std::vector<LicenseGroup>{});
}

// ---- reader ----

struct NoticeCase {
  const char* what;
  QString text;
  // name, then its text, for each group.
  std::vector<std::pair<QString, QString>> groups;
};

TEST(ParseNotices, ReadsOnlyHeadingsFramedByRulesOfFortyDashes) {
  const QString r = kRule;
  const QString r39 = QString(39, u'-');
  // The first case shows what is trimmed: blanks around "Beta" and empty lines at the end of a
  // body go, the indent inside "  indented" stays. In the padded case 3 blanks and 37 dashes make
  // 40 characters and count as a rule, while the bare 37 around "2. Short" do not, so those lines
  // stay in the body.
  const std::vector<NoticeCase> cases = {
      {"two groups; the rule above the next heading is not body", r + "\n1. Alpha\n" + r + "\nA text\n  indented\n\n" + r +
                                                                  "\n2.   Beta  \n" + r + "\nB text\n",
       {{"Alpha", "A text\n  indented"}, {"Beta", "B text"}}},
      {"lines before the first heading belong to no group", "intro\nmore\n" + r + "\n1. Only\n" + r + "\nbody",
       {{"Only", "body"}}},
      {"CR LF line ends", "x\r\n" + r + "\r\n1. Win\r\n" + r + "\r\nline one\r\nline two\r\n",
       {{"Win", "line one\nline two"}}},
      {"a 39-dash rule does not make a heading", r + "\n1. Alpha\n" + r + "\nbody\n" + r39 + "\n2. Beta\n" + r39 + "\nend",
       {{"Alpha", "body\n" + r39 + "\n2. Beta\n" + r39 + "\nend"}}},
      {"a numbered line without rules stays in the body",
       r + "\n1. Alpha\n" + r + "\n1. Redistributions of source\n2. Binary forms\n",
       {{"Alpha", "1. Redistributions of source\n2. Binary forms"}}},
      {"the rule is counted before trimming", "   " + QString(37, u'-') + "\n1. Padded\n" + QString(37, u'-') + "   \nbody\n" +
                                                  QString(37, u'-') + "\n2. Short\n" + QString(37, u'-') + "\nend",
       {{"Padded", "body\n" + QString(37, u'-') + "\n2. Short\n" + QString(37, u'-') + "\nend"}}},
      {"a heading on the first or the last line does not count", "1. First\n" + r + "\nx\n" + r + "\n2. Last", {}},
      {"no number, no full stop or no blank: no heading",
       r + "\nA. Name\n" + r + "\n" + r + "\n1 Name\n" + r + "\n" + r + "\n1.Name\n" + r, {}},
      {"an empty group keeps its place with an empty text", r + "\n1. Empty\n" + r + "\n" + r + "\n2. Full\n" + r + "\nx",
       {{"Empty", ""}, {"Full", "x"}}},
      {"a rule of blanks only is not a rule", QString(45, u' ') + "\n1. Blank\n" + QString(45, u' ') + "\nx", {}},
      {"empty text", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto groups = parseNotices(c.text);
    // Stops before the loop, which uses the index of one list to read the other.
    ASSERT_EQ(groups.size(), c.groups.size());
    for (size_t i = 0; i < groups.size(); ++i) {
      EXPECT_EQ(groups[i].packageName, c.groups[i].first);
      // Compares the whole list, so a group has exactly one text; the empty group has a list
      // holding one empty string, not an empty list.
      EXPECT_EQ(groups[i].texts, QStringList{c.groups[i].second});
    }
  }
}

// ---- merge ----

TEST(MergeLicenseGroups, OneGroupPerNameWithoutEmptyOrRepeatedTextsSortedWithoutCase) {
  // "Qt 6" comes three times and must end as one group with two texts, the repeated and the empty
  // one dropped. "Blank" has nothing left after that and disappears.
  const auto merged = mergeLicenseGroups({
      {"zlib", {"Z"}},
      {"Qt 6", {"LGPL"}},
      {"abseil", {"Apache"}},
      {"Qt 6", {"LGPL", ""}},      // the same text again and an empty one
      {"Qt 6", {"GPL exception"}}, // a second text, after the first
      {"Blank", {"", ""}},         // nothing but empty texts
      {"FFmpeg", {"notice"}},
  });
  // By character code "FFmpeg" and "Qt 6" would come before "abseil"; this order needs a
  // comparison without case.
  EXPECT_EQ(names(merged), (QStringList{"abseil", "FFmpeg", "Qt 6", "zlib"}));
  EXPECT_EQ(merged[2].texts, (QStringList{"LGPL", "GPL exception"}));
  EXPECT_EQ(merged[0].texts, QStringList{"Apache"});
}

TEST(EntryText, JoinsParagraphsByAnEmptyLineAndIndentsByFourBlanks) {
  LicenseEntry e;
  // The second value is the indent level: 2 gives 2 × 4 = 8 blanks, while 0 and no value both give
  // none.
  e.paragraphs = {{"MIT License", std::nullopt}, {"Copyright", 0}, {"clause", 2}};
  EXPECT_EQ(entryText(e), QStringLiteral("MIT License\n\nCopyright\n\n        clause"));
  EXPECT_EQ(entryText(LicenseEntry{}), QString());
}

// ---- load ----

class LoadLicenseGroups : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::qtApp();
    lines().clear();
    // Captures the program's log lines for the tests to search. Qt takes a plain function pointer
    // here, so the lambda cannot capture the fixture and writes to the static list instead.
    earlier = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) { lines() << m; });
  }
  // Puts the earlier handler back, or messages of later tests would go on collecting in the list.
  void TearDown() override { qInstallMessageHandler(earlier); }

  // Static, so it outlives each test; SetUp clears it to keep one test's messages out of the next.
  static QStringList& lines() {
    static QStringList l;
    return l;
  }
  // Writes an asset where `bundle` looks for it: the key is a path below the assets directory, and
  // missing folders are made. Binary mode keeps the line ends as given.
  void write(const std::string& key, const QString& text) {
    const fs::path p = env.dir() / "assets" / key;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text.toStdString();
  }
  // The sources hold plain pointers to the fixture's members, which stay alive while run() waits
  // for the load.
  LicenseSources sources() {
    LicenseSources s;
    s.registry = &registry;
    s.assets = &bundle;
    return s;
  }

  // Must stay above `bundle`: members are initialised in the order of declaration, and the
  // bundle's path comes from env.dir().
  testing_support::TempEnv env;
  engine::LicenseRegistry registry;
  engine::AssetBundle bundle{env.dir() / "assets"};
  QtMessageHandler earlier = nullptr;
};

TEST_F(LoadLicenseGroups, JoinsRegistryEntriesAndNativeNoticesWithFfmpegsFullTexts) {
  registry.Add({"Tabler Icons"}, "MIT A");
  registry.Add({"Tabler Icons"}, "MIT A");  // same package, same text
  registry.Add({"Hugeicons"}, "MIT B");
  registry.Add({"Hugeicons"}, "MIT C");  // same package, another text
  // One entry for three packages: each name becomes a group of its own with this text.
  registry.Add({"IBM Plex Sans", "IBM Plex Mono", "doto"}, "OFL");
  // IBM Plex Sans is in the registry too, so its two texts must meet in one group, the registry's
  // first.
  write("windows/licenses/THIRD_PARTY_NOTICES.txt",
        "Notices\n" + kRule + "\n1. FFmpeg\n" + kRule + "\nFFmpeg notice\n" + kRule + "\n2. libsodium\n" + kRule +
            "\nISC\n" + kRule + "\n3. IBM Plex Sans\n" + kRule + "\nOFL full\n");
  write("windows/licenses/LGPL-3.0.txt", "LGPL text");
  write("windows/licenses/GPL-3.0.txt", "GPL text");

  const auto groups = run(loadLicenseGroups(sources()));
  EXPECT_EQ(names(groups),
            (QStringList{"doto", "FFmpeg", "Hugeicons", "IBM Plex Mono", "IBM Plex Sans", "libsodium", "Tabler Icons"}));
  // Gives an empty list for an unknown name, so a missing group fails the comparison instead of
  // stopping the test.
  auto find = [&](const QString& n) {
    for (const auto& g : groups)
      if (g.packageName == n) return g.texts;
    return QStringList{};
  };
  EXPECT_EQ(find("FFmpeg"), (QStringList{"FFmpeg notice", "LGPL text", "GPL text"}));
  EXPECT_EQ(find("Tabler Icons"), QStringList{"MIT A"});
  EXPECT_EQ(find("Hugeicons"), (QStringList{"MIT B", "MIT C"}));
  EXPECT_EQ(find("IBM Plex Mono"), QStringList{"OFL"});
  EXPECT_EQ(find("IBM Plex Sans"), (QStringList{"OFL", "OFL full"}));
  // A complete load reports nothing; the next test looks for the same tag when a file is missing.
  EXPECT_TRUE(lines().filter("[licenses]").isEmpty());
}

TEST_F(LoadLicenseGroups, AMissingAssetDropsEveryNativeGroupAndSaysSo) {
  registry.Add({"Tabler Icons"}, "MIT A");
  write("windows/licenses/THIRD_PARTY_NOTICES.txt", kRule + "\n1. FFmpeg\n" + kRule + "\nnotice\n");
  write("windows/licenses/LGPL-3.0.txt", "LGPL text");  // the GPL text is missing

  const auto groups = run(loadLicenseGroups(sources()));
  // The notices file itself was readable and names FFmpeg, yet that group is gone too: the native
  // part is taken whole or not at all.
  EXPECT_EQ(names(groups), QStringList{"Tabler Icons"});
  const QStringList said = lines().filter("[licenses]");
  ASSERT_EQ(said.size(), 1);
  EXPECT_TRUE(said[0].startsWith(QStringLiteral("[licenses] không nạp được thông báo native: "))) << said[0].toStdString();
  EXPECT_TRUE(said[0].contains("GPL-3.0.txt")) << said[0].toStdString();

  // No bundle at all: the registry's groups all the same.
  LicenseSources none = sources();
  // Having no bundle is a valid state, distinct from a bundle with a missing file, and the
  // registry's groups must still come through.
  none.assets = nullptr;
  EXPECT_EQ(names(run(loadLicenseGroups(none))), QStringList{"Tabler Icons"});
}

// ---- the shipped notices ----

TEST(ShippedNotices, EveryLinkedComponentHasAGroupAndFfmpegCarriesTheLgplAndGplTexts) {
  testing_support::qtApp();
  // The built program's directory comes from the environment. It is checked before use because a
  // path cannot be built from a null pointer.
  const char* bin = std::getenv("QEL_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  engine::AssetBundle bundle(fs::path(bin) / "data/assets");
  // Left empty, so the names looked for below cannot come from entries registered by this test.
  engine::LicenseRegistry registry;
  LicenseSources s;
  s.registry = &registry;
  s.assets = &bundle;
  const auto groups = run(loadLicenseGroups(s));
  const QStringList got = names(groups);
  // EXPECT in the loop reports all missing components in one run, each with the full list that was
  // found.
  for (const char* want : {"FFmpeg", "Qt 6", "QCoro", "libsodium", "nlohmann/json", "libqrencode", "libusb",
                           "PulseAudio client library", "SpeexDSP", "libjpeg-turbo", "libsecret", "GLib",
                           "IBM Plex Sans", "IBM Plex Mono", "Doto"})
    EXPECT_TRUE(got.contains(QString::fromLatin1(want))) << want << " in " << got.join(", ").toStdString();
  for (const auto& g : groups) {
    EXPECT_FALSE(g.texts.isEmpty()) << g.packageName.toStdString();
    if (g.packageName != kFfmpegGroup) continue;
    // The notice first, then the LGPL, then the GPL text; the checks below index by that order.
    ASSERT_EQ(g.texts.size(), 3);
    EXPECT_TRUE(g.texts[0].contains("FFmpeg"));
    EXPECT_TRUE(g.texts[1].contains("GNU LESSER GENERAL PUBLIC LICENSE"));
    EXPECT_TRUE(g.texts[1].contains("Version 3"));
    // The leading blanks are part of the expected start, so the licence text must arrive
    // untrimmed, with its centred title as in the file.
    EXPECT_TRUE(g.texts[2].startsWith("                    GNU GENERAL PUBLIC LICENSE"));
    EXPECT_TRUE(g.texts[2].contains("Version 3, 29 June 2007"));
  }
  // The same files beside the program, for a person to read.
  EXPECT_TRUE(fs::is_regular_file(fs::path(bin) / "licenses/THIRD_PARTY_NOTICES.txt"));
}

}  // namespace
}  // namespace app
