#pragma once
// Calling a native plugin over its method channel, and reading its replies defensively:
// a reply of the wrong kind, a missing key or a key of another kind gives the default.
#include "app/common/clock.h"
#include "engine/app_channel.h"
#include "engine/value.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace app {

// One finished call: the plugin's value, an error reply (code, message) or no handler.
struct ChannelReply {
  enum class Kind { success, error, notImplemented };
  Kind kind = Kind::notImplemented;
  engine::EncodableValue value;  // success
  QString code;                  // error
  QString message;               // error
  QString channel;
  QString method;

  bool ok() const { return kind == Kind::success; }
  // "code message" for an error reply (the code alone without a message), the missing-handler
  // text otherwise; empty on success.
  QString errorText() const;
};

// A failed call that reaches the caller.
class ChannelError : public std::runtime_error {
 public:
  explicit ChannelError(const ChannelReply& reply);
  ChannelReply::Kind kind() const { return kind_; }
  // The error reply's code; empty when no plugin answered the method.
  const QString& code() const { return code_; }
  const QString& message() const { return message_; }
  // ChannelReply::errorText of the failed call (also what()).
  QString text() const { return QString::fromUtf8(what()); }

 private:
  ChannelReply::Kind kind_;
  QString code_;
  QString message_;
};

// Calls the method and waits for the reply; never throws.
QCoro::Task<ChannelReply> callChannel(engine::AppChannel& channel, std::string method,
                                      engine::EncodableValue arguments = {});
// The same, but a failure throws ChannelError; answers the reply's value.
QCoro::Task<engine::EncodableValue> callChannelOrThrow(engine::AppChannel& channel, std::string method,
                                                       engine::EncodableValue arguments = {});

// The pending sleeps of one owner. Closing it (or destroying it) resumes every sleep at once,
// and later sleeps in it return at once, so no waiting coroutine outlives the owner.
class SleepGroup {
 public:
  struct Sleeper;

  SleepGroup() = default;
  SleepGroup(const SleepGroup&) = delete;
  SleepGroup& operator=(const SleepGroup&) = delete;
  ~SleepGroup();

  void close();
  bool closed() const { return closed_; }
  // Sleeps not yet over.
  int pending() const;

 private:
  friend struct SleepAwaiter;
  void add(const std::shared_ptr<Sleeper>& sleeper);

  bool closed_ = false;
  std::vector<std::weak_ptr<Sleeper>> sleepers_;
  size_t pruneAt_ = 16;
};

// Waits ms on the clock (a pause between polls); a closed group ends the wait early.
QCoro::Task<void> sleepOn(Clock& clock, qint64 ms, SleepGroup* group = nullptr);

// Typed reads of replies. Text-keyed maps; UTF-8 strings become QString.
const engine::EncodableMap* replyMap(const engine::EncodableValue& value);
// True only for the boolean true.
bool replyFlag(const engine::EncodableValue& value);
// int32, int64, or a finite double truncated toward zero (clamped to 64 bits); none otherwise.
std::optional<qint64> replyInt(const engine::EncodableValue& value);
std::optional<QString> replyText(const engine::EncodableValue& value);

bool mapFlag(const engine::EncodableMap& map, const std::string& key);
std::optional<qint64> mapInt(const engine::EncodableMap& map, const std::string& key);
// The text, or fallback when missing or not a string.
QString mapText(const engine::EncodableMap& map, const std::string& key, const QString& fallback = {});
// The bytes; empty when missing or not a byte list.
QByteArray mapBytes(const engine::EncodableMap& map, const std::string& key);
const engine::EncodableList* mapList(const engine::EncodableMap& map, const std::string& key);
const engine::EncodableMap* mapMap(const engine::EncodableMap& map, const std::string& key);
// The string entries of a list, in order; entries of other kinds are counted in skipped.
QStringList mapTextList(const engine::EncodableMap& map, const std::string& key, int* skipped = nullptr);

// Argument helpers.
engine::EncodableValue textValue(const QString& text);
engine::EncodableValue bytesValue(const QByteArray& bytes);

}  // namespace app
