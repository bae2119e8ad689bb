/*
 * Turns the camera's reported sizes into ratio, resolution and frame-rate menus, and turns picks
 * back into requests. The constructor sorts the sizes into groups by displayed ratio, with one
 * size per resolution tier in each; the menu and pick methods then read those groups. Two
 * orientations run side by side: labels use the size as displayed after rotation, while
 * comparisons with the current mode and requests use the size as the camera reports it.
 */
#include "app/ui/camera/modes/camera_mode_menus.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>

namespace app::ui {
namespace {

struct Ratio {
  const char* label;
  double value;
};

// 3:2, 2:3, 2:1 and 1:2 are recognised here but refused by offered(), so they can appear as the
// current label and not as a menu entry.
constexpr Ratio kRatios[] = {{"16:9", 16.0 / 9.0}, {"9:16", 9.0 / 16.0}, {"4:3", 4.0 / 3.0},
                             {"3:4", 3.0 / 4.0},   {"3:2", 3.0 / 2.0},   {"2:3", 2.0 / 3.0},
                             {"2:1", 2.0},         {"1:2", 0.5},         {"1:1", 1.0}};
constexpr double kRatioTolerance = 0.06;

struct Tier {
  const char* name;
  int nominal;
};
// Largest first: tierRank() uses the position as the sort order of the resolution menu.
constexpr Tier kTiers[] = {{"UHD", 2160}, {"QHD", 1440}, {"FHD", 1080}, {"HD", 720}};

// Only these ratios reach the menus.
bool offered(const QString& label) {
  static const QStringList kept{QStringLiteral("16:9"), QStringLiteral("9:16"), QStringLiteral("4:3"),
                                QStringLiteral("3:4"), QStringLiteral("1:1")};
  return kept.contains(label);
}

int tierRank(const QString& name) {
  for (int i = 0; i < int(std::size(kTiers)); ++i)
    if (name == QLatin1String(kTiers[i].name)) return i;
  // An unknown name ranks after the last tier.
  return int(std::size(kTiers));
}

}  // namespace

QString CameraModeMenus::ratioLabel(int width, int height) {
  // Avoids dividing by zero below, and by a gcd of 0 when both sides are 0.
  if (width == 0 || height == 0) return QStringLiteral("%1:%2").arg(width).arg(height);
  const double r = double(width) / double(height);
  int best = 0;
  double bestErr = std::abs(r - kRatios[0].value) / kRatios[0].value;
  for (int i = 1; i < int(std::size(kRatios)); ++i) {
    const double err = std::abs(r - kRatios[i].value) / kRatios[i].value;
    if (err < bestErr) {
      best = i;
      bestErr = err;
    }
  }
  // The error is relative: 1920x1088 is 0.7% from 16:9 and takes that label. 2340x1080 is 8% from
  // its nearest, 2:1, so it is reduced by the gcd of 180 to "13:6".
  if (bestErr < kRatioTolerance) return QString::fromLatin1(kRatios[best].label);
  const int g = std::gcd(width, height);
  return QStringLiteral("%1:%2").arg(width / g).arg(height / g);
}

std::optional<CameraTier> CameraModeMenus::snapTier(int shorter) {
  int best = 0;
  int bestDist = std::abs(shorter - kTiers[0].nominal);
  for (int i = 1; i < int(std::size(kTiers)); ++i) {
    const int dist = std::abs(shorter - kTiers[i].nominal);
    // Strictly nearer, so a tie goes to the larger tier: 900 is 180 from both 1080 and 720 and
    // becomes FHD.
    if (dist < bestDist) {
      best = i;
      bestDist = dist;
    }
  }
  // Integer arithmetic allows 194 around 1080 and 129 around 720. A shorter side of 480 is 240
  // from HD and gets no tier.
  if (bestDist > kTiers[best].nominal * 18 / 100) return std::nullopt;
  return CameraTier{QString::fromLatin1(kTiers[best].name), kTiers[best].nominal};
}

QString CameraModeMenus::tierName(int width, int height) {
  if (const auto tier = snapTier(std::min(width, height))) return tier->name;
  return QStringLiteral("%1×%2").arg(width).arg(height);
}

QPair<int, int> CameraModeMenus::display(int width, int height, int rot) {
  // An odd number of quarter turns swaps the sides, so 1920x1080 at 90 or 270 shows as 1080x1920.
  // Negative angles work too, as the remainder is then -1.
  if ((rot / 90) % 2 != 0) return {height, width};
  return {width, height};
}

CameraModeMenus::CameraModeMenus(const CameraStreamModes& modes) : modes_(modes) {
  for (const auto& [bw, bh] : modes_.sizes) {
    if (bw < 1 || bh < 1) continue;
    const auto [dw, dh] = display(bw, bh, modes_.rot);
    const QString label = ratioLabel(dw, dh);
    if (!offered(label)) continue;
    const auto tier = snapTier(std::min(dw, dh));
    if (!tier) continue;
    // Keeps both orientations: bw and bh for requests, dw and dh for labels and tiers.
    const CameraSizeEntry entry{bw * bh, bw, bh, dw, dh};
    auto g = std::find_if(groups_.begin(), groups_.end(), [&](const Group& x) { return x.label == label; });
    if (g == groups_.end()) {
      groups_.append(Group{label, {}});
      // Looked up again because append() may move the list's storage and leave the old iterator
      // invalid.
      g = groups_.end() - 1;
    }
    auto kept = std::find_if(g->tiers.begin(), g->tiers.end(), [&](const auto& t) { return t.first == tier->name; });
    if (kept == g->tiers.end()) {
      g->tiers.append({tier->name, entry});
      continue;
    }
    // A later size wins only when its shorter side is strictly nearer the tier.
    const int keptDist = std::abs(std::min(kept->second.dw, kept->second.dh) - tier->nominal);
    // If 1920x1088 came first, 1920x1080 replaces it, being 0 and not 8 away from FHD; at equal
    // distance the earlier size stays.
    if (std::abs(std::min(dw, dh) - tier->nominal) < keptDist) kept->second = entry;
  }
}

// The pointer refers into groups_, so it must not outlive this object.
const CameraModeMenus::Group* CameraModeMenus::group(const QString& label) const {
  for (const auto& g : groups_)
    if (g.label == label) return &g;
  return nullptr;
}

QString CameraModeMenus::currentLabel() const {
  const auto [dw, dh] = display(modes_.w, modes_.h, modes_.rot);
  return ratioLabel(dw, dh);
}

CameraMenu CameraModeMenus::ratioMenu() const {
  QList<QPair<QString, int>> order;  // label, largest area
  for (const auto& g : groups_) {
    int largest = 0;
    for (const auto& [name, e] : g.tiers) largest = std::max(largest, e.area);
    order.append({g.label, largest});
  }
  // The ratio with the largest size leads: 3840x2160 puts 16:9 ahead of a 4:3 group that tops out
  // at 2880x2160. Ties keep the order in which the groups were found.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  CameraMenu menu;
  menu.trigger = currentLabel();
  for (const auto& [label, area] : order) menu.entries.append({label, label == menu.trigger, label});
  return menu;
}

// Both resolutionMenu() and pickResolution() index this list, so its order must depend on nothing
// but modes_. It is empty when the current ratio has no group.
QList<CameraSizeEntry> CameraModeMenus::currentTierEntries() const {
  const Group* g = group(currentLabel());
  if (!g) return {};
  auto tiers = g->tiers;
  std::stable_sort(tiers.begin(), tiers.end(),
                   [](const auto& a, const auto& b) { return tierRank(a.first) < tierRank(b.first); });
  QList<CameraSizeEntry> out;
  for (const auto& t : tiers) out.append(t.second);
  return out;
}

CameraMenu CameraModeMenus::resolutionMenu() const {
  CameraMenu menu;
  const auto [dw, dh] = display(modes_.w, modes_.h, modes_.rot);
  menu.trigger = tierName(dw, dh);
  const auto entries = currentTierEntries();
  for (int i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const QString label = tierName(e.dw, e.dh) + QStringLiteral(" · %1×%2").arg(e.dw).arg(e.dh);
    // Compares unrotated sizes on both sides. No entry is selected when the current size lost its
    // tier to a nearer one in the constructor.
    menu.entries.append({label, modes_.w == e.bw && modes_.h == e.bh, i});
  }
  return menu;
}

CameraMenu CameraModeMenus::fpsMenu() const {
  CameraMenu menu;
  menu.trigger = QStringLiteral("%1fps").arg(modes_.fps);
  for (int f : modes_.fpsOptions) menu.entries.append({QStringLiteral("%1fps").arg(f), f == modes_.fps, f});
  return menu;
}

std::optional<CameraReconfigRequest> CameraModeMenus::pickRatio(const QString& label) const {
  const Group* g = group(label);
  if (!g || g->tiers.isEmpty()) return std::nullopt;
  // Widened before multiplying so that the product cannot overflow int.
  const qint64 current = qint64(modes_.w) * modes_.h;
  const CameraSizeEntry* best = nullptr;
  qint64 bestDist = 0;
  for (const auto& [name, e] : g->tiers) {
    const qint64 dist = std::abs(qint64(e.area) - current);
    // Changes ratio while staying near the current pixel count. From 1920x1080 (2,073,600),
    // 1440x1080 is 518,400 away and 1920x1440 is 691,200 away, so 1440x1080 is requested.
    if (!best || dist < bestDist) {
      best = &e;
      bestDist = dist;
    }
  }
  return CameraReconfigRequest{best->bw, best->bh, modes_.fps};
}

std::optional<CameraReconfigRequest> CameraModeMenus::pickResolution(int index) const {
  const auto entries = currentTierEntries();
  if (index < 0 || index >= entries.size()) return std::nullopt;
  return CameraReconfigRequest{entries[index].bw, entries[index].bh, modes_.fps};
}

// Keeps the current size and does not check fps against the reported options.
CameraReconfigRequest CameraModeMenus::pickFps(int fps) const { return {modes_.w, modes_.h, fps}; }

}  // namespace app::ui
