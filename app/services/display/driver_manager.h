#pragma once
// What the virtual display driver is told and when: the panels seen, the monitor's target
// ladder, the EDID, catalogue and target declared before a plug, hot retargeting versus a
// re-plug, the display lease and the clean-up of a monitor left plugged by an earlier run.
//
// Panels are stored as the driver can show them: sides above 16384 and refresh rates above
// 1000 are clamped to those limits.
//
// Bounded: the kMaxPanels distinct panels reported most recently make the catalogue (kept in
// order of first sight), and the kMaxDevices devices that reported most recently keep their
// panel and EDID.
#include "app/services/display/vdd_control.h"
#include "app/services/display/vdd_mode.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QStringList>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

namespace app {

struct Panel {
  int longSide = 0;
  int shortSide = 0;
  std::optional<int> refreshHz;
  bool operator==(const Panel&) const = default;
};

class DriverManager {
 public:
  static constexpr qsizetype kMaxPanels = 16;
  static constexpr qsizetype kMaxDevices = 64;

  explicit DriverManager(std::function<void(const QString&)> log);

  bool isAvailable() const;
  // The driver's capability level, asked once; 1 while it cannot be read.
  int driverCaps();
  bool supportsFrameCapture();
  // True when the driver is present and a virtual monitor is plugged.
  bool checkDriverStatus();
  // Records the device's panel; true when no equal panel is kept.
  bool rememberPanel(const QString& key, int width, int height, std::optional<int> refreshHz);
  // The ladder of the device's panel; none when the device has reported none.
  std::optional<ModeSet> modesFor(const QString& key) const;
  // None forgets the device's EDID.
  void rememberEdid(const QString& key, std::optional<QByteArray> edid);
  // A device holding the screen reported its panel; true when the caller must wait for the
  // virtual display to settle.
  bool applyPanelModes(const QString& key, int width, int height, std::optional<int> refreshHz);
  // Stream start: records the panel and plugs the monitor for the device. True when the monitor
  // is plugged or was retargeted in place, false when the plug failed.
  bool applyPanelModesAndPlug(const QString& key, std::optional<int> width, std::optional<int> height,
                              std::optional<int> refreshHz);
  // Why the last plug failed, in Vietnamese and English, for the user; empty after one that worked.
  std::pair<QString, QString> plugFailure() const;
  // The last plug failed for the driver host not answering in time: it may still be making the
  // monitor (a busy desktop takes a while to list it).
  bool plugUnanswered() const { return _plugUnanswered; }
  // Through a control of its own (on a worker thread): whether the driver has the monitor
  // plugged, asked until it answers or waitMs passed; none without an answer.
  static std::optional<bool> pluggedApart(int waitMs);
  // The driver answered a control of its own: requests go to it at once again.
  void noteAnswered() { _vdd.answered(); }
  // The driver switch: true on success.
  bool toggleDriver(bool on);
  // A refused unplug is said and owed until retryOwedUnplug carries it out (or a plug drops it).
  void unplug();
  // The owed unplug, when there is one and the driver takes it now.
  bool retryOwedUnplug();
  // Unplugs a monitor left plugged by an earlier run; true when it did.
  bool unplugOrphan();
  // The driver's capability level admits a display lease.
  bool supportsLeases() { return driverCaps() > 3; }
  // True when the driver supports leases and took a new one.
  bool renewLease();
  // One turn of the lease through a control of its own: it touches nothing of the manager, so
  // it may run on a worker thread while the manager serves the loop. Whether the driver is
  // present and answers, its level and whether the monitor is plugged, and the lease renewed
  // when the level admits one.
  struct LeaseRenewal {
    bool available = false;
    bool answered = false;
    uint32_t caps = 0;
    bool renewed = false;
    bool plugged = false;
  };
  static LeaseRenewal renewLeaseApart();
  // A level read elsewhere (a lease turn); kept when none is known yet.
  void noteCaps(uint32_t caps);
  // The driver has told its level this run.
  bool capsKnown() const { return _caps.has_value(); }
  // The desktop the driver's monitor joins; none when the driver is absent or does not say.
  std::optional<QString> servedDesktop() const;
  void releaseLease();
  // The mode list last sent to the driver.
  const std::optional<ModeSet>& target() const { return _target; }

 private:
  void _say(const QString& line) const;
  static ModeSet _ladder(const Panel& panel);
  bool _applyModes();
  static bool _sameSet(const ModeSet& a, const ModeSet& b);
  void _setTarget(const ModeSet& set, bool force = false);
  bool _retarget(const QString& key);
  void _declare(const QString& key, const ModeSet& set);
  bool _plugFor(const QString& key);
  // Plugs the monitor; false when the driver refused.
  bool _plug();
  bool _live();
  bool _declaredHolds(const ModeSet& set) const;
  QList<ModeSet> _allLadders() const;
  // The device reported now; the oldest beyond the bound is forgotten.
  void _touchDevice(const QString& key);

  VddControl _vdd;
  // The Win32 error of the last failed plug (-1: it failed otherwise; 0: it worked).
  int _plugError = 0;
  bool _plugUnanswered = false;
  bool _unplugOwed = false;
  std::function<void(const QString&)> _log;
  QList<Panel> _panels;        // in order of first sight
  QList<Panel> _panelRecency;  // the same panels, the most recently reported last
  QStringList _deviceRecency;  // devices, the most recently reported last
  QHash<QString, Panel> _panelOf;
  QHash<QString, QByteArray> _edidOf;
  std::optional<ModeSet> _target;
  std::optional<QList<VddMode>> _declared;  // distinct modes
  std::optional<int> _caps;
};

}  // namespace app
