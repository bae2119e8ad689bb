/*
 * Turns panel reports, stream starts and on/off requests into calls on one VddControl, whose
 * exceptions end here as return values, log lines or an owed unplug. At capability level 1,
 * _applyModes merges the ladders of the kept panels into one list. From level 2 up, _declare sends
 * EDID, catalogue and one device's ladder, after which _retarget and _plugFor can switch to a
 * ladder already declared without a re-plug. _target and _declared remember what was sent and
 * decide which requests are skipped. No lock guards this state, so worker threads are limited to
 * the static pluggedApart and renewLeaseApart.
 */
#include "app/services/display/driver_manager.h"

#include "app/services/display/vdd_modes.h"
#include "platform/base/win_error.h"
#include "platform/devices/vdd_interface.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>
#include <utility>

namespace app {

namespace {

constexpr uint32_t kLeaseMs = 15000;
// Key for a plug that belongs to no device. A key without a remembered EDID yields an empty array,
// which selects the driver's built-in one.
const QString kAnyDevice = QStringLiteral("_");

int clampTo(int value, uint32_t limit) { return std::min(value, static_cast<int>(limit)); }

}  // namespace

DriverManager::DriverManager(std::function<void(const QString&)> log) : _log(std::move(log)) {}

void DriverManager::_say(const QString& line) const {
  if (_log) _log(QStringLiteral("[vdd] ") + line);
}

bool DriverManager::isAvailable() const { return _vdd.isAvailable(); }

// Caches only a level the driver really gave. A failed read returns 1 without storing it, so the
// next call asks again and can still find a higher level.
int DriverManager::driverCaps() {
  if (_caps) return *_caps;
  try {
    const uint32_t caps = _vdd.getState().caps;
    _caps = caps > uint32_t(INT_MAX) ? INT_MAX : int(caps);
    return *_caps;
  } catch (const VddException&) {
    return 1;
  }
}

bool DriverManager::supportsFrameCapture() { return driverCaps() >= 5; }

bool DriverManager::_live() { return driverCaps() >= 2; }

bool DriverManager::checkDriverStatus() {
  try {
    return _vdd.isAvailable() && _vdd.getState().plugged;
  } catch (const VddException&) {
    return false;
  }
}

// Sides are sorted into long and short, so 1080x1920 and 1920x1080 count as one panel; a rate
// below 1 is kept as none. The result speaks of the panel only: a new device with a known panel
// gives false.
bool DriverManager::rememberPanel(const QString& key, int width, int height, std::optional<int> refreshHz) {
  if (width <= 0 || height <= 0) return false;
  using platform::vdd::kMaxModeSide;
  Panel panel{clampTo(std::max(width, height), kMaxModeSide), clampTo(std::min(width, height), kMaxModeSide),
              std::nullopt};
  if (refreshHz && *refreshHz >= 1) panel.refreshHz = clampTo(*refreshHz, platform::vdd::kMaxRefreshHz);
  _panelOf.insert(key, panel);
  _touchDevice(key);
  _panelRecency.removeOne(panel);
  _panelRecency.append(panel);
  if (_panels.contains(panel)) return false;
  _panels.append(panel);
  // The 17th distinct panel pushes out the one reported longest ago; the new one was just put last
  // in _panelRecency and so stays. _panelOf is left alone, so modesFor still serves a device whose
  // panel went.
  if (_panels.size() > kMaxPanels) _panels.removeOne(_panelRecency.takeFirst());
  return true;
}

void DriverManager::_touchDevice(const QString& key) {
  _deviceRecency.removeOne(key);
  _deviceRecency.append(key);
  while (_deviceRecency.size() > kMaxDevices) {
    const QString old = _deviceRecency.takeFirst();
    _panelOf.remove(old);
    _edidOf.remove(old);
  }
}

ModeSet DriverManager::_ladder(const Panel& panel) {
  return profileModes(recommendProfile(panel.longSide, panel.shortSide), panel.longSide, panel.shortSide,
                      panel.refreshHz);
}

std::optional<ModeSet> DriverManager::modesFor(const QString& key) const {
  const auto it = _panelOf.constFind(key);
  if (it == _panelOf.constEnd()) return std::nullopt;
  return _ladder(*it);
}

void DriverManager::rememberEdid(const QString& key, std::optional<QByteArray> edid) {
  if (edid) {
    _edidOf.insert(key, *edid);
    _touchDevice(key);
  } else {
    _edidOf.remove(key);
  }
}

bool DriverManager::_sameSet(const ModeSet& a, const ModeSet& b) {
  return a.nativeIndex == b.nativeIndex && a.modes == b.modes;
}

void DriverManager::_setTarget(const ModeSet& set, bool force) {
  // An equal set is not sent twice unless forced; _declare forces it so that the target goes out
  // after each new catalogue.
  if (!force && _target && _sameSet(*_target, set)) return;
  _target = set;
  _vdd.setModes(set);
}

QList<ModeSet> DriverManager::_allLadders() const {
  QList<ModeSet> ladders;
  ladders.reserve(_panels.size());
  for (const Panel& p : _panels) ladders.append(_ladder(p));
  return ladders;
}

bool DriverManager::_applyModes() {
  const ModeSet set = _panels.isEmpty() ? defaultModeSet() : unionModeSets(_allLadders());
  if (_target && _sameSet(*_target, set)) return false;
  _target = set;
  _vdd.setModes(set);
  return true;
}

// Without a declaration nothing holds, which sends the callers down the declare-and-plug path.
bool DriverManager::_declaredHolds(const ModeSet& set) const {
  if (!_declared) return false;
  return std::all_of(set.modes.begin(), set.modes.end(), [&](const VddMode& m) { return _declared->contains(m); });
}

// Has to run before the plug it is meant for. A refused EDID is ignored, but a failure of the
// catalogue or the target passes to the caller; _declared is replaced only after both went
// through.
void DriverManager::_declare(const QString& key, const ModeSet& set) {
  const QList<VddMode> catalogue = catalogModes(_allLadders());
  try {
    _vdd.setEdid(_edidOf.value(key));
  } catch (const VddException&) {
  }
  _vdd.setCatalog(catalogue);
  _setTarget(set, true);
  QList<VddMode> declared;
  // The ladder may contain modes the catalogue lacks, for instance when its panel was evicted, so
  // the two are joined without duplicates.
  for (const QList<VddMode>* list : {&set.modes, &catalogue})
    for (const VddMode& m : *list)
      if (!declared.contains(m)) declared.append(m);
  _declared = std::move(declared);
}

bool DriverManager::_retarget(const QString& key) {
  const std::optional<ModeSet> set = modesFor(key);
  if (!set) return false;
  if (_target && _sameSet(*_target, *set)) return false;
  try {
    if (!_vdd.getState().plugged) {
      // With no monitor plugged nothing is sent; dropping _target keeps a later report of the same
      // ladder from being taken as already applied.
      _target.reset();
      return false;
    }
    if (_declaredHolds(*set)) {
      _say(QStringLiteral("panel %1 đổi → đổi target nóng (%2 mode)").arg(key).arg(set->modes.size()));
      _setTarget(*set);
      return true;
    }
    const QString declared = _declared ? QString::number(_declared->size()) : QStringLiteral("null");
    _say(QStringLiteral("panel %1 đổi, thang KHÔNG nằm trong danh mục đã khai → RÚT RA CẮM LẠI (declared=%2)")
             .arg(key, declared));
    // Declared while the old monitor is still plugged, so the plug that follows the unplug already
    // finds the new catalogue and ladder.
    _declare(key, *set);
    _vdd.unplug();
    _unplugOwed = false;  // a new plug supersedes an unplug still owed
    _vdd.plug();
    return true;
  } catch (const VddException&) {
    return false;
  }
}

bool DriverManager::applyPanelModes(const QString& key, int width, int height, std::optional<int> refreshHz) {
  if (width <= 0 || height <= 0) return false;
  const bool isNew = rememberPanel(key, width, height, refreshHz);
  // Runs for a known panel too, because the target may still be another device's ladder.
  if (_live()) return _retarget(key);
  if (!isNew) return false;
  try {
    const bool changed = _applyModes();
    if (changed)
      _say(QStringLiteral("panel %1 mới (caps 1) → nạp lại mode list gộp (cắm lại nếu đang cắm)").arg(key));
    return changed;
  } catch (const VddException&) {
    return false;
  }
}

bool DriverManager::applyPanelModesAndPlug(const QString& key, std::optional<int> width, std::optional<int> height,
                                           std::optional<int> refreshHz) {
  if (width && height && *width > 0 && *height > 0) rememberPanel(key, *width, *height, refreshHz);
  if (_live()) return _plugFor(key);
  try {
    _applyModes();
  } catch (const VddException&) {
  }
  return _plug();
}

bool DriverManager::_plug() {
  try {
    _unplugOwed = false;  // a new plug supersedes an unplug still owed
    _vdd.plug();
    _plugError = 0;
    _plugUnanswered = false;
    return true;
  } catch (const VddException& e) {
    // Failures such as a missing device or a timeout carry error 0, stored as -1 because 0 means
    // the plug worked.
    _plugError = e.error() ? e.error() : -1;
    _plugUnanswered = _vdd.quiet();
    return false;
  }
}

// Asks at least once even with waitMs 0, since the deadline is tested after the attempt; the last
// attempt may therefore end past it.
std::optional<bool> DriverManager::pluggedApart(int waitMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    // A fresh control each turn, because one that timed out would refuse requests for the next 5
    // seconds without asking the driver.
    VddControl vdd;
    try {
      return vdd.getState().plugged;
    } catch (const VddException&) {
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

std::pair<QString, QString> DriverManager::plugFailure() const {
  if (_plugError == 0) return {};
  // The graphics system has no output left for another monitor.
  if (_plugError == platform::ERROR_NO_SYSTEM_RESOURCES)
    return {QStringLiteral("không còn cổng màn hình trống cho màn ảo"),
            QStringLiteral("no display output is free for the virtual monitor")};
  if (_plugError > 0)
    return {QStringLiteral("không cắm được màn ảo (lỗi %1)").arg(_plugError),
            QStringLiteral("the virtual monitor could not be plugged (error %1)").arg(_plugError)};
  return {QStringLiteral("không cắm được màn ảo"), QStringLiteral("the virtual monitor could not be plugged")};
}

// An unreadable state counts as not plugged and leads to a full declaration. Driver errors on the
// way, the hot retarget included, fall through to _plug, whose result is returned.
bool DriverManager::_plugFor(const QString& key) {
  const ModeSet set = modesFor(key).value_or(defaultModeSet());
  bool plugged = false;
  try {
    plugged = _vdd.getState().plugged;
  } catch (const VddException&) {
  }
  try {
    if (plugged && _declaredHolds(set)) {
      _say(QStringLiteral("bắt đầu stream %1: màn ảo đang cắm, thang nằm trong danh mục → chỉ đổi target (nóng)")
               .arg(key));
      _setTarget(set);
      return true;
    }
    _say(QStringLiteral("bắt đầu stream %1: khai EDID + danh mục + thang %2 mode").arg(key).arg(set.modes.size()) +
         (plugged ? QStringLiteral(" → RÚT RA CẮM LẠI (danh mục đã khai thiếu thang)") : QStringLiteral(" → cắm")));
    _declare(key, set);
    if (plugged) {
      try {
        _vdd.unplug();
      } catch (const VddException&) {
      }
    }
  } catch (const VddException&) {
  }
  return _plug();
}

bool DriverManager::toggleDriver(bool on) {
  try {
    if (!on) {
      _vdd.unplug();
      _declared.reset();
      return true;
    }
    if (!_live()) {
      _applyModes();
    } else if (!_vdd.getState().plugged) {
      // No device is known here, so the last target, or the default set, is declared under the
      // shared key. A monitor already plugged keeps its declaration.
      _declare(kAnyDevice, _target.value_or(defaultModeSet()));
    }
    _unplugOwed = false;  // a new plug supersedes an unplug still owed
    _vdd.plug();
    return true;
  } catch (const VddException&) {
    return false;
  }
}

void DriverManager::unplug() {
  _say(QStringLiteral("rút màn ảo"));
  // Forgotten before the request, so even after a refused unplug the next stream start on the live
  // path declares again and re-plugs.
  _declared.reset();
  try {
    _vdd.unplug();
    _unplugOwed = false;
  } catch (const VddException& e) {
    // Said, and owed: tried again once the driver answers.
    _unplugOwed = true;
    _say(QStringLiteral("chưa rút được màn ảo (") + e.message() + QStringLiteral(") → rút lại khi driver trả lời"));
  }
}

bool DriverManager::retryOwedUnplug() {
  if (!_unplugOwed) return false;
  try {
    _vdd.unplug();
  } catch (const VddException&) {
    return false;
  }
  _unplugOwed = false;
  _say(QStringLiteral("đã rút màn ảo (lần rút lại)"));
  return true;
}

// The state does not tell who plugged the monitor, so this belongs before the manager's own first
// plug; later it would pull a monitor in use.
bool DriverManager::unplugOrphan() {
  try {
    if (!_vdd.isAvailable() || !_vdd.getState().plugged) return false;
    _say(QStringLiteral("màn ảo mồ côi từ lần chạy trước → rút"));
    _vdd.unplug();
    _declared.reset();
    return true;
  } catch (const VddException&) {
    return false;
  }
}

bool DriverManager::renewLease() {
  if (!supportsLeases()) return false;
  try {
    _vdd.setLease(kLeaseMs);
    return true;
  } catch (const VddException&) {
    return false;
  }
}

// Fields are filled as far as the turn gets: answered without renewed means that the level is 3 or
// lower or that the lease request failed.
DriverManager::LeaseRenewal DriverManager::renewLeaseApart() {
  VddControl vdd;
  LeaseRenewal out;
  out.available = vdd.isAvailable();
  if (!out.available) return out;
  try {
    const VddState state = vdd.getState();
    out.answered = true;
    out.caps = state.caps;
    out.plugged = state.plugged;
    if (state.caps <= 3) return out;
    vdd.setLease(kLeaseMs);
    out.renewed = true;
  } catch (const VddException&) {
  }
  return out;
}

void DriverManager::noteCaps(uint32_t caps) {
  if (!_caps) _caps = caps > uint32_t(INT_MAX) ? INT_MAX : int(caps);
}

std::optional<QString> DriverManager::servedDesktop() const {
  try {
    if (!_vdd.isAvailable()) return std::nullopt;
    return _vdd.getDesktop();
  } catch (const VddException&) {
    return std::nullopt;
  }
}

void DriverManager::releaseLease() {
  if (!supportsLeases()) return;
  try {
    _vdd.setLease(0);
  } catch (const VddException&) {
  }
}

}  // namespace app
