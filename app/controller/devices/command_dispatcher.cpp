/*
 * Takes the text commands a device sends, finds the table row each one matches and runs that row's
 * handler, which mostly hands the parsed text to another part of the controller. A command runs at
 * once while its device has room in the current turn; otherwise it waits in one of two per-device
 * queues, control or input, that nextTurn drains from the event loop. The row also says who may
 * send the command, how waiting repeats merge, and whether a second run must wait for the
 * asynchronous work of the first. That work goes through spawnFollowUp, which remembers device and
 * row until it ends. Handlers may end a session and erase its records, so queue records are looked
 * up again after each run.
 */
#include "app/controller/devices/command_dispatcher.h"

#include "app/controller/audio/audio_settings.h"
#include "app/controller/audio/audio_streams.h"
#include "app/controller/camera/camera_capture.h"
#include "app/controller/camera/camera_stream.h"
#include "app/controller/diag/diag_reports.h"
#include "app/controller/core/notice_queue.h"
#include "app/controller/display/virtual_display.h"
#include "app/controller/input/touch_settings.h"
#include "app/controller/routes/route_upkeep.h"
#include "app/controller/streams/screen_stream.h"
#include "app/controller/streams/stream_requests.h"
#include "app/controller/wfd/wifi_direct_upkeep.h"
#include "app/l10n/bidi.h"
#include "app/link/diag/diag_peer_link.h"
#include "app/link/messages/camera_capture_messages.h"
#include "app/link/messages/camera_control_messages.h"
#include "app/link/messages/device_control_messages.h"
#include "app/link/session/stream_switch_gate.h"
#include "app/link/wfd/p2p_upgrade_host.h"
#include "app/services/desktop/devices/input_injector_client.h"
#include "app/services/desktop/devices/pen_curve.h"
#include "app/services/desktop/devices/virtual_hid_health.h"
#include "app/services/screen/stream_engine.h"

#include <QStringList>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <vector>

namespace app {
namespace {

// A device's figure as the plugin's int, clamped.
int clampInt(qint64 value) {
  // Both limits are widened to qint64 for the comparison, so the cast can no longer change the
  // value: 3,000,000,000 becomes 2,147,483,647.
  return static_cast<int>(std::clamp<qint64>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}


using Match = CommandDispatcher::Match;
using From = CommandDispatcher::From;
using D = CommandDispatcher;

// Without white space at either end; most texts have none.
inline QStringView trimmedView(QStringView text) {
  // Only printable ASCII counts as plain. A space, a control character or anything beyond ASCII,
  // which may be a Unicode space, sends the text through the full trim.
  const auto plain = [](QChar c) { return c.unicode() > u' ' && c.unicode() < 0x7F; };
  if (text.isEmpty() || (plain(text.front()) && plain(text.back()))) return text;
  return text.trimmed();
}

// The key is the ASCII literal (compared in place, without a call).
template <size_t N>
inline bool isKey(QStringView key, const char16_t (&literal)[N]) {
  // N includes the literal's closing zero, so "recv" has N = 5 and matches keys of length 4.
  if (key.size() != qsizetype(N - 1)) return false;
  for (size_t i = 0; i + 1 < N; ++i)
    if (key[qsizetype(i)].unicode() != literal[i]) return false;
  return true;
}

// The trimmed text as a decimal integer (an optional sign, then digits); 0 when it is
// not one or does not fit.
qint64 intOrZero(QStringView text) {
  // "+12" and " 12 " give 12, "-7" gives -7; "12a", "-" and an empty text give 0, so a caller
  // cannot tell a bad value from a real zero.
  text = trimmedView(text);
  qsizetype i = 0;
  const bool negative = !text.isEmpty() && text[0] == u'-';
  if (!text.isEmpty() && (text[0] == u'-' || text[0] == u'+')) ++i;
  if (i == text.size()) return 0;
  // Eighteen digits reach at most 999,999,999,999,999,999, well below the qint64 limit of about
  // 9.22e18, so this path needs no check per digit.
  if (text.size() - i <= 18) {  // cannot overflow
    qint64 v = 0;
    for (; i < text.size(); ++i) {
      const char16_t c = text[i].unicode();
      if (c < u'0' || c > u'9') return 0;
      v = v * 10 + (c - u'0');
    }
    return negative ? -v : v;
  }
  // Accumulated negatively, so the smallest value fits too.
  qint64 v = 0;
  constexpr qint64 kMin = std::numeric_limits<qint64>::min();
  for (; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    if (c < u'0' || c > u'9') return 0;
    const int digit = c - u'0';
    // Tests before multiplying, since signed overflow is undefined. With v = -922337203685477580
    // the digit 8 passes and gives exactly the minimum, while the digit 9 makes the bound
    // -922337203685477579 and the text counts as 0.
    if (v < (kMin + digit) / 10) return 0;
    v = v * 10 - digit;
  }
  if (negative) return v;
  // The minimum has no positive counterpart in qint64, so 9223372036854775808 without a minus sign
  // does not fit and gives 0.
  return v == kMin ? 0 : -v;
}

// Calls take(key, value), both trimmed, for each "key=value" piece of a comma list; pieces
// without exactly one "=" are left out.
template <typename Take>
void forEachKeyValue(QStringView list, Take take) {
  // One pass: each piece ends at a comma or the end, with the first "=" and the count of them.
  const QChar* p = list.data();
  // "a=1,b,c=2=3, d = 4" yields ("a", "1") and ("d", "4"): "b" has no "=", and the third piece has
  // two.
  const qsizetype n = list.size();
  qsizetype start = 0, eq = -1;
  int eqs = 0;
  // The loop runs one step past the last character, so the final piece is closed without a comma.
  // The end is tested first, which keeps p[n] from being read.
  for (qsizetype i = 0; i <= n; ++i) {
    if (i == n || p[i] == u',') {
      if (eqs == 1) take(trimmedView(QStringView(p + start, eq - start)), trimmedView(QStringView(p + eq + 1, i - eq - 1)));
      start = i + 1;
      eqs = 0;
    } else if (p[i] == u'=' && eqs++ == 0) {
      // The count rises at every "=", but only the first position is kept. A position left from an
      // earlier piece does no harm, because eq is read only when this piece counted exactly one.
      eq = i;
    }
  }
}

// Frames per second between two counter readings dt ms apart, kept within int.
int ratePerSecond(qint64 now, qint64 before, qint64 dtMs) {
  // Subtracting as doubles avoids integer overflow with extreme counters. 120 more frames in 2000
  // ms give 60. dtMs must be above zero; the callers check that.
  const double rate = std::round((double(now) - double(before)) * 1000.0 / double(dtMs));
  // The limits are tested before the conversion because turning an out-of-range double into int is
  // undefined.
  if (rate >= double(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (rate <= double(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return int(rate);
}

}  // namespace

// Each row holds the text, how it matches, who may send it, the handler, the merge rule and the
// once flag; a row that leaves out the last ones takes Row's defaults. The index of a row is its
// identity in the queues and follow-up maps, so the table must stay fixed while the program runs.
std::span<const CommandDispatcher::Row> CommandDispatcher::table() {
  using namespace Qt::Literals::StringLiterals;
  // The first matching row wins. A new row whose text begins with the text of an existing prefix
  // row must stand above it, or it is never reached. Handlers cut the prefix off by its length, so
  // a changed text here needs the same change in its handler.
  static const Row rows[] = {
      {"DIAG_"_L1, Match::prefix, From::any, &D::onDiag},
      {"BYE:user"_L1, Match::whole, From::any, &D::onByeUser, Merge::same, true},
      {"ROUTES_ALLOW:"_L1, Match::prefix, From::any, &D::onRoutesAllow, Merge::latest},
      {"P2P_"_L1, Match::prefix, From::any, &D::onP2p},
      {"PING:"_L1, Match::prefix, From::any, &D::onPing},
      {"VTOUCH_ENABLE"_L1, Match::whole, From::any, &D::onVirtualTouchEnable, Merge::same, true},
      {"PEN_CURVE:"_L1, Match::prefix, From::any, &D::onPenCurve, Merge::latest},
      {"TOUCH_KEYBOARD:"_L1, Match::prefix, From::any, &D::onTouchKeyboard, Merge::same},
      {"INPUT:"_L1, Match::prefix, From::screenHolder, &D::onInput},
      {"VTOUCH_CHECK"_L1, Match::whole, From::any, &D::onVirtualTouchCheck, Merge::same, true},
      {"START_SCREEN_STREAM"_L1, Match::whole, From::any, &D::onStartScreen, Merge::same},
      {"CANCEL_STREAM_REQUEST:"_L1, Match::prefix, From::any, &D::onCancelRequest, Merge::same},
      {"REQUEST_IDR"_L1, Match::whole, From::screenHolder, &D::onRequestIdr, Merge::same, true},
      {"CURSOR_RESYNC"_L1, Match::whole, From::screenHolder, &D::onCursorResync, Merge::same, true},
      {"STOP_SCREEN_STREAM"_L1, Match::whole, From::screenHolder, &D::onStopScreen, Merge::same, true},
      {"SCREEN_STATS:"_L1, Match::prefix, From::screenHolder, &D::onScreenStats, Merge::latest},
      {"SCREEN_CAPS:"_L1, Match::prefix, From::any, &D::onScreenCaps, Merge::latest},
      {"SCREEN_REFRESH:"_L1, Match::prefix, From::screenHolder, &D::onScreenRefresh, Merge::latest},
      {"SCREEN_PANEL:"_L1, Match::prefix, From::screenHolder, &D::onScreenPanel, Merge::latest},
      {"SCREEN_PHYS:"_L1, Match::prefix, From::screenHolder, &D::onScreenPhys, Merge::latest},
      {"START_CAMERA_STREAM"_L1, Match::whole, From::any, &D::onStartCamera, Merge::same},
      {"STOP_CAMERA_STREAM"_L1, Match::whole, From::cameraHolder, &D::onStopCamera, Merge::same, true},
      {"START_AUDIO_STREAM"_L1, Match::whole, From::any, &D::onStartAudio, Merge::same},
      {"STOP_AUDIO_STREAM"_L1, Match::whole, From::audioHolder, &D::onStopAudio, Merge::same, true},
      {"AUDIO_VOLUME:pct="_L1, Match::prefix, From::audioHolder, &D::onAudioVolume, Merge::latest},
      {"MIC_DSP_STATE:"_L1, Match::prefix, From::any, &D::onMicDspState},
      {"MIC_GAIN:db="_L1, Match::prefix, From::micHolder, &D::onMicGain, Merge::latest},
      {"START_MIC_STREAM"_L1, Match::whole, From::any, &D::onStartMic, Merge::same},
      {"STOP_MIC_STREAM"_L1, Match::whole, From::micHolder, &D::onStopMic, Merge::same, true},
      {"CAMERA_CAPS:"_L1, Match::prefix, From::cameraHolder, &D::onCameraCaps, Merge::latest},
      {"CAMERA_MODES:"_L1, Match::prefix, From::cameraHolder, &D::onCameraModes, Merge::latest},
      {"CAMERA_LENSES:"_L1, Match::prefix, From::cameraHolder, &D::onCameraLenses, Merge::latest},
      {"CAMERA_STATE:"_L1, Match::prefix, From::cameraHolder, &D::onCameraState, Merge::latest},
      {"CAMERA_SHOT"_L1, Match::whole, From::cameraHolder, &D::onCameraShot, Merge::none, true},
      {"CAMERA_RECORD:"_L1, Match::prefix, From::cameraHolder, &D::onCameraRecord, Merge::none, true},
      {"CAMERA_SAVE_TARGET:"_L1, Match::prefix, From::any, &D::onCameraSaveTarget, Merge::latest},
      {"CAMERA_UNAVAILABLE:"_L1, Match::prefix, From::any, &D::onCameraUnavailable, Merge::same},
      {"MEDIA_BLOCKED:"_L1, Match::prefix, From::namedHolder, &D::onMediaBlocked, Merge::same},
      {"CAMERA_DIAG:"_L1, Match::prefix, From::cameraHolder, &D::onCameraDiag},
      {"TABLET_BRIGHT_STATE:"_L1, Match::prefix, From::screenHolder, &D::onTabletBrightState, Merge::latest},
  };
  return rows;
}

// The clocks start at construction, so the first client log line and the first touch health check
// wait a full interval instead of firing on the first command.
CommandDispatcher::CommandDispatcher(ControllerContext& ctx) : ctx_(ctx), turnContext_(std::make_unique<QObject>()) {
  clientStats.lastReportAt = ctx.clock.nowMs();
  clientStats.lastLogAt = clientStats.lastReportAt;
  touchHealthCheckedAt_ = clientStats.lastReportAt;
}

CommandDispatcher::~CommandDispatcher() = default;

// ---- turns ----

int CommandDispatcher::rowOf(const QString& command) {
  // front() may not be called on an empty string, so this test has to come first.
  if (command.isEmpty()) return -1;
  const QChar first = command.front();
  const auto rows = table();
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    // Most rows differ in their first letter; the full comparison runs only where it does not.
    if (first != QLatin1Char(row.text.front())) continue;
    // A whole row takes no trailing text: "REQUEST_IDR" matches, "REQUEST_IDR:1" does not.
    if (row.match == Match::whole ? command == row.text : command.startsWith(row.text)) return int(i);
  }
  return -1;
}

// Runs the command at once or queues it. Running needs an empty control queue, for input also an
// empty input queue, and room in the turn. With only input waiting, a STOP_SCREEN_STREAM therefore
// still runs at once, while another INPUT: goes to the back of its queue.
void CommandDispatcher::onCommand(const QString& deviceId, const QString& command) {
  const int row = rowOf(command);
  if (row < 0) return;  // matches no row: ignored
  // A turn is posted even when the command runs at once: the turn renews the device's allowance
  // and removes its record when nothing waits.
  scheduleTurn();
  DeviceTurns& turns = turns_[deviceId];
  // A device with commands of the kind waiting keeps their order: the new one waits behind them.
  // Control commands do not wait behind input; input waits behind them.
  const bool input = isInput(row);
  if (turns.waiting.empty() && (!input || turns.input.empty()) && hasRoom(turns)) {
    // The handler may erase this device's record, so turns must not be used after this call.
    run(deviceId, command, row);
    return;
  }
  enqueue(deviceId, turns, command, row);
}

// Tells whether the device may run another command in this turn. The counts are reset here, on the
// first question of a new turn, so nextTurn need not visit every record for that. Time is checked
// only before a command starts, so one slow command can overrun the budget, and the next then
// waits.
bool CommandDispatcher::hasRoom(DeviceTurns& turns) const {
  if (turns.turn != turn_) {
    turns.turn = turn_;
    turns.used = 0;
    turns.usedNs = 0;
  }
  return turns.used < kTurnCommands && turns.usedNs < kTurnBudgetNs;
}

// Runs one command and charges it to the device's turn. Exceptions stop here, so a failing handler
// neither ends the drain loop nor reaches the event loop, and a failed command is charged like any
// other.
void CommandDispatcher::run(const QString& deviceId, const QString& command, int row) {
  const auto began = std::chrono::steady_clock::now();
  try {
    dispatch(deviceId, command, row);
  } catch (const std::exception& e) {
    ctx_.addLog(QStringLiteral("Lỗi xử lý lệnh ") + logSafe(command.left(40)) + QStringLiteral(": ") +
                logSafe(QString::fromUtf8(e.what())));
  } catch (...) {
    ctx_.addLog(QStringLiteral("Lỗi xử lý lệnh ") + logSafe(command.left(40)));
  }
  // Cleared after failures too; otherwise a later spawnFollowUp from outside a once row would be
  // booked under this command.
  dispatching_.reset();
  // The action may have ended the device's session, and its record here with it.
  const auto it = turns_.find(deviceId);
  if (it == turns_.end()) return;
  ++it->second.used;
  // Only the time until the handler returned is charged; what a follow-up does after being
  // suspended is not.
  it->second.usedNs +=
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began).count();
}

// The row number is looked up once and kept, which holds because the table never changes.
bool CommandDispatcher::isInput(int row) {
  static const int inputRow = rowOf(QStringLiteral("INPUT:"));
  return row == inputRow;
}

// Decides whether a waiting input command may give way to a later one: true only when it has at
// least one record and each record is a mouse move. "INPUT:m,1,m,5,6" qualifies; adding
// ";m,1,d,5,6" makes it false, because losing the second record would lose more than a position.
bool CommandDispatcher::isPointerMove(QStringView command) {
  QStringView records = command.mid(qstrlen("INPUT:"));
  bool any = false;
  while (!records.isEmpty()) {
    const qsizetype end = records.indexOf(u';');
    const QStringView piece = trimmedView(end < 0 ? records : records.left(end));
    records = end < 0 ? QStringView() : records.mid(end + 1);
    // Empty pieces, such as the one after a closing ";", are skipped and do not count as records.
    if (piece.isEmpty()) continue;
    // "kind,id,action,x,y,...": a mouse record (neither touch nor pen) whose action is a move.
    const QChar kind = piece.front();
    if (kind == u't' || kind == u'p' || kind == u'e' || kind == u',') return false;
    if (piece.size() < 2 || piece[1] != u',') return false;
    // A missing second comma gives -1 + 1 = 0, which the next test rejects. In "m,1,m,5,6" the
    // comma is at 3 and the action at 4.
    const qsizetype actionAt = piece.indexOf(u',', 2) + 1;
    if (actionAt <= 0 || actionAt + 1 >= piece.size() || piece[actionAt] != u'm' || piece[actionAt + 1] != u',')
      return false;
    if (piece.count(u',') < 4) return false;  // too short to be taken as a record
    any = true;
  }
  return any;
}

// Frees one place in a full input queue without losing anything but a move that another move
// directly follows. Returns false when no such move exists, for example when moves and clicks
// alternate; the caller then drops the new command.
bool CommandDispatcher::makeRoomForInput(std::list<Waiting>& input, bool move) {
  // The new move will stand directly behind the last one, so it can replace it.
  if (move && !input.empty() && input.back().move) {
    input.pop_back();
    return true;
  }
  // Otherwise the oldest move with another move right behind it goes. From move A, move B, click,
  // this removes A; B still gives the position before the click.
  for (auto it = input.begin(); it != input.end(); ++it) {
    const auto next = std::next(it);
    if (next == input.end()) break;
    if (it->move && next->move) {
      input.erase(it);
      return true;
    }
  }
  return false;
}

// Puts a command that cannot run now into its queue. Input gives up moves only when the queue is
// full; control commands merge by their row's rule on every call.
void CommandDispatcher::enqueue(const QString& deviceId, DeviceTurns& turns, const QString& command, int row) {
  if (isInput(row)) {
    const bool move = isPointerMove(command);
    if (int(turns.input.size()) >= kMaxWaiting && !makeRoomForInput(turns.input, move))
      return dropped(deviceId, turns);
    turns.input.push_back(Waiting{command, row, move});
    return;
  }
  const Merge merge = table()[size_t(row)].merge;
  // Compares with the last waiting command only, so start, stop, start keeps all three and the
  // order of different requests is not lost.
  if (merge == Merge::same && !turns.waiting.empty() && turns.waiting.back().command == command) return;
  if (merge == Merge::latest) {
    // At most one command of a latest row waits per device. The newer one goes to the back instead
    // of taking the old place, so it runs after commands that came before it.
    if (const auto it = turns.latestOf.find(row); it != turns.latestOf.end()) {
      turns.waiting.erase(it->second);
      turns.latestOf.erase(it);
    }
  }
  // Checked after the merge: a command that replaced an older one has just freed a place and
  // cannot be refused here.
  if (int(turns.waiting.size()) >= kMaxWaiting) return dropped(deviceId, turns);
  turns.waiting.push_back(Waiting{command, row, false});
  // The stored iterator stays valid while other entries come and go, as std::list guarantees. It
  // must leave the map before its own entry is erased.
  if (merge == Merge::latest) turns.latestOf[row] = std::prev(turns.waiting.end());
}

// Counts a refused command and logs the total when the limiter lets this device through. Refusals
// in between add up, so one line can stand for many.
void CommandDispatcher::dropped(const QString& deviceId, DeviceTurns& turns) {
  ++turns.dropped;
  if (dropLoggedAt_.allow(deviceId, ctx_.clock.nowMs())) {
    ctx_.addLog(QStringLiteral("Bỏ ") + QString::number(turns.dropped) + QStringLiteral(" lệnh của ") +
                logSafe(ctx_.deviceName(deviceId)) + QStringLiteral(": máy gửi dồn quá ") +
                QString::number(kMaxWaiting) + QStringLiteral(" lệnh chờ"));
    turns.dropped = 0;
  }
}

// Keeps at most one turn posted, however many commands arrive before it runs.
void CommandDispatcher::scheduleTurn() {
  if (turnScheduled_) return;
  turnScheduled_ = true;
  postToLoop(turnContext_.get(), [this] { nextTurn(); });
}

// Starts a new turn and drains the queues, one device after another, each within its own
// allowance. A device that floods the link thus delays the others by about one allowance per turn,
// and the rest of its queue waits for the next one.
void CommandDispatcher::nextTurn() {
  // Cleared before any command runs, so that a command arriving from within a handler can post the
  // following turn.
  turnScheduled_ = false;
  // The new number makes the counts in each record stale; hasRoom resets them when it next sees
  // the record.
  ++turn_;
  // The ids are copied because a handler may add or erase records while the devices are being
  // served.
  std::vector<QString> ids;
  for (auto it = turns_.begin(); it != turns_.end();) {
    if (it->second.waiting.empty() && it->second.input.empty()) {
      it = turns_.erase(it);
    } else {
      ids.push_back(it->first);
      ++it;
    }
  }
  bool more = false;
  for (const QString& id : ids) {
    for (;;) {
      // Looked up again each time: a command may end the device's session.
      const auto it = turns_.find(id);
      if (it == turns_.end() || (it->second.waiting.empty() && it->second.input.empty())) break;
      DeviceTurns& turns = it->second;
      if (!hasRoom(turns)) {
        more = true;
        break;
      }
      // Control commands first, then input.
      Waiting next;
      // The command is taken out of the queue before it runs, since its handler may change the
      // queue or erase the whole record.
      if (!turns.waiting.empty()) {
        const auto front = turns.waiting.begin();
        next = *front;
        // The map entry goes first, or it would keep an iterator to an erased element and the next
        // command of that row would erase it again.
        if (const auto latest = turns.latestOf.find(next.row);
            latest != turns.latestOf.end() && latest->second == front)
          turns.latestOf.erase(latest);
        turns.waiting.erase(front);
      } else {
        next = std::move(turns.input.front());
        turns.input.pop_front();
      }
      run(id, next.command, next.row);
    }
  }
  // Needed only when a device ran out of room with commands left; a newly arriving command posts
  // its own turn.
  if (more) scheduleTurn();
}

// Drops the device's queues and follow-up records. A follow-up already running is not stopped; on
// ending it no longer finds its token, so it neither repeats the command nor touches a record made
// after the device came back.
void CommandDispatcher::forgetDevice(const QString& deviceId) {
  turns_.erase(deviceId);
  std::erase_if(followUps_, [&](const auto& e) { return e.first.first == deviceId; });
  std::erase_if(followUpAgain_, [&](const auto& e) { return e.first.first == deviceId; });
  std::erase_if(lastStarter_, [&](const auto& e) { return e.second.first == deviceId; });
}

// Counts control and input commands together; a device without a record has none.
int CommandDispatcher::waitingOf(const QString& deviceId) const {
  const auto it = turns_.find(deviceId);
  return it == turns_.end() ? 0 : int(it->second.waiting.size() + it->second.input.size());
}

void CommandDispatcher::dispatch(const QString& deviceId, const QString& command, int row) {
  const Row& r = table()[size_t(row)];
  // Permission is checked when the command runs, not when it arrives, so a queued command of a
  // device that has since lost the stream is ignored without an answer.
  if (!r.handler || !allowed(r.from, deviceId)) return;
  // While a once row's follow-up is under way, repeats leave just one text behind. Of three
  // REQUEST_IDR, the first runs, the second is kept, the third overwrites it, and one more run
  // follows.
  if (r.once) {
    FollowUpKey key{deviceId, row};
    if (followUps_.count(key)) {
      // Runs once more, with the latest text, when the one under way has ended.
      followUpAgain_[std::move(key)] = command;
      return;
    }
    // Tells spawnFollowUp which command its task belongs to. If the handler spawns nothing, no
    // record is made and the next such command runs normally.
    dispatching_ = std::move(key);
  }
  (this->*r.handler)(deviceId, command);
}

// Starts a handler's asynchronous work. Only within a once row is the work tracked; otherwise it
// is spawned as it is.
void CommandDispatcher::spawnFollowUp(QCoro::Task<> task) {
  if (!dispatching_) {
    ctx_.spawn(std::move(task));
    return;
  }
  // The token tells this run from a later one under the same device and row, which can exist after
  // forgetDevice cleared the first.
  const quint64 token = nextFollowUpToken_++;
  // Recorded before the tracking coroutine is created: a QCoro task starts running at once and may
  // finish before the call returns, and it must find its record then.
  followUps_[*dispatching_] = token;
  ctx_.spawn(trackFollowUp(*dispatching_, token, std::move(task)));
}

// Waits for the task, then clears its record and runs the repeat that came meanwhile. The key is
// taken by value because the coroutine outlives the command that started it.
QCoro::Task<void> CommandDispatcher::trackFollowUp(FollowUpKey key, quint64 token, QCoro::Task<> task) {
  const auto alive = alive_.guard();
  // The failure is held back so that the record is cleared first; otherwise one failed task would
  // block that command for the device from then on.
  std::exception_ptr error;
  try {
    co_await std::move(task);
  } catch (...) {
    error = std::current_exception();
  }
  if (alive) {
    const auto it = followUps_.find(key);
    if (it != followUps_.end() && it->second == token) {
      followUps_.erase(it);
      // The text is taken out of the map before the rerun, which may store a new one under the
      // same key. The rerun goes through onCommand, so permission and the turn's allowance apply
      // to it again.
      auto again = followUpAgain_.extract(key);
      if (!again.empty() && !ctx_.disposed) onCommand(key.first, again.mapped());
    }
  }
  // Passed on to whoever spawned the task, now that the records are in order.
  if (error) std::rethrow_exception(error);
}

// A namedHolder row passes here because only the command's text says which stream it concerns; its
// handler has to check the holder itself.
bool CommandDispatcher::allowed(From from, const QString& deviceId) const {
  switch (from) {
    case From::any:
    case From::namedHolder:
      return true;
    case From::screenHolder:
      return ctx_.sessions->holds(deviceId, StreamFunction::screen);
    case From::cameraHolder:
      return ctx_.sessions->holds(deviceId, StreamFunction::camera);
    case From::audioHolder:
      return ctx_.sessions->holds(deviceId, StreamFunction::audio);
    case From::micHolder:
      return ctx_.sessions->holds(deviceId, StreamFunction::mic);
  }
  return false;
}

QString CommandDispatcher::linkName(const QString& deviceId) const {
  const auto it = ctx_.linkOf.find(deviceId);
  // Without a live link a generic name is used, so log lines and notices still read properly.
  if (it == ctx_.linkOf.end() || !it->second) return QStringLiteral("máy Android");
  return it->second->displayName();
}

// ---- rows ----

void CommandDispatcher::onDiag(const QString& deviceId, const QString& command) {
  if (ctx_.diag) ctx_.diag->handle(deviceId, command);
}

void CommandDispatcher::onByeUser(const QString& deviceId, const QString&) {
  // The device's user left: its Wi-Fi Direct link goes with it. The link itself is closed by
  // its transport.
  if (!ctx_.wfd) return;
  ctx_.wfd->noteWdIntent();
  // A device p2p knows as a client loses only its own connection; for any other the Wi-Fi Direct
  // link is forgotten as a whole.
  if (ctx_.p2p && ctx_.p2p->wgoClientName(deviceId)) {
    spawnFollowUp(ctx_.p2p->dropWgoClient(deviceId));
  } else {
    spawnFollowUp(ctx_.wfd->forgetWifiDirect(QStringLiteral("Android ngắt chủ ý")));
  }
}

void CommandDispatcher::onP2p(const QString& deviceId, const QString& command) {
  if (ctx_.p2p) ctx_.p2p->onCommand(deviceId, ctx_.deviceName(deviceId), command);
}

// Names that are not a known transport are skipped. If none remains, the earlier permission stays,
// so a list of unknown names cannot shut every route.
void CommandDispatcher::onRoutesAllow(const QString& deviceId, const QString& command) {
  const auto names = tryParseRoutesAllow(command);
  if (!names) return;
  QSet<TransportKind> kinds;
  for (const QString& name : *names) {
    if (const auto kind = transportKindFromName(name)) kinds.insert(*kind);
  }
  if (kinds.isEmpty()) return;
  ctx_.routes->setAllowedFromDevice(deviceId, kinds);
  if (!kinds.contains(TransportKind::wifiDirect) && ctx_.wfd) ctx_.wfd->noteWdIntent();
  ctx_.notify();
}

// Echoes the text with the PC's wall time: "PING:42" at 1000 is answered "PONG:42:1000:1000". One
// clock reading fills both time fields.
void CommandDispatcher::onPing(const QString& deviceId, const QString& command) {
  const QString text = command.mid(5);
  const QString t = QString::number(ctx_.clock.wallMs());
  ctx_.send(deviceId, QStringLiteral("PONG:") + text + QLatin1Char(':') + t + QLatin1Char(':') + t);
}

// ---- touch and input ----

void CommandDispatcher::onVirtualTouchEnable(const QString& deviceId, const QString&) {
  // Handles a request that may raise a Windows prompt. If one may be raised, the outcome of
  // enabling is reported; if not, only the refreshed state is. Either way the reply follows the
  // asynchronous work, and a device that is still without touch gets "cancel" as the reason.
  const QString n = ctx_.deviceName(deviceId);
  if (!ctx_.touch->devicePromptAllowed()) {
    // A prompt was raised within the last minute: the device hears the state as it is.
    ctx_.addLog(logSafe(n) + QStringLiteral(" xin bật lại cảm ứng ảo — chưa hỏi UAC lại (vừa hỏi trong 1 phút qua)"));
    // The lambda captures nothing and takes the id by value: parameters are kept in the
    // coroutine's frame, while captures would die with the lambda object at the first suspension.
    auto answer = [](ControllerContext& ctx, QString id) -> QCoro::Task<> {
      // Taken before the wait and tested after it, because the controller can be gone by the time
      // the answer arrives and ctx is only a reference.
      const auto guard = ctx.lifetime.guard();
      const bool off = co_await ctx.touch->refreshVirtualTouch();
      if (!guard || ctx.disposed) co_return;
      ctx.send(id, off ? virtualTouchCommand(true, QStringLiteral("cancel")) : virtualTouchCommand(false));
    };
    spawnFollowUp(answer(ctx_, deviceId));
    return;
  }
  ctx_.addLog(logSafe(n) + QStringLiteral(" xin bật lại cảm ứng ảo trong Windows"));
  // The re-enable tells the user when it starts and how it ended.
  auto reply = [](ControllerContext& ctx, QString id, QString name) -> QCoro::Task<> {
    const auto guard = ctx.lifetime.guard();
    const bool works = co_await ctx.touch->enableVirtualTouch(true, name);
    if (!guard || ctx.disposed) co_return;
    // The first argument means "off", so success sends false.
    ctx.send(id, works ? virtualTouchCommand(false) : virtualTouchCommand(true, QStringLiteral("cancel")));
  };
  spawnFollowUp(reply(ctx_, deviceId, n));
}

// A valid curve that differs from the current one is set, with no answer from here. An equal or
// unreadable one is answered with the current curve, so the command doubles as a query.
void CommandDispatcher::onPenCurve(const QString& deviceId, const QString& command) {
  const auto curve = parsePenCurveCommand(command);
  if (curve && *curve != ctx_.touch->penCurve) {
    ctx_.touch->setPenCurve(*curve);
    return;
  }
  ctx_.send(deviceId, penCurveCommand(ctx_.touch->penCurve));
}

void CommandDispatcher::onTouchKeyboard(const QString& deviceId, const QString& command) {
  const QStringView value = QStringView(command).mid(qstrlen("TOUCH_KEYBOARD:"));
  TouchSettings& touch = *ctx_.touch;
  // Only the screen holder, and only while tablet touch is allowed, can change the setting; other
  // texts from it are ignored. Any other sender gets the current setting back, except for
  // "toggle", which gets no answer.
  if (touch.tabletTouchAllowed && ctx_.sessions->holds(deviceId, StreamFunction::screen)) {
    if (value == u"auto=1") touch.setTouchKeyboardAuto(true);
    else if (value == u"auto=0") touch.setTouchKeyboardAuto(false);
    return;
  }
  if (value == u"toggle") return;
  ctx_.send(deviceId, touch.touchKeyboardCommand());
}

// With tablet touch not allowed, the input is dropped and no health check starts either.
void CommandDispatcher::onInput(const QString&, const QString& command) {
  TouchSettings& touch = *ctx_.touch;
  if (!touch.tabletTouchAllowed) return;
  // Nothing reaches a disabled touch device; the health check below tells when it is back.
  if (!touch.virtualTouchOff()) ctx_.injector->inject(command.mid(int(qstrlen("INPUT:"))));
  const qint64 now = ctx_.clock.nowMs();
  // The check rides on arriving input: at most one per interval, and none while the device sends
  // nothing. The time is set before the check starts, so the input following it does not start
  // another.
  if (now - touchHealthCheckedAt_ > kTouchHealthEveryMs) {
    touchHealthCheckedAt_ = now;
    ctx_.spawn(touch.refreshVirtualTouch());
  }
}

// Reports the refreshed state only; unlike onVirtualTouchEnable it does not try to turn touch back
// on.
void CommandDispatcher::onVirtualTouchCheck(const QString& deviceId, const QString&) {
  auto reply = [](ControllerContext& ctx, QString id) -> QCoro::Task<> {
    const auto guard = ctx.lifetime.guard();
    const bool off = co_await ctx.touch->refreshVirtualTouch();
    if (!guard || ctx.disposed) co_return;
    ctx.send(id, virtualTouchCommand(off));
  };
  spawnFollowUp(reply(ctx_, deviceId));
}

void CommandDispatcher::onTabletBrightState(const QString&, const QString& command) {
  if (const auto value = tryParseTabletBrightnessState(command)) onTabletBrightnessState(*value);
}

void CommandDispatcher::onTabletBrightnessState(qint64 value) { ctx_.touch->onTabletBrightnessState(value); }

// The four start rows are open to any device, as one that asks usually does not hold the stream
// yet; requestStream sorts out the repeats.
void CommandDispatcher::onStartScreen(const QString& deviceId, const QString&) {
  requestStream(deviceId, StreamFunction::screen);
}

void CommandDispatcher::onStartCamera(const QString& deviceId, const QString&) {
  requestStream(deviceId, StreamFunction::camera);
}

void CommandDispatcher::onStartAudio(const QString& deviceId, const QString&) {
  requestStream(deviceId, StreamFunction::audio);
}

void CommandDispatcher::onStartMic(const QString& deviceId, const QString&) {
  requestStream(deviceId, StreamFunction::mic);
}

// True when a repeated start needs no action: this device was the last to ask, a start is pending,
// and it either asked in this same turn or does not hold the stream yet.
bool CommandDispatcher::startUnderWay(const QString& deviceId, StreamFunction function) const {
  const auto it = lastStarter_.find(function);
  // Only the latest asker of each stream is remembered. If another device asked in between, the
  // repeat counts as a new request.
  if (it == lastStarter_.end() || it->second.first != deviceId) return false;
  // A request waiting for the user's answer is not a start: each repeat is told to wait (the
  // gate shows one prompt).
  if (!ctx_.streams->pendingOf(function).has_value()) return false;
  // Starting (or moving from another holder) for a device that does not hold the stream yet;
  // a holder asking again is synced again, once a turn at most.
  return it->second.second == turn_ || !ctx_.sessions->holds(deviceId, function);
}

void CommandDispatcher::requestStream(const QString& deviceId, StreamFunction function) {
  // The answer to the start under way answers the repeat too.
  if (startUnderWay(deviceId, function)) return;
  // One entry per stream, replaced on each request that goes through; the turn number limits a
  // holder's repeats to one per turn.
  lastStarter_[function] = {deviceId, turn_};
  ctx_.streams->clientWantsStream(deviceId, function);
}

// ---- audio and microphone ----

void CommandDispatcher::onStopAudio(const QString&, const QString&) {
  // Passing no device releases the stream. The row admits only the holder, so a device cannot stop
  // a stream that another one holds; the other stop rows work the same way.
  spawnFollowUp(ctx_.audioStreams->setAudioDevice(std::nullopt));
}

void CommandDispatcher::onStopMic(const QString&, const QString&) {
  spawnFollowUp(ctx_.audioStreams->setMicDevice(std::nullopt));
}

void CommandDispatcher::onAudioVolume(const QString&, const QString& command) {
  // The "pct=" is part of the row's text, so the report receives only the figure:
  // "AUDIO_VOLUME:pct=55" passes on "55".
  ctx_.audioSettings->onAudioVolumeReport(command.mid(int(qstrlen("AUDIO_VOLUME:pct="))));
}

void CommandDispatcher::onMicDspState(const QString& deviceId, const QString& command) {
  ctx_.audioSettings->onMicDspState(deviceId, command.mid(int(qstrlen("MIC_DSP_STATE:"))));
}

void CommandDispatcher::onMicGain(const QString&, const QString& command) {
  ctx_.audioSettings->onMicGainReport(command.mid(int(qstrlen("MIC_GAIN:db="))));
}

void CommandDispatcher::onCancelRequest(const QString& deviceId, const QString& command) {
  // A name that is no stream function cancels nothing. The sender's id goes along so that the gate
  // can match the request to its requester.
  const auto function = streamFunctionFromName(command.mid(int(qstrlen("CANCEL_STREAM_REQUEST:"))));
  if (function) ctx_.switchGate->cancelByRequester(deviceId, *function);
}

void CommandDispatcher::onRequestIdr(const QString&, const QString&) {
  spawnFollowUp(ctx_.stream->forceIdr());
}

void CommandDispatcher::onCursorResync(const QString&, const QString&) {
  spawnFollowUp(ctx_.stream->resyncCursor());
}

void CommandDispatcher::onStopScreen(const QString&, const QString&) {
  // What the holder pressed goes up with its screen session, whether or not its cast got going.
  if (ctx_.injector) ctx_.injector->liftAll();
  spawnFollowUp(ctx_.screen->setScreenDevice(std::nullopt, QStringLiteral("client-stop")));
}

// Reads the device's counters, passes the pacing figures to the stream, derives frame rates from
// the previous report and asks for the host's own figures.
void CommandDispatcher::onScreenStats(const QString&, const QString& command) {
  // These fields outlast the report: a key missing from the text keeps its last value. The pacing
  // figures below start afresh each time.
  auto& s = clientStats;
  struct {
    qint64 age = -1, ageP95 = -1, dup = 0, skip = 0, vs = 0;
  } pace;
  forEachKeyValue(QStringView(command).mid(qstrlen("SCREEN_STATS:")), [&](QStringView key, QStringView value) {
    qint64* field = isKey(key, u"recv")     ? &s.received
                    : isKey(key, u"rend")   ? &s.rendered
                    : isKey(key, u"decUs")  ? &s.decodeUs
                    : isKey(key, u"ping")   ? &s.pingMs
                    : isKey(key, u"age")    ? &pace.age
                    : isKey(key, u"ageP95") ? &pace.ageP95
                    : isKey(key, u"dup")    ? &pace.dup
                    : isKey(key, u"skip")   ? &pace.skip
                    : isKey(key, u"vs")     ? &pace.vs
                                            : nullptr;
    // Unknown keys are ignored, so a device may send more than is read here; an unreadable value
    // is stored as 0.
    if (field) *field = intOrZero(value);
  });
  // Feedback is sent only with something to go on: a positive vs in this report, or a decode time
  // from this or an earlier one.
  if (pace.vs > 0 || s.decodeUs > 0) {
    sendPaceFeedback({clampInt(pace.age), clampInt(pace.ageP95), clampInt(pace.dup), clampInt(pace.skip),
                      clampInt(pace.vs), clampInt(s.decodeUs)});
  }

  const qint64 now = ctx_.clock.nowMs();
  const qint64 dt = now - s.lastReportAt;
  // No rate without an earlier count, after the counter went back, or when the gap is too short or
  // too long to mean much. From 300 to 420 frames in 2000 ms gives 60; the same step in 200 ms
  // gives none.
  if (s.prevRendered < 0 || s.rendered < s.prevRendered || dt <= 200 || dt >= 5000) {
    s.renderedFps = std::nullopt;
  } else {
    s.renderedFps = ratePerSecond(s.rendered, s.prevRendered, dt);
  }
  if (s.renderedFps && now - s.lastLogAt >= kClientLogEveryMs) {
    s.lastLogAt = now;
    // -1 in the log line means there is no earlier receive count to compare with.
    const int recvRate = s.prevReceived < 0 || dt < 1 ? -1 : ratePerSecond(s.received, s.prevReceived, dt);
    ctx_.nativeLog((QStringLiteral("[client] rend=") + QString::number(*s.renderedFps) + QStringLiteral("/s recv=") +
                   QString::number(recvRate) + QStringLiteral("/s dec=") +
                   QString::number(double(s.decodeUs) / 1000.0, 'f', 1) + QStringLiteral("ms ping=") +
                   QString::number(s.pingMs) + QStringLiteral("ms")));
  }
  // Updated even when no rate came out, so the next report is measured against this one and
  // recovers after a counter restart or a long gap.
  s.prevReceived = s.received;
  s.prevRendered = s.rendered;
  s.lastReportAt = now;
  // Frames reached the device.
  if (s.rendered > 0) ctx_.streams->clearPending(StreamFunction::screen);
  requestHostStats();
}

// Keeps a single query running. Requests made meanwhile fold into one more query, so frequent
// reports cannot pile up calls.
void CommandDispatcher::requestHostStats() {
  if (hostStatsOut_) {
    hostStatsAgain_ = true;
    return;
  }
  hostStatsOut_ = true;
  ctx_.spawn(refreshHostStats());
}

// Copies the stream's figures into the shared host statistics and notifies, repeating while new
// requests came in during the wait.
QCoro::Task<void> CommandDispatcher::refreshHostStats() {
  const auto guard = ctx_.lifetime.guard();
  // Clears the busy flag on every way out, an exception included; otherwise no further query would
  // start. It is declared after guard and so destroyed before it, which keeps the reference valid
  // in the destructor.
  struct Done {
    CommandDispatcher* self;
    decltype(guard)& alive;
    ~Done() {
      if (alive) self->hostStatsOut_ = false;
    }
  } done{this, guard};
  do {
    // Cleared before the wait, not after, so a request made during the wait is still seen by the
    // loop's condition.
    hostStatsAgain_ = false;
    const auto stats = co_await ctx_.stream->getStreamStats();
    if (!guard) co_return;
    // Without an answer the previous figures stay, but the notification still goes out for the
    // client's new ones.
    if (stats) {
      ctx_.hostStats.framesSent = stats->framesSent;
      ctx_.hostStats.encUs = stats->encUs;
      ctx_.hostStats.sendUs = stats->sendUs;
    }
    ctx_.notify();
  } while (hostStatsAgain_);
}

// Keeps only the newest figures while a send is under way: with A being sent, B and then C
// arriving, C goes next and B is never sent.
void CommandDispatcher::sendPaceFeedback(const PaceFigures& figures) {
  paceWaiting_ = figures;
  if (paceOut_) return;
  // Set before the coroutine is created, since that starts at once and clears the flag itself when
  // it finishes.
  paceOut_ = true;
  ctx_.spawn(flushPaceFeedback());
}

QCoro::Task<void> CommandDispatcher::flushPaceFeedback() {
  const auto guard = ctx_.lifetime.guard();
  struct Done {
    CommandDispatcher* self;
    decltype(guard)& alive;
    ~Done() {
      if (alive) self->paceOut_ = false;
    }
  } done{this, guard};
  while (paceWaiting_) {
    // Taken out before the wait, so figures arriving during it are not wiped but sent in the next
    // round.
    const PaceFigures f = *paceWaiting_;
    paceWaiting_.reset();
    co_await ctx_.stream->setPaceFeedback(f.age, f.ageP95, f.dup, f.skip, f.vs, f.dec);
    if (!guard) co_return;
  }
}

void CommandDispatcher::onScreenPanel(const QString& deviceId, const QString& command) {
  ctx_.spawn(ctx_.vdisplay->onScreenPanel(deviceId, command.mid(int(QStringLiteral("SCREEN_PANEL:").size()))));
}

void CommandDispatcher::onScreenPhys(const QString& deviceId, const QString& command) {
  // Receives the whole command with its prefix, unlike onScreenPanel, which gets only the text
  // behind it.
  ctx_.vdisplay->onScreenPhys(deviceId, command);
}

// A name is true only for the value "1", and a repeated name takes its last value. The new set
// replaces the old one whole, so a capability missing from the latest report is gone.
void CommandDispatcher::onScreenCaps(const QString& deviceId, const QString& command) {
  std::map<QString, bool> flags;
  forEachKeyValue(QStringView(command).mid(qstrlen("SCREEN_CAPS:")),
                  [&flags](QStringView name, QStringView value) { flags[name.toString()] = value == u"1"; });
  // Stored before the call below, which passes only the device id and not the flags.
  screenCapsOf_[deviceId] = std::move(flags);
  ctx_.screen->onScreenCaps(deviceId);
}

void CommandDispatcher::onScreenRefresh(const QString&, const QString& command) {
  ctx_.screen->onScreenRefresh(command.mid(int(qstrlen("SCREEN_REFRESH:"))));
}

void CommandDispatcher::onStopCamera(const QString&, const QString&) {
  spawnFollowUp(ctx_.camStream->setCameraDevice(std::nullopt));
}

// As with modes, lenses and state below, a text that does not parse is ignored and the last good
// report stays in force.
void CommandDispatcher::onCameraCaps(const QString&, const QString& command) {
  if (const auto caps = CameraControlCaps::tryParse(command)) ctx_.camStream->onCaps(*caps);
}

void CommandDispatcher::onCameraModes(const QString&, const QString& command) {
  if (const auto modes = CameraStreamModes::tryParse(command)) ctx_.camStream->onModes(*modes);
}

void CommandDispatcher::onCameraLenses(const QString&, const QString& command) {
  if (const auto lenses = CameraLens::tryParseList(command)) ctx_.camStream->onLenses(*lenses);
}

void CommandDispatcher::onCameraState(const QString&, const QString& command) {
  if (const auto state = CameraControlState::tryParseState(command)) ctx_.camStream->onState(*state);
}

// Shots do not merge while they wait in the queue, but the row is a once row: two presses during a
// photo in progress lead to one more photo, not two.
void CommandDispatcher::onCameraShot(const QString&, const QString&) { spawnFollowUp(ctx_.capture->takePhoto()); }

// The recording call is a toggle, so the state is checked first: a repeated "start" would
// otherwise end the recording. "stop" also works from pause, "pause" only while recording,
// "resume" only when paused. Since this is a once row, a "stop" sent during a start waits and then
// sees the new state.
void CommandDispatcher::onCameraRecord(const QString&, const QString& command) {
  const QString verb = command.mid(int(qstrlen("CAMERA_RECORD:"))).trimmed();
  const RecordState state = ctx_.capture->recordState;
  if (verb == QLatin1String("start") && state == RecordState::idle) {
    spawnFollowUp(ctx_.capture->toggleRecording());
  } else if (verb == QLatin1String("stop") && state != RecordState::idle) {
    spawnFollowUp(ctx_.capture->toggleRecording());
  } else if ((verb == QLatin1String("pause") && state == RecordState::recording) ||
             (verb == QLatin1String("resume") && state == RecordState::paused)) {
    spawnFollowUp(ctx_.capture->toggleRecordingPause());
  }
}

void CommandDispatcher::onCameraSaveTarget(const QString& deviceId, const QString& command) {
  if (const auto target = parseCaptureTarget(command.mid(int(qstrlen("CAMERA_SAVE_TARGET:"))))) {
    ctx_.capture->applyCaptureTarget(*target, deviceId);
  }
}

// Ends a camera start or stream the device cannot serve and tells the user what to do. The row is
// open to any device because one whose start failed may not hold the camera yet.
void CommandDispatcher::onCameraUnavailable(const QString& deviceId, const QString& command) {
  const QString reason = command.mid(int(qstrlen("CAMERA_UNAVAILABLE:"))).trimmed();
  const QString raw = linkName(deviceId);
  ctx_.addLog(QStringLiteral("Camera ") + logSafe(raw) + QStringLiteral(" không khả dụng: ") + logSafe(reason));
  // The name is isolated for the notice so that a right-to-left name cannot reorder the sentence
  // around it; the log uses the plain form.
  const QString n = app::isolated(logSafe(raw));
  ctx_.streams->clearPending(StreamFunction::camera);
  // The stream is released only if the sender holds it, so a report from another device does not
  // stop the holder's camera.
  if (ctx_.sessions->holds(deviceId, StreamFunction::camera)) ctx_.spawn(ctx_.camStream->setCameraDevice(std::nullopt));
  QString vi;
  QString en;
  // The known reasons each get their own advice; anything else falls to the last branch, which
  // shows the reason text itself.
  if (reason == QLatin1String("background")) {
    vi = QStringLiteral("Mở app QEL trên ") + n +
         QStringLiteral(" để dùng camera — app đang chạy nền nên Android đã tắt camera. Mở app là camera tự bật lại.");
    en = QStringLiteral("Open the QEL app on ") + n +
         QStringLiteral(" to use the camera — the app is in the background so Android turned the camera off. "
                        "Opening the app turns the camera back on.");
  } else if (reason == QLatin1String("permission")) {
    vi = n + QStringLiteral(" chưa cấp quyền camera cho QEL — cấp quyền trên tablet rồi bật lại camera.");
    en = n + QStringLiteral(" has not granted QEL the camera permission — grant it on the tablet, then turn the camera "
                            "on again.");
  } else if (reason == QLatin1String("in_use") || reason == QLatin1String("disconnected")) {
    vi = QStringLiteral("Camera trên ") + n +
         QStringLiteral(" bị app/hệ thống khác giành (vd mở khoá bằng khuôn mặt) — bật lại camera khi rảnh.");
    en = QStringLiteral("The camera on ") + n +
         QStringLiteral(" was taken by another app/the system (e.g. face unlock) — turn the camera on again when it is "
                        "free.");
  } else {
    vi = QStringLiteral("Không mở được camera trên ") + n + QStringLiteral(" (") + reason + QStringLiteral(").");
    en = QStringLiteral("Could not open the camera on ") + n + QStringLiteral(" (") + reason + QStringLiteral(").");
  }
  ctx_.showNotice(app::tr(vi, en), NoticeQueue::kDefaultDurMs, false);
}

void CommandDispatcher::onMediaBlocked(const QString& deviceId, const QString& command) {
  const auto blocked = tryParseMediaBlocked(command);
  if (!blocked) return;
  // Any kind other than "camera" is handled as the microphone, here and in the texts below.
  const bool camera = blocked->kind == QLatin1String("camera");
  // This is the holder check that the row's namedHolder leaves to the handler, as the stream is
  // known only after parsing.
  if (!ctx_.sessions->holds(deviceId, camera ? StreamFunction::camera : StreamFunction::mic)) return;
  const QString safeName = logSafe(linkName(deviceId));
  const QString n = app::isolated(safeName);
  // The screen caster's log, which is the main program's log.
  ctx_.nativeLog((QStringLiteral("[privacy] ") + safeName + QStringLiteral(": ") + blocked->kind + QLatin1Char(' ') +
                 (blocked->blocked ? QStringLiteral("bi chan") : QStringLiteral("het chan"))));
  ctx_.addLog((camera ? QStringLiteral("Camera") : QStringLiteral("Mic")) + QLatin1Char(' ') + safeName +
              QLatin1Char(' ') + (blocked->blocked ? QStringLiteral("bị hệ điều hành chặn") : QStringLiteral("hoạt động lại")));
  QString text;
  // Four cases, from camera or mic and blocked or back; only the blocked ones carry advice.
  if (camera && blocked->blocked) {
    text = app::tr(QStringLiteral("Camera trên ") + n +
                       QStringLiteral(" đang ra hình đen — trên máy đó hãy bật lại \"Truy cập camera\" trong Cài đặt "
                                      "nhanh, hoặc xem ống kính có bị che."),
                   QStringLiteral("The camera on ") + n +
                       QStringLiteral(" is sending a black image — turn \"Camera access\" back on in its Quick "
                                      "Settings, or check the lens is not covered."));
  } else if (camera) {
    text = app::tr(QStringLiteral("Camera trên ") + n + QStringLiteral(" có hình lại."),
                   QStringLiteral("The camera on ") + n + QStringLiteral(" is back."));
  } else if (blocked->blocked) {
    text = app::tr(QStringLiteral("Mic trên ") + n +
                       QStringLiteral(" đang bị Android tắt tiếng — trên máy đó hãy bật lại \"Truy cập micrô\" trong "
                                      "Cài đặt nhanh (hoặc một cuộc gọi đang dùng mic)."),
                   QStringLiteral("Android has muted the mic on ") + n +
                       QStringLiteral(" — turn \"Microphone access\" back on in its Quick Settings (or a call is using "
                                      "the mic)."));
  } else {
    text = app::tr(QStringLiteral("Mic trên ") + n + QStringLiteral(" có tiếng lại."),
                   QStringLiteral("The mic on ") + n + QStringLiteral(" is back."));
  }
  ctx_.showNotice(text, NoticeQueue::kDefaultDurMs, false);
}

void CommandDispatcher::onCameraDiag(const QString&, const QString& command) {
  ctx_.addLog(QStringLiteral("Camera diag: ") + logSafe(command.mid(int(qstrlen("CAMERA_DIAG:")))));
}

// ---- small operations ----

void CommandDispatcher::revDiag(const QString& deviceId, const QString& reason) {
  const qint64 now = ctx_.clock.nowMs();
  // Limited per device, so a tablet that keeps asking does not fill the log.
  if (!revDiagLoggedAt_.allow(deviceId, now)) return;
  ctx_.addLog(QStringLiteral("[rev] tablet ") + logSafe(deviceId.left(8)) + QStringLiteral(" xin PC gọi ra — bỏ qua: ") +
              logSafe(reason));
}

void CommandDispatcher::sendToCamera(const QString& command) {
  // With no camera holder the command is dropped, not kept for the next one.
  if (const auto holder = ctx_.sessions->holder(StreamFunction::camera)) ctx_.send(*holder, command);
}

// Builds the diagnostics link from functions that reach the controller. They hold ctx by reference
// and not this dispatcher, so the context must outlive the link.
std::unique_ptr<DiagPeerLink> CommandDispatcher::makeDiag() {
  auto& ctx = ctx_;
  // The host's own entries, zipped.
  auto build = [&ctx]() -> QCoro::Task<QByteArray> { return ctx.diagReports->hostBundle(); };
  auto served = [&ctx](const QString& deviceId) {
    const QString name = app::isolated(logSafe(ctx.deviceName(deviceId)));
    ctx.showNotice(app::tr(QStringLiteral("Đã gửi log cho báo cáo lỗi từ ") + name + QStringLiteral("."),
                           QStringLiteral("Sent logs for a problem report from ") + name + QStringLiteral(".")),
                   kDiagServedNoticeMs, false);
  };
  return std::make_unique<DiagPeerLink>(
      std::move(build), [&ctx](const QString& line) { ctx.addLog(line); }, std::move(served),
      [&ctx](const QString& deviceId, const QString& line) { ctx.send(deviceId, line); }, ctx_.clock);
}

// Clears the counts so that those of an earlier stream cannot pass for frames of a new one and end
// its pending start. The previous readings stay: a count that starts again below them gives no
// rate for one report, then the rates resume.
void CommandDispatcher::resetFrameCounts() {
  clientStats.received = 0;
  clientStats.rendered = 0;
}

}  // namespace app
