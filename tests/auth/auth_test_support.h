/*
 * Runs both ends of the authentication handshake in one process, with no network and no system key
 * store. HostFixture builds a SessionAuthHost over an in-memory secret store and a manual clock;
 * what the host sends is recorded in Owner, and tests pass ScriptedDevice's answers back through
 * host->handle(). ScriptedDevice holds the state of its latest handshake, so a proof must be made
 * before its keys and accept checks mean anything. DeviceWire works a layer lower, on the raw
 * bytes a FakeLink collects, and needs setKeys() before it can open or seal lines.
 */
#pragma once
// Fixtures for the authentication tests: an in-memory secret store, a link stand-in,
// a recording owner and a scripted device built from the handshake classes.
#include "app/common/store/preferences.h"
#include "app/common/store/secret_storage.h"
#include "app/common/shared_wait.h"
#include "app/link/auth/session_auth_host.h"
#include "app/link/trust/blocked_devices.h"
#include "app/link/auth/cpace.h"
#include "app/link/codec/crypto_util.h"
#include "app/link/auth/device_identity.h"
#include "app/link/auth/handshake2.h"
#include "app/link/transport/transport.h"
#include "app/link/trust/wd_trust_store.h"
#include "tests/support/manual_clock.h"
#include "tests/support/qt_app.h"

#include <QTemporaryDir>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>
#include <sodium.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace auth_test {

// Answers at once; a read or write can be made to fail.
class MemorySecrets : public app::SecretStorage {
 public:
  QCoro::Task<app::SecretRead> read(QString key) override {
    // The key is a by-value parameter, so the coroutine frame owns it while suspended here.
    // failReads is looked at after the wait, so a flag changed during a held read still counts.
    co_await wait();
    app::SecretRead r;
    if (failReads) {
      r.status = app::SecretRead::Status::failed;
      r.error = QStringLiteral("store locked");
      co_return r;
    }
    const auto it = values.find(key);
    if (it == values.end()) {
      r.status = app::SecretRead::Status::absent;
    } else {
      r.status = app::SecretRead::Status::found;
      r.value = it->second;
    }
    co_return r;
  }
  // The value reaches the map after the wait, so readers do not see a held write until release().
  // With failWrites set the old entry stays as it was.
  QCoro::Task<app::SecretWrite> write(QString key, QByteArray value) override {
    co_await wait();
    app::SecretWrite w;
    if (failWrites) {
      w.error = QStringLiteral("disk full");
      co_return w;
    }
    values[key] = value;
    w.ok = true;
    co_return w;
  }
  // Ignores hold and failWrites, and removing an absent key also counts as success.
  QCoro::Task<app::SecretWrite> remove(QString key) override {
    values.erase(key);
    app::SecretWrite w;
    w.ok = true;
    co_return w;
  }

  std::map<QString, QByteArray> values;
  bool failReads = false;
  bool failWrites = false;
  // While hold is set, every read and write waits until release().
  bool hold = false;
  int waiting() const { return static_cast<int>(held_.size()); }
  void release() {
    // The list is moved out first because a resumed coroutine can start another read or write
    // while hold is still set, which appends to held_. Such a new wait needs a further release(),
    // so a test that wants everything finished loops until waiting() is 0.
    auto held = std::move(held_);
    held_.clear();
    for (auto& w : held) w->finish();
  }

 private:
  QCoro::Task<> wait() {
    // hold is read on entry only. Clearing it later does not free coroutines that already wait;
    // release() has to be called as well.
    if (!hold) co_return;
    auto w = std::make_shared<app::SharedWait>();
    held_.push_back(w);
    co_await *w;
  }
  std::vector<std::shared_ptr<app::SharedWait>> held_;
};

class FakeLink : public app::DeviceLink {
 public:
  FakeLink(QString id, QString name, QString host) : id_(std::move(id)), name_(std::move(name)), host_(std::move(host)) {}
  QString deviceId() const override { return id_; }
  QString displayName() const override { return name_; }
  QString remoteHost() const override { return host_; }
  app::TransportState state() const override { return state_; }
  // The channel is not recorded: all bytes go into one buffer in the order of sending, which
  // DeviceWire later cuts into lines.
  QCoro::Task<void> send(app::LogicalChannel, QByteArray bytes) override {
    written.append(bytes);
    co_return;
  }
  QCoro::Task<void> close() override {
    ++closeCalls;
    state_ = app::TransportState::disconnected;
    co_return;
  }
  std::optional<app::ChannelEndpoint> nativeEndpoint(app::LogicalChannel) const override { return std::nullopt; }

  QByteArray written;
  int closeCalls = 0;

 private:
  QString id_, name_, host_;
  app::TransportState state_ = app::TransportState::connected;
};

// Keeps the outcome of a task that finishes later.
template <typename T>
QCoro::Task<> storeResult(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> out) {
  *out = co_await std::move(task);
}
template <typename T>
std::shared_ptr<std::optional<T>> capture(QCoro::Task<T> task) {
  // The slot is shared with the runner, so either the caller or the task may end first. It stays
  // empty while the task is running, and **out may be read only once it is filled.
  auto out = std::make_shared<std::optional<T>>();
  // A QCoro task starts when it is called, and dropping the Task object does not cancel it, so the
  // runner goes on after this function returns.
  auto runner = storeResult(std::move(task), out);
  (void)runner;
  return out;
}
inline QCoro::Task<> runTask(QCoro::Task<> task) { co_await std::move(task); }

// Everything the host called on its owner.
struct Owner {
  struct Authenticated {
    app::DeviceLink* link;
    QByteArray hostToTablet;
    QByteArray tabletToHost;
    bool paired;
    bool remembered;
  };
  // Keyed by the link's address and kept until the Owner is replaced, so a FakeLink built later at
  // the same address adds to the same list.
  std::map<app::DeviceLink*, QStringList> sent;
  std::vector<app::DeviceLink*> closed;
  std::vector<Authenticated> authenticated;
  QStringList logs;
  int notifies = 0;
  std::vector<std::pair<QString, QString>> rejected;
  QStringList saved;
  bool busy = false;

  // The callbacks hold a pointer to this Owner, so it must stay in place for as long as the host
  // may call them. Assigning a fresh Owner{} over it keeps them working, because the address does
  // not change.
  app::SessionAuthHost::Functions functions() {
    app::SessionAuthHost::Functions f;
    f.send = [this](app::DeviceLink* l, const QString& c) { sent[l].append(c); };
    // Records the request and leaves the FakeLink's own state and closeCalls alone.
    f.closeLink = [this](app::DeviceLink* l) { closed.push_back(l); };
    f.onAuthenticated = [this](app::DeviceLink* l, const app::Auth2Keys& k, bool paired, bool remembered) {
      authenticated.push_back({l, k.controlHostToTablet(), k.controlTabletToHost(), paired, remembered});
    };
    f.log = [this](const QString& line) { logs.append(line); };
    f.notify = [this] { ++notifies; };
    f.onAuthRejected = [this](const QString& name, const QString& reason) { rejected.emplace_back(name, reason); };
    f.onSaved = [this](const QString& name) { saved.append(name); };
    f.busy = [this] { return busy; };
    return f;
  }
  int closeCount(app::DeviceLink* l) const { return static_cast<int>(std::count(closed.begin(), closed.end(), l)); }
};

inline std::optional<nlohmann::json> jsonAfter(const QString& prefix, const QString& command) {
  if (!command.startsWith(prefix)) return std::nullopt;
  // The last argument turns exceptions off: bad text gives a discarded value. An array such as
  // [1,2] parses, but is turned away by the object check below.
  auto j = nlohmann::json::parse(command.mid(prefix.size()).toStdString(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A missing member, a member that is not a string and an empty string all come back as an empty
// array. Decoding here is lenient, so this helper cannot show whether base64 text was in strict
// form.
inline QByteArray b64Member(const nlohmann::json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_string()) return {};
  return QByteArray::fromBase64(QByteArray::fromStdString(j[key].get<std::string>()));
}

// The device's side of the handshake.
class ScriptedDevice {
 public:
  explicit ScriptedDevice(QString deviceName) : name(std::move(deviceName)) {
    app::ensureSodium();
    pk.resize(crypto_sign_PUBLICKEYBYTES);
    sk.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(pk.data()), reinterpret_cast<unsigned char*>(sk.data()));
    // The id is the hex SHA-256 of the public key, 64 characters, which ties the two together: a
    // proof that carries another key no longer fits its id.
    id = app::toHex(app::sha256(pk));
  }

  QByteArray sign(const QByteArray& message) const {
    QByteArray sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.constData()), message.size(),
                         reinterpret_cast<const unsigned char*>(sk.constData()));
    return sig;
  }

  // Reads the host's hello and answers with a proof. The fields can be spoiled by the caller.
  app::Auth2ProofFields proofFields(const QString& helloCommand, bool known, bool pair) {
    const auto j = jsonAfter(QStringLiteral("AUTH2_HELLO:"), helloCommand);
    // Reset first, so a hello that does not parse leaves nothing of an earlier handshake behind.
    // The proof is then built over empty host fields.
    hello = app::Auth2HelloFields{};
    if (j) {
      hello.hostId = QString::fromStdString((*j)["hostId"].get<std::string>());
      hello.hostName = QString::fromStdString((*j)["hostName"].get<std::string>());
      hello.publicKey = b64Member(*j, "pk");
      hello.ephemeralPublicKey = b64Member(*j, "e");
      hello.nonce = b64Member(*j, "n");
    }
    // Each proof gets a new ephemeral pair, so the keys of an earlier handshake cannot be reached
    // again through this object.
    ephemeral.emplace(app::Auth2Ephemeral::generate());
    app::Auth2ProofFields f;
    f.id = id;
    f.name = name;
    f.publicKey = pk;
    f.ephemeralPublicKey = ephemeral->publicKey();
    f.nonce = app::randomBytes(16);
    f.known = known;
    f.pair = pair;
    return f;
  }
  // Signs the fields as they are now, so a value spoiled beforehand is covered by the signature,
  // while text edited afterwards is not. proofFields() must have run, because hello and ephemeral
  // are used here.
  QString proofFrom(const app::Auth2ProofFields& f) {
    transcript = app::auth2Transcript(hello, f);
    // When there is no agreed secret, an empty one takes its place so that a proof can still be
    // built and sent.
    shared = ephemeral->agree(hello.ephemeralPublicKey).value_or(QByteArray());
    return app::auth2ProofCommand(f, sign(app::auth2SignedMessage(QStringLiteral("T"), transcript)));
  }
  QString proof(const QString& helloCommand, bool known, bool pair) {
    return proofFrom(proofFields(helloCommand, known, pair));
  }

  // Derived from the latest proof on each call, so making another proof changes the result. After
  // pairing, pairedKeys holds the session's keys instead.
  app::Auth2Keys keys() const { return app::Auth2Keys::derive(shared, transcript); }

  // The host's signature and finished value in "AUTH2_OK:" (no pairing).
  bool acceptsOk(const QString& okCommand) const {
    const auto j = jsonAfter(QStringLiteral("AUTH2_OK:"), okCommand);
    if (!j) return false;
    // The signature is checked against the key from the hello, and the finished value shows that
    // the host arrived at the same session keys. Both have to hold.
    return app::auth2Verify(hello.publicKey, QStringLiteral("H"), transcript, b64Member(*j, "sig")) &&
           b64Member(*j, "fin") == keys().finished(QStringLiteral("H"));
  }
  bool acceptsPair(const QString& pairCommand) const {
    const auto j = jsonAfter(QStringLiteral("AUTH2_PAIR:"), pairCommand);
    return j && app::auth2Verify(hello.publicKey, QStringLiteral("H"), transcript, b64Member(*j, "sig"));
  }
  // For the handshake without pairing. When pairing, the device's finished value travels in
  // pakeB()'s answer.
  QString fin() const { return app::auth2FinCommand(keys().finished(QStringLiteral("T"))); }

  // Answers "AUTH2_PAKE_A:" with the device's share and its finished value for `code`.
  QString pakeB(const QString& pakeACommand, const QString& code) {
    const auto j = jsonAfter(QStringLiteral("AUTH2_PAKE_A:"), pakeACommand);
    const QByteArray hostShare = j ? b64Member(*j, "y") : QByteArray();
    // The code goes into the party together with the transcript. With different codes the two
    // sides get different isk values, and the finished values then do not match.
    app::CpaceParty party = app::auth2PairStart(code, transcript);
    isk = party.isk(hostShare, hostShare, party.share());
    // Takes the same secret and transcript as keys() but adds isk, so the session keys depend on
    // the code too.
    pairedKeys.emplace(app::Auth2Keys::derive(shared, transcript, isk));
    return app::auth2PakeBCommand(party.share(), pairedKeys->finished(QStringLiteral("T")));
  }
  // Looks at the paired flag and the finished value, not at a signature; acceptsPair() checks that
  // one. False until pakeB() has run.
  bool acceptsPairedOk(const QString& okCommand) const {
    const auto j = jsonAfter(QStringLiteral("AUTH2_OK:"), okCommand);
    return j && pairedKeys && (*j)["paired"] == true && b64Member(*j, "fin") == pairedKeys->finished(QStringLiteral("H"));
  }

  QString name;
  QString id;
  QByteArray pk, sk;
  app::Auth2HelloFields hello;
  std::optional<app::Auth2Ephemeral> ephemeral;
  QByteArray transcript, shared, isk;
  std::optional<app::Auth2Keys> pairedKeys;
};

// The device end of a link's control channel: reads the host's lines and writes its own,
// sealing on libsodium directly.
class DeviceWire {
 public:
  explicit DeviceWire(FakeLink& link) : link_(link), streamId_(app::randomBytes(16)) {}

  // Lines that lines() has already read are not opened again, so set the keys before reading the
  // first sealed line. After pairing, pass pairedKeys rather than keys().
  void setKeys(const app::Auth2Keys& keys) {
    hostToTablet_ = keys.controlHostToTablet();
    tabletToHost_ = keys.controlTabletToHost();
  }

  // Every line the host wrote so far: "CMD:" lines give their text; "ENC:" lines are opened
  // and marked with a leading "sealed ", or read "unreadable" when they do not open.
  QStringList lines() {
    for (;;) {
      const qsizetype nl = link_.written.indexOf('\n', pos_);
      // A last line without its newline stays in the buffer, and a later call reads it once the
      // rest has arrived.
      if (nl < 0) break;
      const QByteArray line = link_.written.mid(pos_, nl - pos_);
      pos_ = nl + 1;
      if (line.startsWith("CMD:")) {
        all_.append(QString::fromUtf8(line.mid(4)));
      } else if (line.startsWith("ENC:")) {
        const QByteArray plain = open(QByteArray::fromBase64(line.mid(4)));
        all_.append(plain.startsWith("CMD:") ? "sealed " + QString::fromUtf8(plain.mid(4)) : QStringLiteral("unreadable"));
      } else {
        all_.append("raw " + QString::fromUtf8(line));
      }
    }
    return all_;
  }
  QString lastWith(const QString& prefix) {
    const QStringList all = lines();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->startsWith(prefix)) return *it;
    }
    return {};
  }

  void sendClear(const QString& text) { Q_EMIT link_.channelData(("CMD:" + text + "\n").toUtf8()); }
  // Uses up one counter value per call, even if the line is never sent. The bytes can be kept and
  // sent late or twice.
  QByteArray sealedLine(const QString& text) {
    return "ENC:" + seal(("CMD:" + text).toUtf8()).toBase64() + "\n";
  }
  void sendSealed(const QString& text) { Q_EMIT link_.channelData(sealedLine(text)); }

 private:
  QByteArray seal(const QByteArray& plain) {
    QByteArray nonce = streamId_;
    // Appends the counter as eight bytes, highest first, to make a 24-byte nonce. For counter 258
    // the last two bytes are 258 >> 8 = 1 and 258 & 0xFF = 2.
    for (int i = 7; i >= 0; --i) nonce.append(static_cast<char>((counter_ >> (8 * i)) & 0xFF));
    // A nonce must not be used twice under the same key, so the counter moves on with every frame.
    ++counter_;
    // The last byte marks the direction, 0x80 here and 0x00 in open(), so a frame of one direction
    // does not open as one of the other.
    const QByteArray aad = QByteArray("QEL2") + char(0x80);
    QByteArray out(plain.size() + 16, '\0');
    unsigned long long clen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char*>(out.data()), &clen, reinterpret_cast<const unsigned char*>(plain.constData()),
        plain.size(), reinterpret_cast<const unsigned char*>(aad.constData()), aad.size(), nullptr,
        reinterpret_cast<const unsigned char*>(nonce.constData()),
        reinterpret_cast<const unsigned char*>(tabletToHost_.constData()));
    return nonce + out;
  }
  QByteArray open(const QByteArray& frame) const {
    // 40 is the 24-byte nonce plus the 16-byte tag, so a frame of 50 bytes holds 10 bytes of text.
    // Without a key set, the size check on hostToTablet_ ends here as well.
    if (frame.size() < 40 || hostToTablet_.size() != 32) return {};
    const QByteArray aad = QByteArray("QEL2") + char(0x00);
    QByteArray out(frame.size() - 40, '\0');
    unsigned long long plen = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(out.data()), &plen, nullptr,
            reinterpret_cast<const unsigned char*>(frame.constData()) + 24, frame.size() - 24,
            reinterpret_cast<const unsigned char*>(aad.constData()), aad.size(),
            reinterpret_cast<const unsigned char*>(frame.constData()),
            reinterpret_cast<const unsigned char*>(hostToTablet_.constData())) != 0) {
      return {};
    }
    return out;
  }

  FakeLink& link_;
  QByteArray streamId_;
  quint64 counter_ = 0;
  QByteArray hostToTablet_, tabletToHost_;
  qsizetype pos_ = 0;
  QStringList all_;
};

// The host with in-memory stores, a manual clock and a recording owner.
class HostFixture {
 public:
  HostFixture()
      : prefs(std::filesystem::path(dir.path().toStdString()) / "prefs.json"),
        identity(secrets, QStringLiteral("PC-Test")),
        trust(secrets, prefs, clock),
        blocked(secrets, clock) {
    testing_support::qtApp();
    host = std::make_unique<app::SessionAuthHost>(owner.functions(), clock,
                                                  app::SessionAuthStores{&identity, &trust, &blocked});
  }

  QString last(app::DeviceLink* l) const {
    const auto it = owner.sent.find(l);
    return it == owner.sent.end() || it->second.isEmpty() ? QString() : it->second.last();
  }
  QStringList sentTo(app::DeviceLink* l) const {
    const auto it = owner.sent.find(l);
    return it == owner.sent.end() ? QStringList() : it->second;
  }
  // Searches from the newest back, for commands that others may have followed. With a primed code,
  // for example, AUTH2_PAIR is followed at once by AUTH2_PAKE_A.
  QString lastWith(app::DeviceLink* l, const QString& prefix) const {
    const QStringList all = sentTo(l);
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->startsWith(prefix)) return *it;
    }
    return {};
  }
  bool logged(const QString& line) const { return owner.logs.contains(line); }

  void connect(FakeLink& link, const ScriptedDevice& device, bool wired = false,
               app::TransportKind kind = app::TransportKind::wifiLan) {
    host->begin(&link, wired, device.id, kind, device.name);
  }
  // Connects and sends the proof.
  void prove(FakeLink& link, ScriptedDevice& device, bool known, bool pair, bool wired = false,
             app::TransportKind kind = app::TransportKind::wifiLan) {
    connect(link, device, wired, kind);
    host->handle(&link, device.proof(lastWith(&link, QStringLiteral("AUTH2_HELLO:")), known, pair));
  }
  // The entry is in place on return as long as secrets.hold is clear. With hold set, the device
  // must also outlive the task, because rememberTask() takes it by reference.
  void trustDevice(const ScriptedDevice& d) { (void)runTask(rememberTask(d)); }
  void blockDevice(const ScriptedDevice& d) { (void)capture(blocked.block(d.id, d.name)); }

  QCoro::Task<> rememberTask(const ScriptedDevice& d) { co_await trust.remember(d.id, d.pk, d.name); }
  // Stores any key under any id, which lets a test plant an entry that disagrees with the device's
  // real key.
  QCoro::Task<> rememberKey(QString id, QByteArray key) { co_await trust.remember(id, key, QStringLiteral("Tab A")); }

  // Declaration order matters: the stores are built from dir, clock and secrets, so those come
  // first. host comes last and is therefore destroyed before the stores and the owner it uses.
  QTemporaryDir dir;
  testing_support::ManualClock clock;
  MemorySecrets secrets;
  app::Preferences prefs;
  app::DeviceIdentity identity;
  app::WdTrustStore trust;
  app::BlockedDevices blocked;
  Owner owner;
  std::unique_ptr<app::SessionAuthHost> host;
};

}  // namespace auth_test
