/*
 * Holds the sections in memory as vectors whose order is the age of their entries, and converts
 * them from and to one JSON text. load() fills them, put() changes them and text() writes them
 * out. put() schedules nothing itself: the caller follows it with saveSoon(), whose timer ends in
 * flush().
 */
#include "app/services/display/device_state_store.h"

#include <algorithm>

namespace app {

DeviceStateStore::DeviceStateStore(Clock& clock, std::function<void(const QString&)> write)
    : clock_(clock), write_(std::move(write)) {}

DeviceStateStore::~DeviceStateStore() = default;

DeviceStateStore::Entries& DeviceStateStore::section(const QString& name) {
  for (auto& [n, entries] : sections_)
    if (n == name) return entries;
  // May move the other sections, so a reference obtained earlier is invalid after a new name is
  // added.
  return sections_.emplace_back(name, Entries{}).second;
}

const DeviceStateStore::Entries& DeviceStateStore::entries(const QString& name) const {
  // Gives an unknown name something lasting to refer to, without creating a section that would
  // show up in the saved text.
  static const Entries kNone;
  for (const auto& [n, entries] : sections_)
    if (n == name) return entries;
  return kNone;
}

bool DeviceStateStore::load(const QString& text, QString* error) {
  const QByteArray utf8 = text.toUtf8();
  const Json doc = Json::parse(utf8.begin(), utf8.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    if (error) *error = doc.is_discarded() ? QStringLiteral("không phải JSON") : QStringLiteral("không phải object");
    return false;
  }
  // Cleared only after the text has passed both checks, so a failed load leaves the held state
  // untouched.
  sections_.clear();
  for (const auto& [name, members] : doc.items()) {
    Entries& into = section(QString::fromStdString(name));
    if (!members.is_object()) continue;
    for (const auto& [id, value] : members.items()) into.emplace_back(QString::fromStdString(id), value);
    // Only the newest stay.
    if (into.size() > size_t(kMaxDevices)) into.erase(into.begin(), into.end() - kMaxDevices);
  }
  return true;
}

QStringList DeviceStateStore::put(const QString& name, const QString& id, Json value) {
  Entries& entries = section(name);
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == id; });
  if (it != entries.end()) {
    // An equal value keeps its place: setting it again does not make the entry newer.
    if (it->second == value) return {};
    entries.erase(it);
  }
  entries.emplace_back(id, std::move(value));
  QStringList dropped;
  while (entries.size() > size_t(kMaxDevices)) {
    dropped.append(entries.front().first);
    entries.erase(entries.begin());
  }
  return dropped;
}

QString DeviceStateStore::text() const {
  // The ordered JSON type keeps insertion order, which is how load() can tell the oldest entry.
  Json doc = Json::object();
  for (const auto& [name, entries] : sections_) {
    Json members = Json::object();
    for (const auto& [id, value] : entries) members[id.toStdString()] = value;
    doc[name.toStdString()] = std::move(members);
  }
  // Text that is not valid UTF-8 came in as such and goes out replaced, never as a throw.
  return QString::fromStdString(doc.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void DeviceStateStore::saveSoon() {
  // Further calls neither delay nor repeat the save: changes at 0 and 900 ms go out together at
  // 1000 ms, since text() runs only when writing.
  if (pending_) return;
  pending_ = true;
  // The previous timer has fired or been overtaken by a flush; it is never reset from its own call.
  timer_ = clock_.schedule(kSaveDelayMs, false, [this] { flush(); });
}

void DeviceStateStore::flush() {
  // A timer that still fires after an early flush() ends here if nothing new is pending.
  if (!pending_) return;
  pending_ = false;
  if (write_) write_(text());
}

}  // namespace app
