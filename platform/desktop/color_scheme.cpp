#include "platform/desktop/color_scheme.h"

#include <gio/gio.h>

#include "platform/desktop/shared_session_bus.h"

namespace platform {

std::optional<std::string> ReadColorScheme() {
  constexpr const char* kSchema = "org.gnome.desktop.interface";
  constexpr const char* kKey = "color-scheme";
  // dconf watches over the shared bus connection, which must not end the process.
  KeepSharedSessionBus();
  // Making settings for a missing schema would abort the process: look first.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchema, TRUE);
  if (!schema) return std::nullopt;
  GSettings* settings = nullptr;
  if (g_settings_schema_has_key(schema, kKey)) settings = g_settings_new_full(schema, nullptr, nullptr);
  g_settings_schema_unref(schema);
  if (!settings) return std::nullopt;
  gchar* value = g_settings_get_string(settings, kKey);
  std::optional<std::string> out;
  if (value) out = std::string(value);
  g_free(value);
  g_object_unref(settings);
  return out;
}

}  // namespace platform
