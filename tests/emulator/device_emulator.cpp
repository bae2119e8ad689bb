/*
 * Plays the device end of a link over one stream socket. The reader thread cuts the input into
 * lines and passes each through handleLine and handleCommand to the AUTH2 handlers, which queue
 * their answers for the writer thread. The handlers build on each other: the hello yields the
 * shared secret and transcript that the pairing, code exchange and final OK need, and the OK
 * installs the sealer and opener. Protocol state sits under mu_, the outgoing queue under writeMu_
 * and the observers under observerMu_. Code holding mu_ may take writeMu_, so the reverse order
 * would risk a deadlock.
 */
#include "tests/emulator/device_emulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <nlohmann/json.hpp>

namespace emu {

namespace {

using Json = nlohmann::ordered_json;

// Malformed text makes the parser throw, which ends here as nullopt; valid JSON that is not an
// object, such as [1], gives nullopt too.
std::optional<Json> parseObject(const std::string& text) {
  try {
    Json j = Json::parse(text);
    if (j.is_object()) return j;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The length is checked after decoding and must match exactly. A missing member, a non-string, bad
// base64 and a wrong size all look the same to the caller.
std::optional<Bytes> bytesField(const Json& j, const char* key, size_t len) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  auto b = unbase64(it->get<std::string>());
  if (!b || b->size() != len) return std::nullopt;
  return b;
}

// A missing member and one of another type both read as an empty string.
std::string stringField(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts; 1 or "true" in quotes reads as false.
bool trueField(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// compare stops at the end of s, so an s shorter than p is simply unequal: "CMD" does not start
// with "CMD:".
bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

}  // namespace

DeviceEmulator::DeviceEmulator(DeviceOptions opts) : opts_(std::move(opts)) {
  ensureSodium();
  // Reads opts_, not opts, which has been moved from by now.
  id_ = opts_.id.empty() ? opts_.key.id() : opts_.id;
}

DeviceEmulator::~DeviceEmulator() {
  {
    std::lock_guard<std::mutex> lock(writeMu_);  // no lost wake-up of the writer
    stop_ = true;
  }
  writeCv_.notify_all();
  // Ends a send that is blocked on a full socket and makes the reader's poll return. The
  // descriptor is closed only after both joins, since its number could otherwise be reused while a
  // thread still works with it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
  if (fd_ >= 0) ::close(fd_);
}

bool DeviceEmulator::connectTo(uint16_t port) { return connectTo("127.0.0.1", port); }

bool DeviceEmulator::connectTo(const std::string& address, uint16_t port) {
  // One connection per object: fd_ keeps its value after disconnect(), so a second connect is
  // refused.
  if (fd_ >= 0) return false;
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    addrLen = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    addrLen = sizeof(sockaddr_in6);
  } else {
    return false;
  }
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0) {
    const int err = errno;  // kept for the caller's message
    ::close(fd);
    errno = err;
    return false;
  }
  // Sends each short line at once instead of letting TCP hold it back to merge it with later ones.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return attachStream(fd);
}

// On true the descriptor belongs to the emulator and the destructor closes it; on false it stays
// with the caller.
bool DeviceEmulator::attachStream(int fd) {
  if (fd_ >= 0 || fd < 0) return false;
  fd_ = fd;
  const std::string hello = opts_.helloLine.empty() ? "HELLO:" + id_ + ":" + opts_.name : opts_.helloLine;
  // Queued before the threads start, so the greeting goes out ahead of any answer the reader
  // produces.
  if (opts_.sendHello) enqueue(hello + "\n");
  writer_ = std::thread([this] { writerLoop(); });
  reader_ = std::thread([this] { readerLoop(); });
  return true;
}

// Leaves fd_ open for the destructor to close. The reader then sees the end of the stream, so
// closed() becomes true after this call as well.
void DeviceEmulator::disconnect() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// Takes writeMu_ only and never touches the socket, so handlers can call it while they hold mu_.
void DeviceEmulator::enqueue(Bytes bytes) {
  {
    std::lock_guard<std::mutex> lock(writeMu_);
    outbox_.push_back(std::move(bytes));
  }
  writeCv_.notify_one();
}

void DeviceEmulator::writerLoop() {
  for (;;) {
    Bytes chunk;
    {
      std::unique_lock<std::mutex> lock(writeMu_);
      // The predicate also covers a chunk queued before the wait began, whose notification would
      // otherwise be missed.
      writeCv_.wait(lock, [this] { return stop_ || !outbox_.empty(); });
      // Stopping wins over a filled queue: chunks not yet taken are dropped.
      if (stop_) return;
      // Moved out so that the send runs without the lock; a slow peer then does not block enqueue.
      chunk = std::move(outbox_.front());
      outbox_.pop_front();
    }
    size_t off = 0;
    while (off < chunk.size()) {
      // send may accept only part of the chunk, so off tracks the rest. MSG_NOSIGNAL turns a
      // closed peer into an error return instead of a SIGPIPE that would end the test process.
      ssize_t n = ::send(fd_, chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the connection is gone; the reader notes it
      off += static_cast<size_t>(n);
    }
  }
}

void DeviceEmulator::readerLoop() {
  std::string buf;
  char tmp[65536];
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms limit lets the loop look at stop_ again on a silent connection.
    int r = ::poll(&p, 1, 50);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(tmp, static_cast<size_t>(n));
    size_t pos;
    // One read may hold several lines or part of one. After "CMD:a\nCM" the line "CMD:a" is
    // handled and "CM" waits in buf for the next read.
    while ((pos = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, pos);
      buf.erase(0, pos + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      handleLine(line);
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
}

void DeviceEmulator::handleLine(const std::string& line) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The first line is taken as the answer to the greeting whatever it says, and never reaches
    // the command handling below.
    if (!greeted_) {
      greeted_ = true;
      if (line == "WELCOME") {
        welcomed_ = true;
      } else if (startsWith(line, "REJECT:")) {
        reject_ = line.substr(7);
      } else {
        errors_.push_back("greeting: " + line);
      }
      return;
    }
  }
  if (startsWith(line, "CMD:")) {
    handleCommand(line.substr(4), false);
  } else if (startsWith(line, "ENC:")) {
    std::string text;
    {
      // Held only for this block: handleCommand locks mu_ again, and a std::mutex cannot be locked
      // twice by one thread.
      std::lock_guard<std::mutex> lock(mu_);
      if (!opener_) {
        errors_.push_back("sealed line before keys");
        return;
      }
      auto frame = unbase64(line.substr(4));
      if (!frame) {
        errors_.push_back("open: format");
        return;
      }
      Bytes plain;
      auto res = opener_->open(*frame, plain);
      if (res != Opener::Result::ok) {
        errors_.push_back(std::string("open: ") + resultText(res));
        return;
      }
      if (!startsWith(plain, "CMD:")) {
        errors_.push_back("sealed plaintext without CMD:");
        return;
      }
      text = plain.substr(4);
      // Recorded before the handlers and observers run, so an observer that calls sealedCommands()
      // finds its own command there.
      sealedIn_.push_back(text);
    }
    handleCommand(text, true);
    // mu_ is free at this point, so an observer may call the accessors or sendCommand.
    std::lock_guard<std::mutex> lock(observerMu_);
    if (observer_) observer_(text);
    for (auto& [token, observer] : observers_) observer(text);
  } else {
    std::lock_guard<std::mutex> lock(mu_);
    errors_.push_back("unknown line: " + line.substr(0, 80));
  }
}

// The sealed flag only decides about recording, since handleLine has already stored sealed texts.
// Text with none of these prefixes is recorded and has no other effect here.
void DeviceEmulator::handleCommand(const std::string& text, bool sealed) {
  if (!sealed) {
    std::lock_guard<std::mutex> lock(mu_);
    clear_.push_back(text);
  }
  if (startsWith(text, "AUTH2_HELLO:")) {
    onHello(text.substr(12));
  } else if (startsWith(text, "AUTH2_OK:")) {
    onOk(text.substr(9));
  } else if (startsWith(text, "AUTH2_PAIR:")) {
    onPair(text.substr(11));
  } else if (startsWith(text, "AUTH2_PAKE_A:")) {
    onPakeA(text.substr(13));
  } else if (startsWith(text, "AUTH_RETRY:")) {
    std::lock_guard<std::mutex> lock(mu_);
    try {
      // stoi throws when there is no leading number or it does not fit an int; trailing text is
      // ignored, so "3x" is recorded as 3.
      retries_.push_back(std::stoi(text.substr(11)));
    } catch (const std::exception&) {
      errors_.push_back("bad AUTH_RETRY: " + text);
    }
  } else if (startsWith(text, "AUTH_FAIL:")) {
    std::lock_guard<std::mutex> lock(mu_);
    authFail_ = text.substr(10);
  }
}

// The caller must hold mu_, because errors_ is changed without locking. Shutting the socket down
// does not discard input: complete lines already in the reader's buffer are still handled.
void DeviceEmulator::fail(const std::string& why) {
  errors_.push_back(why);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void DeviceEmulator::onHello(const std::string& json) {
  std::lock_guard<std::mutex> lock(mu_);
  auto j = parseObject(json);
  if (!j) return fail("AUTH2_HELLO: not a JSON object");
  HelloFields h;
  auto v = j->find("v");
  auto pk = bytesField(*j, "pk", 32);
  auto e = bytesField(*j, "e", 32);
  auto n = bytesField(*j, "n", 16);
  h.hostId = stringField(*j, "hostId");
  h.hostName = stringField(*j, "hostName");
  if (v == j->end() || *v != 2 || !pk || !e || !n) return fail("AUTH2_HELLO: bad fields");
  h.pk = *pk;
  h.e = *e;
  h.n = *n;
  // Stored before the identity checks, so hostHello() also shows a hello that is refused below.
  hello_ = h;
  // The host id has to be the lower-case hex SHA-256 of the public key in the same message, which
  // ties the name to the key.
  if (h.hostId != hexLower(sha256(h.pk))) return fail("AUTH2_HELLO: hostId is not the key's hash");
  if (!opts_.expectedHostPk.empty() && opts_.expectedHostPk != h.pk) return fail("AUTH2_HELLO: unknown host key");
  // On a first hello transcript_ is still empty here, so a later AUTH2_PAIR or AUTH2_OK is
  // reported as unexpected.
  if (!opts_.answerHello) return;

  ephemeral_ = randomBytes(32);
  const ProofFault fault = opts_.proofFault;
  // foreignKey and otherId sign with a key other than the device's own.
  const SigningKey signer =
      fault == ProofFault::foreignKey || fault == ProofFault::otherId ? SigningKey::generate() : opts_.key;
  ProofFields p;
  p.id = fault == ProofFault::otherId ? signer.id() : id_;
  p.name = opts_.name;
  p.pk = signer.pk;
  p.e = fault == ProofFault::zeroEphemeral ? Bytes(32, '\0') : x25519Base(ephemeral_);
  p.n = randomBytes(fault == ProofFault::shortNonce ? 15 : 16);
  p.known = opts_.known;
  p.pair = opts_.pair;
  // With the zero ephemeral there is no private key that matches the value sent, so no secret is
  // computed and shared_ is left as it was.
  if (fault != ProofFault::zeroEphemeral) {
    auto shared = x25519(ephemeral_, h.e);
    if (!shared) return fail("AUTH2_HELLO: zero shared secret");
    shared_ = *shared;
  }
  // Hashes the fields exactly as they will be sent, faults included. They must not change after
  // this line, or the signature would no longer cover them.
  transcript_ = transcriptHash(h, p);
  Bytes signedT = transcript_;
  // Flips one bit in a copy; transcript_ stays intact for the later checks and keys.
  if (fault == ProofFault::badSignature) signedT[0] = static_cast<char>(signedT[0] ^ 1);
  const Bytes sig = signer.sign(signedMessage('T', signedT));
  Json proof;
  proof["id"] = p.id;
  proof["name"] = p.name;
  proof["pk"] = base64(p.pk);
  proof["e"] = base64(p.e);
  proof["n"] = base64(p.n);
  if (fault != ProofFault::missingSig) proof["sig"] = base64(sig);
  proof["known"] = p.known;
  proof["pair"] = p.pair;
  const std::string line = "CMD:AUTH2_PROOF:" + proof.dump() + "\n";
  // The flag and the held line are both guarded by mu_, so the proof goes out once whether the
  // release comes before or after the hello.
  if (opts_.holdProof && !proofReleased_) {
    heldProof_ = line;
  } else {
    enqueue(line);
  }
}

void DeviceEmulator::releaseProof() {
  std::lock_guard<std::mutex> lock(mu_);
  proofReleased_ = true;
  // exchange empties heldProof_, so a second release sends nothing. If no hello has come yet, only
  // the flag is set and onHello sends the proof directly.
  if (!heldProof_.empty()) enqueue(std::exchange(heldProof_, {}));
}

// Checks that the host signed the same transcript, under the label 'H' where the device signs with
// 'T'. It sends no answer and only opens the way for AUTH2_PAKE_A.
void DeviceEmulator::onPair(const std::string& json) {
  std::lock_guard<std::mutex> lock(mu_);
  auto j = parseObject(json);
  if (!j || !hello_ || transcript_.empty()) return fail("AUTH2_PAIR: unexpected");
  auto sig = bytesField(*j, "sig", 64);
  if (!sig || !verifySignature(hello_->pk, signedMessage('H', transcript_), *sig))
    return fail("AUTH2_PAIR: host signature invalid");
  pairRequested_ = true;
}

void DeviceEmulator::onPakeA(const std::string& json) {
  std::lock_guard<std::mutex> lock(mu_);
  auto j = parseObject(json);
  if (!j || !pairRequested_) return fail("AUTH2_PAKE_A: unexpected");
  auto y = bytesField(*j, "y", 32);
  auto tr = j->find("try");
  if (!y || tr == j->end() || !tr->is_number_integer()) return fail("AUTH2_PAKE_A: bad fields");
  tries_.push_back(tr->get<int>());
  if (opts_.pakeFault == PakeFault::silent) return;
  // Started anew for each try, and bound to the transcript, so a code exchange belongs to this one
  // handshake.
  const CpaceResponder party = CpaceResponder::start(opts_.code, transcript_);
  auto isk = party.isk(*y);
  if (!isk) return fail("AUTH2_PAKE_A: unusable share");
  // Replaces the keys of an earlier try; onOk therefore checks against the latest one.
  pakeKeys_.emplace(shared_, transcript_, *isk);
  Bytes share = party.share;
  // The share faults alter only the copy that is sent. The keys above come from the real exchange,
  // so the mac is still computed from them.
  if (opts_.pakeFault == PakeFault::shortShare) share.resize(31);
  if (opts_.pakeFault == PakeFault::lowOrderShare) share = Bytes(1, '\x01') + Bytes(31, '\0');  // u = 1, order 4
  Json b;
  b["y"] = base64(share);
  if (opts_.pakeFault != PakeFault::missingMac) b["mac"] = base64(pakeKeys_->finished('T'));
  enqueue("CMD:AUTH2_PAKE_B:" + b.dump() + "\n");
}

// Finishes by one of two routes. A paired OK is checked against the keys of the code exchange and
// needs no answer, as the device's mac went out with AUTH2_PAKE_B. Otherwise the host must show a
// signature and a finished value from the plain key schedule, and the device replies with its own
// in a sealed AUTH2_FIN.
void DeviceEmulator::onOk(const std::string& json) {
  std::lock_guard<std::mutex> lock(mu_);
  auto j = parseObject(json);
  if (!j || !hello_ || transcript_.empty()) return fail("AUTH2_OK: unexpected");
  auto fin = bytesField(*j, "fin", 32);
  if (!fin) return fail("AUTH2_OK: no fin");
  if (trueField(*j, "paired")) {
    // A host cannot claim pairing unless a code exchange got as far as deriving keys.
    if (!pakeKeys_) return fail("AUTH2_OK: paired without a code exchange");
    if (!constantTimeEqual(*fin, pakeKeys_->finished('H'))) return fail("AUTH2_OK: host finished invalid");
    paired_ = true;
    enableSecure(*pakeKeys_);
    return;
  }
  auto sig = bytesField(*j, "sig", 64);
  if (!sig || !verifySignature(hello_->pk, signedMessage('H', transcript_), *sig))
    return fail("AUTH2_OK: host signature invalid");
  KeySchedule ks(shared_, transcript_);
  if (!constantTimeEqual(*fin, ks.finished('H'))) return fail("AUTH2_OK: host finished invalid");
  // Must come before sealLocked, which uses sealer_ without checking it.
  enableSecure(ks);
  Bytes mine = ks.finished('T');
  // Only the value inside is wrong; the line around it is sealed correctly, so it opens normally
  // at the host.
  if (opts_.corruptFin) mine[0] = static_cast<char>(mine[0] ^ 1);
  Json f;
  f["fin"] = base64(mine);
  enqueue(sealLocked("AUTH2_FIN:" + f.dump()) + "\n");
}

// The caller holds mu_, so authenticated_, the keys and both frame objects appear together to
// other threads. Each direction has its own key and direction byte: the device seals as
// device-to-host and opens as host-to-device.
void DeviceEmulator::enableSecure(const KeySchedule& ks) {
  keys_ = ks;
  sealer_ = std::make_unique<Sealer>(ks.key(Purpose::controlTabletToHost), kDirDeviceToHost);
  opener_ = std::make_unique<Opener>(ks.key(Purpose::controlHostToTablet), kDirHostToDevice);
  authenticated_ = true;
}

// Needs mu_ held and sealer_ set. The line is recorded and returned without its line feed, and the
// caller queues it.
std::string DeviceEmulator::sealLocked(const std::string& text) {
  const std::string line = "ENC:" + base64(sealer_->seal("CMD:" + text));
  sealedOut_.push_back(line);
  return line;
}

void DeviceEmulator::sendCommand(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (sealer_) {
    // Sealing and queueing happen under one lock. Otherwise two threads could queue their lines in
    // the opposite order to their counters.
    enqueue(sealLocked(text) + "\n");
  } else {
    enqueue("CMD:" + text + "\n");
  }
}

// Stays clear even after authentication, unlike sendCommand.
void DeviceEmulator::sendClear(const std::string& text) { enqueue("CMD:" + text + "\n"); }
void DeviceEmulator::sendLine(const std::string& line) { enqueue(line + "\n"); }
void DeviceEmulator::sendRaw(const Bytes& bytes) { enqueue(bytes); }

// Uses up a counter but does not add the line to sealedOut_. Returns an empty string before the
// keys exist; sendLine can send the result later.
std::string DeviceEmulator::sealedLine(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!sealer_) return {};
  return "ENC:" + base64(sealer_->seal("CMD:" + text));
}

std::vector<std::string> DeviceEmulator::sentSealedLines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sealedOut_;
}

void DeviceEmulator::newSealStream() {
  std::lock_guard<std::mutex> lock(mu_);
  if (sealer_) sealer_->newStream();
}

std::string DeviceEmulator::sealedLineUnder(Purpose keyPurpose, uint8_t aadByte, const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!keys_) return {};
  // Calls sealFrame directly with fresh random bytes and counter 0, so the sequence of the live
  // sealer_ does not move.
  return "ENC:" + base64(sealFrame(keys_->key(keyPurpose), aadByte, randomBytes(16), 0, "CMD:" + text));
}

std::string DeviceEmulator::truncatedLine(const std::string& encLine, size_t frameBytes) {
  // The text must have at least the four characters of "ENC:", or substr throws.
  auto frame = unbase64(encLine.substr(4));
  if (!frame) return encLine;
  // A frameBytes beyond the frame's size leaves it whole.
  return "ENC:" + base64(frame->substr(0, frameBytes));
}

std::string DeviceEmulator::tamperedLine(const std::string& encLine, size_t frameByte) {
  auto frame = unbase64(encLine.substr(4));
  if (!frame || frame->empty()) return encLine;
  Bytes f = *frame;
  // The index wraps: in a 40-byte frame, 45 flips the lowest bit of byte 5. A frame that is empty
  // or does not decode is returned unchanged by the check above.
  f[frameByte % f.size()] = static_cast<char>(f[frameByte % f.size()] ^ 0x01);
  return "ENC:" + base64(f);
}

void DeviceEmulator::setCommandObserver(std::function<void(const std::string& text)> observer) {
  std::lock_guard<std::mutex> lock(observerMu_);
  observer_ = std::move(observer);
}

int DeviceEmulator::addCommandObserver(std::function<void(const std::string& text)> observer) {
  std::lock_guard<std::mutex> lock(observerMu_);
  // Tokens count up from 1 and are not reused, so an old token cannot remove a newer observer.
  const int token = nextObserver_++;
  observers_[token] = std::move(observer);
  return token;
}

void DeviceEmulator::removeCommandObserver(int token) {
  std::lock_guard<std::mutex> lock(observerMu_);
  observers_.erase(token);
}

bool DeviceEmulator::welcomed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return welcomed_;
}
// Empty until a rejection arrives; a bare "REJECT:" gives an empty string, which is still a value.
std::optional<std::string> DeviceEmulator::rejectReason() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reject_;
}
bool DeviceEmulator::authenticated() const {
  std::lock_guard<std::mutex> lock(mu_);
  return authenticated_;
}
bool DeviceEmulator::paired() const {
  std::lock_guard<std::mutex> lock(mu_);
  return paired_;
}
bool DeviceEmulator::pairRequested() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pairRequested_;
}
std::optional<std::string> DeviceEmulator::authFail() const {
  std::lock_guard<std::mutex> lock(mu_);
  return authFail_;
}
bool DeviceEmulator::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}
std::vector<int> DeviceEmulator::retries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return retries_;
}
std::vector<int> DeviceEmulator::pakeTries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tries_;
}
std::vector<std::string> DeviceEmulator::clearCommands() const {
  std::lock_guard<std::mutex> lock(mu_);
  return clear_;
}
std::vector<std::string> DeviceEmulator::sealedCommands() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sealedIn_;
}
std::vector<std::string> DeviceEmulator::errors() const {
  std::lock_guard<std::mutex> lock(mu_);
  return errors_;
}
std::optional<HelloFields> DeviceEmulator::hostHello() const {
  std::lock_guard<std::mutex> lock(mu_);
  return hello_;
}
std::optional<KeySchedule> DeviceEmulator::keys() const {
  std::lock_guard<std::mutex> lock(mu_);
  return keys_;
}
// Searches everything received so far, so a match stays true for the rest of the object's life.
bool DeviceEmulator::hasSealedCommand(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& c : sealedIn_)
    if (startsWith(c, prefix)) return true;
  return false;
}
bool DeviceEmulator::hasClearCommand(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& c : clear_)
    if (startsWith(c, prefix)) return true;
  return false;
}

}  // namespace emu
