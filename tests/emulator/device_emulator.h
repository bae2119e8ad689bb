#pragma once
// A scripted device on a real TCP connection: greeting, AUTH2 as the device (with CPace pairing as
// the responder), sealed control lines both ways, and misbehaviour on demand.
//
// Socket I/O runs on two threads of its own (reader and writer) with blocking POSIX calls, so the
// test thread stays free to run the host's Qt event loop (QTest::qWaitFor). Every accessor is
// thread-safe and returns a copy.
#include "tests/emulator/emu_auth2.h"
#include "tests/emulator/emu_crypto.h"
#include "tests/emulator/emu_frames.h"

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace emu {

// Ways the device's proof can be wrong. Every variant is signed consistently with what is sent,
// so only the named fault is wrong.
enum class ProofFault {
  none,
  badSignature,   // the signature is over another transcript
  zeroEphemeral,  // "e" is all zero bytes (an all-zero shared secret)
  shortNonce,     // "n" has 15 bytes
  missingSig,     // no "sig" member
  foreignKey,     // "pk" and "sig" of another key, "id" still the greeting's
  otherId,        // a complete proof of another identity than the greeting announced
};

// Ways the device's answer to a code can be wrong.
enum class PakeFault {
  none,
  silent,         // never answers (the try is still recorded)
  shortShare,     // "y" has 31 bytes
  lowOrderShare,  // "y" is a point of small order (all-zero shared point)
  missingMac,     // no "mac" member
};

struct DeviceOptions {
  SigningKey key = SigningKey::generate();
  std::string id;  // empty: the key's id
  std::string name = "Emu Tab";
  std::string code = "123456";  // the code the device shows
  bool known = false;           // the device holds a record of this host
  bool pair = true;             // the device asks to pair with a code
  bool answerHello = true;      // false: behaves like an app without AUTH2
  bool corruptFin = false;      // sends a wrong finished value in AUTH2_FIN
  std::string helloLine;        // replaces "HELLO:<id>:<name>" when set
  bool sendHello = true;        // false: connects and sends no greeting
  bool holdProof = false;       // keeps AUTH2_PROOF back until releaseProof()
  Bytes expectedHostPk;         // when set, a hello with another host key is refused
  ProofFault proofFault = ProofFault::none;
  PakeFault pakeFault = PakeFault::none;
};

class DeviceEmulator {
 public:
  explicit DeviceEmulator(DeviceOptions opts = {});
  ~DeviceEmulator();
  DeviceEmulator(const DeviceEmulator&) = delete;
  DeviceEmulator& operator=(const DeviceEmulator&) = delete;

  // Connects to 127.0.0.1:port and sends the greeting; false when the connection fails.
  bool connectTo(uint16_t port);
  // The same to a numeric IPv4 or IPv6 address; false also when address is not one.
  bool connectTo(const std::string& address, uint16_t port);
  // Runs on a stream already connected (for example channel 0 of a mux); takes the descriptor.
  bool attachStream(int fd);
  // Shuts the connection down from the device's side.
  void disconnect();

  std::string id() const { return id_; }
  const std::string& name() const { return opts_.name; }
  const SigningKey& key() const { return opts_.key; }

  // What the host said and did.
  bool welcomed() const;
  std::optional<std::string> rejectReason() const;  // "REJECT:<reason>"
  bool authenticated() const;                        // keys agreed and the host's proof checked
  bool paired() const;                               // AUTH2_OK carried "paired": true
  bool pairRequested() const;                        // AUTH2_PAIR received
  std::optional<std::string> authFail() const;       // reason of "AUTH_FAIL:"
  bool closed() const;                               // the host ended the connection
  std::vector<int> retries() const;                  // numbers of every "AUTH_RETRY:"
  std::vector<int> pakeTries() const;                // "try" of every AUTH2_PAKE_A
  std::vector<std::string> clearCommands() const;    // texts of "CMD:" lines
  std::vector<std::string> sealedCommands() const;   // opened texts of "ENC:" lines
  std::vector<std::string> errors() const;           // device-side protocol errors
  std::optional<HelloFields> hostHello() const;
  bool hasSealedCommand(const std::string& prefix) const;
  bool hasClearCommand(const std::string& prefix) const;
  // Media and control keys of the session, once authenticated.
  std::optional<KeySchedule> keys() const;
  // Called on the reader thread with the text of every sealed command the host sends, after it is
  // recorded. Clearing it waits for a call in progress.
  void setCommandObserver(std::function<void(const std::string& text)> observer);
  // Further observers beside that one (each peer of a stream has its own); removing one waits for
  // a call in progress. An observer must not add or remove observers.
  int addCommandObserver(std::function<void(const std::string& text)> observer);
  void removeCommandObserver(int token);

  // Sending. sendCommand seals once authenticated, else writes a clear "CMD:" line.
  void sendCommand(const std::string& text);
  void sendClear(const std::string& text);
  void sendLine(const std::string& line);  // the line feed is added
  void sendRaw(const Bytes& bytes);
  // Builds a sealed line with the next counter without sending it (for reordering).
  std::string sealedLine(const std::string& text);
  // Every "ENC:" line sent so far, in order.
  std::vector<std::string> sentSealedLines() const;
  // Sends the proof kept back by holdProof (now, or as soon as the host's hello is in).
  void releaseProof();
  // Moves the device's sealer to a fresh stream id, counter 0.
  void newSealStream();
  // A line sealed with the next counter under the key of another purpose and the given
  // direction byte (for example the device's own opening key, or the host's direction).
  std::string sealedLineUnder(Purpose keyPurpose, uint8_t aadByte, const std::string& text);
  // The same line with one byte of its frame flipped.
  static std::string tamperedLine(const std::string& encLine, size_t frameByte);
  // The same line with its frame cut to its first frameBytes bytes.
  static std::string truncatedLine(const std::string& encLine, size_t frameBytes);

 private:
  void readerLoop();
  void writerLoop();
  void handleLine(const std::string& line);
  void handleCommand(const std::string& text, bool sealed);
  void onHello(const std::string& json);
  void onOk(const std::string& json);
  void onPair(const std::string& json);
  void onPakeA(const std::string& json);
  void enableSecure(const KeySchedule& ks);
  void fail(const std::string& why);
  void enqueue(Bytes bytes);
  std::string sealLocked(const std::string& text);

  DeviceOptions opts_;
  std::string id_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::thread writer_;

  std::mutex writeMu_;
  std::condition_variable writeCv_;
  std::deque<Bytes> outbox_;

  mutable std::mutex mu_;
  bool greeted_ = false;
  bool welcomed_ = false;
  std::optional<std::string> reject_;
  bool authenticated_ = false;
  bool paired_ = false;
  bool pairRequested_ = false;
  std::optional<std::string> authFail_;
  bool closed_ = false;
  std::vector<int> retries_;
  std::vector<int> tries_;
  std::vector<std::string> clear_;
  std::vector<std::string> sealedIn_;
  std::vector<std::string> sealedOut_;
  std::vector<std::string> errors_;
  std::optional<HelloFields> hello_;
  bool proofReleased_ = false;
  std::string heldProof_;
  Bytes ephemeral_;
  Bytes shared_;
  Bytes transcript_;
  std::optional<KeySchedule> keys_;
  std::optional<KeySchedule> pakeKeys_;
  std::unique_ptr<Sealer> sealer_;
  std::unique_ptr<Opener> opener_;

  std::mutex observerMu_;  // held while the observer runs
  std::function<void(const std::string&)> observer_;
  std::map<int, std::function<void(const std::string&)>> observers_;
  int nextObserver_ = 1;
};

}  // namespace emu
