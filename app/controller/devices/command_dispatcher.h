#pragma once
// The commands of authenticated devices, each turned into an action of the controller.
#include "app/common/async.h"
#include "app/common/rate_gate.h"
#include "app/controller/core/controller_context.h"
#include "app/link/session/session_manager.h"

#include <QLatin1String>
#include <QObject>
#include <QString>

#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>

namespace app {

// The screen holder's playback figures from "SCREEN_STATS:".
struct ClientStats {
  qint64 received = 0;
  qint64 rendered = 0;
  qint64 decodeUs = 0;
  qint64 pingMs = 0;
  qint64 prevReceived = -1;
  qint64 prevRendered = -1;
  qint64 lastReportAt = 0;  // monotonic ms
  qint64 lastLogAt = 0;     // monotonic ms
  std::optional<int> renderedFps;
};

class CommandDispatcher {
 public:
  static constexpr qint64 kRevDiagQuietMs = 60'000;
  static constexpr qint64 kClientLogEveryMs = 5'000;
  static constexpr qint64 kDiagServedNoticeMs = 4'000;
  // "INPUT:" lines re-read the virtual HID health at most this often.
  static constexpr qint64 kTouchHealthEveryMs = 5'000;

  // What one device's commands may take of one turn of the event loop. Past either bound its
  // further commands wait, in arrival order, for the next turns, so one device never holds up
  // the window or the other devices.
  static constexpr int kTurnCommands = 64;
  static constexpr qint64 kTurnBudgetNs = 4'000'000;
  // Commands one device may have waiting, its control commands and its "INPUT:" lines each.
  // Past it a full input queue makes room by dropping a pointer move that the next waiting line
  // overtakes (a new move overtakes the last waiting one), so the latest position always lands;
  // presses, releases, touches and pens never go that way. Only when nothing can go is the new
  // line dropped, as is a control command past the limit. Control commands wait apart from the
  // input and run before it: a flood of input never drops or holds up a PING or a STOP.
  static constexpr int kMaxWaiting = 1024;
  static constexpr qint64 kDropLogEveryMs = 5'000;

  enum class Match { whole, prefix };
  // How a command merges with the device's waiting ones. same: a repeat of the last waiting
  // command is that command; latest: a waiting report of the same row is replaced by the newer,
  // which waits at the end.
  enum class Merge { none, same, latest };
  // Who may send a command. A holder row acts only for the device that holds that stream
  // and is silently ignored for any other; namedHolder rows check the stream they name.
  enum class From { any, screenHolder, cameraHolder, audioHolder, micHolder, namedHolder };
  using Handler = void (CommandDispatcher::*)(const QString& deviceId, const QString& command);
  struct Row {
    QLatin1String text;
    Match match;
    From from;
    Handler handler;  // none: the command is taken here but its feature is not part of the program yet
    Merge merge = Merge::none;
    // Its follow-up runs once at a time per device: a repeat meanwhile runs when it has ended.
    bool once = false;
  };
  // The vocabulary in dispatch order; the first row that matches takes the command.
  static std::span<const Row> table();

  explicit CommandDispatcher(ControllerContext& ctx);
  ~CommandDispatcher();

  // Never throws: a failing action is logged. Runs the command now, or on a later turn once the
  // device has used its share of this one.
  void onCommand(const QString& deviceId, const QString& command);
  // Drops what the device's link left waiting and unfinished (the link ended or was replaced).
  void forgetDevice(const QString& deviceId);
  // The device's commands waiting for a later turn.
  int waitingOf(const QString& deviceId) const;
  // Logs why a device's request to be dialled was ignored, at most once a minute per device.
  void revDiag(const QString& deviceId, const QString& reason);
  // The screen holder's brightness report: taken while the tablet's brightness is automatic.
  void onTabletBrightnessState(qint64 value);
  // Sends the text to the device that holds the camera; nothing without one.
  void sendToCamera(const QString& command);
  // The diagnostics link that serves the host's diagnostics to devices.
  std::unique_ptr<DiagPeerLink> makeDiag();

  ClientStats clientStats;
  // A new stream starts counting its frames from zero.
  void resetFrameCounts();
  // Decoder and camera flags each device announced in "SCREEN_CAPS:".
  const std::map<QString, std::map<QString, bool>>& screenCapsOf() const { return screenCapsOf_; }

 private:
  struct Waiting {
    QString command;
    int row = -1;
    bool move = false;  // an "INPUT:" line of mouse moves only
  };
  // One device's commands waiting for a later turn, and its use of the current turn.
  struct DeviceTurns {
    std::list<Waiting> waiting;  // control commands
    std::list<Waiting> input;    // "INPUT:" lines
    std::map<int, std::list<Waiting>::iterator> latestOf;  // row → its waiting report (Merge::latest)
    quint64 turn = 0;
    int used = 0;
    qint64 usedNs = 0;
    int dropped = 0;
  };
  using FollowUpKey = std::pair<QString, int>;  // device id, row

  static int rowOf(const QString& command);
  static bool isInput(int row);
  // The "INPUT:" line holds mouse moves and nothing else.
  static bool isPointerMove(QStringView command);
  // Drops a waiting move that a later one overtakes; false when none can go.
  static bool makeRoomForInput(std::list<Waiting>& input, bool move);
  // Counts a command dropped for want of room, and says so now and then.
  void dropped(const QString& deviceId, DeviceTurns& turns);
  // The device may run one more command in this turn.
  bool hasRoom(DeviceTurns& turns) const;
  void run(const QString& deviceId, const QString& command, int row);
  void enqueue(const QString& deviceId, DeviceTurns& turns, const QString& command, int row);
  // Marks the end of this turn; the next one runs what waits.
  void scheduleTurn();
  void nextTurn();
  void dispatch(const QString& deviceId, const QString& command, int row);
  // A follow-up of the command being dispatched; tracked when its row runs once at a time.
  void spawnFollowUp(QCoro::Task<> task);
  QCoro::Task<void> trackFollowUp(FollowUpKey key, quint64 token, QCoro::Task<> task);
  // Asks for the stream unless this device's start of it is still under way.
  void requestStream(const QString& deviceId, StreamFunction function);
  bool startUnderWay(const QString& deviceId, StreamFunction function) const;
  // Refreshes the encoder's figures, then signals a change; one refresh at a
  // time, and reports that come meanwhile ask for one more after it.
  void requestHostStats();
  QCoro::Task<void> refreshHostStats();
  // The device's pacing figures go to the stream engine, one call at a time; the
  // latest figures wait while a call is out.
  struct PaceFigures {
    int age, ageP95, dup, skip, vs, dec;
  };
  void sendPaceFeedback(const PaceFigures& figures);
  QCoro::Task<void> flushPaceFeedback();
  bool allowed(From from, const QString& deviceId) const;

  void onDiag(const QString& deviceId, const QString& command);
  void onByeUser(const QString& deviceId, const QString& command);
  void onP2p(const QString& deviceId, const QString& command);
  void onRoutesAllow(const QString& deviceId, const QString& command);
  void onPing(const QString& deviceId, const QString& command);
  void onVirtualTouchEnable(const QString& deviceId, const QString& command);
  void onPenCurve(const QString& deviceId, const QString& command);
  void onTouchKeyboard(const QString& deviceId, const QString& command);
  void onInput(const QString& deviceId, const QString& command);
  void onVirtualTouchCheck(const QString& deviceId, const QString& command);
  void onTabletBrightState(const QString& deviceId, const QString& command);
  void onStartScreen(const QString& deviceId, const QString& command);
  void onStartCamera(const QString& deviceId, const QString& command);
  void onStartAudio(const QString& deviceId, const QString& command);
  void onStartMic(const QString& deviceId, const QString& command);
  void onStopAudio(const QString& deviceId, const QString& command);
  void onStopMic(const QString& deviceId, const QString& command);
  void onAudioVolume(const QString& deviceId, const QString& command);
  void onMicDspState(const QString& deviceId, const QString& command);
  void onMicGain(const QString& deviceId, const QString& command);
  void onCancelRequest(const QString& deviceId, const QString& command);
  void onRequestIdr(const QString& deviceId, const QString& command);
  void onCursorResync(const QString& deviceId, const QString& command);
  void onStopScreen(const QString& deviceId, const QString& command);
  void onScreenStats(const QString& deviceId, const QString& command);
  void onScreenRefresh(const QString& deviceId, const QString& command);
  void onScreenPanel(const QString& deviceId, const QString& command);
  void onScreenPhys(const QString& deviceId, const QString& command);
  void onScreenCaps(const QString& deviceId, const QString& command);
  void onStopCamera(const QString& deviceId, const QString& command);
  void onCameraCaps(const QString& deviceId, const QString& command);
  void onCameraModes(const QString& deviceId, const QString& command);
  void onCameraLenses(const QString& deviceId, const QString& command);
  void onCameraState(const QString& deviceId, const QString& command);
  void onCameraShot(const QString& deviceId, const QString& command);
  void onCameraRecord(const QString& deviceId, const QString& command);
  void onCameraSaveTarget(const QString& deviceId, const QString& command);
  void onCameraUnavailable(const QString& deviceId, const QString& command);
  void onMediaBlocked(const QString& deviceId, const QString& command);
  void onCameraDiag(const QString& deviceId, const QString& command);

  // The display name of the device's link; "máy Android" without one.
  QString linkName(const QString& deviceId) const;

  ControllerContext& ctx_;
  std::map<QString, std::map<QString, bool>> screenCapsOf_;
  RateGate revDiagLoggedAt_{kRevDiagQuietMs};
  // When an "INPUT:" line last started a virtual-touch health check (monotonic ms).
  qint64 touchHealthCheckedAt_ = 0;
  bool hostStatsOut_ = false, hostStatsAgain_ = false;
  bool paceOut_ = false;
  std::optional<PaceFigures> paceWaiting_;

  std::map<QString, DeviceTurns> turns_;
  quint64 turn_ = 1;
  bool turnScheduled_ = false;
  RateGate dropLoggedAt_{kDropLogEveryMs};
  // Follow-ups under way (with the token of the one running) and the latest repeat of each.
  std::map<FollowUpKey, quint64> followUps_;
  std::map<FollowUpKey, QString> followUpAgain_;
  quint64 nextFollowUpToken_ = 1;
  std::optional<FollowUpKey> dispatching_;
  // Who asked last for each stream, and in which turn.
  std::map<StreamFunction, std::pair<QString, quint64>> lastStarter_;
  // Later turns run on the loop through this object; gone with the dispatcher.
  std::unique_ptr<QObject> turnContext_;
  Lifetime alive_;
};

}  // namespace app
