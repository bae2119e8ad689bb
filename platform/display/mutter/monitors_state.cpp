/*
 * Turns mutter's reply about its monitors into plain structs. The reply's type is checked once,
 * then its four children are read in order: serial, monitors, logical monitors, properties.
 * Monitors must be parsed before logical monitors, because the latter keep only connectors already
 * found among the former. Unusable entries are dropped one by one and the rest of the reply still
 * counts; only a reply of the wrong type gives no result.
 */
#include "platform/display/mutter/monitors_state.h"

#include <gio/gio.h>

#include <cmath>

namespace platform::display::mutter {
namespace {

// The child indexes used below follow this layout, so a change here means changing them too. A
// logical monitor, for example, is x, y, scale, transform, primary, monitor ids and properties, at
// 0 to 6.
constexpr const char* kStateType = "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})";

std::string Str(GVariant* v) {
  gsize n = 0;
  const char* s = g_variant_get_string(v, &n);
  return std::string(s, n);
}

// Child i of a tuple or array, unreferenced by the caller.
struct Child {
  // Getting a child yields a reference of its own, which the destructor drops; a copy would drop
  // it twice, hence the deleted copy operations.
  Child(GVariant* parent, gsize i) : v(g_variant_get_child_value(parent, i)) {}
  ~Child() { g_variant_unref(v); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  GVariant* v;
};

// A boolean of an a{sv}; fallback when it is missing or of another type.
bool BoolProperty(GVariant* dict, const char* key, bool fallback) {
  GVariant* v = g_variant_lookup_value(dict, key, G_VARIANT_TYPE_BOOLEAN);
  if (!v) return fallback;
  const bool b = g_variant_get_boolean(v);
  g_variant_unref(v);
  return b;
}

// Empty when the key is missing or its value is not a string.
std::string StringProperty(GVariant* dict, const char* key) {
  GVariant* v = g_variant_lookup_value(dict, key, G_VARIANT_TYPE_STRING);
  if (!v) return {};
  std::string s = Str(v);
  g_variant_unref(v);
  return s;
}

MonitorId ReadId(GVariant* ssss) {
  MonitorId id;
  // The order must match the four strings of the tuple, as the loop pairs them by index.
  std::string* parts[] = {&id.connector, &id.vendor, &id.product, &id.serial};
  for (gsize i = 0; i < 4; ++i) {
    Child c(ssss, i);
    *parts[i] = Str(c.v);
  }
  return id;
}

// A size or rate mutter could not mean: the mode is left out.
bool Sane(const MonitorMode& m) {
  // A refresh rate of 0 is accepted, while a size or preferred scale of 0 is not.
  return m.width > 0 && m.height > 0 && m.width <= 65535 && m.height <= 65535 && std::isfinite(m.refresh) &&
         m.refresh >= 0 && m.refresh < 10000 && std::isfinite(m.preferredScale) && m.preferredScale > 0;
}

MonitorMode ReadMode(GVariant* v) {
  MonitorMode m;
  {
    Child c(v, 0);
    m.id = Str(c.v);
  }
  {
    Child c(v, 1);
    m.width = g_variant_get_int32(c.v);
  }
  {
    Child c(v, 2);
    m.height = g_variant_get_int32(c.v);
  }
  {
    Child c(v, 3);
    m.refresh = g_variant_get_double(c.v);
  }
  {
    Child c(v, 4);
    m.preferredScale = g_variant_get_double(c.v);
  }
  {
    Child scales(v, 5);
    gsize n = 0;
    // The array points into the variant's own data, so the values are copied while the child is
    // still held. It can be null when there are no scales.
    const auto* s = static_cast<const double*>(g_variant_get_fixed_array(scales.v, &n, sizeof(double)));
    for (gsize i = 0; s && i < n; ++i)
      if (std::isfinite(s[i]) && s[i] > 0) m.scales.push_back(s[i]);
  }
  Child props(v, 6);
  m.current = BoolProperty(props.v, "is-current", false);
  m.preferred = BoolProperty(props.v, "is-preferred", false);
  m.interlaced = BoolProperty(props.v, "is-interlaced", false);
  return m;
}

}  // namespace

const MonitorMode* Monitor::Current() const {
  for (const auto& m : modes)
    if (m.current) return &m;
  return nullptr;
}

// Falls back to the first mode when none is marked preferred; null only when the monitor has no
// modes.
const MonitorMode* Monitor::Preferred() const {
  for (const auto& m : modes)
    if (m.preferred) return &m;
  return modes.empty() ? nullptr : &modes.front();
}

// The result points into the monitors vector, so adding a monitor may invalidate it.
const Monitor* MonitorsState::FindMonitor(const std::string& connector) const {
  for (const auto& m : monitors)
    if (m.id.connector == connector) return &m;
  return nullptr;
}

const LogicalMonitor* MonitorsState::LogicalOf(const std::string& connector) const {
  for (const auto& l : logical)
    for (const auto& id : l.monitors)
      if (id.connector == connector) return &l;
  return nullptr;
}

std::optional<MonitorsState> ParseCurrentState(GVariant* reply) {
  // This check is what lets the code below read children by index and fixed type without testing
  // each one.
  if (!reply || !g_variant_is_of_type(reply, G_VARIANT_TYPE(kStateType))) return std::nullopt;
  MonitorsState s;
  {
    Child c(reply, 0);
    s.serial = g_variant_get_uint32(c.v);
  }
  {
    Child monitors(reply, 1);
    const gsize n = g_variant_n_children(monitors.v);
    for (gsize i = 0; i < n; ++i) {
      Child mon(monitors.v, i);
      Monitor m;
      {
        Child id(mon.v, 0);
        m.id = ReadId(id.v);
      }
      // The search covers the monitors kept so far, so the first of two with the same connector
      // wins and connectors stay unique.
      if (m.id.connector.empty() || s.FindMonitor(m.id.connector)) continue;
      {
        Child modes(mon.v, 1);
        const gsize k = g_variant_n_children(modes.v);
        for (gsize j = 0; j < k; ++j) {
          Child mode(modes.v, j);
          MonitorMode mm = ReadMode(mode.v);
          // A monitor whose modes are all refused is still listed, with an empty mode list.
          if (Sane(mm)) m.modes.push_back(std::move(mm));
        }
      }
      Child props(mon.v, 2);
      m.builtin = BoolProperty(props.v, "is-builtin", false);
      m.displayName = StringProperty(props.v, "display-name");
      s.monitors.push_back(std::move(m));
    }
  }
  {
    Child logical(reply, 2);
    const gsize n = g_variant_n_children(logical.v);
    for (gsize i = 0; i < n; ++i) {
      Child lm(logical.v, i);
      LogicalMonitor l;
      {
        Child c(lm.v, 0);
        l.x = g_variant_get_int32(c.v);
      }
      {
        Child c(lm.v, 1);
        l.y = g_variant_get_int32(c.v);
      }
      {
        Child c(lm.v, 2);
        l.scale = g_variant_get_double(c.v);
      }
      {
        Child c(lm.v, 3);
        l.transform = g_variant_get_uint32(c.v);
      }
      {
        Child c(lm.v, 4);
        l.primary = g_variant_get_boolean(c.v);
      }
      {
        Child ids(lm.v, 5);
        const gsize k = g_variant_n_children(ids.v);
        for (gsize j = 0; j < k; ++j) {
          Child id(ids.v, j);
          MonitorId mid = ReadId(id.v);
          // Only monitors the reply lists, each in one place.
          if (s.FindMonitor(mid.connector) && !s.LogicalOf(mid.connector)) l.monitors.push_back(std::move(mid));
        }
      }
      // A logical monitor dropped here never enters the list, so its connectors can still be
      // claimed by a later entry.
      if (l.monitors.empty() || l.transform > 7 || !std::isfinite(l.scale) || l.scale <= 0) continue;
      s.logical.push_back(std::move(l));
    }
  }
  Child props(reply, 3);
  if (GVariant* v = g_variant_lookup_value(props.v, "layout-mode", G_VARIANT_TYPE_UINT32)) {
    const uint32_t mode = g_variant_get_uint32(v);
    // Any other value leaves the struct's initial layout mode in place.
    if (mode == 1 || mode == 2) s.layoutMode = mode;
    g_variant_unref(v);
  }
  s.globalScaleRequired = BoolProperty(props.v, "global-scale-required", false);
  s.layoutModeChangeable = BoolProperty(props.v, "supports-changing-layout-mode", false);
  return s;
}

std::optional<MonitorsState> ParseCurrentStateBytes(const uint8_t* data, size_t size) {
  GBytes* bytes = g_bytes_new(data, size);
  // FALSE makes GLib check the bytes as it reads them, with default values standing in for
  // malformed parts. Sinking the floating reference makes it owned, to be released by the unref
  // below.
  GVariant* v = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(kStateType), bytes, FALSE));
  // The variant holds its own reference to the bytes, so this one can go before parsing.
  g_bytes_unref(bytes);
  auto s = ParseCurrentState(v);
  g_variant_unref(v);
  return s;
}

}  // namespace platform::display::mutter
