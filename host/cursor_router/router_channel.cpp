/*
 * Turns the cursor router's call arguments into checked structs, and its statistics and ruler
 * events into maps. Each zone or rectangle is read through Rect, Pixel and Number down to
 * ReadNumber, and one bad number fails the whole entry. A failed entry is counted and skipped
 * while the rest of its list is still read.
 */
#include "host/cursor_router/router_channel.h"

#include <cmath>

#include <QString>

namespace host {
namespace {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;

// The result refers into v or to the shared empty map, so it must not outlive v.
const EncodableMap& MapOf(const EncodableValue& v) {
  static const EncodableMap empty;
  const EncodableMap* m = v.get_if<EncodableMap>();
  return m ? *m : empty;
}

// A missing or other-kind value is 0; a non-finite or too large one fails.
bool Number(const EncodableMap& map, const char* key, double limit, double* out) {
  const double v = ReadNumber(map, key).value_or(0);
  // The finite test is needed for NaN, which compares false with any limit and would pass the
  // second test. The limit itself is still accepted.
  if (!std::isfinite(v) || std::fabs(v) > limit) return false;
  *out = v;
  return true;
}

bool Pixel(const EncodableMap& map, const char* key, int32_t* out) {
  double v = 0;
  // The range check comes before the cast, since converting a double that does not fit int32_t is
  // undefined. -3.7 becomes -3.
  if (!Number(map, key, kMaxPixel, &v)) return false;
  *out = static_cast<int32_t>(std::trunc(v));
  return true;
}

// Checks each side's range but not their order, so an empty or inverted rectangle passes; callers
// that care test that themselves. On failure the sides already read stay written in r.
bool Rect(const EncodableMap& map, PixelRect* r) {
  return Pixel(map, "l", &r->l) && Pixel(map, "t", &r->t) && Pixel(map, "r", &r->r) && Pixel(map, "b", &r->b);
}

bool DensityInRange(int32_t pixels, double mm) {
  // 3840 pixels over 600 mm give 6.4 per mm. A zero mm yields infinity or NaN, and both fail the
  // comparison below.
  const double d = pixels / mm;
  return d >= kMinPixelsPerMm && d <= kMaxPixelsPerMm;
}

bool Zone(const EncodableMap& map, CursorZone* z) {
  PixelRect r;
  if (!Rect(map, &r)) return false;
  z->l = r.l;
  z->t = r.t;
  z->r = r.r;
  z->b = r.b;
  const bool numbers = Number(map, "panL", kMaxMm, &z->panL) && Number(map, "panT", kMaxMm, &z->panT) &&
                       Number(map, "panW", kMaxMm, &z->panW) && Number(map, "panH", kMaxMm, &z->panH) &&
                       Number(map, "imgL", kMaxMm, &z->imgL) && Number(map, "imgT", kMaxMm, &z->imgT) &&
                       Number(map, "imgW", kMaxMm, &z->imgW) && Number(map, "imgH", kMaxMm, &z->imgH);
  // On failure z is left partly filled, so the caller must discard it.
  if (!numbers || !z->Valid()) return false;
  // Density is measured against the image size, not the panel size, separately for each axis.
  return DensityInRange(z->r - z->l, z->imgW) && DensityInRange(z->b - z->t, z->imgH);
}

const EncodableList* ListOf(const EncodableMap& map, const char* key) { return engine::GetList(map, key); }

EncodableValue Key(const char* k) { return EncodableValue(k); }

}  // namespace

std::optional<double> ReadNumber(const EncodableMap& map, const std::string& key) {
  const EncodableValue* v = engine::Find(map, key);
  if (!v) return std::nullopt;
  // The kinds are tried one by one because a whole number may arrive as an integer where a
  // fraction arrives as a double.
  if (const double* d = v->get_if<double>()) return *d;
  if (const int32_t* i = v->get_if<int32_t>()) return static_cast<double>(*i);
  if (const int64_t* l = v->get_if<int64_t>()) return static_cast<double>(*l);
  return std::nullopt;
}

LayoutArgs ReadLayoutArgs(const EncodableValue& arguments) {
  LayoutArgs out;
  const EncodableList* zones = ListOf(MapOf(arguments), "zones");
  if (!zones) return out;
  for (const EncodableValue& entry : *zones) {
    const EncodableMap* m = entry.get_if<EncodableMap>();
    // A fresh zone per entry keeps values of a failed one from leaking into the next.
    CursorZone z;
    // Validity is tested before the limit, so a bad entry counts as dropped even when the list is
    // full. With 70 entries of which 3 are bad, 64 are kept, 3 dropped and 3 refused.
    if (!m || !Zone(*m, &z)) {
      ++out.dropped;
    } else if (out.zones.size() >= kMaxRulerZones) {
      ++out.refused;
    } else {
      out.zones.push_back(z);
    }
  }
  return out;
}

// Both lists add to the same dropped and refused counters, but each has its own limit of
// kMaxRulerZones. A missing list simply leaves its vector empty.
RulerArgs ReadRulerArgs(const EncodableValue& arguments) {
  RulerArgs out;
  const EncodableMap& map = MapOf(arguments);
  out.enabled = engine::GetBool(map, "enabled").value_or(false);
  if (const EncodableList* list = ListOf(map, "interactive")) {
    for (const EncodableValue& entry : *list) {
      const EncodableMap* m = entry.get_if<EncodableMap>();
      PixelRect r;
      // Unlike a label's rectangle, an interactive one must also have a positive width and height.
      if (!m || !Rect(*m, &r) || !(r.l < r.r && r.t < r.b)) {
        ++out.dropped;
      } else if (out.interactive.size() >= kMaxRulerZones) {
        ++out.refused;
      } else {
        out.interactive.push_back(r);
      }
    }
  }
  if (const EncodableList* list = ListOf(map, "labels")) {
    for (const EncodableValue& entry : *list) {
      const EncodableMap* m = entry.get_if<EncodableMap>();
      RulerLabel label;
      if (!m || !Rect(*m, &label.rect)) {
        ++out.dropped;
        continue;
      }
      if (out.labels.size() >= kMaxRulerZones) {
        ++out.refused;
        continue;
      }
      // A label without a name is still kept, with an empty one.
      if (auto name = engine::GetString(*m, "name")) {
        label.name = QString::fromUtf8(name->data(), static_cast<qsizetype>(name->size())).toStdU16String();
      }
      out.labels.push_back(std::move(label));
    }
  }
  return out;
}

bool ReadEnabled(const EncodableValue& arguments, bool fallback) {
  return engine::GetBool(MapOf(arguments), "enabled").value_or(fallback);
}

EncodableValue StatsReply(const RouterStats& s) {
  // The counters are unsigned but go out as signed 64-bit integers; a value above 2^63 - 1 would
  // turn negative.
  auto u64 = [](uint64_t v) { return EncodableValue(static_cast<int64_t>(v)); };
  EncodableMap m;
  m[Key("installed")] = EncodableValue(s.installed);
  m[Key("enabled")] = EncodableValue(s.enabled);
  m[Key("suspended")] = EncodableValue(s.suspended);
  m[Key("zones")] = EncodableValue(s.zones);
  m[Key("events")] = u64(s.events);
  m[Key("crosses")] = u64(s.crosses);
  m[Key("walls")] = u64(s.walls);
  m[Key("easy")] = EncodableValue(s.easy);
  m[Key("easyCrosses")] = u64(s.easyCrosses);
  m[Key("reinstalls")] = u64(s.reinstalls);
  m[Key("maxCallbackUs")] = u64(s.maxCallbackUs);
  m[Key("ruler")] = EncodableValue(s.ruler);
  m[Key("offered")] = EncodableValue(s.offered);
  return EncodableValue(std::move(m));
}

// Every field is sent for both kinds of event. A wheel event carries phase 0 just like a drag
// start, so the receiver has to look at "wheel" first.
EncodableValue RulerEventArguments(const RulerEvent& e) {
  EncodableMap m;
  m[Key("wheel")] = EncodableValue(e.wheel);
  m[Key("phase")] = EncodableValue(e.phase);
  m[Key("l")] = EncodableValue(e.l);
  m[Key("t")] = EncodableValue(e.t);
  m[Key("r")] = EncodableValue(e.r);
  m[Key("b")] = EncodableValue(e.b);
  m[Key("vertical")] = EncodableValue(e.vertical);
  m[Key("dMm")] = EncodableValue(e.dMm);
  m[Key("notches")] = EncodableValue(e.notches);
  m[Key("alongMm")] = EncodableValue(e.alongMm);
  m[Key("edgeMm")] = EncodableValue(e.edgeMm);
  return EncodableValue(std::move(m));
}

}  // namespace host
