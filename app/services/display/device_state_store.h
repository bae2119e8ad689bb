#pragma once
// Saved display state per device: named sections ("panel", "vdd", "edid"), each a JSON object of
// values keyed by device id, kept in one preference text.
//
// Bounded: a section keeps the kMaxDevices entries set most recently (a new or changed value is
// the newest), written oldest first and read back in that order, so the bound survives a restart.
// Entries the caller could not read stay as they stood until the bound drops them.
//
// Saves are coalesced: saveSoon() writes once, kSaveDelayMs later, whatever changed meanwhile;
// flush() writes a pending save at once. The store owns its timer; destroying it drops a
// pending save.
#include "app/common/clock.h"

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace app {

class DeviceStateStore {
 public:
  using Json = nlohmann::ordered_json;
  using Entries = std::vector<std::pair<QString, Json>>;
  static constexpr int kMaxDevices = 64;
  static constexpr qint64 kSaveDelayMs = 1'000;

  // write gets the whole text of every save.
  DeviceStateStore(Clock& clock, std::function<void(const QString&)> write);
  ~DeviceStateStore();
  DeviceStateStore(const DeviceStateStore&) = delete;
  DeviceStateStore& operator=(const DeviceStateStore&) = delete;

  // Replaces what is held by the saved text. False with the reason when it is not a JSON object;
  // a member that is not an object reads as an empty section.
  bool load(const QString& text, QString* error = nullptr);
  // The section's entries, oldest first.
  const Entries& entries(const QString& section) const;
  // Sets the entry; a new or changed value becomes the newest. Returns the ids the bound dropped
  // from the section.
  QStringList put(const QString& section, const QString& id, Json value);
  // The text of a save: every section in the order first seen, its entries oldest first.
  QString text() const;

  void saveSoon();
  void flush();
  bool savePending() const { return pending_; }

 private:
  Entries& section(const QString& name);

  Clock& clock_;
  std::function<void(const QString&)> write_;
  std::vector<std::pair<QString, Entries>> sections_;
  std::unique_ptr<TimerHandle> timer_;
  bool pending_ = false;
};

}  // namespace app
