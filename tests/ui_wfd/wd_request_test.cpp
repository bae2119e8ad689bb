// The dialog's reader of the tablets' requests in the Bluetooth status, and the state texts it
// publishes back.
#include "app/ui/connection/wifi_direct/wd_pairing_request.h"

#include "app/common/ui_language.h"

#include <gtest/gtest.h>

namespace wfd_ui_test {
namespace {

using app::WdPairingRequest;
using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;

// Builds a status answer. The elements are EncodableValue, not strings, so a test can also put a
// number in the list. The list key is present even when the list is empty, while "clientReq" is
// present only when a text is given.
EncodableMap status(std::vector<EncodableValue> reqs, std::optional<std::string> one = std::nullopt) {
  EncodableMap m{{EncodableValue("clientReqs"), EncodableValue(EncodableList(reqs.begin(), reqs.end()))}};
  if (one) m.emplace(EncodableValue("clientReq"), EncodableValue(*one));
  return m;
}

// Each case pairs a request text with the key it should yield, which is the id, a '#' and the req:
// id "t1" with req "3" gives "t1#3", and without a req "t1#". A case without a key expects the
// whole request to be dropped, as for an empty or missing id, or caps that are not an array.
TEST(WdRequest, ReadsEachMemberAsTheTabletWroteIt) {
  struct Case {
    const char* text;
    std::optional<QString> key;  // none: dropped
    std::function<void(const WdPairingRequest&)> check;
  } cases[] = {
      {R"({"id":"t1","name":"Tab","pk":"AAAA","wdName":"W","pair":true,"req":"3","auth":"s","nonce":"n",)"
       R"("caps":["wgo","ago"],"joined":true,"joinFail":"x","clientIp":"192.168.137.5"})",
       QStringLiteral("t1#3"),
       [](const WdPairingRequest& r) {
         EXPECT_EQ(r.name, "Tab");
         EXPECT_EQ(r.pk, "AAAA");
         EXPECT_EQ(r.wdName, "W");
         EXPECT_TRUE(r.pair);
         EXPECT_EQ(r.auth, "s");
         EXPECT_EQ(r.nonce, "n");
         EXPECT_EQ(r.caps, (QStringList{"wgo", "ago"}));
         EXPECT_TRUE(r.joined);
         EXPECT_EQ(r.joinFail, "x");
         EXPECT_EQ(r.clientIp, "192.168.137.5");
       }},
      {R"({"id":"t1"})", QStringLiteral("t1#"),
       [](const WdPairingRequest& r) {
         // A missing name reads as "?", while the other missing members read as empty or false.
         EXPECT_EQ(r.name, "?");
         EXPECT_FALSE(r.pair);
         EXPECT_TRUE(r.caps.isEmpty());
         EXPECT_TRUE(r.pk.isEmpty());
       }},
      {R"({"id":"t1","pair":"true","joined":1,"name":null})", QStringLiteral("t1#"),
       [](const WdPairingRequest& r) {
         // Only a JSON true counts as true: the text "true" and the number 1 both read as false. A
         // null name is treated like a missing one.
         EXPECT_FALSE(r.pair);
         EXPECT_FALSE(r.joined);
         EXPECT_EQ(r.name, "?");
       }},
      {R"({"id":7,"req":5,"name":"","caps":[1,true]})", QStringLiteral("7#5"),
       [](const WdPairingRequest& r) {
         // An empty name is kept and does not become "?". Numbers and booleans in id, req and caps
         // turn into text, so id 7 with req 5 has the key "7#5".
         EXPECT_EQ(r.name, "");
         EXPECT_EQ(r.caps, (QStringList{"1", "true"}));
       }},
      {R"({"id":"t1","caps":"wgo"})", std::nullopt, {}},
      {R"({"id":""})", std::nullopt, {}},
      {R"({"name":"no id"})", std::nullopt, {}},
      {R"(["id","t1"])", std::nullopt, {}},
      {R"({"id":"t1")", std::nullopt, {}},
      {"", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = app::parseWdRequest(QString::fromUtf8(c.text));
    // Once both sides agree, a parsed request implies an expected key, which makes the dereference
    // of c.key below valid. A mismatch ends the whole test, not just this case.
    ASSERT_EQ(r.has_value(), c.key.has_value());
    if (!r) continue;
    EXPECT_EQ(r->key(), *c.key);
    if (c.check) c.check(*r);
  }
  // Texts past the size limit, and nesting past the depth limit, are dropped too.
  const std::string big = R"({"id":"t1","name":")" + std::string(70 * 1024, 'x') + R"("})";
  // The name alone has 70 * 1024 = 71680 characters and the JSON is well formed, so only its
  // length can get it dropped.
  EXPECT_FALSE(app::parseWdRequest(QString::fromStdString(big)));
  // The 40 arrays are closed again, so this is valid JSON, 41 levels deep with the outer object.
  EXPECT_FALSE(app::parseWdRequest(QString::fromStdString(R"({"id":"t1","x":)" + std::string(40, '[') +
                                                          std::string(40, ']') + "}")));
}

// The second argument of wdRequestsOf holds the blocked ids. The single request is a fallback,
// read when the list yields no usable request.
TEST(WdRequest, TheListWinsOverTheSingleRequestAndBlockedDevicesAreLeftOut) {
  const std::string a = R"({"id":"a","req":"1","pair":true})";
  const std::string b = R"({"id":"b","req":"1"})";
  const std::string c = R"({"id":"c","req":"2"})";
  auto ids = [](const QList<WdPairingRequest>& list) {
    QStringList out;
    for (const auto& r : list) out << r.id;
    return out;
  };
  EXPECT_EQ(ids(app::wdRequestsOf(status({}, c), {})), QStringList{"c"});
  // The list keeps its order, and c is not appended to it.
  EXPECT_EQ(ids(app::wdRequestsOf(status({EncodableValue(a), EncodableValue(b)}, c), {})), (QStringList{"a", "b"}));
  // Elements that are not texts or do not parse count as nothing.
  EXPECT_EQ(ids(app::wdRequestsOf(status({EncodableValue(int32_t{3}), EncodableValue("{")}, c), {})), QStringList{"c"});
  // Blocking a leaves b, which still comes from the list, so c stays out.
  EXPECT_EQ(ids(app::wdRequestsOf(status({EncodableValue(a), EncodableValue(b)}, c), {"a"})), QStringList{"b"});
  // With a and c both blocked, neither the list nor the single request has anything left to give.
  EXPECT_EQ(ids(app::wdRequestsOf(status({EncodableValue(a)}, c), {"a", "c"})), QStringList{});
  EXPECT_EQ(ids(app::wdRequestsOf(EncodableMap{}, {})), QStringList{});
}

// An error outranks advertising in the status line, and a status with neither reads as still
// starting.
TEST(WdRequest, StatusLineAndFailureWords) {
  app::S::english = true;
  EXPECT_EQ(app::wdBleStatusLine(EncodableMap{{EncodableValue("error"), EncodableValue("off")},
                                              {EncodableValue("advertising"), EncodableValue(true)}}),
            QStringLiteral("❌ off"));
  EXPECT_EQ(app::wdBleStatusLine(EncodableMap{{EncodableValue("advertising"), EncodableValue(true)}}),
            QStringLiteral("✓ Advertising — waiting for Android to pair"));
  EXPECT_EQ(app::wdBleStatusLine(EncodableMap{}), QStringLiteral("⏳ Starting…"));
  app::S::english = false;
  EXPECT_EQ(app::wdBleStatusLine(EncodableMap{}), QStringLiteral("⏳ Đang khởi động…"));
  EXPECT_EQ(app::wdBleStatusLine(EncodableMap{{EncodableValue("advertising"), EncodableValue(true)}}),
            QStringLiteral("✓ Advertising — chờ Android ghép"));
  // The verdict on an error text must not depend on the language of the interface, so every text
  // is tried under both settings.
  for (const bool english : {true, false}) {
    app::S::english = english;
    // Case does not matter, as "FAIL" and "Lỗi" show, and the word may stand anywhere in the text.
    for (const char* text : {"connect failed", "FAIL", "Group Error", "lỗi nhóm", "Lỗi"})
      EXPECT_TRUE(app::wdErrorFails(QString::fromUtf8(text))) << text;
    for (const char* text : {"", "đang nối…", "connecting", "không có xử lý"})
      EXPECT_FALSE(app::wdErrorFails(QString::fromUtf8(text))) << text;
  }
  // The language flag is static and outlives this test, so it is put back to false for the tests
  // that follow.
  app::S::english = false;
}

// Comparing whole texts checks the order of the keys and also that optional keys are absent, which
// a comparison of parsed objects could miss.
TEST(WdRequest, StateTextsKeepTheirKeysInOrder) {
  namespace s = app::ble_state;
  EXPECT_EQ(s::text(s::cleared()), "{}");
  // A frequency of 0 and two false flags add no keys. The next case passes 5180 and two true flags
  // and gains staFreq, trusted and role, in that order.
  EXPECT_EQ(s::text(s::comparing("0123456789abcdef", "t1", 1700000060000, 0, false, false)),
            R"({"comparing":true,"nonce":"0123456789abcdef","target":"t1","expiresAt":1700000060000})");
  EXPECT_EQ(s::text(s::comparing("n", "t1", 5, 5180, true, true)),
            R"({"comparing":true,"nonce":"n","target":"t1","expiresAt":5,"staFreq":5180,"trusted":true,"role":"wgo"})");
  EXPECT_EQ(s::text(s::approvedTabletGroup("t1", "n")), R"({"approved":true,"phase":"approved","target":"t1","nonce":"n"})");
  EXPECT_EQ(s::text(s::approvedPcGroup("t1", "n", "PC", true, 0)),
            R"({"approved":true,"phase":"approved","target":"t1","nonce":"n","role":"wgo","hostWdName":"PC","hasGroup":true})");
  // The first argument decides only whether "role":"wgo" is written, and the other keys stay the
  // same.
  EXPECT_EQ(s::text(s::linkReady(false, "192.168.49.1", 5000, "t1", "n")),
            R"({"approved":true,"wdHostIp":"192.168.49.1","port":5000,"target":"t1","nonce":"n"})");
  EXPECT_EQ(s::text(s::linkReady(true, "192.168.137.1", 5000, "t1", "n")),
            R"({"approved":true,"role":"wgo","wdHostIp":"192.168.137.1","port":5000,"target":"t1","nonce":"n"})");
  // Quotes inside the reason must come out escaped, or the tablet would receive broken JSON.
  EXPECT_EQ(s::text(s::failed("t1", "n", "WD: \"x\"")), R"({"failed":true,"target":"t1","nonce":"n","reason":"WD: \"x\""})");
}

}  // namespace
}  // namespace wfd_ui_test
