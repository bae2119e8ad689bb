/*
 * Looks the schema and key up before making a settings object, and reads one string through such a
 * short-lived object.
 */
#include "platform/desktop/desktop_settings.h"

#include "platform/desktop/shared_session_bus.h"

namespace platform {

GSettings* OpenDesktopSettings(const char* schemaId, const char* key) {
  // dconf watches and writes over the shared bus connection, which must not end the process.
  KeepSharedSessionBus();
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return nullptr;
  // TRUE searches the parent sources too, so a schema missing from the first source can still be
  // found behind it.
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, schemaId, TRUE);
  if (!schema) return nullptr;
  GSettings* settings = nullptr;
  // A missing key leaves settings null. The settings object holds its own schema reference, so
  // ours is dropped either way.
  if (g_settings_schema_has_key(schema, key)) settings = g_settings_new_full(schema, nullptr, nullptr);
  g_settings_schema_unref(schema);
  return settings;
}

std::optional<std::string> ReadDesktopSetting(const char* schema, const char* key) {
  GSettings* settings = OpenDesktopSettings(schema, key);
  if (!settings) return std::nullopt;
  gchar* value = g_settings_get_string(settings, key);
  std::optional<std::string> out;
  if (value) out = std::string(value);
  g_free(value);
  g_object_unref(settings);
  return out;
}

}  // namespace platform
