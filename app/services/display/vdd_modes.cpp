/*
 * Builds the mode lists and the EDID that describe a virtual monitor fitting a device's panel.
 * recommendProfile picks a ratio family, profileModes turns it into a ladder through
 * _standardLadder or adaptiveForPanel, and unionModeSets or catalogModes combine the ladders of
 * several panels. Sides and rates are clamped or filtered to the driver's limits on the way, and
 * _capModes keeps the preferred mode when a ladder is too long. pickVddModeToApply chooses from
 * such a set for a display, and buildQelEdid patches a template with the device's serial, size and
 * name.
 */
#include "app/services/display/vdd_modes.h"

#include "platform/devices/vdd_interface.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace app {

namespace {

using platform::vdd::kMaxCatalogModes;
using platform::vdd::kMaxModes;
using platform::vdd::kMaxModeSide;
using platform::vdd::kMaxRefreshHz;

// Ascending order matters: _standardLadder takes the first entry as the smallest fallback and the
// last fitting one as the preferred size.
const QList<TierSize> kTiers16x9 = {{1280, 720}, {1920, 1080}, {2560, 1440}, {3840, 2160}};
const QList<TierSize> kTiers16x10 = {{1280, 800}, {1920, 1200}, {2560, 1600}, {3840, 2400}};
const QList<TierSize> kOtherCatalogSizes = {{1080, 720}, {1620, 1080}, {2160, 1440}, {1024, 768}, {1440, 1080},
                                            {2048, 1536}, {1600, 720},  {2400, 1080}, {3200, 1440}};
const QList<int> kAdaptiveHeights = {720, 1080, 1440};
const QList<int> kDefaultHeights = {720, 1080, 1440, 2160};
const QList<int> kDefaultRates = {60, 90, 120};
const QList<int> kCatalogRates = {60, 90, 120, 144};

// A panel side as the driver can show it: larger reports are clamped to its limit.
int clampSide(int side) { return std::min(side, static_cast<int>(kMaxModeSide)); }

// A panel's refresh rate: none when absent or not positive, clamped to the driver's limit.
std::optional<int> panelRate(std::optional<int> hz) {
  if (!hz || *hz <= 0) return std::nullopt;
  return std::min(*hz, static_cast<int>(kMaxRefreshHz));
}

bool driverRate(int hz) { return hz > 0 && hz <= static_cast<int>(kMaxRefreshHz); }

bool ratioMatches(double ratio, double target) { return std::abs(ratio - target) <= kRatioTolerance; }

VddMode mode(uint32_t w, uint32_t h, int hz) { return VddMode{w, h, static_cast<uint32_t>(hz)}; }

bool sameSize(const VddMode& m, uint32_t w, uint32_t h) { return m.width == w && m.height == h; }

// Appends the mode unless it is already there, the list is full or the driver would refuse it.
void addDistinct(QList<VddMode>& list, const VddMode& m, qsizetype limit) {
  if (list.size() < limit && isDriverMode(m) && !list.contains(m)) list.append(m);
}

}  // namespace

bool isDriverMode(const VddMode& m) {
  return m.width >= 1 && m.width <= kMaxModeSide && m.height >= 1 && m.height <= kMaxModeSide && m.refreshHz >= 1 &&
         m.refreshHz <= kMaxRefreshHz;
}

// A size that is not positive falls back to 16:9, and a ratio outside both tolerances gives
// native. For 1920x1200 the ratio is 1.6, so r16x10 is returned; a tie goes to r16x9.
RatioProfile recommendProfile(int longSide, int shortSide) {
  longSide = clampSide(longSide);
  shortSide = clampSide(shortSide);
  if (longSide <= 0 || shortSide <= 0) return RatioProfile::r16x9;
  const double r = static_cast<double>(longSide) / shortSide;
  const double c = std::abs(r - kRatio16x9);
  const double d = std::abs(r - kRatio16x10);
  if (c > kRatioTolerance && d > kRatioTolerance) return RatioProfile::native;
  return c > d ? RatioProfile::r16x10 : RatioProfile::r16x9;
}

// The standard rates up to the panel's own, plus that rate itself: 144 gives 60, 90, 120, 144,
// while 75 gives 60, 75 and 48 gives only 48.
QList<int> refreshLadder(std::optional<int> refreshHz) {
  const auto hz = panelRate(refreshHz);
  if (!hz) return kDefaultRates;
  QList<int> rates;
  for (int r : kDefaultRates)
    if (r <= *hz) rates.append(r);
  if (!rates.contains(*hz)) rates.append(*hz);
  std::sort(rates.begin(), rates.end());
  return rates;
}

ModeSet profileModes(RatioProfile profile, int longSide, int shortSide, std::optional<int> refreshHz) {
  switch (profile) {
    case RatioProfile::r16x9:
      return _standardLadder(kTiers16x9, longSide, shortSide, refreshLadder(refreshHz), kRatio16x9);
    case RatioProfile::r16x10:
      return _standardLadder(kTiers16x10, longSide, shortSide, refreshLadder(refreshHz), kRatio16x10);
    case RatioProfile::native:
      break;
  }
  return adaptiveForPanel(longSide, shortSide, refreshHz);
}

// Tiers are chosen by height alone, and the panel's own size joins them when its ratio matches. At
// 16:9, a 1600x900 panel with rate 60 yields 1280x720@60 and 1600x900@60, the second being native.
ModeSet _standardLadder(const QList<TierSize>& tiers, int longSide, int shortSide, const QList<int>& refreshRates,
                        double ratio) {
  const int w = clampSide(longSide);
  const int h = clampSide(shortSide);
  QList<int> rates;
  for (int r : refreshRates)
    if (driverRate(r)) rates.append(r);

  const bool match = w > 0 && h > 0 && ratioMatches(static_cast<double>(w) / h, ratio);
  QList<TierSize> candidates;
  for (const auto& t : tiers)
    if (h > 0 && t.height <= static_cast<uint32_t>(h)) candidates.append(t);
  // A panel below the smallest tier, or without a size, gets that tier. A matching 960x540 panel
  // does not need it, as its own size is added below.
  if (candidates.isEmpty() && !match && !tiers.isEmpty()) candidates.append(tiers.first());

  QList<VddMode> modes;
  for (const auto& t : candidates)
    for (int r : rates) modes.append(mode(t.width, t.height, r));
  if (match)
    for (int r : rates) modes.append(mode(w, h, r));
  modes = _dedup(modes);

  int native = 0;
  if (match)
    native = _pickNativeIndex(modes, w, h);
  else if (!candidates.isEmpty())
    native = _pickNativeIndex(modes, candidates.last().width, candidates.last().height);
  return _capModes(modes, native);
}

// For 2400x1080 at 120 Hz only 720 lies below the panel's height, so the list is 1600x720 and then
// 2400x1080, each at 60, 90 and 120, with index 5 native.
ModeSet adaptiveForPanel(int longSide, int shortSide, std::optional<int> refreshHz) {
  const int w = clampSide(longSide);
  const int h = clampSide(shortSide);
  if (w < 1 || h < 1) return defaultModeSet();
  const QList<int> rates = refreshLadder(refreshHz);
  QList<int> heights;
  // Strictly below: the panel's own height is added afterwards with its exact width, which
  // generateModes would round up to even, 2401 becoming 2402.
  for (int ah : kAdaptiveHeights)
    if (ah < h) heights.append(ah);
  QList<VddMode> modes = generateModes(heights, rates, static_cast<double>(w) / h);
  for (int r : rates) modes.append(mode(w, h, r));
  modes = _dedup(modes);
  return _capModes(modes, _pickNativeIndex(modes, w, h));
}

QList<VddMode> generateModes(const QList<int>& heights, const QList<int>& refreshRates, double ratio) {
  // A NaN would pass the range tests below, and converting it to an integer is undefined.
  if (!std::isfinite(ratio)) throw std::invalid_argument("generateModes: aspect ratio is not a finite number");

  QList<int> hs = heights;
  std::sort(hs.begin(), hs.end());
  hs.erase(std::unique(hs.begin(), hs.end()), hs.end());

  QList<int> rates;
  for (int r : refreshRates.isEmpty() ? kDefaultRates : refreshRates)
    if (driverRate(r)) rates.append(r);
  std::sort(rates.begin(), rates.end());
  rates.erase(std::unique(rates.begin(), rates.end()), rates.end());

  QList<VddMode> modes;
  for (int h : hs) {
    if (h <= 0 || h > static_cast<int>(kMaxModeSide)) continue;
    const double exact = std::round(h * ratio);
    if (exact > kMaxModeSide) continue;
    // The width is at least 2 and rounded up to even: height 720 at ratio 2408/1080 gives 1605.33,
    // then 1605, then 1606.
    long long width = exact < 2 ? 2 : static_cast<long long>(exact);
    if (width % 2 != 0) ++width;
    if (width > kMaxModeSide) continue;
    for (int r : rates) modes.append(mode(static_cast<uint32_t>(width), static_cast<uint32_t>(h), r));
  }
  return _dedup(modes);
}

// Four heights at three rates make 12 modes; 1920x1080@120 is the native one, at index 5.
ModeSet defaultModeSet() {
  const QList<VddMode> modes = generateModes(kDefaultHeights, kDefaultRates, kRatio16x9);
  return _capModes(modes, _pickNativeIndex(modes, 1920, 1080));
}

QList<VddMode> _dedup(const QList<VddMode>& modes) {
  QList<VddMode> out;
  for (const auto& m : modes)
    if (!out.contains(m)) out.append(m);
  return out;
}

int _pickNativeIndex(const QList<VddMode>& modes, uint32_t width, uint32_t height) {
  int best = -1;
  for (int i = 0; i < modes.size(); ++i) {
    if (!sameSize(modes[i], width, height)) continue;
    if (best < 0 || modes[i].refreshHz > modes[best].refreshHz) best = i;
  }
  return best < 0 ? 0 : best;
}

// Past the driver's limit of 64 the tail is cut, but the native mode survives: with 70 distinct
// modes and native index 69, that mode overwrites entry 63 and the index becomes 63.
ModeSet _capModes(const QList<VddMode>& modes, int nativeIndex) {
  ModeSet set;
  const auto limit = static_cast<qsizetype>(kMaxModes);
  if (modes.size() <= limit) {
    set.modes = modes;
    set.nativeIndex = modes.isEmpty() ? 0 : std::clamp<int>(nativeIndex, 0, static_cast<int>(modes.size()) - 1);
    return set;
  }
  std::optional<VddMode> native;
  if (nativeIndex >= 0 && nativeIndex < modes.size()) native = modes[nativeIndex];
  set.modes = modes.first(limit);
  if (native && !set.modes.contains(*native)) set.modes.last() = *native;
  set.nativeIndex = native ? static_cast<int>(set.modes.indexOf(*native)) : 0;
  return set;
}

// The first set decides the native mode, so the order of sets matters. Its modes are also added
// first, and a full list drops modes of later sets.
ModeSet unionModeSets(const QList<ModeSet>& sets) {
  ModeSet out;
  for (const auto& s : sets)
    for (const auto& m : s.modes) addDistinct(out.modes, m, kMaxModes);
  if (!sets.isEmpty()) {
    const ModeSet& first = sets.first();
    if (first.nativeIndex >= 0 && first.nativeIndex < first.modes.size())
      out.nativeIndex = std::max(0, static_cast<int>(out.modes.indexOf(first.modes[first.nativeIndex])));
  }
  return out;
}

// Ladders go first, so a full list loses standard sizes before panel modes. The manager's 16
// panels bring at most 20 modes each, 320 in all, and 17 table sizes at four rates add 68, which
// stays below 512.
QList<VddMode> catalogModes(const QList<ModeSet>& ladders) {
  QList<VddMode> out;
  for (const auto& l : ladders)
    for (const auto& m : l.modes) addDistinct(out, m, kMaxCatalogModes);
  for (const auto* table : {&kTiers16x9, &kTiers16x10, &kOtherCatalogSizes})
    for (const auto& t : *table)
      for (int r : kCatalogRates) addDistinct(out, mode(t.width, t.height, r), kMaxCatalogModes);
  return out;
}

// Takes the largest area among modes up to 1200 lines high, and the higher rate on equal area:
// 1920x1080@120 from the default set. If every mode is taller, the native one is used; an empty
// set gives none.
std::optional<VddMode> defaultVddMode(const ModeSet& set) {
  int best = -1;
  uint64_t bestArea = 0;
  for (int i = 0; i < set.modes.size(); ++i) {
    const VddMode& m = set.modes[i];
    if (m.height > 1200) continue;
    const uint64_t area = uint64_t(m.width) * m.height;
    if (best < 0 || area > bestArea || (area == bestArea && m.refreshHz > set.modes[best].refreshHz)) {
      best = i;
      bestArea = area;
    }
  }
  if (best >= 0) return set.modes[best];
  if (set.nativeIndex >= 0 && set.nativeIndex < set.modes.size()) return set.modes[set.nativeIndex];
  return std::nullopt;
}

// None means there is nothing to change or no mode to choose from. For a wanted size found in the
// set, its exact rate is preferred, then the first mode of that size; otherwise defaultVddMode
// decides.
std::optional<VddMode> pickVddModeToApply(int displayWidth, int displayHeight, int orientation, bool portrait,
                                          const ModeSet& set, const std::optional<VddMode>& wanted) {
  std::optional<VddMode> candidate;
  if (wanted) {
    for (const auto& m : set.modes) {
      if (!sameSize(m, wanted->width, wanted->height)) continue;
      if (!candidate) candidate = m;
      if (m.refreshHz == wanted->refreshHz) {
        candidate = m;
        break;
      }
    }
  }
  if (!candidate) candidate = defaultVddMode(set);
  if (!candidate) return std::nullopt;

  const bool rotated = orientation == 1 || orientation == 3;
  // Only when the present rotation already agrees with the wanted one can the switch be skipped. A
  // rotated display has its sides swapped, so 1080x1920 at orientation 1 is compared as 1920x1080.
  // The rate is not compared.
  if (rotated == portrait) {
    const int64_t w = rotated ? displayHeight : displayWidth;
    const int64_t h = rotated ? displayWidth : displayHeight;
    if (int64_t(candidate->width) == w && int64_t(candidate->height) == h) return std::nullopt;
  }
  return candidate;
}

// FNV-1a over UTF-16 units, each mixed in whole, with the product wrapping at 32 bits. A serial
// has to stay the same for a key, so changing the hash makes known devices look like other
// monitors.
uint32_t edidSerialFor(const QString& deviceKey) {
  uint32_t hash = 0x811C9DC5u;
  for (QChar unit : deviceKey) {
    hash ^= unit.unicode();
    hash *= 16777619u;
  }
  return hash == 0 ? 1 : hash;
}

// Reduces a name to printable ASCII. The strings from and to are read in parallel, so a letter
// added to one needs its counterpart at the same index in the other; other characters outside
// ASCII are dropped.
QString edidMonitorName(const QString& deviceName) {
  static const QString from = QString::fromUtf8(
      "àáảãạăằắẳẵặâầấẩẫậèéẻẽẹêềếểễệìíỉĩịòóỏõọôồốổỗộơờớởỡợùúủũụưừứửữựỳýỷỹỵđ"
      "ÀÁẢÃẠĂẰẮẲẴẶÂẦẤẨẪẬÈÉẺẼẸÊỀẾỂỄỆÌÍỈĨỊÒÓỎÕỌÔỒỐỔỖỘƠỜỚỞỠỢÙÚỦŨỤƯỪỨỬỮỰỲÝỶỸỴĐ");
  static const QString to = QStringLiteral(
      "aaaaaaaaaaaaaaaaaeeeeeeeeeeeiiiiiooooooooooooooooouuuuuuuuuuuyyyyyd"
      "AAAAAAAAAAAAAAAAAEEEEEEEEEEEIIIIIOOOOOOOOOOOOOOOOOUUUUUUUUUUUYYYYYD");

  QString ascii;
  for (QChar c : deviceName) {
    const qsizetype i = from.indexOf(c);
    if (i >= 0) c = to[i];
    if (c.unicode() >= 32 && c.unicode() <= 126) ascii.append(c);
  }
  // Only the blank is left of the white space.
  const QString name = ascii.simplified();
  constexpr qsizetype kMax = 13;
  if (name.isEmpty()) return QStringLiteral("QEL Display");
  if (name.size() <= kMax) return name;
  const qsizetype blank = name.indexOf(u' ');
  // Dropping the first word is tried before cutting: of the 18 characters in Living Room Tablet,
  // the 11 of Room Tablet are kept.
  if (blank >= 0 && name.size() - blank - 1 <= kMax) return name.mid(blank + 1);
  QString head = name.left(kMax);
  while (head.endsWith(u' ')) head.chop(1);
  return head;
}

namespace {

// clang-format off
constexpr std::array<uint8_t, 256> kEdidTemplate = {
    // Base block, EDID 1.4.
    0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00,  // header
    0x44, 0xAC, 0x01, 0x00,                          // "QEL", product 1
    0x01, 0x00, 0x00, 0x00,                          // serial
    0x01, 0x24, 0x01, 0x04,                          // week 1 of 2026, version 1.4
    0xB2, 0x32, 0x1F, 0x78, 0x06,                    // digital 10-bit HDMI-a, 50x31 cm, gamma 2.2, features
    0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26, 0x0F, 0x50, 0x54,  // sRGB primaries, D65
    0x00, 0x00, 0x00,                                // no established timings
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,  // no standard timings
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    // 1920x1080 at 60 Hz, 148.5 MHz.
    0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40, 0x58, 0x2C, 0x45, 0x00, 0xF4, 0x36, 0x11, 0x00, 0x00, 0x1E,
    // Range limits: 24-240 Hz, 15-255 kHz, 2550 MHz.
    0x00, 0x00, 0x00, 0xFD, 0x00, 0x18, 0xF0, 0x0F, 0xFF, 0xFF, 0x01, 0x0A, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    // Monitor name.
    0x00, 0x00, 0x00, 0xFC, 0x00, 'Q', 'E', 'L', ' ', 'D', 'i', 's', 'p', 'l', 'a', 'y', 0x0A, 0x20,
    // Dummy descriptor.
    0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x01, 0x00,                                      // one extension, checksum
    // CTA-861 extension, revision 3.
    0x02, 0x03, 0x2E, 0x00,
    0x41, 0x90,                                      // VIC 16, native
    0x66, 0x03, 0x0C, 0x00, 0x10, 0x00, 0x10,        // HDMI: 1.0.0.0, 30-bit deep colour
    0xE3, 0x05, 0xC0, 0x00,                          // colorimetry: BT.2020 RGB and YCC
    0xE6, 0x06, 0x05, 0x01, 0x8A, 0x60, 0x12,        // HDR static metadata
    0x75, 0x5C, 0x12, 0xCA, 0x03, 0x44,              // display extension, version 3
    0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0xA7, 0x48, 0x90, 0x8B, 0x1C, 0x2D, 0x3E, 0x4F, 0x5A, 0x6B, 0x7C,
    // Zero fill up to the checksum at 255.
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0,
    0x98};
// clang-format on
static_assert(kEdidTemplate[126] == 0x01 && kEdidTemplate[173] == 0x7C && kEdidTemplate[255] == 0x98);

// Offsets of the four 18-byte descriptors in the base block; the last one ends just before byte
// 126, the extension count.
constexpr int kDescriptorSlots[] = {54, 72, 90, 108};

// Millimetres, rounded and clamped to what the EDID can carry.
int edidMm(double mm) {
  if (!(mm >= 10)) mm = 10;  // also a NaN
  if (mm > 4095) mm = 4095;
  return static_cast<int>(std::lround(mm));
}

// Rounds to the nearest centimetre and fits one byte: 344 gives 34, 345 gives 35, and 4095 is held
// at 255.
uint8_t edidCm(int mm) { return static_cast<uint8_t>(std::clamp((mm + 5) / 10, 1, 255)); }

// Three zero bytes set a display descriptor apart from a detailed timing, and the tag follows
// them. The result is -1 when no slot carries it.
int findDescriptor(const QByteArray& e, uint8_t tag) {
  for (int slot : kDescriptorSlots)
    if (e[slot] == 0 && e[slot + 1] == 0 && e[slot + 2] == 0 && static_cast<uint8_t>(e[slot + 3]) == tag) return slot;
  return -1;
}

}  // namespace

// Returns 256 bytes, a size setEdid accepts. Only the base block is changed, so the extension's
// checksum stays as in the template, while the base checksum has to be computed last.
QByteArray buildQelEdid(const QString& deviceKey, const QString& deviceName, double sizeAMm, double sizeBMm) {
  QByteArray e(reinterpret_cast<const char*>(kEdidTemplate.data()), kEdidTemplate.size());

  const uint32_t serial = edidSerialFor(deviceKey);
  for (int i = 0; i < 4; ++i) e[12 + i] = static_cast<char>((serial >> (8 * i)) & 0xFF);

  const int a = edidMm(sizeAMm);
  const int b = edidMm(sizeBMm);
  const int l = std::max(a, b);
  const int s = std::min(a, b);
  e[21] = static_cast<char>(edidCm(l));
  e[22] = static_cast<char>(edidCm(s));
  e[66] = static_cast<char>(l & 0xFF);
  e[67] = static_cast<char>(s & 0xFF);
  // The high four bits of both sides share one byte: 344 by 194 mm is 0x158 by 0x0C2, stored as
  // 0x58, 0xC2 and 0x10.
  e[68] = static_cast<char>((((l >> 8) & 0x0F) << 4) | (s >> 8));

  if (int slot = findDescriptor(e, 0xFD); slot >= 0) e[slot + 9] = static_cast<char>(0xFF);
  if (int slot = findDescriptor(e, 0xFC); slot >= 0) {
    QByteArray text = edidMonitorName(deviceName).toLatin1();
    // A name shorter than 13 ends with a line feed and is padded with blanks; one of exactly 13
    // has no terminator.
    if (text.size() < 13) text.append('\x0A');
    while (text.size() < 13) text.append(' ');
    for (int i = 0; i < 13; ++i) e[slot + 5 + i] = text[i];
  }

  unsigned sum = 0;
  for (int i = 0; i < 127; ++i) sum += static_cast<uint8_t>(e[i]);
  // Makes the 128 bytes sum to 0 modulo 256: a sum of 1000 leaves 232, so 24 is stored. The outer
  // modulo turns 256 into 0.
  e[127] = static_cast<char>((256 - sum % 256) % 256);
  return e;
}

}  // namespace app
