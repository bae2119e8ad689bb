// The manifest reader, the version order, the offer decision and the signature check.
#include "tests/update/update_fixture.h"

#include <functional>

namespace {

using app::AppVersion;
using app::UpdateManifest;
using app::UpdateOffer;
using nlohmann::json;
using update_test::SigningKey;

// Sixty-four digits is the length the reader takes for a digest: the case table below refuses both
// 63 digits and a 'g' in the last place.
const std::string kDigest(64, 'a');

// A document the reader accepts, which the tests then edit. The rejection cases prove something
// only while this one parses, since otherwise they would all pass for the wrong reason.
json base() {
  return {{"version", "2.4.1"},
          {"build", 318},
          {"url", "https://update.example.test/QEL-Setup.exe"},
          {"size", 52428800},
          {"sha256", kDigest}};
}

// Starts the signature check as a coroutine and hands its answer out through captured locals. They
// live on this stack frame, so the coroutine has to end before the function returns.
bool runs(const UpdateManifest& m, bool full, const QString& key) {
  bool result = false;
  bool done = false;
  app::spawn([&]() -> QCoro::Task<> {
    result = co_await app::verifyManifestSignature(m, full, key);
    done = true;
  }());
  // No event loop is run here, so done is set only if the check completed inside spawn. A check
  // that starts to suspend shows up here instead of as a plain false.
  EXPECT_TRUE(done);
  return result;
}

TEST(UpdateManifest, RejectsEveryBadDocument) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
  };
  // The number cases sit just past a limit: 2147483648 is one above the largest 32-bit int, and
  // 9223372036854775808 one above the largest signed 64-bit value. 18446744073709551616 is one
  // above the unsigned 64-bit maximum and fits no integer literal, so that document is parsed from
  // text.
  const Case cases[] = {
      {"build 0", [](json& d) { d["build"] = 0; }},
      {"build negative", [](json& d) { d["build"] = -3; }},
      {"build as text", [](json& d) { d["build"] = "318"; }},
      {"build missing", [](json& d) { d.erase("build"); }},
      {"build fractional", [](json& d) { d["build"] = 318.5; }},
      {"build beyond int", [](json& d) { d["build"] = 2147483648LL; }},
      {"build beyond 64 bits", [](json& d) { d = json::parse(R"({"version":"2.4.1","build":18446744073709551616,"url":"https://a.test/x","size":1,"sha256":")" + kDigest + "\"}"); }},
      {"two-number version", [](json& d) { d["version"] = "2.4"; }},
      {"version number beyond 64 bits", [](json& d) { d["version"] = "99999999999999999999.1.1"; }},
      {"version not text", [](json& d) { d["version"] = 241; }},
      {"version with a separator", [](json& d) { d["version"] = "2.4.1/../../x"; }},
      {"version with a backslash", [](json& d) { d["version"] = "2.4.1\\x"; }},
      {"version with dots up", [](json& d) { d["version"] = "2.4.1..x"; }},
      {"version with a control character", [](json& d) { d["version"] = "2.4.1\nx"; }},
      {"size 0", [](json& d) { d["size"] = 0; }},
      {"size as text", [](json& d) { d["size"] = "5"; }},
      {"size beyond 64 bits", [](json& d) { d["size"] = 1e30; }},
      {"size beyond signed 64 bits", [](json& d) { d["size"] = 9223372036854775808ULL; }},
      {"digest of 63 digits", [](json& d) { d["sha256"] = std::string(63, 'a'); }},
      {"digest not hex", [](json& d) { d["sha256"] = std::string(63, 'a') + "g"; }},
      {"plain http", [](json& d) { d["url"] = "http://update.example.test/x"; }},
      {"no host", [](json& d) { d["url"] = "https:///x"; }},
      {"not an address", [](json& d) { d["url"] = "setup.exe"; }},
      {"url missing", [](json& d) { d.erase("url"); }},
      {"not an object", [](json& d) { d = json::array({base()}); }},
  };
  for (const auto& c : cases) {
    // A fresh document for each case keeps one edit from hiding the effect of the next.
    json doc = base();
    c.edit(doc);
    EXPECT_FALSE(UpdateManifest::tryParse(doc, false)) << c.name;
  }
  // Broken or empty text has to give an empty result; an exception leaving the reader would fail
  // the test.
  EXPECT_FALSE(UpdateManifest::tryParseString("{\"version\": ", false));
  EXPECT_FALSE(UpdateManifest::tryParseString("", false));
}

TEST(UpdateManifest, ReadsTheFieldsAsTheDocumentGivesThem) {
  json doc = base();
  // The space, the "v" and the suffix stay in the version text, while appVersion() still reads 2,
  // 4, 1 from it.
  doc["version"] = " v2.4.1-beta";
  doc["sha256"] = std::string(64, 'A');
  doc["label"] = "";
  // A date that isn't text reads as empty and does not cost the manifest, unlike a wrong type in
  // version, build or size.
  doc["date"] = 20260101;
  // The Vietnamese list is empty, so notes() gives the English one for either argument. In that
  // list the number and the empty entry are dropped and "  Faster  " is trimmed.
  doc["notes"] = {{"vi", json::array()}, {"en", {"  Faster  ", 7, "", "Fixes"}}};
  doc["full"] = {{"url", "https://update.example.test/full.exe"}, {"size", 0}, {"sha256", kDigest}, {"sig", "x"}};
  doc["sig"] = 5;
  const auto m = UpdateManifest::tryParse(doc, false);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, " v2.4.1-beta");
  EXPECT_EQ(m->label, m->version);
  EXPECT_EQ(m->date, "");
  EXPECT_EQ(m->package.sha256, QString(64, 'a'));
  EXPECT_EQ(m->appVersion(), (AppVersion{2, 4, 1, 318}));
  // An invalid full package is dropped, not the manifest.
  EXPECT_FALSE(m->full);
  // The full package's signature is kept even though its size of 0 made the package itself
  // invalid.
  EXPECT_EQ(m->fullSig, "x");
  EXPECT_FALSE(m->sig);
  EXPECT_EQ(m->notesEn, (QStringList{"Faster", "Fixes"}));
  EXPECT_EQ(m->notes(true), m->notesEn);
  EXPECT_EQ(m->notes(false), m->notesEn);

  json http = base();
  http["url"] = "http://update.example.test/x";
  // The second argument lets plain http through; the same address is refused in the table above,
  // where it is false.
  EXPECT_TRUE(UpdateManifest::tryParse(http, true));
}

TEST(UpdateManifest, SignedTextBindsVersionBuildSizeAndDigest) {
  json doc = base();
  doc["version"] = "v2.4.1";
  doc["sha256"] = std::string(64, 'B');
  doc["full"] = {{"url", "https://update.example.test/full.exe"}, {"size", 7}, {"sha256", kDigest}};
  const auto m = UpdateManifest::tryParse(doc, false);
  ASSERT_TRUE(m);
  // One field per line, with no newline at the end. The version goes in as written, "v" included,
  // but the digest in lower case: 64 times 'B' is signed as 'b'. A signer must build exactly these
  // bytes.
  EXPECT_EQ(m->signedMessage(false),
            "qel-update-v1\nwindows\nv2.4.1\n318\n52428800\n" + QString(64, 'b'));
  // The second line names the package kind, and size and digest are the full package's own, so a
  // signature for one package cannot pass for the other.
  EXPECT_EQ(m->signedMessage(true), "qel-update-v1\nwindows-full\nv2.4.1\n318\n7\n" + QString::fromStdString(kDigest));
}

TEST(UpdateManifest, SignatureVerifiesOnlyForTheSignedPackage) {
  SigningKey key;
  SigningKey other;
  json doc = base();
  doc["full"] = {{"url", "https://update.example.test/full.exe"}, {"size", 9}, {"sha256", kDigest}};
  auto m = UpdateManifest::tryParse(doc, false);
  ASSERT_TRUE(m);
  const QString good = key.sign(m->signedMessage(false));
  const QString goodFull = key.sign(m->signedMessage(true));
  // The raw 64 signature bytes, from which the cases below cut one or add one to get valid base64
  // of the wrong length.
  const QByteArray raw = QByteArray::fromBase64(good.toLatin1());

  struct Case {
    const char* name;
    std::optional<QString> sig;
    bool full;
    QString key;
    bool expected;
  };
  const Case cases[] = {
      {"normal", good, false, key.publicKey(), true},
      {"full", goodFull, true, key.publicKey(), true},
      {"other key", good, false, other.publicKey(), false},
      {"normal signature for the full package", good, true, key.publicKey(), false},
      {"no signature", std::nullopt, false, key.publicKey(), false},
      {"63 bytes", QString::fromLatin1(raw.left(63).toBase64()), false, key.publicKey(), false},
      {"65 bytes", QString::fromLatin1((raw + 'x').toBase64()), false, key.publicKey(), false},
      {"malformed base64", QStringLiteral("!!!!") + good.mid(4), false, key.publicKey(), false},
      {"key of 31 bytes", good, false, QString::fromLatin1(QByteArray(31, 'k').toBase64()), false},
      {"key not base64", good, false, QStringLiteral("not a key"), false},
  };
  for (const auto& c : cases) {
    UpdateManifest copy = *m;
    // The signature goes only into the slot the case checks and the other stays empty, so a check
    // that read the wrong slot would fail the "normal" and "full" cases.
    copy.sig = c.full ? std::nullopt : c.sig;
    copy.fullSig = c.full ? c.sig : std::nullopt;
    EXPECT_EQ(runs(copy, c.full, c.key), c.expected) << c.name;
  }

  // A changed size or build breaks the signature; the address is not signed.
  UpdateManifest bigger = *m;
  bigger.sig = good;
  bigger.package.size += 1;
  EXPECT_FALSE(runs(bigger, false, key.publicKey()));
  UpdateManifest rebuilt = *m;
  rebuilt.sig = good;
  rebuilt.build = 319;
  EXPECT_FALSE(runs(rebuilt, false, key.publicKey()));
  UpdateManifest moved = *m;
  moved.sig = good;
  // The message holds no address, so a mirror can serve the package; the signed size and digest
  // still tie it to the same bytes.
  moved.package.url = QUrl("https://mirror.example.test/x");
  EXPECT_TRUE(runs(moved, false, key.publicKey()));

  // Without a full package the full check fails.
  UpdateManifest noFull = *m;
  noFull.full.reset();
  // The signature is a genuine one for the full package, which leaves the missing package as the
  // only reason to fail.
  noFull.fullSig = goodFull;
  EXPECT_FALSE(runs(noFull, true, key.publicKey()));
  // The built-in key does not take the tests' signatures.
  UpdateManifest builtIn = *m;
  builtIn.sig = good;
  EXPECT_FALSE(runs(builtIn, false, app::releasePublicKey()));
  // An Ed25519 public key has 32 bytes, so the refusal above does not come from a key of the wrong
  // length.
  EXPECT_EQ(QByteArray::fromBase64(app::releasePublicKey().toLatin1()).size(), 32);
}

TEST(UpdateManifest, OffersOnlyNewerUnskippedBuilds) {
  const AppVersion running{2, 4, 1, 317};
  struct Case {
    const char* version;
    qint64 build;
    std::optional<qint64> skipped;
    UpdateOffer expected;
  };
  // Version numbers are compared before the build: 2.4.0 build 900 is older than the running 2.4.1
  // build 317, and 2.5.0 build 1 is newer. 10.0.0 shows that they compare as numbers, not text. A
  // skipped build covers itself and lower ones: skipping 400 hides 318, skipping 317 does not.
  const Case cases[] = {
      {"2.4.1", 318, std::nullopt, UpdateOffer::available},
      {"2.4.1", 317, std::nullopt, UpdateOffer::none},
      {"2.4.1", 318, 318, UpdateOffer::skipped},
      {"2.4.1", 318, 400, UpdateOffer::skipped},
      {"2.4.1", 318, 317, UpdateOffer::available},
      {"2.4.0", 900, std::nullopt, UpdateOffer::none},
      {"2.5.0", 1, std::nullopt, UpdateOffer::available},
      {"10.0.0", 1, std::nullopt, UpdateOffer::available},
  };
  for (const auto& c : cases) {
    json doc = base();
    doc["version"] = c.version;
    doc["build"] = c.build;
    const auto m = UpdateManifest::tryParse(doc, false);
    ASSERT_TRUE(m) << c.version;
    EXPECT_EQ(app::decideOffer(running, *m, c.skipped), c.expected) << c.version << " " << c.build;
  }
  // A negative build gives no version at all, even when the text is well formed.
  EXPECT_FALSE(AppVersion::parse("2.4.1", -1));
  EXPECT_EQ(AppVersion::parse("  v1.2.3-rc1", 9), (AppVersion{1, 2, 3, 9}));
  EXPECT_EQ((AppVersion{2, 4, 1, 317}).text(), "2.4.1 (317)");
}

}  // namespace
