/*
 * Turns a display's state, its mode list and the pending picks into what the panel shows, in free
 * functions that keep no state. The resolution key ties them together: resolutionsOf lists the
 * distinct keys, selectedResKey settles on one, and that key selects the rates in hzFor and
 * selectedHz and the layout verdict in fitLine. modePending then compares a settled pair with the
 * current mode. The label functions build their texts from the same display data and leave out
 * what is not known.
 */
#include "app/ui/display/panel/panel_logic.h"

#include <QSet>

#include <algorithm>
#include <cmath>

#include "app/common/ui_language.h"
#include "app/l10n/bidi.h"

namespace app::ui::panel_logic {

// Orientations 1 and 3 make resolutionsOf swap width and height in its labels; the keys are never
// swapped.
bool portrait(const DisplayInfo& d) { return d.orientation == 1 || d.orientation == 3; }

QList<ResolutionChoice> resolutionsOf(const DisplayInfo& d, const QList<DisplayMode>& modes) {
  QList<ResolutionChoice> out;
  QSet<QString> seen;
  for (const DisplayMode& m : modes) {
    const QString key = m.resKey();
    // Modes that differ only in refresh rate share a key, so 2560x1600 at 120 and at 60 Hz gives
    // one choice; hzFor brings the rates back.
    if (seen.contains(key)) continue;
    seen.insert(key);
    // Only the label turns. In portrait a 2560 by 1600 mode reads 1600×2560 while its key stays
    // the same, so lookups by key work in every orientation.
    const QString label = portrait(d) ? QStringLiteral("%1×%2").arg(m.height).arg(m.width)
                                      : QStringLiteral("%1×%2").arg(m.width).arg(m.height);
    out.append({key, label});
  }
  return out;
}

QList<int> hzFor(const QList<DisplayMode>& modes, const std::optional<QString>& key) {
  QList<int> out;
  if (!key) return out;
  for (const DisplayMode& m : modes)
    if (m.resKey() == *key && !out.contains(int(m.refreshHz))) out.append(int(m.refreshHz));
  // The order is more than looks: selectedHz falls back to the first entry, which must be the
  // highest rate.
  std::sort(out.begin(), out.end(), std::greater<int>());
  return out;
}

std::optional<QString> selectedResKey(const DisplayInfo& d, const QList<DisplayMode>& modes,
                                      const std::optional<QString>& pendingResKey) {
  const QList<ResolutionChoice> res = resolutionsOf(d, modes);
  if (res.isEmpty()) return std::nullopt;
  // The pending pick wins over the current mode, but either has to be in the list to be returned.
  const QString want = pendingResKey.value_or(d.currentMode().resKey());
  for (const ResolutionChoice& r : res)
    if (r.key == want) return want;
  // A pending key that is no longer listed ends here too: the fallback is the first listed
  // resolution, not the current mode.
  return res.first().key;
}

std::optional<int> selectedHz(const DisplayInfo& d, const QList<DisplayMode>& modes,
                              const std::optional<QString>& key, std::optional<int> pendingHz) {
  const QList<int> rates = hzFor(modes, key);
  if (rates.isEmpty()) return std::nullopt;
  // A pending rate survives a change of resolution only if the new resolution offers it.
  if (pendingHz && rates.contains(*pendingHz)) return pendingHz;
  // The current rate counts only at the current resolution. With rates 144, 120 and 60, a display
  // running at 120 and nothing pending, its own resolution gives 120 and another one gives 144.
  if (key && *key == d.currentMode().resKey() && rates.contains(int(d.refreshHz))) return int(d.refreshHz);
  return rates.first();
}

bool modePending(const std::optional<DisplayInfo>& d, const std::optional<QString>& key, std::optional<int> hz) {
  if (!d || !key || !hz) return false;
  // One difference is enough: at 2560x1600 and 60 Hz, choosing 120 Hz alone is pending. Going back
  // to 60 ends it.
  return !(*key == d->currentMode().resKey() && *hz == d->refreshHz);
}

std::optional<QPair<int, int>> splitResKey(const QString& key) {
  // Splits at the first plain letter x, so a label written with × is no key. "2560x1600" gives
  // 2560 and 1600; "2560x1600x2" fails because "1600x2" is not a number.
  const qsizetype x = key.indexOf(QLatin1Char('x'));
  if (x < 0) return std::nullopt;
  bool okW = false, okH = false;
  const int w = key.left(x).toInt(&okW);
  const int h = key.mid(x + 1).toInt(&okH);
  if (!okW || !okH || w <= 0 || h <= 0) return std::nullopt;
  return QPair<int, int>(w, h);
}

std::optional<QString> suggestedKey(const QList<FitEntry>& fits) {
  if (fits.isEmpty() || !fits.first().pushed) return std::nullopt;
  // The order of the list decides, as sizes are not compared: with the first two pushed and the
  // third and fourth fitting, the third is suggested.
  for (const FitEntry& f : fits)
    if (!f.pushed) return f.resKey;
  return std::nullopt;
}

QString fitInfo() {
  // Each tr call takes the Vietnamese text first and the English second; a change to one needs the
  // same change in the other.
  return app::tr(
      QStringLiteral("Windows chỉ xếp màn theo pixel. Tablet có mật độ pixel khác màn chính nên cỡ pixel của nó có "
                     "thể rộng hơn chỗ trống dọc cạnh gắn (bị màn kề chặn) → QEL phải trượt nó dọc cạnh (lệch), hết "
                     "chỗ thì đẩy ra. Chọn cỡ nhỏ hơn thì khớp; con trỏ QEL vẫn đi theo kích thước thật (mm) dù "
                     "pixel lệch."),
      QStringLiteral("Windows arranges displays in pixels only. The tablet has a different pixel density from the "
                     "main display, so its pixel size can exceed the free space along the shared edge (blocked by a "
                     "neighbour) → QEL slides it along the edge (offset), or pushes it out when there is no room. A "
                     "smaller size fits; the QEL cursor still follows real size (mm) regardless of the pixel "
                     "offset."));
}

std::optional<FitLine> fitLine(const QList<FitEntry>& fits, const std::optional<QString>& selectedKey,
                               const QList<ResolutionChoice>& resolutions) {
  if (!selectedKey) return std::nullopt;
  const auto entry = std::find_if(fits.begin(), fits.end(), [&](const FitEntry& f) { return f.resKey == *selectedKey; });
  if (entry == fits.end()) return std::nullopt;
  if (!entry->pushed) {
    // The finite test comes before the rounding below, since NaN or infinity has no whole number
    // to show. A display that is not shifted gets no line.
    if (!std::isfinite(entry->offset) || entry->offset <= 0) return std::nullopt;
    const QString n = QString::number(qRound64(entry->offset));
    return FitLine{false, app::tr(QStringLiteral("Windows xếp lệch ") + n +
                                      QStringLiteral(" px vì kẹt màn kề — con trỏ vẫn theo kích thước thật"),
                                  QStringLiteral("Windows offsets it by ") + n +
                                      QStringLiteral(" px (blocked by a neighbour) — cursor still follows real size"))};
  }
  const auto suggested = suggestedKey(fits);
  // With each entry pushed there is nothing to suggest, so the line only states the outcome.
  if (!suggested)
    return FitLine{true, app::tr(QStringLiteral("Hết chỗ cạnh màn kề — Windows phải tách màn khỏi màn chính"),
                                 QStringLiteral("No room beside the neighbouring displays — Windows detaches it from "
                                                "the main display"))};
  // Starts as the key so that a suggestion absent from resolutions still has a text; otherwise the
  // turned label replaces it.
  QString label = *suggested;
  for (const ResolutionChoice& r : resolutions)
    if (r.key == *suggested) label = r.label;
  return FitLine{true, app::tr(QStringLiteral("Hết chỗ cạnh màn kề — gợi ý "),
                               QStringLiteral("No room beside the neighbouring displays — suggested ")) +
                           label};
}

// Pythagoras in millimetres, then 25.4 mm to the inch: 254 by 190.5 mm has a diagonal of 317.5 mm,
// which is 12.5 inches.
double diagonalInch(double widthMm, double heightMm) { return std::sqrt(widthMm * widthMm + heightMm * heightMm) / 25.4; }

QString sourceLabel(PhysicalSource source) {
  switch (source) {
    case PhysicalSource::edid: return QStringLiteral("EDID");
    case PhysicalSource::tablet: return app::tr(QStringLiteral("tablet báo"), QStringLiteral("from tablet"));
    case PhysicalSource::user: return app::tr(QStringLiteral("chỉnh tay"), QStringLiteral("manual"));
    // Leaves the switch for the shared "unknown" text below. Without a default case, the compiler
    // can warn about a source added later.
    case PhysicalSource::unknown: break;
  }
  return app::tr(QStringLiteral("chưa rõ"), QStringLiteral("unknown"));
}

// Trimming serves only the test for a blank name; a name with spaces around it is returned as it
// is.
std::optional<QString> holderName(const QList<SessionInfo>& sessions, const std::optional<QString>& holderId) {
  if (!holderId) return std::nullopt;
  for (const SessionInfo& s : sessions)
    // A device that gave no name goes by its id, as its card shows it.
    if (s.id == *holderId) return s.name.trimmed().isEmpty() ? *holderId : s.name;
  return holderId;
}

namespace {
QString inches(double d) { return QString::number(d, 'f', 1); }
}  // namespace

QString displayLabel(const DisplayInfo& d, const QMap<QString, int>& numbers,
                     const std::optional<PhysicalSummary>& phys, const std::optional<QString>& holder) {
  // A virtual display returns early, so it shows neither number, size nor main mark.
  if (d.isVirtual) {
    QString s = app::tr(QStringLiteral("Màn ảo"), QStringLiteral("Virtual display"));
    if (holder) s += QStringLiteral(" · ") + app::isolated(*holder);
    return s;
  }
  // The contains test is needed because value() gives 0 for a missing name, which would read as a
  // display number. A full label is "Display 2 · 12.5″ (main)".
  QString s = app::tr(QStringLiteral("Màn"), QStringLiteral("Display")) + QLatin1Char(' ') +
              (numbers.contains(d.gdiName) ? QString::number(numbers.value(d.gdiName)) : QStringLiteral("?"));
  if (phys) s += QStringLiteral(" · ") + inches(phys->diagonalInch) + QStringLiteral("″");
  if (d.isPrimary) s += app::tr(QStringLiteral(" (chính)"), QStringLiteral(" (main)"));
  return s;
}

QString statLine(const DisplayInfo& d, const std::optional<PhysicalSummary>& phys,
                 const std::optional<QString>& holder) {
  // Parts are collected first and joined last, so an absent one leaves no stray separator:
  // "2560×1600 · 120 Hz · 12.5″ · EDID · main display".
  QStringList parts;
  parts << QStringLiteral("%1×%2").arg(d.width).arg(d.height);
  parts << QStringLiteral("%1 Hz").arg(d.refreshHz);
  // Size and source form one part, so a size is not shown here without where it came from.
  if (phys) parts << inches(phys->diagonalInch) + QStringLiteral("″ · ") + sourceLabel(phys->source);
  if (d.isPrimary) parts << app::tr(QStringLiteral("màn chính"), QStringLiteral("main display"));
  if (d.isVirtual && d.cloned) parts << app::tr(QStringLiteral("đang phản chiếu"), QStringLiteral("mirroring"));
  if (d.isVirtual && holder)
    parts << app::tr(QStringLiteral("đang chiếu → "), QStringLiteral("showing on ")) + app::isolated(*holder);
  return parts.join(QStringLiteral(" · "));
}

}  // namespace app::ui::panel_logic
