#include "platform/desktop/font_settings.h"

#include <gio/gio.h>

#include "platform/desktop/shared_session_bus.h"

namespace platform {
namespace {

constexpr const char* kSchema = "org.gnome.desktop.interface";
constexpr const char* kKey = "font-antialiasing";

// The schema's settings object, or null when the schema or the key is not installed (making
// one for a missing schema would abort the process).
GSettings* openSettings() {
  // dconf watches and writes over the shared bus connection, which must not end the process.
  KeepSharedSessionBus();
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return nullptr;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchema, TRUE);
  if (!schema) return nullptr;
  GSettings* settings = nullptr;
  if (g_settings_schema_has_key(schema, kKey)) settings = g_settings_new_full(schema, nullptr, nullptr);
  g_settings_schema_unref(schema);
  return settings;
}

}  // namespace

std::optional<std::string> ReadFontAntialiasing() {
  GSettings* settings = openSettings();
  if (!settings) return std::nullopt;
  gchar* value = g_settings_get_string(settings, kKey);
  std::optional<std::string> out;
  if (value) out = std::string(value);
  g_free(value);
  g_object_unref(settings);
  return out;
}

bool WriteFontAntialiasing(const std::string& value) {
  GSettings* settings = openSettings();
  if (!settings) return false;
  bool ok = false;
  GSettingsSchema* schema = nullptr;
  g_object_get(settings, "settings-schema", &schema, nullptr);
  if (schema) {
    GSettingsSchemaKey* key = g_settings_schema_get_key(schema, kKey);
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
