/*
 * Turns the pairing service's JSON values into checked structs and a request struct into JSON.
 * Both parsers go through parseObject, which limits the size and reports bad JSON without
 * throwing, and then check members before reading them. parseState checks the types of known
 * members in one pass, so the small accessors after it can read without checks of their own. A
 * refusal returns none and leaves its reason in why, when the caller gave one.
 */
#include "tests/emulator/radio/pairing_wire.h"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

namespace emu::radio {
namespace {

using Json = nlohmann::ordered_json;

void say(std::string* why, const std::string& text) {
  if (why) *why = text;
}

std::optional<Json> parseObject(const Bytes& value, std::string* why) {
  // Checked before parsing, so an oversized value costs no parsing work.
  if (value.size() > kMaxValueBytes) {
    say(why, "too long (" + std::to_string(value.size()) + " bytes)");
    return std::nullopt;
  }
  // With exceptions off, bad input gives a discarded value instead of a throw.
  Json j = Json::parse(value, nullptr, false);
  if (j.is_discarded()) {
    say(why, "not JSON");
    return std::nullopt;
  }
  if (!j.is_object()) {
    say(why, "not a JSON object");
    return std::nullopt;
  }
  return j;
}

enum class Type { boolean, text, integer };

// Every member of a known name has its type; the others are left alone.
bool typesHold(const Json& j, std::string* why) {
  static const std::pair<const char*, Type> kMembers[] = {
      {"comparing", Type::boolean}, {"approved", Type::boolean}, {"failed", Type::boolean},
      {"trusted", Type::boolean},   {"hasGroup", Type::boolean}, {"nonce", Type::text},
      {"target", Type::text},       {"role", Type::text},        {"phase", Type::text},
      {"hostWdName", Type::text},   {"wdHostIp", Type::text},    {"reason", Type::text},
      {"expiresAt", Type::integer}, {"staFreq", Type::integer},  {"port", Type::integer},
  };
  for (const auto& [name, type] : kMembers) {
    const auto it = j.find(name);
    if (it == j.end()) continue;
    // is_number_integer also holds for unsigned values, but a float such as 7000.0 is refused.
    const bool ok = type == Type::boolean ? it->is_boolean()
                    : type == Type::text  ? it->is_string()
                                          : it->is_number_integer();
    if (!ok) {
      say(why, std::string("\"") + name + "\" has the wrong type");
      return false;
    }
  }
  return true;
}

// Absent and false read the same. The get throws on a non-boolean, so typesHold must have passed
// first.
bool flag(const Json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->get<bool>();
}

bool has(const Json& j, const char* key) { return j.find(key) != j.end(); }

// Absent and empty read the same; callers that must tell them apart ask has() as well.
std::string text(const Json& j, const char* key) {
  const auto it = j.find(key);
  return it == j.end() ? std::string() : it->get<std::string>();
}

// A member already checked to be an integer, as a signed 64-bit value (false when larger).
bool integer(const Json& j, const char* key, int64_t& out) {
  const auto it = j.find(key);
  if (it == j.end()) return false;
  // The parser stores non-negative numbers as unsigned, so 9223372036854775808 would otherwise
  // come out negative.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
  out = it->get<int64_t>();
  return true;
}

// Upper-case digits are refused, so one nonce has one spelling and can be compared as text.
bool isNonce(const std::string& s) {
  return s.size() == 16 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The nullopt_t result converts to whichever optional the calling parser returns.
std::nullopt_t refuse(std::string* why, const std::string& what) {
  say(why, what);
  return std::nullopt;
}

// Made for chaining with &&: the first check that fails sets the reason and the later ones do not
// run.
bool need(bool ok, std::string* why, const std::string& what) {
  if (!ok) say(why, what);
  return ok;
}

}  // namespace

bool isIpv4(const std::string& text) {
  in_addr a{};
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

std::optional<HostInfo> parseHostInfo(const Bytes& value, std::string* why) {
  auto j = parseObject(value, why);
  if (!j) return std::nullopt;
  HostInfo h;
  const auto id = j->find("id");
  const auto pk = j->find("pk");
  if (id == j->end() || !id->is_string() || pk == j->end() || !pk->is_string()) {
    say(why, "\"id\" or \"pk\" is missing");
    return std::nullopt;
  }
  const auto key = unbase64(pk->get<std::string>());
  if (!key || key->size() != 32) {
    say(why, "\"pk\" is not a 32-byte key");
    return std::nullopt;
  }
  h.id = id->get<std::string>();
  h.pk = *key;
  // Ties the record to its key. The comparison is exact, so an id in upper-case hex is refused
  // too.
  if (h.id != hexLower(sha256(h.pk))) {
    say(why, "\"id\" is not the key's");
    return std::nullopt;
  }
  if (const auto name = j->find("name"); name != j->end()) {
    if (!name->is_string()) return refuse(why, "\"name\" is not text");
    h.name = name->get<std::string>();
  }
  if (const auto port = j->find("port"); port != j->end()) {
    // The type is tested first because get throws on a non-number. Port 0 passes and reads the
    // same as an absent one.
    if (!port->is_number_integer() || port->get<int64_t>() < 0 || port->get<int64_t>() > 65535)
      return refuse(why, "\"port\" is not a port");
    h.port = static_cast<int>(port->get<int64_t>());
  }
  if (const auto ips = j->find("ips"); ips != j->end()) {
    if (!ips->is_array()) return refuse(why, "\"ips\" is not a list");
    for (const auto& ip : *ips)
      if (ip.is_string() && isIpv4(ip.get<std::string>())) h.ips.push_back(ip.get<std::string>());
  }
  return h;
}

const char* kindName(PairingState::Kind kind) {
  switch (kind) {
    case PairingState::Kind::cleared: return "cleared";
    case PairingState::Kind::comparing: return "comparing";
    case PairingState::Kind::approved: return "approved";
    case PairingState::Kind::ready: return "ready";
    case PairingState::Kind::failed: return "failed";
  }
  return "?";
}

// The flags are tested in the order failed, comparing, approved, and the first true one decides
// the kind; an object with both "failed" and "approved" true is a failure.
std::optional<PairingState> parseState(const Bytes& value, std::string* why) {
  auto parsed = parseObject(value, why);
  if (!parsed) return std::nullopt;
  const Json& j = *parsed;
  PairingState s;
  // Must come before the target and nonce checks, which an empty object could not meet.
  if (j.empty()) return s;  // cleared
  if (!typesHold(j, why)) return std::nullopt;
  s.target = text(j, "target");
  s.nonce = text(j, "nonce");
  // Worked out once here but acted on inside each variant, so an object with none of the flags is
  // reported as no pairing state rather than as lacking a target.
  const bool targeted = need(!s.target.empty(), why, "\"target\" is missing") &&
                        need(isNonce(s.nonce), why, "\"nonce\" is not 16 hex digits");
  if (has(j, "role") && text(j, "role") != "wgo") return refuse(why, "unknown \"role\"");
  s.pcGo = has(j, "role");
  // Optional, but when present it must fit a signed 64-bit value and not be negative.
  if (has(j, "staFreq") && (!integer(j, "staFreq", s.staFreq) || s.staFreq < 0))
    return refuse(why, "\"staFreq\" is out of range");

  if (flag(j, "failed")) {
    s.kind = PairingState::Kind::failed;
    if (!targeted || !need(has(j, "reason"), why, "\"reason\" is missing")) return std::nullopt;
    s.reason = text(j, "reason");
    return s;
  }
  if (flag(j, "comparing")) {
    s.kind = PairingState::Kind::comparing;
    if (!targeted) return std::nullopt;
    // Unlike "staFreq" this one is required: integer() also returns false when the member is
    // absent.
    if (!integer(j, "expiresAt", s.expiresAt) || s.expiresAt < 0)
      return refuse(why, "\"expiresAt\" is missing or out of range");
    s.trusted = flag(j, "trusted");
    return s;
  }
  if (flag(j, "approved")) {
    if (!targeted) return std::nullopt;
    // Either member alone selects the ready form, and then both must be valid; an address without
    // a port is refused, not taken as plain approval.
    if (has(j, "wdHostIp") || has(j, "port")) {
      s.kind = PairingState::Kind::ready;
      s.wdHostIp = text(j, "wdHostIp");
      // The range is checked at 64 bits before narrowing, since 4294967376 cut to 32 bits would
      // pass as port 80.
      int64_t port = 0;
      if (!need(isIpv4(s.wdHostIp), why, "\"wdHostIp\" is not an IPv4 address") ||
          !need(integer(j, "port", port) && port >= 1 && port <= 65535, why, "\"port\" is not a port"))
        return std::nullopt;
      s.port = static_cast<int>(port);
      return s;
    }
    if (text(j, "phase") != "approved") return refuse(why, "\"phase\" is not \"approved\"");
    s.kind = PairingState::Kind::approved;
    if (s.pcGo) {
      // The name must be present but may be empty; an absent "hasGroup" counts as false.
      if (!need(has(j, "hostWdName"), why, "\"hostWdName\" is missing")) return std::nullopt;
      s.hostWdName = text(j, "hostWdName");
      s.hasGroup = flag(j, "hasGroup");
    }
    return s;
  }
  say(why, "not a pairing state");
  return std::nullopt;
}

Bytes buildRequest(const PairRequest& r) {
  Json j;
  // The ordered JSON type writes keys in insertion order, so the order of these statements is the
  // order on the wire.
  j["id"] = r.id;
  j["name"] = r.name;
  j["pk"] = r.pk;
  if (!r.wdName.empty()) j["wdName"] = r.wdName;
  j["pair"] = r.pair;
  if (!r.req.empty()) j["req"] = r.req;
  if (!r.auth.empty()) j["auth"] = r.auth;
  if (!r.nonce.empty()) j["nonce"] = r.nonce;
  if (!r.caps.empty()) j["caps"] = r.caps;
  if (r.joined) j["joined"] = true;
  if (!r.joinFail.empty()) j["joinFail"] = r.joinFail;
  if (!r.clientIp.empty()) j["clientIp"] = r.clientIp;
  if (r.rev) j["rev"] = Json{{"port", r.rev->port}, {"ips", r.rev->ips}};
  // Writes one line without spaces. Invalid UTF-8 in a text is replaced, where the default handler
  // would throw.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string signNonce(const SigningKey& key, const std::string& nonce, const Bytes& hostPk) {
  // The nonce is signed as text, not decoded: 16 characters and a 32-byte key make a 48-byte
  // message.
  return base64(key.sign(nonce + hostPk));
}

}  // namespace emu::radio
