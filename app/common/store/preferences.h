#pragma once
// The per-user key/value preference store (flat keys, typed values).
#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace platform {
class PreferenceStore;
}

namespace app {

// Reads give none when the key is missing or holds another type.
// Writes go to disk at once; false (and the value unchanged) when that fails.
class Preferences {
 public:
  explicit Preferences(const std::filesystem::path& file);
  ~Preferences();
  Preferences(const Preferences&) = delete;
  Preferences& operator=(const Preferences&) = delete;

  // The current user's preferences (opened on first use).
  static Preferences& user();

  bool contains(const QString& key) const;
  std::optional<bool> getBool(const QString& key) const;
  std::optional<qint64> getInt(const QString& key) const;
  std::optional<double> getDouble(const QString& key) const;
  std::optional<QString> getString(const QString& key) const;
  std::optional<QStringList> getStringList(const QString& key) const;

  bool setBool(const QString& key, bool value);
  bool setInt(const QString& key, qint64 value);
  bool setDouble(const QString& key, double value);
  bool setString(const QString& key, const QString& value);
  bool setStringList(const QString& key, const QStringList& value);
  bool remove(const QString& key);

  // The reason of the last failed read of the file or write, empty when none.
  QString lastError() const;
  // The file the preferences live in.
  QString path() const;
  // Where a damaged file was moved to when it was opened (it started empty then); empty when none was.
  QString movedAside() const;
  // False while the file cannot be read (changes are not saved then).
  bool readable() const;

 private:
  std::unique_ptr<platform::PreferenceStore> store_;
};

}  // namespace app
