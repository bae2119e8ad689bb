// The pairing service's values as the tablet reads and writes them: every state variant the host
// publishes, values that are none of them, the host record and the request's bytes.
#include "tests/emulator/radio/pairing_wire.h"
#include "tests/emulator_radio/scripted_peers.h"

#include <gtest/gtest.h>

namespace {

using namespace emu::radio;
using radio_test::Json;

// Each case gives the raw text, the kind it must read as and a check of the members that matter
// for it. The texts are written out by hand and not built with the helpers of the other tests, so
// the parser is held to the literal wire form.
TEST(PairingWire, EveryStateVariantReadsWithItsMembers) {
  const std::string n = "0123456789abcdef";
  struct Case {
    const char* text;
    PairingState::Kind kind;
    std::function<void(const PairingState&)> check;
  };
  const Case cases[] = {
      {"{}", PairingState::Kind::cleared, [](const PairingState& s) { EXPECT_TRUE(s.target.empty()); }},
      {R"({"comparing":true,"nonce":"0123456789abcdef","target":"t1","expiresAt":1900000000000,"staFreq":2437,"trusted":true,"role":"wgo"})",
       PairingState::Kind::comparing,
       [](const PairingState& s) {
         EXPECT_EQ(s.target, "t1");
         EXPECT_EQ(s.expiresAt, 1900000000000);
         EXPECT_EQ(s.staFreq, 2437);
         EXPECT_TRUE(s.trusted);
         // The role "wgo" is what sets pcGo; there is no boolean for it on the wire.
         EXPECT_TRUE(s.pcGo);
       }},
      {R"({"comparing":true,"nonce":"0123456789abcdef","target":"t1","expiresAt":5,"trusted":false})",
       PairingState::Kind::comparing,
       [](const PairingState& s) {
         // Members left out fall back to false and 0 and do not make the state unreadable; here
         // "role" and "staFreq" are absent.
         EXPECT_FALSE(s.trusted);
         EXPECT_FALSE(s.pcGo);
         EXPECT_EQ(s.staFreq, 0);
       }},
      {R"({"approved":true,"phase":"approved","target":"t1","nonce":"0123456789abcdef"})",
       PairingState::Kind::approved, [](const PairingState& s) { EXPECT_FALSE(s.pcGo); }},
      {R"({"approved":true,"phase":"approved","target":"t1","nonce":"0123456789abcdef","role":"wgo","hostWdName":"DESKTOP-Ä1","hasGroup":true,"staFreq":5180})",
       PairingState::Kind::approved,
       [](const PairingState& s) {
         // Approved and ready states both carry "approved":true. This one has "phase" and reads as
         // approved; the next has "wdHostIp" and "port" in its place and reads as ready.
         EXPECT_TRUE(s.pcGo);
         EXPECT_EQ(s.hostWdName, "DESKTOP-Ä1");
         EXPECT_TRUE(s.hasGroup);
       }},
      {R"({"approved":true,"role":"wgo","wdHostIp":"192.168.137.1","port":5000,"target":"t1","nonce":"0123456789abcdef"})",
       PairingState::Kind::ready,
       [](const PairingState& s) {
         EXPECT_EQ(s.wdHostIp, "192.168.137.1");
         EXPECT_EQ(s.port, 5000);
         EXPECT_TRUE(s.pcGo);
       }},
      {R"({"failed":true,"target":"t1","nonce":"0123456789abcdef","reason":"WD: lỗi"})", PairingState::Kind::failed,
       [](const PairingState& s) { EXPECT_EQ(s.reason, "WD: lỗi"); }},
      // Members of other names are left alone.
      {R"({"failed":true,"target":"t1","nonce":"0123456789abcdef","reason":"","extra":[1,{"a":null}]})",
       PairingState::Kind::failed, [](const PairingState& s) { EXPECT_EQ(s.reason, ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string why;
    const auto s = parseState(c.text, &why);
    // Stops the test here on a refusal, since the lines below dereference the result.
    ASSERT_TRUE(s) << why;
    EXPECT_EQ(s->kind, c.kind);
    // A cleared state is just {} and has no nonce to compare.
    if (c.kind != PairingState::Kind::cleared) {
      EXPECT_EQ(s->nonce, n);
    }
    c.check(*s);
  }
}

TEST(PairingWire, ValuesThatAreNoStateAreRefusedWithTheirReason) {
  // A valid target and nonce to splice into the cases, so that the member under test is the only
  // thing wrong and the reason can be pinned to it.
  const std::string ok = R"("target":"t1","nonce":"0123456789abcdef")";
  // The first rows fail as text or as a top-level type, the later ones by a single member. The
  // second "too long" row is a well-formed object 13 bytes over the limit (11 before the filler, 2
  // after), so size alone refuses it. The 8000 nested brackets are balanced JSON and must get an
  // ordinary refusal as an array, however deep they go. For "expiresAt", 18446744073709551615 is
  // 2^64-1, which no signed 64-bit value can hold, and -1 is the first value below zero.
  const std::pair<std::string, const char*> cases[] = {
      {"", "not JSON"},
      {"{\"comparing\":true", "not JSON"},
      {"\xff\xfe{}", "not JSON"},
      {"[]", "not a JSON object"},
      {"\"{}\"", "not a JSON object"},
      {"null", "not a JSON object"},
      {std::string(kMaxValueBytes + 1, ' '), "too long"},
      {"{\"reason\":\"" + std::string(kMaxValueBytes, 'x') + "\"}", "too long"},
      {std::string(8000, '[') + std::string(8000, ']'), "not a JSON object"},
      {R"({"comparing":"true",)" + ok + R"(,"expiresAt":1})", "\"comparing\" has the wrong type"},
      {R"({"comparing":1,)" + ok + R"(,"expiresAt":1})", "\"comparing\" has the wrong type"},
      {R"({"approved":"true","phase":"approved",)" + ok + "}", "\"approved\" has the wrong type"},
      {R"({"failed":true,"target":5,"nonce":"0123456789abcdef","reason":"x"})", "\"target\" has the wrong type"},
      {R"({"comparing":true,)" + ok + R"(,"expiresAt":1.5})", "\"expiresAt\" has the wrong type"},
      {R"({"comparing":true,)" + ok + R"(,"expiresAt":"soon"})", "\"expiresAt\" has the wrong type"},
      {R"({"comparing":true,)" + ok + R"(,"expiresAt":18446744073709551615})", "\"expiresAt\" is missing or out of range"},
      {R"({"comparing":true,)" + ok + R"(,"expiresAt":-1})", "\"expiresAt\" is missing or out of range"},
      {R"({"comparing":true,)" + ok + "}", "\"expiresAt\" is missing"},
      {R"({"comparing":true,)" + ok + R"(,"expiresAt":1,"trusted":"yes"})", "\"trusted\" has the wrong type"},
      {R"({"comparing":true,)" + ok + R"(,"expiresAt":1,"staFreq":-5})", "\"staFreq\" is out of range"},
      {R"({"comparing":true,"target":"t1","nonce":"0123456789ABCDEF","expiresAt":1})", "\"nonce\" is not 16 hex digits"},
      {R"({"comparing":true,"target":"t1","nonce":"0123","expiresAt":1})", "\"nonce\" is not 16 hex digits"},
      {R"({"comparing":true,"target":"t1","nonce":1234567890123456,"expiresAt":1})", "\"nonce\" has the wrong type"},
      {R"({"comparing":true,"target":"","nonce":"0123456789abcdef","expiresAt":1})", "\"target\" is missing"},
      {R"({"approved":true,"wdHostIp":"192.168.49.2","port":"5000",)" + ok + "}", "\"port\" has the wrong type"},
      {R"({"approved":true,"wdHostIp":"192.168.49.2","port":70000,)" + ok + "}", "\"port\" is not a port"},
      {R"({"approved":true,"wdHostIp":"192.168.49.2","port":0,)" + ok + "}", "\"port\" is not a port"},
      {R"({"approved":true,"wdHostIp":"192.168.49.2",)" + ok + "}", "\"port\" is not a port"},
      {R"({"approved":true,"wdHostIp":"fe80::1","port":5000,)" + ok + "}", "\"wdHostIp\" is not an IPv4 address"},
      {R"({"approved":true,"wdHostIp":"pc.example","port":5000,)" + ok + "}", "\"wdHostIp\" is not an IPv4 address"},
      {R"({"approved":true,"wdHostIp":"","port":5000,)" + ok + "}", "\"wdHostIp\" is not an IPv4 address"},
      {R"({"approved":true,"phase":"done",)" + ok + "}", "\"phase\" is not \"approved\""},
      {R"({"approved":true,"phase":"approved","role":"ago",)" + ok + "}", "unknown \"role\""},
      {R"({"approved":true,"phase":"approved","role":"wgo",)" + ok + "}", "\"hostWdName\" is missing"},
      {R"({"approved":true,"phase":"approved","role":"wgo","hostWdName":"PC","hasGroup":"no",)" + ok + "}",
       "\"hasGroup\" has the wrong type"},
      {R"({"failed":true,)" + ok + "}", "\"reason\" is missing"},
      {R"({"failed":false,"comparing":false,)" + ok + "}", "not a pairing state"},
      {R"({"hello":true})", "not a pairing state"},
  };
  for (const auto& [text, reason] : cases) {
    // Some texts are thousands of bytes long, so the trace shows the first 120 at most.
    SCOPED_TRACE(text.substr(0, 120));
    std::string why;
    EXPECT_FALSE(parseState(text, &why));
    // The reason is searched for as a part of the message. "\"expiresAt\" is missing" therefore
    // also matches the longer "is missing or out of range" of the rows above it.
    EXPECT_NE(why.find(reason), std::string::npos) << why;
  }
}

// First reads a good record in full, then changes one member at a time and expects the matching
// refusal.
TEST(PairingWire, TheHostRecordMustNameItsOwnKey) {
  const emu::SigningKey key = emu::SigningKey::generate();
  std::string why;
  const auto h = parseHostInfo(radio_test::hostRecord(key, "QEL-PC", 5000, {"192.168.1.20", "fe80::1", "10.1.2.3"}), &why);
  ASSERT_TRUE(h) << why;
  EXPECT_EQ(h->id, key.id());
  EXPECT_EQ(h->pk, key.pk);
  EXPECT_EQ(h->name, "QEL-PC");
  EXPECT_EQ(h->port, 5000);
  // The IPv6 entry is dropped and the others keep their order; one unusable address does not spoil
  // the record.
  EXPECT_EQ(h->ips, (std::vector<std::string>{"192.168.1.20", "10.1.2.3"}));

  const Json good = Json::parse(radio_test::hostRecord(key, "QEL-PC", 5000, {}));
  // Copies the good record and replaces one member, so each bad text differs from a readable one
  // in just that place.
  const auto with = [&](const char* k, Json v) {
    Json j = good;
    j[k] = std::move(v);
    return j.dump();
  };
  // The first row's key is well formed with 32 bytes, but the id belongs to another key, so only
  // the comparison of the two can catch it. The second decodes cleanly and is one byte short. Port
  // 65536 is one above the highest port, and "5000" as text is refused though its digits would do.
  const std::pair<std::string, const char*> bad[] = {
      {with("pk", emu::base64(emu::SigningKey::generate().pk)), "\"id\" is not the key's"},
      {with("pk", emu::base64(std::string(31, 'k'))), "\"pk\" is not a 32-byte key"},
      {with("pk", "not base64!"), "\"pk\" is not a 32-byte key"},
      {with("id", 7), "\"id\" or \"pk\" is missing"},
      {with("name", Json::array()), "\"name\" is not text"},
      {with("port", "5000"), "\"port\" is not a port"},
      {with("port", 65536), "\"port\" is not a port"},
      {with("ips", "10.0.0.1"), "\"ips\" is not a list"},
      {"{", "not JSON"},
  };
  for (const auto& [text, reason] : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseHostInfo(text, &why));
    EXPECT_NE(why.find(reason), std::string::npos) << why;
  }
}

// Compares whole strings, not parsed objects, because the order of the keys and the absence of
// unset ones are what is being tested.
TEST(PairingWire, RequestsKeepTheKeyOrderAndLeaveOutWhatIsUnset) {
  PairRequest r;
  r.id = "d1";
  r.name = "Tab \"1\"";
  r.pk = "cGs=";
  // With only three members set, the optional ones vanish, yet "pair" is written even when it is
  // false. The quotes in the name come out escaped.
  EXPECT_EQ(buildRequest(r), R"({"id":"d1","name":"Tab \"1\"","pk":"cGs=","pair":false})");
  r.wdName = "Emu-Tab";
  r.pair = true;
  r.req = "3";
  r.auth = "c2ln";
  r.nonce = "0123456789abcdef";
  r.caps = {"wgo"};
  r.joined = true;
  r.clientIp = "192.168.137.2";
  r.joinFail = "declined";
  // The order is the builder's and not that of the assignments: "wdName" comes right after "pk",
  // and "joinFail" goes before "clientIp" though it was set after it. A real request would not
  // report both a join and its failure; here they stand together to place every one of these keys.
  EXPECT_EQ(buildRequest(r),
            R"({"id":"d1","name":"Tab \"1\"","pk":"cGs=","wdName":"Emu-Tab","pair":true,"req":"3","auth":"c2ln",)"
            R"("nonce":"0123456789abcdef","caps":["wgo"],"joined":true,"joinFail":"declined","clientIp":"192.168.137.2"})");
  // A name that is not UTF-8 still gives JSON.
  r.name = "\xff";
  // The byte 0xff cannot occur in UTF-8, and the JSON library's default dump throws on such text,
  // so the builder has to cope with it. Parsing with exceptions off gives a discarded value on bad
  // JSON, which is what the check looks for.
  EXPECT_FALSE(Json::parse(buildRequest(r), nullptr, false).is_discarded());
}

}  // namespace
