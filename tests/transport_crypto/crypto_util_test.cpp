#include "app/link/codec/crypto_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

using namespace app;

TEST(Base64, StrictDecodingTable) {
  struct Row {
    const char* text;
    const char* hex;  // nullptr = refused
  };
  const std::vector<Row> rows = {
      {"", ""},
      {"QQ==", "41"},
      {"QUI=", "4142"},
      {"QUJD", "414243"},
      {"AAAA", "000000"},
      {"+/+/", "fbffbf"},
      {"QQ", nullptr},         // padding missing
      {"QUI", nullptr},        // padding missing
      {"QQ=", nullptr},        // padding short
      {"QQ===", nullptr},      // padding long
      {"Q===", nullptr},       // one character cannot end a group
      {"=QQ=", nullptr},       // padding first
      {"Q=Q=", nullptr},       // data after padding
      {"QQ==QQ==", nullptr},   // padding in the middle
      {"QR==", nullptr},       // stray bits in the last group
      {"QUJ=", nullptr},       // stray bits in the last group
      {"QQ==\n", nullptr},     // white space
      {" QQ==", nullptr},
      {"QU I=", nullptr},
      {"-_8=", nullptr},       // URL-safe alphabet
      {"QUI*", nullptr},
      {"QU=I", nullptr},       // padding inside the last group
      {"QUJDQ\x80==", nullptr},
      {"QUJD\xffQQ=", nullptr},
  };
  for (const auto& r : rows) {
    QByteArray raw("stale");
    const bool ok = base64DecodeInto(r.text, qsizetype(strlen(r.text)), raw);
    EXPECT_EQ(ok, r.hex != nullptr) << r.text;
    if (ok) {
      EXPECT_EQ(raw.toHex(), QByteArray(r.hex)) << r.text;
    }
    const auto out = base64Decode(QString::fromLatin1(r.text));
    if (r.hex == nullptr) {
      EXPECT_FALSE(out.has_value()) << r.text;
    } else {
      ASSERT_TRUE(out.has_value()) << r.text;
      EXPECT_EQ(out->toHex(), QByteArray(r.hex)) << r.text;
    }
  }
  EXPECT_FALSE(base64Decode(QStringLiteral("QQ=\u00e9")).has_value());
  EXPECT_FALSE(base64Decode(QStringView(u"QUJ\u0100")).has_value());
}

TEST(Base64, RoundTripsEverySize) {
  std::mt19937 rng(7);
  for (int n = 0; n < 70; ++n) {
    QByteArray b(n, Qt::Uninitialized);
    for (auto& c : b) c = static_cast<char>(rng());
    const QString text = base64Encode(b);
    EXPECT_EQ(text, QString::fromLatin1(b.toBase64()));
    QByteArray appended("ENC:");
    base64EncodeAppend(b.constData(), b.size(), appended);
    EXPECT_EQ(appended, "ENC:" + b.toBase64()) << n;
    EXPECT_EQ(base64EncodedSize(n), b.toBase64().size());
    const auto back = base64Decode(text);
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(*back, b);
  }
}

TEST(Hex, LowercaseTwoDigitsPerByte) {
  EXPECT_EQ(toHex(QByteArray::fromHex("000fa0ff")), QStringLiteral("000fa0ff"));
  EXPECT_EQ(toHex({}), QString());
}

TEST(Leb128, LengthsTable) {
  const std::vector<std::pair<quint64, const char*>> rows = {
      {0, "00"}, {1, "01"}, {127, "7f"}, {128, "8001"}, {300, "ac02"}, {16383, "ff7f"}, {16384, "808001"},
      {0xFFFFFFFFULL, "ffffffff0f"}};
  for (const auto& [v, hex] : rows) EXPECT_EQ(leb128(v).toHex(), QByteArray(hex)) << v;
  EXPECT_EQ(lvCat({"ab", "", QByteArray(200, 'x')}).left(6).toHex(), QByteArray("02616200c801"));
  EXPECT_EQ(lvPrependLen(QByteArray(128, 'y')).size(), 130);
}

TEST(Utf8, StrictValidationTable) {
  struct Row {
    const char* hex;
    bool valid;
  };
  const std::vector<Row> rows = {
      {"", true},
      {"414243", true},
      {"c3a9", true},          // é
      {"e282ac", true},        // €
      {"f09f9880", true},      // 4-byte
      {"f48fbfbf", true},      // U+10FFFF
      {"efbbbf41", true},      // BOM is a character
      {"00", true},            // NUL is valid UTF-8
      {"80", false},           // lone continuation
      {"c080", false},         // overlong NUL
      {"c1bf", false},         // overlong
      {"e08080", false},       // overlong
      {"f0808080", false},     // overlong
      {"eda080", false},       // surrogate
      {"edbfbf", false},       // surrogate
      {"f4908080", false},     // above U+10FFFF
      {"f5808080", false},
      {"ff", false},
      {"e282", false},         // truncated
      {"c341", false},         // continuation missing
      {"41e2", false},         // truncated at end
  };
  for (const auto& r : rows) {
    const QByteArray b = QByteArray::fromHex(r.hex);
    EXPECT_EQ(isValidUtf8(b), r.valid) << r.hex;
    EXPECT_EQ(decodeUtf8Strict(b).has_value(), r.valid) << r.hex;
  }
  EXPECT_EQ(*decodeUtf8Strict(QByteArray::fromHex("c3a9")), QString(QChar(0xe9)));
  // A leading byte-order mark is text like any other: every valid byte reads back.
  for (const char* hex : {"efbbbf21efbbbb", "efbbbf", "21efbbbf"}) {
    const QByteArray b = QByteArray::fromHex(hex);
    ASSERT_TRUE(decodeUtf8Strict(b)) << hex;
    EXPECT_EQ(decodeUtf8Strict(b)->toUtf8(), b) << hex;
  }
}

TEST(Hkdf, Rfc5869Vectors) {
  // Test case 1.
  const QByteArray ikm(22, '\x0b');
  const QByteArray salt = QByteArray::fromHex("000102030405060708090a0b0c");
  const QByteArray info = QByteArray::fromHex("f0f1f2f3f4f5f6f7f8f9");
  const QByteArray prk = hkdfExtract(salt, ikm);
  EXPECT_EQ(prk.toHex(), QByteArray("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"));
  EXPECT_EQ(hkdfExpand(prk, info).toHex(),
            QByteArray("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"));
  // Test case 3: empty salt and info.
  const QByteArray prk3 = hkdfExtract({}, ikm);
  EXPECT_EQ(prk3.toHex(), QByteArray("19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04"));
  EXPECT_EQ(hkdfExpand(prk3, {}).toHex(),
            QByteArray("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"));
}

TEST(Hmac, LongKeysAreHashedFirst) {
  // RFC 4231 test case 6: a 131-byte key.
  const QByteArray key(131, '\xaa');
  EXPECT_EQ(hmacSha256(key, "Test Using Larger Than Block-Size Key - Hash Key First").toHex(),
            QByteArray("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"));
}

TEST(ConstantTimeEqual, LengthThenBytes) {
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_TRUE(constantTimeEqual({}, {}));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "ab"));
  EXPECT_FALSE(constantTimeEqual("", "a"));
}
