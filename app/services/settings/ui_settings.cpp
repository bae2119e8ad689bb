#include "app/services/settings/ui_settings.h"

#include "app/common/store/preferences.h"
#include "app/common/ui_language.h"

namespace app {
namespace {

const QString kLight = QStringLiteral("ui_light");
const QString kLanguage = QStringLiteral("ui_language");

std::function<void(bool)>& paletteHook() {
  static std::function<void(bool)> hook;
  return hook;
}

}  // namespace

UiSettings& UiSettings::instance() {
  static UiSettings* settings = new UiSettings(Preferences::user());
  return *settings;
}

UiSettings::UiSettings(Preferences& store, QObject* parent) : QObject(parent), store_(store) {}

void UiSettings::setPaletteHook(std::function<void(bool)> hook) { paletteHook() = std::move(hook); }

void UiSettings::load() {
  // A store that cannot be read reports an error and holds nothing: stop at the first value it
  // cannot give, keeping the rest as it is.
  const auto readFailed = [this] { return !store_.lastError().isEmpty(); };
  [&] {
    const auto light = store_.getBool(kLight);
    if (!light && readFailed()) return;
    light_ = light.value_or(false);
    const auto language = store_.getString(kLanguage);
    if (!language && readFailed()) return;
    language_ = language.value_or(QStringLiteral("vi"));
  }();
  apply();
  emit changed();
}

void UiSettings::setLanguage(const QString& code) {
  language_ = code;
  apply();
  save();
  emit changed();
}

void UiSettings::setLight(bool on) {
  light_ = on;
  apply();
  save();
  emit changed();
}

void UiSettings::apply() {
  if (paletteHook()) paletteHook()(light_);
  S::english = isEnglish();
}

void UiSettings::save() {
  // A failed write is dropped: the change stays in force for this run.
  if (!store_.setBool(kLight, light_)) return;
  store_.setString(kLanguage, language_);
}

}  // namespace app
