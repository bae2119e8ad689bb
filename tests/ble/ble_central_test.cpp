// The emulator's tablet central against the plugin: the host-info record, the pairing state,
// the tablet's requests and their signature.
#include "tests/ble/ble_fixture.h"

#include <nlohmann/json.hpp>

#include "tests/emulator/radio/ble_central.h"

namespace ble_test {
namespace {

using emu::BleCentral;
using emu::BlePairingState;

// One tablet object goes through the whole test, so the steps depend on their order: the record
// must be read before signing, and each later request replaces the earlier one of the same device,
// which is why Requests()[0] is enough everywhere.
TEST_F(BleTest, TheTabletsCentralPairsOverTheService) {
  const emu::SigningKey hostKey = emu::SigningKey::generate();
  const std::string record = "{\"id\":\"" + hostKey.id() + "\",\"name\":\"PC\",\"pk\":\"" + emu::base64(hostKey.pk) +
                             "\",\"port\":51000,\"ips\":[\"10.0.0.5\",\"192.168.1.20\"]}";
  BleCentral tablet("BluetoothLE#tab", emu::SigningKey::generate(), "Tab A");
  // Nothing advertises before StartAndWait, so this search has to fail; the short limit keeps the
  // failing case quick.
  EXPECT_FALSE(tablet.findHost(100));
  EXPECT_EQ(tablet.lastError(), "no host");

  StartAndWait(record);
  ASSERT_TRUE(tablet.findHost(10000)) << tablet.lastError();
  const auto host = tablet.readHostInfo();
  ASSERT_TRUE(host) << tablet.lastError();
  EXPECT_EQ(host->id, hostKey.id());
  EXPECT_EQ(host->name, "PC");
  EXPECT_EQ(host->pk, hostKey.pk);
  EXPECT_EQ(host->port, 51000);
  EXPECT_EQ(host->ips, (std::vector<std::string>{"10.0.0.5", "192.168.1.20"}));
  // A freshly created service has an empty state text, which reads as none. That differs from
  // "{}", which is parsed as cleared further down.
  EXPECT_EQ(tablet.readState()->kind, BlePairingState::Kind::none);

  // A request to pair, read back as the host keeps it, keys in order.
  emu::BleRequest ask = tablet.request();
  ask.wdName = "DIRECT-tab";
  ask.req = "1";
  ASSERT_TRUE(tablet.write(ask)) << tablet.lastError();
  ASSERT_EQ(Requests().size(), 1u);
  // ordered_json keeps the keys as they were written. The plain json type sorts them by name,
  // which would make the order check below meaningless.
  const auto j = nlohmann::ordered_json::parse(Requests()[0]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "pk", "wdName", "pair", "req", "auth", "nonce", "caps",
                                            "joined", "joinFail", "clientIp"}));
  EXPECT_EQ(j["id"], tablet.key().id());
  EXPECT_EQ(emu::unbase64(j["pk"].get<std::string>())->size(), 32u);
  EXPECT_EQ(j["pair"], true);
  EXPECT_EQ(j["caps"], nlohmann::ordered_json::array({"wgo"}));

  // A trusted tablet answers the comparing state with its signature over nonce and host key.
  Call("set_state", {{"state", "{\"comparing\":true,\"nonce\":\"00112233aabbccdd\",\"target\":\"" + tablet.key().id() +
                                    "\",\"expiresAt\":1700000060000,\"trusted\":true,\"role\":\"wgo\"}"}});
  const auto comparing = tablet.waitState([](const BlePairingState& s) { return s.kind == BlePairingState::Kind::comparing; }, 10000);
  ASSERT_TRUE(comparing);
  EXPECT_EQ(comparing->nonce, "00112233aabbccdd");
  EXPECT_TRUE(comparing->trusted);
  EXPECT_EQ(comparing->role, "wgo");
  EXPECT_EQ(comparing->expiresAt, 1700000060000);
  // The signature needs the nonce from the state and the key from the host record, so both reads
  // must have succeeded before this call.
  ASSERT_TRUE(tablet.write(tablet.signedRequest(*comparing, *host)));
  const auto signedReq = nlohmann::ordered_json::parse(Requests()[0]);
  EXPECT_EQ(signedReq["nonce"], "00112233aabbccdd");
  const auto sig = emu::unbase64(signedReq["auth"].get<std::string>());
  ASSERT_TRUE(sig);
  // The signed message is the nonce as the state gives it, followed directly by the host's public
  // key.
  EXPECT_TRUE(emu::verifySignature(tablet.key().pk, emu::Bytes("00112233aabbccdd") + hostKey.pk, *sig));
  // One changed character in the nonce (dd to de) must spoil the signature, which shows that the
  // nonce is covered and not the key alone.
  EXPECT_FALSE(emu::verifySignature(tablet.key().pk, emu::Bytes("00112233aabbccde") + hostKey.pk, *sig));

  // The link-ready and failed states.
  Call("set_state", {{"state", "{\"approved\":true,\"role\":\"wgo\",\"wdHostIp\":\"192.168.137.1\",\"port\":51000,"
                                "\"target\":\"t\",\"nonce\":\"00112233aabbccdd\"}"}});
  // The approved flag leads to two kinds: with the host's address and port, as here, the state is
  // linkReady; with only a phase, as parsed below, it is approved.
  const auto ready = tablet.waitState([](const BlePairingState& s) { return s.kind == BlePairingState::Kind::linkReady; }, 10000);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->wdHostIp, "192.168.137.1");
  EXPECT_EQ(ready->port, 51000);
  EXPECT_EQ(BlePairingState::parse("{\"failed\":true,\"target\":\"t\",\"nonce\":\"n\",\"reason\":\"lỗi\"}").reason, "lỗi");
  EXPECT_EQ(BlePairingState::parse("{}").kind, BlePairingState::Kind::cleared);
  EXPECT_EQ(BlePairingState::parse("{\"approved\":true,\"phase\":\"approved\"}").kind, BlePairingState::Kind::approved);
  // Text that is not JSON gives a kind of its own, so a garbled state does not pass for an empty
  // or cleared one.
  EXPECT_EQ(BlePairingState::parse("nope").kind, BlePairingState::Kind::other);

  // A request to be dialled back names "rev".
  emu::BleRequest rev = tablet.request();
  rev.pair = false;
  rev.rev = emu::BleRequest::Rev{41000, {"192.168.1.30"}};
  // The earlier writes left lines with the same "[ble " prefix. Without clearing them the wait
  // below would end before this write had been logged.
  ClearLines();
  ASSERT_TRUE(tablet.write(rev, false));
  ASSERT_TRUE(WaitFor([&] { return HasLine("[ble "); }));
  EXPECT_NE(Lines().back().find(" (co rev)"), std::string::npos);
  EXPECT_EQ(nlohmann::ordered_json::parse(Requests()[0])["rev"]["port"], 41000);

  // Leaving the host drops the tablet's request.
  tablet.disconnect();
  // The host learns of the disconnect on its own time, so the removal is polled for and not
  // checked at once.
  EXPECT_TRUE(WaitFor([&] { return Requests().empty(); }));
  EXPECT_FALSE(tablet.readState());
  EXPECT_EQ(tablet.lastError(), "not connected");
}

}  // namespace
}  // namespace ble_test
