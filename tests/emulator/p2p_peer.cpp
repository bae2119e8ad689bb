#include "tests/emulator/p2p_peer.h"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace emu {
namespace {

using Json = nlohmann::ordered_json;

void initSodium() {
  static const int rc = sodium_init();
  if (rc < 0) throw std::runtime_error("sodium_init");
}

const unsigned char* u8(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string hexOf(const std::string& bytes) {
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), u8(bytes), bytes.size());
  out.pop_back();
  return out;
}

std::optional<std::string> unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::optional<Json> payloadAfter(const std::string& prefix, const std::string& line) {
  if (line.rfind(prefix, 0) != 0) return std::nullopt;
  Json j = Json::parse(line.substr(prefix.size()), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

bool getText(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool getInt(const Json& j, const char* key, int64_t lo, int64_t hi, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return false;
  if (it->is_number_unsigned()) {
    const auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(hi)) return false;
    out = static_cast<int64_t>(v);
  } else {
    out = it->get<int64_t>();
  }
  return out >= lo && out <= hi;
}

std::optional<std::string> reasonAfter(const std::string& prefix, const std::string& line) {
  if (line.rfind(prefix, 0) != 0) return std::nullopt;
  return line.substr(prefix.size());
}

}  // namespace

P2pPeer::P2pPeer() : P2pPeer(Options{}) {}

P2pPeer::P2pPeer(Options opts) : opts_(std::move(opts)) {
  initSodium();
  pk_.assign(crypto_sign_PUBLICKEYBYTES, '\0');
  sk_.assign(crypto_sign_SECRETKEYBYTES, '\0');
  if (opts_.seed.empty()) {
    opts_.seed.assign(crypto_sign_SEEDBYTES, '\0');
    randombytes_buf(opts_.seed.data(), opts_.seed.size());
  }
  if (opts_.seed.size() != crypto_sign_SEEDBYTES) throw std::invalid_argument("seed must be 32 bytes");
  crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(pk_.data()), reinterpret_cast<unsigned char*>(sk_.data()),
                           u8(opts_.seed));
  std::string digest(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()), u8(pk_), pk_.size());
  id_ = hexOf(digest);
}

std::string P2pPeer::base64(const std::string& bytes) {
  initSodium();
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), u8(bytes), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

std::string P2pPeer::publicKeyBase64() const { return base64(pk_); }

std::string P2pPeer::helloLine() const { return helloLine(id_, publicKeyBase64()); }

std::string P2pPeer::helloLine(const std::string& id, const std::string& pkBase64) const {
  Json j = Json::object();
  j["id"] = id;
  j["pk"] = pkBase64;
  j["wdName"] = opts_.wdName;
  if (opts_.caps) j["caps"] = *opts_.caps;
  return "P2P_HELLO:" + j.dump();
}

std::optional<P2pPeer::Go> P2pPeer::parseGo(const std::string& line) {
  auto j = payloadAfter("P2P_GO:", line);
  if (!j) return std::nullopt;
  Go go;
  go.keys = keysOf(*j);
  std::string role;
  if (j->contains("role")) {
    if (!getText(*j, "role", role) || role != "wgo") return std::nullopt;
    go.pcGo = true;
    if (!getText(*j, "hostWdName", go.hostWdName)) return std::nullopt;
    auto hg = j->find("hasGroup");
    if (hg == j->end() || !hg->is_boolean()) return std::nullopt;
    go.hasGroup = hg->get<bool>();
  }
  std::string pkText;
  if (!getText(*j, "nonce", go.nonce) || !getInt(*j, "staFreq", 0, 100000, go.staFreq) ||
      !getText(*j, "hostId", go.hostId) || !getText(*j, "hostName", go.hostName) || !getText(*j, "hostPk", pkText)) {
    return std::nullopt;
  }
  auto pk = unbase64(pkText);
  if (!pk || pk->size() != crypto_sign_PUBLICKEYBYTES) return std::nullopt;
  std::string digest(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()), u8(*pk), pk->size());
  if (hexOf(digest) != go.hostId) return std::nullopt;
  go.hostPk = *pk;
  return go;
}

std::optional<P2pPeer::Up> P2pPeer::parseUp(const std::string& line) {
  auto j = payloadAfter("P2P_UP:", line);
  if (!j) return std::nullopt;
  Up up;
  up.keys = keysOf(*j);
  int64_t port = 0;
  if (!getText(*j, "nonce", up.nonce) || !getText(*j, "ip", up.ip) || !getInt(*j, "port", 1, 65535, port)) {
    return std::nullopt;
  }
  up.port = static_cast<int>(port);
  return up;
}

std::optional<std::string> P2pPeer::parseNo(const std::string& line) { return reasonAfter("P2P_NO:", line); }

std::optional<std::string> P2pPeer::parseFail(const std::string& line) { return reasonAfter("P2P_FAIL:", line); }

std::string P2pPeer::signNonce(const std::string& nonce, const std::string& hostPkRaw) const {
  const std::string msg = nonce + hostPkRaw;
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr, u8(msg), msg.size(), u8(sk_));
  return base64(sig);
}

std::string P2pPeer::readyLine(const Go& go, std::optional<std::string> wdName,
                               std::optional<std::string> clientIp) const {
  return readyLine(go.nonce, signNonce(go.nonce, go.hostPk), std::move(wdName), std::move(clientIp));
}

std::string P2pPeer::readyLine(const std::string& nonce, const std::string& auth, std::optional<std::string> wdName,
                               std::optional<std::string> clientIp) {
  Json j = Json::object();
  j["nonce"] = nonce;
  j["auth"] = auth;
  if (wdName) j["wdName"] = *wdName;
  if (clientIp) j["clientIp"] = *clientIp;
  return "P2P_READY:" + j.dump();
}

std::string P2pPeer::failLine(const std::string& reason) { return "P2P_FAIL:" + reason; }

}  // namespace emu
