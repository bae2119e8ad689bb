#pragma once
// One event per key and time window (a notice, a log line, a dial). Keys whose window has passed
// are forgotten and at most maxKeys are held, oldest dropped first, so keys chosen from outside
// (device ids) cannot grow it without limit.
#include <QString>
#include <QtGlobal>

#include <map>

namespace app {

class RateGate {
 public:
  explicit RateGate(qint64 windowMs, std::size_t maxKeys = 256) : windowMs_(windowMs), maxKeys_(maxKeys) {}

  // True when the key had no event within the window.
  bool open(const QString& key, qint64 nowMs) const {
    const auto it = last_.find(key);
    return it == last_.end() || nowMs - it->second >= windowMs_;
  }
  // Records an event of the key now.
  void note(const QString& key, qint64 nowMs) {
    for (auto it = last_.begin(); it != last_.end();) {
      it = nowMs - it->second >= windowMs_ ? last_.erase(it) : std::next(it);
    }
    last_[key] = nowMs;
    while (last_.size() > maxKeys_) {
      auto oldest = last_.begin();
      for (auto it = last_.begin(); it != last_.end(); ++it) {
        if (it->second < oldest->second) oldest = it;
      }
      last_.erase(oldest);
    }
  }
  // open, and when it is, note.
  bool allow(const QString& key, qint64 nowMs) {
    if (!open(key, nowMs)) return false;
    note(key, nowMs);
    return true;
  }
  std::size_t size() const { return last_.size(); }

 private:
  qint64 windowMs_;
  std::size_t maxKeys_;
  std::map<QString, qint64> last_;
};

}  // namespace app
