#pragma once
// Small helpers for the authentication commands, and the queue of commands a link
// sends before it has authenticated.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>

namespace app {

// True when the text starts with "AUTH_" or "AUTH2_".
bool isAuthCommand(const QString& text);

// The JSON object after the prefix, or none when the text lacks the prefix or the rest is
// not a JSON object. Never throws.
std::optional<nlohmann::ordered_json> authDecode(const QString& prefix, const QString& text);

// The member's text value base64-decoded, when it decodes to exactly `length` bytes
// (length > 0). A missing member reads as the empty text; a value that is not text gives none.
std::optional<QByteArray> authBytes(const nlohmann::ordered_json& object, const char* key, int length);

// Lowercase hexadecimal, two digits per byte.
QString authHex(const QByteArray& bytes);

// The text with every character other than 0 to 9 removed.
QString authDigitsOnly(const QString& text);

// Commands of one link that arrived before it authenticated; keeps the first `capacity`.
class AuthPendingQueue {
 public:
  static constexpr int kDefaultCapacity = 64;

  explicit AuthPendingQueue(int capacity = kDefaultCapacity) : capacity_(capacity) {}

  // False (and the command is dropped) when the queue is full.
  bool push(const QString& command);
  // All held commands in arrival order; the queue is empty afterwards.
  QStringList drain();

  int size() const { return static_cast<int>(items_.size()); }
  bool isFull() const { return size() >= capacity_; }
  int capacity() const { return capacity_; }

 private:
  int capacity_;
  QStringList items_;
};

}  // namespace app
