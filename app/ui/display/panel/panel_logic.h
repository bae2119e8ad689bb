#pragma once
// The display panel's reckoning apart from any widget: the resolutions and refresh rates it
// offers, which ones are selected and pending, the fit line, and the texts of its labels.
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

#include <optional>

#include "app/link/display/display_models.h"
#include "app/link/session/session_manager.h"

namespace app::ui {

// One resolution's verdict from the physical layout: its key, how far Windows would shift the
// display, and whether it would be pushed off the shared edge.
struct FitEntry {
  QString resKey;
  double offset = 0;
  bool pushed = false;
};

struct ResolutionChoice {
  QString key;    // "2560x1600", native orientation
  QString label;  // as the desktop shows it: "1600×2560" in portrait
  bool operator==(const ResolutionChoice&) const = default;
};

// What the physical size adds to the labels.
struct PhysicalSummary {
  double diagonalInch = 0;
  PhysicalSource source = PhysicalSource::unknown;
};

struct FitLine {
  bool warning = false;
  QString text;
};

namespace panel_logic {

bool portrait(const DisplayInfo& d);
// The first mode of each distinct key, in list order.
QList<ResolutionChoice> resolutionsOf(const DisplayInfo& d, const QList<DisplayMode>& modes);
// Distinct rates of the modes with this key, highest first; empty for none.
QList<int> hzFor(const QList<DisplayMode>& modes, const std::optional<QString>& key);
std::optional<QString> selectedResKey(const DisplayInfo& d, const QList<DisplayMode>& modes,
                                      const std::optional<QString>& pendingResKey);
std::optional<int> selectedHz(const DisplayInfo& d, const QList<DisplayMode>& modes,
                              const std::optional<QString>& key, std::optional<int> pendingHz);
bool modePending(const std::optional<DisplayInfo>& d, const std::optional<QString>& key, std::optional<int> hz);
// Width and height of a key; none unless both are integers above 0.
std::optional<QPair<int, int>> splitResKey(const QString& key);

// Defined only when the first entry is pushed: the first entry that is not.
std::optional<QString> suggestedKey(const QList<FitEntry>& fits);
std::optional<FitLine> fitLine(const QList<FitEntry>& fits, const std::optional<QString>& selectedKey,
                               const QList<ResolutionChoice>& resolutions);
QString fitInfo();

double diagonalInch(double widthMm, double heightMm);
QString sourceLabel(PhysicalSource source);
// The name of the first session with the holder's id (the id when that name is blank), else the
// id; none without a holder.
std::optional<QString> holderName(const QList<SessionInfo>& sessions, const std::optional<QString>& holderId);
QString displayLabel(const DisplayInfo& d, const QMap<QString, int>& numbers,
                     const std::optional<PhysicalSummary>& phys, const std::optional<QString>& holder);
QString statLine(const DisplayInfo& d, const std::optional<PhysicalSummary>& phys,
                 const std::optional<QString>& holder);

}  // namespace panel_logic
}  // namespace app::ui
