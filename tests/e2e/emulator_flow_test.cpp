// The emulator's socket plumbing and device flow, against a host scripted in the test itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/emulator/device_emulator.h"

using namespace emu;
using Json = nlohmann::ordered_json;

namespace {

// Polls every 10 ms for about five seconds at most. The condition is evaluated once more after the
// loop, so it must be one that stays true once it has become true.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pred();
}

// A host side made of the emulator's own primitives, on a blocking socket.
class ScriptedHost {
 public:
  // The port is left at zero, so the system picks a free one and getsockname reads it back.
  // Listening starts here, which lets a test call connectTo before accept: the connection waits in
  // the backlog meanwhile.
  ScriptedHost() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~ScriptedHost() {
    if (fd_ >= 0) ::close(fd_);
    ::close(lfd_);
  }
  uint16_t port() const { return port_; }
  void accept() { fd_ = ::accept(lfd_, nullptr, nullptr); }
  // MSG_NOSIGNAL turns a write to a closed connection into an error result instead of a SIGPIPE
  // that would end the test process.
  void send(const std::string& line) { ::send(fd_, (line + "\n").data(), line.size() + 1, MSG_NOSIGNAL); }
  // Returns one line without its newline. A single recv may bring several lines or part of one, so
  // the remainder waits in buf_: after "A\nB\n" arrives at once, the first call returns A and the
  // second returns B without touching the socket. Silence for five seconds or a closed connection
  // yields a marker string, which then shows up in the failing assertion.
  std::string readLine() {
    for (;;) {
      auto pos = buf_.find('\n');
      if (pos != std::string::npos) {
        std::string l = buf_.substr(0, pos);
        buf_.erase(0, pos + 1);
        return l;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return "<timeout>";
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return "<eof>";
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  // Shuts down both directions but keeps the descriptor, which the destructor closes.
  void closeConn() { ::shutdown(fd_, SHUT_RDWR); }

  // Sends AUTH2_HELLO and reads the proof; leaves T and the shared secret.
  Json helloAndProof() {
    // The secret half is kept in eph_ because the shared secret can only be computed once the
    // device's proof has arrived.
    eph_ = randomBytes(32);
    hello_ = HelloFields{identity_.id(), "pc-1", identity_.pk, x25519Base(eph_), randomBytes(16)};
    Json h;
    h["v"] = 2;
    h["hostId"] = hello_.hostId;
    h["hostName"] = hello_.hostName;
    h["pk"] = base64(hello_.pk);
    h["e"] = base64(hello_.e);
    h["n"] = base64(hello_.n);
    send("CMD:AUTH2_HELLO:" + h.dump());
    const std::string line = readLine();
    EXPECT_EQ(line.rfind("CMD:AUTH2_PROOF:", 0), 0u) << line;
    // 16 is the length of "CMD:AUTH2_PROOF:".
    Json p = Json::parse(line.substr(16));
    // The transcript covers the host's fields as sent and the device's fields as received, so a
    // value altered on the way would give the two sides different hashes.
    ProofFields pf{p["id"], p["name"], *unbase64(p["pk"]), *unbase64(p["e"]), *unbase64(p["n"]),
                   p["known"] == true, p["pair"] == true};
    t_ = transcriptHash(hello_, pf);
    // The signature is checked with the public key from the proof itself. It shows that the sender
    // holds that key, and the 'T' role keeps it apart from a host signature.
    EXPECT_TRUE(verifySignature(pf.pk, signedMessage('T', t_), *unbase64(p["sig"])));
    shared_ = *x25519(eph_, pf.e);
    return p;
  }

  SigningKey identity_ = SigningKey::generate();
  // These are filled by helloAndProof and are empty before it; tests read t_ and shared_ only
  // after that call.
  HelloFields hello_;
  Bytes eph_, t_, shared_;

 private:
  int lfd_ = -1, fd_ = -1;
  uint16_t port_ = 0;
  std::string buf_;
};

}  // namespace

TEST(EmulatorFlow, KnownDeviceFinishesAndTalksSealed) {
  ScriptedHost host;
  DeviceOptions o;
  o.known = true;
  o.pair = false;
  DeviceEmulator dev(o);
  ASSERT_TRUE(dev.connectTo(host.port()));
  host.accept();
  EXPECT_EQ(host.readLine(), "HELLO:" + dev.id() + ":Emu Tab");
  host.send("WELCOME");
  Json proof = host.helloAndProof();
  EXPECT_EQ(proof["id"], dev.id());
  EXPECT_EQ(proof["known"], true);

  // A known device needs no code, so the keys come from the shared secret and the transcript
  // alone.
  KeySchedule ks(host.shared_, host.t_);
  Json ok;
  // The signature shows who the host is, and the finished value shows that it derived the same
  // keys.
  ok["sig"] = base64(host.identity_.sign(signedMessage('H', host.t_)));
  ok["fin"] = base64(ks.finished('H'));
  host.send("CMD:AUTH2_OK:" + ok.dump());

  // Each direction has its own key and its own direction byte, so the opener and the sealer cannot
  // be swapped.
  Opener fromDevice(ks.key(Purpose::controlTabletToHost), kDirDeviceToHost);
  Sealer toDevice(ks.key(Purpose::controlHostToTablet), kDirHostToDevice);
  Bytes plain;
  std::string fin = host.readLine();
  ASSERT_EQ(fin.rfind("ENC:", 0), 0u) << fin;
  ASSERT_EQ(fromDevice.open(*unbase64(fin.substr(4)), plain), Opener::Result::ok);
  EXPECT_EQ(plain, "CMD:AUTH2_FIN:{\"fin\":\"" + base64(ks.finished('T')) + "\"}");
  // Checked without waiting: the device has to count itself authenticated by the time its finished
  // message can be read.
  EXPECT_TRUE(dev.authenticated());

  host.send("ENC:" + base64(toDevice.seal("CMD:CHANNEL_PORTS:screen=1")));
  ASSERT_TRUE(eventually([&] { return dev.hasSealedCommand("CHANNEL_PORTS:"); }));
  dev.sendCommand("PING:1");
  std::string ping = host.readLine();
  ASSERT_EQ(fromDevice.open(*unbase64(ping.substr(4)), plain), Opener::Result::ok);
  EXPECT_EQ(plain, "CMD:PING:1");

  // A replayed host frame is refused by the device's opener.
  const Bytes again = toDevice.seal("CMD:X");
  host.send("ENC:" + base64(again));
  host.send("ENC:" + base64(again));
  ASSERT_TRUE(eventually([&] { return !dev.errors().empty(); }));
  EXPECT_EQ(dev.errors().front(), "open: replay");
  host.closeConn();
  EXPECT_TRUE(eventually([&] { return dev.closed(); }));
}

TEST(EmulatorFlow, PairingWithRightAndWrongCodes) {
  ScriptedHost host;
  DeviceOptions o;
  o.code = "246810";
  DeviceEmulator dev(o);
  ASSERT_TRUE(dev.connectTo(host.port()));
  host.accept();
  host.readLine();
  host.send("WELCOME");
  Json proof = host.helloAndProof();
  EXPECT_EQ(proof["pair"], true);
  Json pair;
  // Only the signature is sent here. The finished value has to wait, because the pairing keys also
  // depend on the code.
  pair["sig"] = base64(host.identity_.sign(signedMessage('H', host.t_)));
  host.send("CMD:AUTH2_PAIR:" + pair.dump());

  // One CPace round with the host as initiator and the transcript hash as session id. It returns
  // whether the device's MAC matches, together with the keys the host derived from this code.
  auto attempt = [&](const std::string& code, int tryNo) {
    const Bytes scalar = randomBytes(32);
    const Bytes ya = *x25519(scalar, cpaceGenerator(code, kPairCi, host.t_));
    Json a;
    a["y"] = base64(ya);
    a["try"] = tryNo;
    host.send("CMD:AUTH2_PAKE_A:" + a.dump());
    std::string line = host.readLine();
    EXPECT_EQ(line.rfind("CMD:AUTH2_PAKE_B:", 0), 0u) << line;
    Json b = Json::parse(line.substr(17));
    const Bytes yb = *unbase64(b["y"]);
    // The CPace result feeds the key schedule, so a wrong code gives the host a different finished
    // value and the MAC comparison fails.
    KeySchedule ks(host.shared_, host.t_, cpaceIsk(host.t_, *x25519(scalar, yb), ya, yb));
    return std::make_pair(constantTimeEqual(*unbase64(b["mac"]), ks.finished('T')), ks);
  };
  // The device answers a wrong code like a right one; it is the host that notices the mismatch and
  // asks for another try.
  auto [wrongOk, wrongKeys] = attempt("135790", 1);
  EXPECT_FALSE(wrongOk);
  host.send("CMD:AUTH_RETRY:4");
  auto [rightOk, keys] = attempt("246810", 2);
  EXPECT_TRUE(rightOk);
  Json ok;
  // Taken from the second attempt's keys; those of the first were derived from the wrong code.
  ok["fin"] = base64(keys.finished('H'));
  ok["paired"] = true;
  host.send("CMD:AUTH2_OK:" + ok.dump());
  ASSERT_TRUE(eventually([&] { return dev.authenticated(); }));
  EXPECT_TRUE(dev.paired());
  EXPECT_EQ(dev.retries(), std::vector<int>{4});
  // The extra parentheses are needed because the preprocessor would otherwise split the macro
  // argument at the comma inside the braces.
  EXPECT_EQ(dev.pakeTries(), (std::vector<int>{1, 2}));
  EXPECT_EQ(dev.keys()->key(Purpose::screen), keys.key(Purpose::screen));
  EXPECT_TRUE(dev.errors().empty());
}

TEST(EmulatorFlow, RejectedGreetingAndForgedHostSignature) {
  {
    // The inner scope ends the first device and host before the second case sets up its own pair.
    ScriptedHost host;
    DeviceEmulator dev;
    ASSERT_TRUE(dev.connectTo(host.port()));
    host.accept();
    host.readLine();
    host.send("REJECT:MAX_DEVICES");
    host.closeConn();
    ASSERT_TRUE(eventually([&] { return dev.closed(); }));
    EXPECT_EQ(dev.rejectReason(), "MAX_DEVICES");
    EXPECT_FALSE(dev.welcomed());
  }
  ScriptedHost host;
  DeviceOptions o;
  o.known = true;
  o.pair = false;
  DeviceEmulator dev(o);
  ASSERT_TRUE(dev.connectTo(host.port()));
  host.accept();
  host.readLine();
  host.send("WELCOME");
  host.helloAndProof();
  KeySchedule ks(host.shared_, host.t_);
  Json ok;
  // A well-formed signature over the right message, but from a freshly generated key. The finished
  // value is correct, so the signature alone is what the device can object to.
  ok["sig"] = base64(SigningKey::generate().sign(signedMessage('H', host.t_)));
  ok["fin"] = base64(ks.finished('H'));
  host.send("CMD:AUTH2_OK:" + ok.dump());
  // The host does not hang up here; the device has to close the connection itself.
  ASSERT_TRUE(eventually([&] { return dev.closed(); }));
  EXPECT_FALSE(dev.authenticated());
  EXPECT_EQ(dev.errors(), std::vector<std::string>{"AUTH2_OK: host signature invalid"});
}
