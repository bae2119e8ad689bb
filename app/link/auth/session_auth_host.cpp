/*
 * Authenticates a newly connected device link and decides whether it is accepted, must pair with a
 * six-digit code, or is refused. begin() files a record for the link and sends a hello; handle()
 * then feeds the device's commands to the step that fits the record's phase: hello, checking,
 * pairing, pake, verified or failed. The steps are coroutines that share the record through
 * records_, so after a wait they test again that the host lives and that the record is still the
 * link's current one. One link at a time can be in code pairing, held in pairingLink_, and
 * submitCode() waits on a Submission that the answer, a timeout or a refusal completes. Refusals
 * go through fail(), which wipes the secrets, tells the device and closes the link a little later.
 */
#include "app/link/auth/session_auth_host.h"

#include "app/link/trust/blocked_devices.h"
#include "app/link/auth/device_identity.h"
#include "app/link/trust/wd_trust_store.h"

#include "app/link/codec/crypto_util.h"

#include <exception>
#include <utility>
#include <vector>

namespace app {
namespace {

using json = nlohmann::ordered_json;

const QString kProof = QStringLiteral("AUTH2_PROOF:");
const QString kPakeB = QStringLiteral("AUTH2_PAKE_B:");
const QString kFin = QStringLiteral("AUTH2_FIN:");

// Runs a coroutine to completion on its own; its continuation checks for itself.
void detach(QCoro::Task<> task) { (void)task; }

// A missing key and a value of another type both give an empty string, so the caller needs no
// separate error path.
QString textMember(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return QString::fromStdString(it->get<std::string>());
}

// A JSON true is required: a missing key, the number 1 or the string "true" all count as false.
bool isTrue(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

QString pairSubmitResultText(PairSubmitResult result) {
  switch (result) {
    case PairSubmitResult::none: return QStringLiteral("PairSubmitResult.none");
    case PairSubmitResult::ok: return QStringLiteral("PairSubmitResult.ok");
    case PairSubmitResult::wrong: return QStringLiteral("PairSubmitResult.wrong");
    case PairSubmitResult::failed: return QStringLiteral("PairSubmitResult.failed");
  }
  // Reached for a value outside the enumerators; the switch has no default.
  return {};
}

void SessionAuthHost::Submission::complete(PairSubmitResult result) {
  // The first result wins. Several paths may complete the same submission, for example fail() and
  // then the onPakeB() call that still holds it, and the later calls must not resume the waiter
  // again.
  if (state_->result) return;
  state_->result = result;
  // The handle is taken out before resume(), because resuming runs the rest of submitCode() right
  // here and may bring control back into this host.
  if (auto waiter = std::exchange(state_->waiter, {})) waiter.resume();
}

SessionAuthHost::SessionAuthHost(Functions functions, Clock& clock, SessionAuthStores stores, QObject* parent)
    : QObject(parent),
      fns_(std::move(functions)), clock_(clock), stores_(stores), life_(std::make_shared<char>(0)) {
  ensureSodium();
}

SessionAuthHost::~SessionAuthHost() {
  // Dropped before dispose(), so that coroutines resumed by it or later find their weak copy of
  // life_ expired and leave the members alone.
  life_.reset();
  dispose();
}

DeviceIdentity& SessionAuthHost::identity() const {
  return stores_.identity ? *stores_.identity : DeviceIdentity::instance();
}
WdTrustStore& SessionAuthHost::trust() const { return stores_.trust ? *stores_.trust : WdTrustStore::instance(); }
BlockedDevices& SessionAuthHost::blocked() const {
  return stores_.blocked ? *stores_.blocked : BlockedDevices::instance();
}

// Compares the record itself, not just the link: after a second begin() on the same link the old
// record is no longer current, although the link still has an entry.
bool SessionAuthHost::isCurrent(const RecordPtr& rec) const {
  const auto it = records_.find(rec->link);
  return it != records_.end() && it->second == rec;
}

void SessionAuthHost::logLine(const QString& line) const {
  if (fns_.log) fns_.log(line);
}

void SessionAuthHost::sendTo(const RecordPtr& rec, const QString& command) const {
  if (fns_.send) fns_.send(rec->link, command);
}

// ---- start ---------------------------------------------------------------------------------

void SessionAuthHost::begin(DeviceLink* link, bool wired, const QString& deviceId, TransportKind kind,
                            const QString& name) {
  if (disposed_ || !link) return;
  // A second begin() on a link replaces the first attempt: its timers stop, its secrets are wiped
  // and a waiting submitCode() gets failed.
  forget(link);
  auto rec = std::make_shared<Record>();
  rec->link = link;
  rec->id = deviceId;
  rec->name = name;
  rec->kind = kind;
  // Only the owner's mark counts: a tethered network link is not the cable.
  rec->wired = wired;
  // Filed before the hello starts, since sendHello() gives up on a record that is not current.
  records_[link] = rec;
  // The callback holds the record weakly, so a timer does not keep a replaced record alive.
  std::weak_ptr<Record> weak = rec;
  rec->timer = clock_.schedule(kHelloTimeoutMs, false, [this, weak] {
    if (auto r = weak.lock()) detach(onHelloTimeout(r));
  });
  detach(sendHello(rec));
}

QCoro::Task<> SessionAuthHost::sendHello(RecordPtr rec) {
  // Copied before the first wait. If the host is destroyed meanwhile, this local token is what can
  // still be asked; the members cannot.
  std::weak_ptr<char> life = life_;
  std::optional<Auth2Ephemeral> ephemeral;
  bool failed = false;
  QString error;
  try {
    co_await identity().init();
    ephemeral.emplace(Auth2Ephemeral::generate());
  } catch (const std::exception& e) {
    // The error is just noted here; logging and fail() use members and must come after the life
    // check below.
    failed = true;
    error = QString::fromUtf8(e.what());
  } catch (...) {
    failed = true;
    error = QStringLiteral("unknown error");
  }
  if (life.expired()) co_return;
  if (failed || !ephemeral) {
    logLine(QStringLiteral("[auth] khong doc duoc khoa thiet bi: ") + logSafe(error));
    if (isCurrent(rec)) fail(rec, QStringLiteral("identity"));
    co_return;
  }
  // The hello timeout may have refused the record while the identity was loading; a late hello
  // must not follow.
  if (!isCurrent(rec) || rec->phase != Phase::hello) co_return;
  try {
    DeviceIdentity& id = identity();
    Auth2HelloFields hello;
    hello.hostId = id.id();
    hello.hostName = id.name();
    hello.publicKey = id.publicKey();
    hello.ephemeralPublicKey = ephemeral->publicKey();
    hello.nonce = auth2Nonce();
    // Hello and ephemeral key are stored before sending: handle() takes a proof only if rec->hello
    // is set, and onProof() builds its transcript from these same fields.
    rec->hello = hello;
    rec->ephemeral = std::move(ephemeral);
    sendTo(rec, auth2HelloCommand(hello));
  } catch (const std::exception& e) {
    logLine(QStringLiteral("[auth] khong doc duoc khoa thiet bi: ") + logSafe(QString::fromUtf8(e.what())));
    if (!life.expired() && isCurrent(rec)) fail(rec, QStringLiteral("identity"));
  }
}

QCoro::Task<> SessionAuthHost::onHelloTimeout(RecordPtr rec) {
  std::weak_ptr<char> life = life_;
  try {
    co_await trust().load();
    if (life.expired()) co_return;
    co_await blocked().load();
  } catch (...) {
    // Lists that cannot be read count as empty.
  }
  // A proof that arrived while the lists were loading has moved the phase to checking, and this
  // timeout no longer applies.
  if (life.expired() || !isCurrent(rec) || rec->phase != Phase::hello) co_return;
  const QString name = logSafe(rec->name);
  const bool known = trust().publicKeyOf(rec->id).has_value();
  // The order of cases matters: a block outranks the rest unless the link is wired, then comes the
  // unreadable list, and only then does silence mean "timeout" for a stored device or "outdated"
  // for an unknown one. A blocked device is refused without calling onAuthRejected.
  if (!rec->wired && blocked().isBlocked(rec->id)) {
    fail(rec, QStringLiteral("blocked"), false, false);
  } else if (refusedWhileBlockListUnreadable(rec, known)) {
    co_return;
  } else if (known) {
    logLine(QStringLiteral("[auth] ") + name +
            QStringLiteral(" khong tra loi AUTH2_HELLO (may da ghep -> link mo coi) -> dong"));
    fail(rec, QStringLiteral("timeout"));
  } else {
    logLine(QStringLiteral("[auth] ") + name + QStringLiteral(" khong tra loi AUTH2_HELLO -> ban app cu"));
    fail(rec, QStringLiteral("outdated"));
  }
}

// ---- dispatch ------------------------------------------------------------------------------

bool SessionAuthHost::handle(DeviceLink* link, const QString& command) {
  if (!isAuthCommand(command)) return false;
  const auto it = records_.find(link);
  // Still reported as handled, so an authentication command for a link without a record is
  // swallowed here.
  if (it == records_.end()) return true;
  const RecordPtr rec = it->second;
  try {
    if (command == QLatin1String("AUTH_CANCEL")) {
      // A cancel has meaning only while a code is awaited or being checked; in other phases it is
      // ignored.
      if (rec->phase != Phase::pairing && rec->phase != Phase::pake) return true;
      logLine(QStringLiteral("[auth] ") + logSafe(rec->name) + QStringLiteral(" huy ghep tren tablet"));
      // Uses endRecord() rather than fail(): the device cancelled by itself, so it gets no refusal
      // command and the link closes without the delay. The submission is completed last, because
      // that resumes other code.
      auto pending = endRecord(rec);
      if (fns_.closeLink) fns_.closeLink(link);
      if (pending) pending->complete(PairSubmitResult::failed);
      return true;
    }
    if (command.startsWith(kProof)) {
      auto proof = authDecode(kProof, command);
      if (proof && rec->phase == Phase::hello && rec->hello) {
        // The phase changes before the coroutine starts, so a second proof on the same link is
        // ignored.
        rec->phase = Phase::checking;
        rec->timer.reset();
        detach(onProof(rec, std::move(*proof)));
      }
      return true;
    }
    if (command.startsWith(kPakeB)) {
      auto answer = authDecode(kPakeB, command);
      // The phase test drops an answer that comes without a code in flight, such as a duplicate
      // after the first one was judged.
      if (answer && rec->phase == Phase::pake) detach(onPakeB(rec, std::move(*answer)));
      return true;
    }
    if (command.startsWith(kFin)) {
      auto fin = authDecode(kFin, command);
      if (fin) onFin(rec, *fin);
      return true;
    }
  } catch (...) {
    if (isCurrent(rec)) fail(rec, QStringLiteral("identity"));
  }
  return true;
}

// ---- proof ---------------------------------------------------------------------------------

QCoro::Task<> SessionAuthHost::onProof(RecordPtr rec, nlohmann::ordered_json proof) {
  std::weak_ptr<char> life = life_;
  // Still the link's record, and nothing ended it while this waited.
  auto current = [&] { return !life.expired() && isCurrent(rec) && rec->phase == Phase::checking; };
  try {
    const QString id = textMember(proof, "id");
    const auto pk = authBytes(proof, "pk", 32);
    const auto eph = authBytes(proof, "e", 32);
    const auto nonce = authBytes(proof, "n", 16);
    const auto sig = authBytes(proof, "sig", 64);
    // The id must be the one the link was begun with; a missing field or one of the wrong length
    // ends the attempt in the same way.
    if (id != rec->id || !pk || !eph || !nonce || !sig) {
      fail(rec, QStringLiteral("identity"));
      co_return;
    }
    // The device id is the hex SHA-256 of its public key, so a device cannot claim an id together
    // with a key that does not hash to it.
    if (authHex(sha256(*pk)) != id) {
      fail(rec, QStringLiteral("identity"));
      co_return;
    }
    Auth2ProofFields fields;
    fields.id = id;
    fields.name = textMember(proof, "name");
    fields.publicKey = *pk;
    fields.ephemeralPublicKey = *eph;
    fields.nonce = *nonce;
    fields.known = isTrue(proof, "known");
    fields.pair = isTrue(proof, "pair");
    // Covers the fields of both sides. The tablet's signature, the host's signature and the
    // session keys all rest on this value, so a field changed on the way makes the check below
    // fail.
    const QByteArray t = auth2Transcript(*rec->hello, fields);

    bool signatureOk = false;
    try {
      signatureOk = auth2Verify(*pk, QString::fromLatin1(kAuth2RoleTablet), t, *sig);
    } catch (...) {
      signatureOk = false;
    }
    std::optional<QByteArray> shared = rec->ephemeral ? rec->ephemeral->agree(*eph) : std::nullopt;
    // The ephemeral key has done its work.
    rec->ephemeral.reset();
    // A bad signature and a failed key agreement are refused alike, and a secret already computed
    // is wiped first.
    if (!signatureOk || !shared) {
      if (shared) wipeBytes(*shared);
      logLine(QStringLiteral("[auth] ") + logSafe(rec->name) +
              QStringLiteral(": chu ky ban ghi / khoa tam thoi SAI"));
      fail(rec, QStringLiteral("identity"));
      co_return;
    }

    // Held by the record from here on; wiped with it.
    rec->sharedSecret = std::move(*shared);
    shared.reset();

    co_await blocked().load();
    // From here on each wait is followed by this test, since a cancelled or replaced link must not
    // be carried further.
    if (!current()) co_return;
    const bool isBlocked = blocked().isBlocked(rec->id);
    const bool blockListReadable = blocked().readable();
    // A blocked device on the cable passes this point, but isBlocked keeps it from being stored
    // further down.
    if (!rec->wired && isBlocked) {
      fail(rec, QStringLiteral("blocked"), false, false);
      co_return;
    }

    co_await trust().load();
    if (!current()) co_return;
    const std::optional<QByteArray> stored = trust().publicKeyOf(rec->id);
    const bool trusted = stored && constantTimeEqual(*stored, *pk);
    // Three cases: no stored key means not trusted yet, an equal key means trusted, and a
    // different key for the same id is refused, on the cable too.
    if (stored && !trusted) {
      logLine(QStringLiteral("[auth] ") + logSafe(rec->name) + QStringLiteral(" khai khoa KHAC ban da luu -> tu choi"));
      fail(rec, QStringLiteral("identity"));
      co_return;
    }

    // Key and transcript stay in the record because onPakeB() needs them after the code: the key
    // to store the device, the transcript to derive the session keys.
    rec->deviceKey = *pk;
    rec->transcript = t;
    // Signed before the branch, since both the OK command and the pair command carry this
    // signature.
    const QByteArray hostSig = co_await identity().sign(auth2SignedMessage(QString::fromLatin1(kAuth2RoleHost), t));
    if (!current()) co_return;

    // The cable skips pairing. Elsewhere both sides must remember each other: a stored device that
    // reports known as false has to pair again.
    const bool needPairing = !rec->wired && (!trusted || !fields.known);
    if (!needPairing) {
      bool saved = false;
      if (rec->wired && !trusted && !isBlocked && !blockListReadable) {
        // It may be on the list that cannot be read: accepted on the cable, but not trusted.
        logLine(QStringLiteral("[auth] ") + logSafe(rec->name) +
                QStringLiteral(": chua doc duoc danh sach chan -> khong tu luu may nay"));
      } else if (rec->wired && !trusted && !isBlocked) {
        // Only a record that was really stored is reported as trusted.
        const bool kept = co_await trust().remember(rec->id, rec->deviceKey, rec->name);
        // Only the host's life is checked before notify, because the trust list may have changed
        // even if this link has gone meanwhile.
        if (life.expired()) co_return;
        if (fns_.notify) fns_.notify();
        if (!current()) co_return;
        saved = kept;
        if (!kept) {
          logLine(QStringLiteral("[auth] ") + logSafe(rec->name) +
                  QStringLiteral(": KHONG luu duoc vao danh sach tin cay -> lan sau phai ghep lai"));
        }
      }
      // Without a code the keys come from the shared secret and transcript alone; onPakeB() adds
      // the code's key as a third input.
      const Auth2Keys keys = Auth2Keys::derive(rec->sharedSecret, rec->transcript);
      wipeBytes(rec->sharedSecret);
      rec->sharedSecret.clear();
      rec->keys = keys;
      // Set before sending, so that the tablet's AUTH2_FIN finds the phase that onFin() requires.
      rec->phase = Phase::verified;
      sendTo(rec, auth2OkCommand(hostSig, keys.finished(QString::fromLatin1(kAuth2RoleHost)), rec->wired,
                                 rec->wired && (trusted || saved)));
      const QString name = logSafe(rec->name);
      if (rec->wired && saved) {
        logLine(QStringLiteral("[auth] ") + name + QStringLiteral(": cap USB, chu ky hop le -> OK + TU LUU (tin qua cap)"));
      } else if (rec->wired) {
        logLine(QStringLiteral("[auth] ") + name + QStringLiteral(": cap USB, chu ky hop le -> OK (ma hoa bat)"));
      } else {
        logLine(QStringLiteral("[auth] ") + name + QStringLiteral(": may da luu, chu ky hop le -> OK (ma hoa bat)"));
      }
      const QString deviceName = rec->name;
      if (fns_.onAuthenticated) fns_.onAuthenticated(rec->link, keys, false, trusted || saved);
      // The handler just called may have destroyed the host, hence the life check before fns_ is
      // used again.
      if (saved && !life.expired() && fns_.onSaved) fns_.onSaved(deviceName);
      co_return;
    }

    if (trusted) {
      logLine(QStringLiteral("[auth] ") + logSafe(rec->name) +
              QStringLiteral(" khong con luu may nay -> bo ban luu cu, ghep lai"));
      // The tablet no longer knows this PC, so the old entry goes before pairing starts; if the
      // pairing then fails, the device stays off the trust list.
      co_await trust().forget(rec->id);
      if (life.expired()) co_return;
      if (fns_.notify) fns_.notify();
      if (!current()) co_return;
    }
    // Without the pair flag the device is turned away and no code prompt opens.
    if (!fields.pair) {
      logLine(QStringLiteral("[auth] ") + logSafe(rec->name) +
              QStringLiteral(": can ghep nhung luot noi la tu dong -> unpaired"));
      fail(rec, QStringLiteral("unpaired"));
      co_return;
    }
    // Expired cooldowns are removed first, so that a plain count() below means one is still
    // running.
    pruneCooldowns();
    const bool hasPrimed = hasPrimedCode(rec->id);
    // Passes false for trusted: a device that gets here either had no entry or has just lost it.
    if (refusedWhileBlockListUnreadable(rec, false)) co_return;
    // One link pairs at a time, and a device on cooldown has to wait.
    if (pairingLink_ != nullptr || cooldowns_.count(rec->id) != 0) {
      fail(rec, QStringLiteral("busy"));
      co_return;
    }
    // A code typed in advance for this device lets it past the owner's other pairing flow.
    if (!hasPrimed && fns_.busy && fns_.busy()) {
      fail(rec, QStringLiteral("busy"));
      co_return;
    }
    rec->phase = Phase::pairing;
    rec->attemptsLeft = kMaxAttempts;
    // The wall-clock deadline is for the prompt; the timer below does the ending. Neither is
    // restarted after a wrong code, so the 120 seconds cover all five tries together.
    rec->deadlineMs = clock_.wallMs() + kCodeEntryMs;
    std::weak_ptr<Record> weak = rec;
    rec->timer = clock_.schedule(kCodeEntryMs, false, [this, weak] {
      if (auto r = weak.lock()) onCodeEntryTimeout(r);
    });
    // Set before sending, so that a cancel or failure during the send finds this link as the
    // pairing one and clears it.
    pairingLink_ = rec->link;
    sendTo(rec, auth2PairCommand(hostSig));
    if (!isCurrent(rec) || rec->phase != Phase::pairing) co_return;

    std::optional<QString> code;
    if (auto it = primed_.find(rec->id); it != primed_.end()) {
      if (it->second.untilMs > clock_.nowMs()) code = it->second.code;
      // A primed code is used up here even if it has expired; after a wrong one the user must type
      // the next.
      primed_.erase(it);
    }
    if (!code) {
      logLine(QStringLiteral("[auth] ") + logSafe(rec->name) +
              QStringLiteral(": can ghep -> cho nguoi dung go ma hien tren tablet"));
      publishPrompt(rec);
    } else {
      logLine(QStringLiteral("[auth] ") + logSafe(rec->name) + QStringLiteral(": can ghep -> dung ma da go o buoc Bluetooth"));
      publishPrompt(rec);
      // The result can be dropped: if the code is wrong, onPakeB() publishes the prompt again with
      // the tries left.
      auto submitted = submitCode(*code);
      (void)submitted;
    }
  } catch (...) {
    if (!life.expired() && isCurrent(rec)) fail(rec, QStringLiteral("identity"));
  }
}

// ---- code pairing --------------------------------------------------------------------------

QCoro::Task<PairSubmitResult> SessionAuthHost::submitCode(QString typed) {
  if (!pairingLink_) co_return PairSubmitResult::none;
  const auto it = records_.find(pairingLink_);
  if (it == records_.end()) co_return PairSubmitResult::none;
  const RecordPtr rec = it->second;
  if (rec->phase != Phase::pairing) co_return PairSubmitResult::none;
  const QString code = authDigitsOnly(typed);
  // An input that does not come to six digits is turned down here; nothing is sent and no try is
  // spent.
  if (code.size() != 6) {
    publishPrompt(rec);
    co_return PairSubmitResult::wrong;
  }
  auto submission = std::make_shared<Submission>();
  try {
    rec->party.emplace(auth2PairStart(code, rec->transcript));
  } catch (...) {
    fail(rec, QStringLiteral("identity"));
    co_return PairSubmitResult::failed;
  }
  // Submission and phase are in place before the send, so an answer or a refusal that comes during
  // it has something to complete.
  rec->pending = submission;
  rec->phase = Phase::pake;
  std::weak_ptr<Record> weak = rec;
  // Runs beside the code-entry timer: the tablet has 10 seconds to answer one code, within the 120
  // seconds for the whole entry.
  rec->codeTimer = clock_.schedule(kCodeAnswerMs, false, [this, weak] {
    if (auto r = weak.lock()) onCodeTimeout(r);
  });
  // The second argument is the number of the try, from 1: with 5 left it is 5 + 1 - 5 = 1, with 2
  // left it is 4.
  sendTo(rec, auth2PakeACommand(rec->party->share(), kMaxAttempts + 1 - rec->attemptsLeft));
  co_return co_await *submission;
}

// Judges the tablet's answer to one code. The right code makes both sides derive the same keys, so
// a matching MAC proves it without the code being sent.
QCoro::Task<> SessionAuthHost::onPakeB(RecordPtr rec, nlohmann::ordered_json answer) {
  std::weak_ptr<char> life = life_;
  // A reference of its own, because fail() and forget() take the one in the record away.
  std::shared_ptr<Submission> submission = rec->pending;
  try {
    const auto y = authBytes(answer, "y", 32);
    const auto mac = authBytes(answer, "mac", 32);
    rec->codeTimer.reset();
    // The party is taken out of the record and serves one answer; the next code starts a new one.
    std::optional<CpaceParty> party = std::exchange(rec->party, std::nullopt);
    if (!party || !y || !mac) {
      fail(rec, QStringLiteral("identity"));
      co_return;
    }
    QByteArray isk;
    try {
      isk = party->isk(*y, party->share(), *y);
    } catch (...) {
      fail(rec, QStringLiteral("identity"));
      co_return;
    }
    party.reset();
    const Auth2Keys keys = Auth2Keys::derive(rec->sharedSecret, rec->transcript, isk);
    wipeBytes(isk);
    QByteArray expected = keys.finished(QString::fromLatin1(kAuth2RoleTablet));
    const bool right = constantTimeEqual(*mac, expected);
    wipeBytes(expected);
    if (right) {
      rec->timer.reset();
      // Phase, keys and pairing state are settled before the wait below, so a late timeout does
      // nothing and another device can begin to pair while this one is being stored.
      rec->phase = Phase::verified;
      rec->keys = keys;
      wipeBytes(rec->sharedSecret);
      rec->sharedSecret.clear();
      clearPairing();
      const bool kept = co_await trust().remember(rec->id, rec->deviceKey, rec->name);
      // The host's members are gone, so the submission is reached through the local pointer;
      // completing it a second time has no effect.
      if (life.expired()) {
        if (submission) submission->complete(PairSubmitResult::failed);
        co_return;
      }
      if (fns_.notify) fns_.notify();
      if (!isCurrent(rec) || rec->phase != Phase::verified) {
        if (submission) submission->complete(PairSubmitResult::failed);
        co_return;
      }
      sendTo(rec, auth2OkPairedCommand(keys.finished(QString::fromLatin1(kAuth2RoleHost))));
      if (kept) {
        logLine(QStringLiteral("[auth] ") + logSafe(rec->name) + QStringLiteral(": ma dung -> da ghep + luu (ma hoa bat)"));
      } else {
        // The session goes on; the next connection will need a code again.
        logLine(QStringLiteral("[auth] ") + logSafe(rec->name) +
                QStringLiteral(": ma dung -> da ghep nhung KHONG luu duoc -> lan sau phai ghep lai (ma hoa bat)"));
      }
      // Cleared before the handler runs: if that ends the record, the submission is not failed on
      // the way and can still report ok.
      rec->pending.reset();
      if (fns_.onAuthenticated) fns_.onAuthenticated(rec->link, keys, true, kept);
      if (submission) submission->complete(PairSubmitResult::ok);
      co_return;
    }
    // With five tries, the first wrong code leaves 4 and sends a retry; the fifth leaves 0 and
    // refuses with "attempts". The shared secret is kept between tries, since the next code
    // derives its keys from it.
    rec->attemptsLeft -= 1;
    if (rec->attemptsLeft > 0) {
      rec->phase = Phase::pairing;
      rec->pending.reset();
      sendTo(rec, authRetryCommand(rec->attemptsLeft));
      if (isCurrent(rec) && rec->phase == Phase::pairing) publishPrompt(rec);
      // Completed last: the resumed caller may submit again at once and must find the phase back
      // at pairing.
      if (submission) submission->complete(PairSubmitResult::wrong);
      co_return;
    }
    logLine(QStringLiteral("[auth] ") + logSafe(rec->name) + QStringLiteral(": go sai ma qua ") +
            QString::number(kMaxAttempts) + QStringLiteral(" lan"));
    fail(rec, QStringLiteral("attempts"));
  } catch (...) {
    if (!life.expired() && isCurrent(rec)) fail(rec, QStringLiteral("identity"));
    if (submission) submission->complete(PairSubmitResult::failed);
  }
}

// Checks the tablet's Finished value once per record; later ones are ignored. The link is already
// active by then, so a wrong or malformed value closes a session that had been accepted.
void SessionAuthHost::onFin(const RecordPtr& rec, const nlohmann::ordered_json& msg) {
  if (rec->phase != Phase::verified || rec->finExamined || !rec->keys) return;
  rec->finExamined = true;
  const auto fin = authBytes(msg, "fin", 32);
  QByteArray expected = rec->keys->finished(QString::fromLatin1(kAuth2RoleTablet));
  const bool right = fin && constantTimeEqual(*fin, expected);
  wipeBytes(expected);
  // Nothing more is checked with the session keys; the codec holds its own.
  rec->keys.reset();
  if (right) return;
  logLine(QStringLiteral("[auth] ") + logSafe(rec->name) + QStringLiteral(": Finished cua tablet SAI -> dong"));
  fail(rec, QStringLiteral("identity"));
}

void SessionAuthHost::onCodeEntryTimeout(const RecordPtr& rec) {
  // Both phases count, because this timer keeps running while a code is being checked.
  if (!isCurrent(rec) || (rec->phase != Phase::pairing && rec->phase != Phase::pake)) return;
  logLine(QStringLiteral("[auth] ") + logSafe(rec->name) + QStringLiteral(": het gio nhap ma"));
  fail(rec, QStringLiteral("timeout"), true, true);
}

void SessionAuthHost::onCodeTimeout(const RecordPtr& rec) {
  if (!isCurrent(rec) || rec->phase != Phase::pake) return;
  logLine(QStringLiteral("[auth] ") + logSafe(rec->name) + QStringLiteral(": tablet khong tra loi AUTH2_PAKE_A"));
  fail(rec, QStringLiteral("timeout"), true, true);
}

// ---- user actions --------------------------------------------------------------------------

void SessionAuthHost::cancelPairing() {
  if (!pairingLink_) return;
  const auto it = records_.find(pairingLink_);
  if (it == records_.end()) return;
  const RecordPtr rec = it->second;
  logLine(QStringLiteral("[auth] ") + logSafe(rec->name) + QStringLiteral(": nguoi dung huy nhap ma"));
  fail(rec, QStringLiteral("declined"), true, true);
}

QCoro::Task<> SessionAuthHost::blockPairing() {
  if (!pairingLink_) co_return;
  const auto it = records_.find(pairingLink_);
  if (it == records_.end()) co_return;
  const RecordPtr rec = it->second;
  const QString id = rec->id;
  const QString name = rec->name;
  logLine(QStringLiteral("[auth] ") + logSafe(name) + QStringLiteral(": nguoi dung chan may nay"));
  // Refused before the block is stored, so the prompt closes and a waiting submitCode() returns
  // without waiting for the store.
  fail(rec, QStringLiteral("blocked"), false, false);
  try {
    co_await blocked().block(id, name);
  } catch (...) {
    // The block list keeps the entry in memory; a failed write is its concern.
  }
}

// Keeps a code for 180 seconds of monotonic time: set at 10000 ms, it lapses at 190000. A new code
// replaces the old one, while an input without six digits leaves the old one in place.
void SessionAuthHost::primeCode(const QString& deviceId, const QString& code) {
  const QString digits = authDigitsOnly(code);
  if (digits.size() != 6) return;
  primed_[deviceId] = Primed{digits, clock_.nowMs() + kPrimedCodeMs};
}

void SessionAuthHost::reject(DeviceLink* link) {
  const auto it = records_.find(link);
  if (it == records_.end()) return;
  // Works in whatever phase the record is, a verified session included; a record that has already
  // failed is left as it is.
  fail(it->second, QStringLiteral("forgotten"));
}

// ---- refusal and bookkeeping ---------------------------------------------------------------

void SessionAuthHost::wipeSecrets(Record& rec) {
  wipeBytes(rec.sharedSecret);
  rec.sharedSecret.clear();
  rec.keys.reset();
  rec.ephemeral.reset();
  rec.party.reset();
}

bool SessionAuthHost::hasPrimedCode(const QString& id) const {
  const auto it = primed_.find(id);
  return it != primed_.end() && it->second.untilMs > clock_.nowMs();
}

// True means the refusal has already been sent, so the caller must stop there.
bool SessionAuthHost::refusedWhileBlockListUnreadable(const RecordPtr& rec, bool trusted) {
  if (rec->wired || trusted || blocked().readable() || hasPrimedCode(rec->id)) return false;
  logLine(QStringLiteral("[auth] ") + logSafe(rec->name) +
          QStringLiteral(": chua doc duoc danh sach chan -> chi nhan may da luu hoac may dang ghep tu PC nay"));
  fail(rec, QStringLiteral("busy"));
  return true;
}

// Stops the timers and marks the record failed but leaves it filed, so commands that still arrive
// find it and are ignored. The open submission is handed back for the caller to complete as its
// last step.
std::shared_ptr<SessionAuthHost::Submission> SessionAuthHost::endRecord(const RecordPtr& rec) {
  rec->timer.reset();
  rec->codeTimer.reset();
  wipeSecrets(*rec);
  rec->phase = Phase::failed;
  // A replaced record must not clear the pairing of the newer record on the same link.
  if (pairingLink_ == rec->link && isCurrent(rec)) clearPairing();
  return std::exchange(rec->pending, nullptr);
}

void SessionAuthHost::fail(const RecordPtr& rec, const QString& reason, bool cooldown, bool report) {
  // One refusal per record: later failures send nothing and do not restart the close timer.
  if (rec->phase == Phase::failed) return;
  auto pending = endRecord(rec);
  if (cooldown) cooldowns_[rec->id] = clock_.nowMs() + kCooldownMs;
  sendTo(rec, authFailCommand(reason));
  logLine(QStringLiteral("[auth] ") + logSafe(rec->name) + QStringLiteral(": tu choi (") + reason + QLatin1Char(')'));
  if (report && fns_.onAuthRejected) fns_.onAuthRejected(rec->name, reason);
  // The send or the handler may have dropped the record. Where it is still current it owns the
  // close timer, and forget() resets that timer, so the raw link pointer is not used after the
  // link has gone.
  if (isCurrent(rec)) {
    DeviceLink* link = rec->link;
    rec->timer = clock_.schedule(kCloseDelayMs, false, [this, link] {
      if (fns_.closeLink) fns_.closeLink(link);
    });
  }
  if (pending) pending->complete(PairSubmitResult::failed);
}

void SessionAuthHost::forget(DeviceLink* link) {
  const auto it = records_.find(link);
  if (it == records_.end()) return;
  const RecordPtr rec = it->second;
  // Erased first, so that coroutines still waiting on this record see it as no longer current; the
  // local copy keeps it alive until the end of the function.
  records_.erase(it);
  rec->timer.reset();
  rec->codeTimer.reset();
  wipeSecrets(*rec);
  auto pending = std::exchange(rec->pending, nullptr);
  if (pairingLink_ == link) clearPairing();
  if (pending) pending->complete(PairSubmitResult::failed);
}

void SessionAuthHost::onLinkGone(DeviceLink* link) { forget(link); }

void SessionAuthHost::dispose() {
  disposed_ = true;
  // Submissions are collected and completed after the loop, because a resumed caller may call back
  // into the host while records_ is being walked.
  std::vector<std::shared_ptr<Submission>> pending;
  for (auto& [link, rec] : records_) {
    rec->timer.reset();
    rec->codeTimer.reset();
    wipeSecrets(*rec);
    if (rec->pending) pending.push_back(std::exchange(rec->pending, nullptr));
  }
  records_.clear();
  pairingLink_ = nullptr;
  prompt_.reset();
  for (auto& p : pending) p->complete(PairSubmitResult::failed);
}

void SessionAuthHost::pruneCooldowns() {
  const qint64 now = clock_.nowMs();
  for (auto it = cooldowns_.begin(); it != cooldowns_.end();) {
    // An entry whose end equals the present moment is already over: one set at 50000 ms ends at
    // 60000 and is removed at 60000.
    it = it->second <= now ? cooldowns_.erase(it) : std::next(it);
  }
}

void SessionAuthHost::clearPairing() {
  // Reset before the signal, so a listener that calls submitCode() from promptChanged gets none.
  pairingLink_ = nullptr;
  clearPrompt();
}

// ---- prompt --------------------------------------------------------------------------------

void SessionAuthHost::publishPrompt(const RecordPtr& rec) {
  prompt_ = PairingPrompt{rec->id, rec->name, rec->kind, rec->attemptsLeft, rec->deadlineMs};
  // Emitted even if the prompt is unchanged, as after an input without six digits, so the screen
  // hears about that as well.
  Q_EMIT promptChanged();
}

void SessionAuthHost::clearPrompt() {
  if (!prompt_) return;
  prompt_.reset();
  Q_EMIT promptChanged();
}

}  // namespace app
