#pragma once
// The owner's side of link admission and authentication: the accept functions with
// their refusal reason, and the per-link codec records that carry a link from its
// connection through authentication to activation.
#include "app/common/clock.h"
#include "app/link/auth/handshake2.h"
#include "app/link/auth/session_auth_messages.h"
#include "app/link/transport/transport.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace app {

class ControlCodec;
class SessionAuthHost;
class SessionManager;

// Decides whether an arriving device gets a link.
class LinkAdmission {
 public:
  struct Inputs {
    SessionManager* sessions = nullptr;       // tethering prefix, group role, registered sessions
    std::function<bool()> usbEnabled;         // USB route switch
    std::function<bool()> lanEnabled;         // local-network route switch
    std::function<bool()> wifiDirectEnabled;  // Wi-Fi Direct route switch
    std::function<int()> pendingLinks;        // links connected and not yet authenticated or gone
    // True when a 192.168.137.x address is the PC's own Wi-Fi Direct group; the sessions' flag
    // when not given.
    std::function<bool()> pcRunsGroup;
    std::function<void(const QString& line)> log;
  };

  static constexpr int kMaxPendingLinks = 7;  // more than this many waiting: "BUSY"
  static constexpr int kFreeSessionsBelow = 3;

  explicit LinkAdmission(Inputs inputs);

  // The accept function of the TCP and reverse-dial transports.
  bool acceptTcp(const QString& deviceId, const QString& name, const QString& remoteHost);
  // The accept function of the USB transport.
  bool acceptUsb(const QString& deviceId, const QString& name, const QString& remoteHost = {});
  bool roomFor(const QString& deviceId);
  // The reason recorded by the last refusal: "ROUTE_OFF", "BUSY" or "MAX_DEVICES".
  QString rejectReason() const { return reason_; }

  AcceptFunction tcpAcceptFunction();
  AcceptFunction usbAcceptFunction();
  RejectReasonFunction rejectReasonFunction();

 private:
  Inputs in_;
  QString reason_;
};

// Per-link records of the owner: the link's control codec, the count of clear commands that
// came before authentication (never run, so never kept), and the switch to secure mode on
// success. A record lives while its link is connected; it is found by the live link, so the
// address of a freed link never reaches another link's record. The codec is shared: a session
// that uses it keeps it after its link's record is gone.
class AuthLinks {
 public:
  struct Functions {
    // Derives the route of a remote host (tethering prefix and group role applied).
    std::function<TransportKind(const QString& remoteHost)> kindOf;
    // Registers the device's session; false when no session is free.
    std::function<bool(DeviceLink* link)> registerSession;
    // Sends the initial state commands after activation; the last is the channel ports text.
    std::function<void(DeviceLink* link)> sendInitialCommands;
    // The session is active (after the initial commands and the log lines); sealed commands
    // that came early are dispatched after it.
    std::function<void(DeviceLink* link, bool paired)> activated;
    // A command of an active link that authentication did not take.
    std::function<void(DeviceLink* link, const QString& command)> dispatch;
    std::function<void(DeviceLink* link)> closeLink;
    std::function<void(const QString& line)> log;
  };

  static constexpr qint64 kCloseDelayMs = 150;
  // Pings answered per link and second before authentication; more are dropped.
  static constexpr int kPingsPerSecond = 4;
  static constexpr qint64 kPingWindowMs = 1'000;

  explicit AuthLinks(Functions functions, Clock& clock = Clock::system());
  ~AuthLinks();
  AuthLinks(const AuthLinks&) = delete;
  AuthLinks& operator=(const AuthLinks&) = delete;

  // The authentication host these records feed; set once, before the first link.
  void setAuthHost(SessionAuthHost* host) { auth_ = host; }

  // A link connected: makes its codec and pending record, then starts authentication.
  void attach(const DeviceLinkPtr& link);
  // The link is gone: forgets its authentication and its record; the codec is disposed once
  // no session holds it.
  void detach(DeviceLink* link);

  // The send function of the authentication host: the pending codec, else the active one.
  void send(DeviceLink* link, const QString& command);
  // The activation of the authentication host (onAuthenticated). remembered is false when
  // the device could not be stored in the trust list.
  void activate(DeviceLink* link, const Auth2Keys& keys, bool paired, bool remembered);

  int pendingCount() const;
  bool isPending(DeviceLink* link) const;
  bool isActive(DeviceLink* link) const;
  // The codec of a link in any state, or null.
  std::shared_ptr<ControlCodec> codecOf(DeviceLink* link) const;

  // Disposes the codec of every record; nothing is activated afterwards.
  void dispose();

 private:
  enum class State { pending, activating, active, closing };
  struct CodecDeleter {
    void operator()(ControlCodec* codec) const;
  };
  struct Entry {
    std::weak_ptr<DeviceLink> link;
    QString name;
    State state = State::pending;
    std::shared_ptr<ControlCodec> codec;
    qint64 clearDropped = 0;  // clear commands received before authentication
    qint64 pingWindowStart = 0;
    int pingsInWindow = 0;
    bool pingsDropped = false;
    QStringList opened;  // sealed commands opened while switching to secure mode
    std::unique_ptr<TimerHandle> closeTimer;
  };

  // Records are numbered in attach order; a number is never given twice.
  using Key = quint64;
  using Entries = std::map<Key, std::unique_ptr<Entry>>;

  // The record of a connected link; end() for any other.
  Entries::iterator find(const DeviceLink* link);
  Entries::const_iterator find(const DeviceLink* link) const;
  bool holds(const DeviceLink* link) const { return find(link) != entries_.end(); }
  // The connected link of a record, or null.
  DeviceLinkPtr linkOf(Key key) const;
  void onCommand(Key key, const QString& command);
  // Answers within the rate limit; later pings of the window are dropped.
  void answerPing(Entry& entry, const QString& command);
  void routeActive(DeviceLink* link, const QString& command);

  Functions fns_;
  Clock& clock_;
  SessionAuthHost* auth_ = nullptr;
  Entries entries_;
  Key nextKey_ = 1;
  bool disposed_ = false;
  // The codecs' callbacks outlive these records when a session keeps a codec.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app
