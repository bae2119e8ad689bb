#pragma once
// The device's side of the Wi-Fi Direct upgrade lines ("P2P_"): builds what a device sends and
// reads what the host sends, on libsodium and nlohmann-json only (nothing of the host's code).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emu {

class P2pPeer {
 public:
  struct Options {
    std::string seed;      // 32 bytes; empty: a random key
    std::string wdName = "Emu-Tab";
    // The device's capabilities; none: the hello carries no "caps" (an app that can only own
    // the group).
    std::optional<std::vector<std::string>> caps = std::vector<std::string>{"wgo", "ago"};
  };

  P2pPeer();
  explicit P2pPeer(Options opts);

  // Lowercase hex SHA-256 of the public key.
  const std::string& id() const { return id_; }
  const std::string& publicKey() const { return pk_; }  // 32 raw bytes
  std::string publicKeyBase64() const;
  const Options& options() const { return opts_; }

  // "P2P_HELLO:" with id, pk, wdName and caps (when set), in that order.
  std::string helloLine() const;
  // The same with other values (identity checks of the host).
  std::string helloLine(const std::string& id, const std::string& pkBase64) const;

  // What the host sends.
  struct Go {
    std::string nonce;
    bool pcGo = false;  // "role" is "wgo"
    std::string hostWdName;
    bool hasGroup = false;
    int64_t staFreq = 0;
    std::string hostId;
    std::string hostName;
    std::string hostPk;              // raw 32 bytes
    std::vector<std::string> keys;   // in the order they arrived
  };
  struct Up {
    std::string nonce;
    std::string ip;
    int port = 0;
    std::vector<std::string> keys;
  };
  // None when the line is not that message, or a field is missing, of another type, out of
  // range, or the host key does not hash to the host id.
  static std::optional<Go> parseGo(const std::string& line);
  static std::optional<Up> parseUp(const std::string& line);
  // The reason after "P2P_NO:" / "P2P_FAIL:".
  static std::optional<std::string> parseNo(const std::string& line);
  static std::optional<std::string> parseFail(const std::string& line);

  // Ed25519 over the nonce's bytes followed by the raw host key, base64.
  std::string signNonce(const std::string& nonce, const std::string& hostPkRaw) const;
  // "P2P_READY:" with nonce, auth, then wdName and clientIp when given.
  std::string readyLine(const Go& go, std::optional<std::string> wdName = std::nullopt,
                        std::optional<std::string> clientIp = std::nullopt) const;
  // The same with a chosen nonce and auth text.
  static std::string readyLine(const std::string& nonce, const std::string& auth,
                               std::optional<std::string> wdName = std::nullopt,
                               std::optional<std::string> clientIp = std::nullopt);
  static std::string failLine(const std::string& reason);

  static std::string base64(const std::string& bytes);

 private:
  Options opts_;
  std::string pk_;
  std::string sk_;  // 64 bytes, libsodium form
  std::string id_;
};

}  // namespace emu
