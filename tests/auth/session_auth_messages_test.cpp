/*
 * Pins down how auth text messages are recognised and unpacked: a prefix check, then a JSON object
 * after the exact prefix, then base64 fields of a fixed byte length. Refusals come back as an
 * empty result, so callers must test it before dereferencing.
 */
#include "app/link/auth/session_auth_messages.h"

#include <gtest/gtest.h>

using app::authBytes;
using app::authDecode;

namespace {

TEST(SessionAuthMessages, AuthCommandPrefixes) {
  EXPECT_TRUE(app::isAuthCommand("AUTH_CANCEL"));
  EXPECT_TRUE(app::isAuthCommand("AUTH2_PROOF:{}"));
  // The underscore is part of the prefix and nothing need follow it, so a match does not prove the
  // command is a known one.
  EXPECT_TRUE(app::isAuthCommand("AUTH_"));
  EXPECT_FALSE(app::isAuthCommand("AUTH"));
  EXPECT_FALSE(app::isAuthCommand("AUTH2"));
  EXPECT_FALSE(app::isAuthCommand("auth_cancel"));
  EXPECT_FALSE(app::isAuthCommand(" AUTH_CANCEL"));
  EXPECT_FALSE(app::isAuthCommand("PING:1"));
}

TEST(SessionAuthMessages, DecodeGivesAnObjectOrNothing) {
  const auto ok = authDecode("AUTH2_FIN:", R"(AUTH2_FIN:{"fin":"x","n":1})");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["n"], 1);
  for (const char* text : {"AUTH2_FIN:", "AUTH2_FIN:[1]", "AUTH2_FIN:\"s\"", "AUTH2_FIN:{", "AUTH2_FIN:{} x",
                           "AUTH2_OK:{}", "auth2_fin:{}"}) {
    EXPECT_FALSE(authDecode("AUTH2_FIN:", QString::fromLatin1(text))) << text;
  }
  // Whitespace around the object is accepted, while other trailing text, as in "{} x" above, is
  // refused.
  EXPECT_TRUE(authDecode("AUTH2_FIN:", "AUTH2_FIN: {} "));
}

TEST(SessionAuthMessages, BytesNeedTheExactLength) {
  const QByteArray sixteen(16, '\x01');
  const std::string b64 = sixteen.toBase64().toStdString();
  nlohmann::ordered_json j = {{"n", b64},
                              {"num", 5},
                              {"empty", ""},
                              {"null", nullptr},
                              {"bad", "!!!!!!!!!!!!!!!!!!!!!!!!"},
                              {"nopad", b64.substr(0, b64.size() - 2)},
                              // The same 16 bytes with a set bit in the unused part of the last group.
                              {"loose", "AQEBAQEBAQEBAQEBAQEBAR=="},
                              {"url", QByteArray(16, '\xfb').toBase64(QByteArray::Base64UrlEncoding).toStdString()}};
  ASSERT_TRUE(authBytes(j, "n", 16));
  EXPECT_EQ(*authBytes(j, "n", 16), sixteen);
  struct Case {
    const char* key;
    int length;
  };
  // "bad" asks for 18 because 24 base64 characters without padding would hold 24 / 4 * 3 = 18
  // bytes, so the length alone cannot explain the refusal. "url" has the right length and padding
  // but uses '-' and '_' where standard base64 has '+' and '/'.
  for (const Case c : {Case{"n", 15}, Case{"n", 17}, Case{"n", 0}, Case{"num", 1}, Case{"empty", 16},
                       Case{"null", 16}, Case{"missing", 16}, Case{"bad", 18}, Case{"nopad", 16}, Case{"url", 16},
                       Case{"loose", 16}}) {
    EXPECT_FALSE(authBytes(j, c.key, c.length)) << c.key << " " << c.length;
  }
}

TEST(SessionAuthMessages, HexAndDigits) {
  // Leading zeros stay: byte 0f gives "0f", two lowercase digits per byte.
  EXPECT_EQ(app::authHex(QByteArray::fromHex("000fa0ff")), "000fa0ff");
  EXPECT_EQ(app::authHex({}), "");
  EXPECT_EQ(app::authDigitsOnly(" 12-34 56\n"), "123456");
  EXPECT_EQ(app::authDigitsOnly(QString::fromUtf8("١٢٣abc9")), "9");  // only ASCII digits count
  EXPECT_EQ(app::authDigitsOnly(""), "");
}

}  // namespace
