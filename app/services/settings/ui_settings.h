#pragma once
// The interface's language and light/dark choice: kept in the preference store, put into the
// interface's global state, and announced to listeners (the root view rebuilds on `changed`).
#include <QObject>
#include <QString>

#include <functional>

namespace app {

class Preferences;

class UiSettings : public QObject {
  Q_OBJECT
 public:
  // The process-wide settings over the user's preferences, made on first use.
  static UiSettings& instance();

  explicit UiSettings(Preferences& store, QObject* parent = nullptr);

  QString language() const { return language_; }
  bool light() const { return light_; }
  bool isEnglish() const { return language_ == QStringLiteral("en"); }

  // Reads "ui_light" and "ui_language"; an unreadable store keeps what is in force. Then applies
  // and notifies, also after a failure.
  void load();
  // Any text is kept; only "en" means English.
  void setLanguage(const QString& code);
  void setLight(bool on);

  // Puts the palette for the flag in force. The theme installs it at start so the palette
  // switches before any listener runs; without it only the language flag is applied.
  static void setPaletteHook(std::function<void(bool light)> hook);

 Q_SIGNALS:
  void changed();

 private:
  void apply();
  void save();

  Preferences& store_;
  QString language_ = QStringLiteral("vi");
  bool light_ = false;
};

}  // namespace app
