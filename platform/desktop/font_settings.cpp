/*
 * Reads the antialiasing key through the shared helper, and writes it only after the schema
 * accepts the value and the key proves writable.
 */
#include "platform/desktop/font_settings.h"

#include <gio/gio.h>

#include "platform/desktop/desktop_settings.h"

namespace platform {
namespace {

constexpr const char* kSchema = "org.gnome.desktop.interface";
constexpr const char* kKey = "font-antialiasing";

GSettings* openSettings() { return OpenDesktopSettings(kSchema, kKey); }

}  // namespace

std::optional<std::string> ReadFontAntialiasing() { return ReadDesktopSetting(kSchema, kKey); }

bool WriteFontAntialiasing(const std::string& value) {
  GSettings* settings = openSettings();
  if (!settings) return false;
  bool ok = false;
  GSettingsSchema* schema = nullptr;
  // g_object_get hands out a new reference to the schema, which the unref below gives back.
  g_object_get(settings, "settings-schema", &schema, nullptr);
  if (schema) {
    GSettingsSchemaKey* key = g_settings_schema_get_key(schema, kKey);
    // Sinking the floating reference makes v ours through both the check and the set, so one unref
    // is right whether or not the set ran.
    GVariant* v = g_variant_ref_sink(g_variant_new_string(value.c_str()));
    // Out-of-range values would only be warned about; they are refused here.
    if (g_settings_schema_key_range_check(key, v) && g_settings_is_writable(settings, kKey)) {
      ok = g_settings_set_value(settings, kKey, v);
    }
    g_variant_unref(v);
    g_settings_schema_key_unref(key);
    g_settings_schema_unref(schema);
  }
  g_object_unref(settings);
  return ok;
}

}  // namespace platform
