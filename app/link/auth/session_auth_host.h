#pragma once
// Host side of the AUTH2 handshake for every device link: trust and block decisions,
// code pairing with its prompt, cooldowns and primed codes.
#include "app/common/clock.h"
#include "app/link/auth/cpace.h"
#include "app/link/auth/handshake2.h"
#include "app/link/auth/session_auth_messages.h"
#include "app/link/transport/transport.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace app {

class DeviceIdentity;
class WdTrustStore;
class BlockedDevices;

// Outcome of one typed code.
enum class PairSubmitResult { none, ok, wrong, failed };
// "PairSubmitResult." followed by the member name.
QString pairSubmitResultText(PairSubmitResult result);

// What the code-entry screen shows.
struct PairingPrompt {
  QString deviceId;
  QString deviceName;
  TransportKind kind = TransportKind::wifiLan;
  int attemptsLeft = 0;
  qint64 deadlineMs = 0;  // end of code entry, wall-clock milliseconds since the epoch

  bool operator==(const PairingPrompt&) const = default;
};

// Where the authentication host takes its identity and the two lists from; empty members mean
// the process-wide instances.
struct SessionAuthStores {
  DeviceIdentity* identity = nullptr;
  WdTrustStore* trust = nullptr;
  BlockedDevices* blocked = nullptr;
};

class SessionAuthHost : public QObject {
  Q_OBJECT

 public:
  // What the owner gives the host.
  struct Functions {
    // Sends a command on the link's control codec.
    std::function<void(DeviceLink* link, const QString& command)> send;
    std::function<void(DeviceLink* link)> closeLink;
    // Activates the link with its session keys; paired is true after a code; remembered is
    // false when the device is not on the trust list (storing it failed or was not allowed).
    std::function<void(DeviceLink* link, const Auth2Keys& keys, bool paired, bool remembered)> onAuthenticated;
    std::function<void(const QString& line)> log;
    // The owner's change signal (device lists refresh).
    std::function<void()> notify;
    std::function<void(const QString& deviceName, const QString& reason)> onAuthRejected;
    // A device on the USB cable was trusted without a code.
    std::function<void(const QString& deviceName)> onSaved;
    // True while another pairing flow of the host is open.
    std::function<bool()> busy;
  };

  using Stores = SessionAuthStores;

  static constexpr qint64 kHelloTimeoutMs = 4'000;
  static constexpr qint64 kCodeEntryMs = 120'000;
  static constexpr qint64 kCodeAnswerMs = 10'000;
  static constexpr qint64 kCooldownMs = 10'000;
  static constexpr qint64 kCloseDelayMs = 150;
  static constexpr qint64 kPrimedCodeMs = 180'000;
  static constexpr int kMaxAttempts = 5;

  explicit SessionAuthHost(Functions functions, Clock& clock = Clock::system(),
                           SessionAuthStores stores = SessionAuthStores(), QObject* parent = nullptr);
  ~SessionAuthHost() override;
  SessionAuthHost(const SessionAuthHost&) = delete;
  SessionAuthHost& operator=(const SessionAuthHost&) = delete;

  // Starts authentication on a newly connected link. `wired` is the owner's mark for the USB
  // accessory link; it alone makes a link wired.
  void begin(DeviceLink* link, bool wired, const QString& deviceId, TransportKind kind, const QString& name);
  // True when the command is an authentication command (also when it is ignored).
  bool handle(DeviceLink* link, const QString& command);
  // The code the user typed for the device that is pairing.
  QCoro::Task<PairSubmitResult> submitCode(QString typed);
  // The user closed the code entry.
  void cancelPairing();
  // The user blocked the device that is asking to pair.
  QCoro::Task<> blockPairing();
  // A code typed in advance for that device.
  void primeCode(const QString& deviceId, const QString& code);
  // The user forgot the link's device.
  void reject(DeviceLink* link);
  // Forgets the link's authentication; sends nothing.
  void onLinkGone(DeviceLink* link);
  // Stops everything.
  void dispose();

  // The current pairing prompt, if any; promptChanged follows every publication.
  const std::optional<PairingPrompt>& prompt() const { return prompt_; }

  // True while the link has a record (in any phase).
  bool hasRecord(DeviceLink* link) const { return records_.count(link) != 0; }

 Q_SIGNALS:
  // The prompt was published again or set to none.
  void promptChanged();

 private:
  enum class Phase { hello, checking, pairing, pake, verified, failed };

  // Completion of one submitted code, awaited by submitCode. Copies share one state, since
  // the coroutine machinery may await a copy.
  class Submission {
   public:
    void complete(PairSubmitResult result);
    bool await_ready() const noexcept { return state_->result.has_value(); }
    void await_suspend(std::coroutine_handle<> waiter) noexcept { state_->waiter = waiter; }
    PairSubmitResult await_resume() const noexcept { return state_->result.value_or(PairSubmitResult::failed); }

   private:
    struct State {
      std::optional<PairSubmitResult> result;
      std::coroutine_handle<> waiter;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
  };

  struct Record {
    DeviceLink* link = nullptr;
    QString id;
    QString name;
    TransportKind kind = TransportKind::wifiLan;
    bool wired = false;
    Phase phase = Phase::hello;
    std::optional<Auth2Ephemeral> ephemeral;
    std::optional<Auth2HelloFields> hello;
    QByteArray transcript;
    QByteArray sharedSecret;
    QByteArray deviceKey;
    std::optional<Auth2Keys> keys;
    bool finExamined = false;
    std::optional<CpaceParty> party;
    std::shared_ptr<Submission> pending;
    int attemptsLeft = kMaxAttempts;
    qint64 deadlineMs = 0;
    std::unique_ptr<TimerHandle> timer;
    std::unique_ptr<TimerHandle> codeTimer;
  };
  using RecordPtr = std::shared_ptr<Record>;

  DeviceIdentity& identity() const;
  WdTrustStore& trust() const;
  BlockedDevices& blocked() const;

  bool isCurrent(const RecordPtr& rec) const;
  void forget(DeviceLink* link);
  // report: call onAuthRejected.
  void fail(const RecordPtr& rec, const QString& reason, bool cooldown = false, bool report = true);
  std::shared_ptr<Submission> endRecord(const RecordPtr& rec);
  // Wipes and drops the record's secrets (shared secret, session keys, ephemeral key, party).
  static void wipeSecrets(Record& rec);
  // While the block list cannot be read, only devices on the trust list, on the cable or
  // being paired from this PC (a valid primed code) get through; refuses and logs the others.
  bool refusedWhileBlockListUnreadable(const RecordPtr& rec, bool trusted);
  bool hasPrimedCode(const QString& id) const;
  void publishPrompt(const RecordPtr& rec);
  void clearPrompt();
  void clearPairing();
  void pruneCooldowns();
  void logLine(const QString& line) const;
  void sendTo(const RecordPtr& rec, const QString& command) const;

  QCoro::Task<> sendHello(RecordPtr rec);
  QCoro::Task<> onHelloTimeout(RecordPtr rec);
  QCoro::Task<> onProof(RecordPtr rec, nlohmann::ordered_json proof);
  QCoro::Task<> onPakeB(RecordPtr rec, nlohmann::ordered_json answer);
  void onFin(const RecordPtr& rec, const nlohmann::ordered_json& msg);
  void onCodeEntryTimeout(const RecordPtr& rec);
  void onCodeTimeout(const RecordPtr& rec);

  Functions fns_;
  Clock& clock_;
  Stores stores_;
  std::shared_ptr<char> life_;
  bool disposed_ = false;
  std::map<DeviceLink*, RecordPtr> records_;
  std::map<QString, qint64> cooldowns_;  // device id -> end (monotonic ms)
  struct Primed {
    QString code;
    qint64 untilMs = 0;  // monotonic ms
  };
  std::map<QString, Primed> primed_;
  DeviceLink* pairingLink_ = nullptr;
  std::optional<PairingPrompt> prompt_;
};

}  // namespace app
