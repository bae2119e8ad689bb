#pragma once
// Pure rules for the virtual monitor: a panel's mode ladder, the merge of several ladders, the
// catalogue declared to the driver, the mode to apply, and the monitor's 256-byte EDID.
//
// Panels are given as long side x short side (ladders are always landscape) with an optional
// refresh rate; a rate that is absent or not positive means none. Sides above the driver's limit
// are clamped to it, rates above its limit likewise. Mode lists handed in by callers keep only
// modes the driver accepts.
#include "app/services/display/vdd_mode.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace app {

enum class RatioProfile { r16x9, r16x10, native };

struct TierSize {
  uint32_t width;
  uint32_t height;
};

inline constexpr double kRatio16x9 = 16.0 / 9.0;
inline constexpr double kRatio16x10 = 1.6;
inline constexpr double kRatioTolerance = 0.035;

// True when the driver takes the mode: both sides 1..16384, refresh 1..1000.
bool isDriverMode(const VddMode& mode);

RatioProfile recommendProfile(int longSide, int shortSide);
ModeSet profileModes(RatioProfile profile, int longSide, int shortSide, std::optional<int> refreshHz);
QList<int> refreshLadder(std::optional<int> refreshHz);
ModeSet adaptiveForPanel(int longSide, int shortSide, std::optional<int> refreshHz);
// Throws std::invalid_argument when the ratio is not a finite number.
QList<VddMode> generateModes(const QList<int>& heights, const QList<int>& refreshRates, double ratio);
ModeSet defaultModeSet();
ModeSet unionModeSets(const QList<ModeSet>& sets);
QList<VddMode> catalogModes(const QList<ModeSet>& ladders);

// orientation counts quarter turns (0..3); portrait is true when the picture must be upright.
// None when the display already shows the chosen size the right way round.
std::optional<VddMode> pickVddModeToApply(int displayWidth, int displayHeight, int orientation, bool portrait,
                                          const ModeSet& set, const std::optional<VddMode>& wanted);
std::optional<VddMode> defaultVddMode(const ModeSet& set);

// The monitor's EDID (base block and CTA-861 extension) for one device; the panel size in mm
// may come in either order.
QByteArray buildQelEdid(const QString& deviceKey, const QString& deviceName, double sizeAMm, double sizeBMm);
uint32_t edidSerialFor(const QString& deviceKey);
QString edidMonitorName(const QString& deviceName);

// Building blocks.
ModeSet _standardLadder(const QList<TierSize>& tiers, int longSide, int shortSide, const QList<int>& refreshRates,
                        double ratio);
QList<VddMode> _dedup(const QList<VddMode>& modes);
int _pickNativeIndex(const QList<VddMode>& modes, uint32_t width, uint32_t height);
ModeSet _capModes(const QList<VddMode>& modes, int nativeIndex);

}  // namespace app
