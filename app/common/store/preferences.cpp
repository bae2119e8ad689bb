#include "app/common/store/preferences.h"

#include "platform/stores/preferences.h"

#include <QDebug>

namespace app {
namespace {

std::string Key(const QString& key) { return key.toStdString(); }

template <typename T>
std::optional<T> GetAs(const platform::PreferenceStore& store, const QString& key) {
  auto v = store.Get(Key(key));
  if (!v) return std::nullopt;
  if (const T* t = std::get_if<T>(&*v)) return *t;
  return std::nullopt;
}

}  // namespace

Preferences::Preferences(const std::filesystem::path& file)
    : store_(std::make_unique<platform::PreferenceStore>(file)) {
  if (!movedAside().isEmpty()) {
    qWarning().noquote() << "preferences:" << path() << "is damaged ("
                         << QString::fromStdString(store_->DamageReason()) << "); moved to" << movedAside();
  }
}

Preferences::~Preferences() = default;

Preferences& Preferences::user() {
  static Preferences prefs(platform::PreferenceStore::DefaultPath());
  return prefs;
}

bool Preferences::contains(const QString& key) const { return store_->Contains(Key(key)); }

std::optional<bool> Preferences::getBool(const QString& key) const { return GetAs<bool>(*store_, key); }

std::optional<qint64> Preferences::getInt(const QString& key) const {
  auto v = GetAs<std::int64_t>(*store_, key);
  if (!v) return std::nullopt;
  return static_cast<qint64>(*v);
}

std::optional<double> Preferences::getDouble(const QString& key) const {
  if (auto d = GetAs<double>(*store_, key)) return d;
  if (auto i = GetAs<std::int64_t>(*store_, key)) return static_cast<double>(*i);
  return std::nullopt;
}

std::optional<QString> Preferences::getString(const QString& key) const {
  auto v = GetAs<std::string>(*store_, key);
  if (!v) return std::nullopt;
  return QString::fromStdString(*v);
}

std::optional<QStringList> Preferences::getStringList(const QString& key) const {
  auto v = GetAs<std::vector<std::string>>(*store_, key);
  if (!v) return std::nullopt;
  QStringList list;
  for (const auto& s : *v) list << QString::fromStdString(s);
  return list;
}

bool Preferences::setBool(const QString& key, bool value) { return store_->Set(Key(key), value); }

bool Preferences::setInt(const QString& key, qint64 value) {
  return store_->Set(Key(key), static_cast<std::int64_t>(value));
}

bool Preferences::setDouble(const QString& key, double value) { return store_->Set(Key(key), value); }

bool Preferences::setString(const QString& key, const QString& value) {
  return store_->Set(Key(key), value.toStdString());
}

bool Preferences::setStringList(const QString& key, const QStringList& value) {
  std::vector<std::string> list;
  for (const auto& s : value) list.push_back(s.toStdString());
  return store_->Set(Key(key), std::move(list));
}

bool Preferences::remove(const QString& key) { return store_->Remove(Key(key)); }

QString Preferences::lastError() const { return QString::fromStdString(store_->LastError()); }

QString Preferences::path() const { return QString::fromStdString(store_->Path().string()); }

QString Preferences::movedAside() const { return QString::fromStdString(store_->MovedAside().string()); }

bool Preferences::readable() const { return store_->Readable(); }

}  // namespace app
