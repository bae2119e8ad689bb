#include "app/common/channel_call.h"

#include <algorithm>
#include <cmath>
#include <coroutine>
#include <limits>
#include <memory>

namespace app {

QString ChannelReply::errorText() const {
  switch (kind) {
    case Kind::success:
      return {};
    case Kind::error:
      return message.isEmpty() ? code : code + QLatin1Char(' ') + message;
    case Kind::notImplemented:
      return QStringLiteral("không có xử lý cho %1 trên %2").arg(method, channel);
  }
  return {};
}

ChannelError::ChannelError(const ChannelReply& reply)
    : std::runtime_error(reply.errorText().toStdString()),
      kind_(reply.kind),
      code_(reply.code),
      message_(reply.message) {}

namespace {

// Waits for the reply of one call made with the callback form of invoke.
struct CallState {
  std::optional<engine::MethodReply> reply;
  std::coroutine_handle<> waiter;
};

struct CallAwaiter {
  std::shared_ptr<CallState> state;
  bool await_ready() const noexcept { return state->reply.has_value(); }
  void await_suspend(std::coroutine_handle<> h) noexcept { state->waiter = h; }
  engine::MethodReply await_resume() { return std::move(*state->reply); }
};

}  // namespace

QCoro::Task<ChannelReply> callChannel(engine::AppChannel& channel, std::string method,
                                      engine::EncodableValue arguments) {
  ChannelReply out;
  out.channel = QString::fromStdString(channel.name());
  out.method = QString::fromStdString(method);
  auto state = std::make_shared<CallState>();
  channel.invoke(std::move(method), std::move(arguments), [state](engine::MethodReply reply) {
    state->reply = std::move(reply);
    if (auto h = std::exchange(state->waiter, nullptr)) h.resume();
  });
  // The channel is not touched after the call went out: its owner may be gone by the reply.
  CallAwaiter awaiter{state};
  engine::MethodReply reply = co_await awaiter;
  switch (reply.kind) {
    case engine::MethodReply::Kind::kSuccess:
      out.kind = ChannelReply::Kind::success;
      out.value = std::move(reply.value);
      break;
    case engine::MethodReply::Kind::kError:
      out.kind = ChannelReply::Kind::error;
      out.code = QString::fromStdString(reply.code);
      out.message = QString::fromStdString(reply.message);
      break;
    case engine::MethodReply::Kind::kNotImplemented:
      out.kind = ChannelReply::Kind::notImplemented;
      break;
  }
  co_return out;
}

QCoro::Task<engine::EncodableValue> callChannelOrThrow(engine::AppChannel& channel, std::string method,
                                                       engine::EncodableValue arguments) {
  ChannelReply reply = co_await callChannel(channel, std::move(method), std::move(arguments));
  if (!reply.ok()) throw ChannelError(reply);
  co_return std::move(reply.value);
}

struct SleepGroup::Sleeper {
  std::coroutine_handle<> waiter;
  std::unique_ptr<TimerHandle> timer;
  bool over = false;

  // Ends the sleep once, from the timer or from the group.
  void wake() {
    if (over) return;
    over = true;
    timer.reset();
    if (auto h = std::exchange(waiter, nullptr)) h.resume();
  }
};

SleepGroup::~SleepGroup() { close(); }

void SleepGroup::close() {
  closed_ = true;
  auto sleepers = std::move(sleepers_);
  sleepers_.clear();
  for (const auto& weak : sleepers) {
    if (auto s = weak.lock()) s->wake();
  }
}

int SleepGroup::pending() const {
  int n = 0;
  for (const auto& weak : sleepers_) {
    if (auto s = weak.lock(); s && !s->over) ++n;
  }
  return n;
}

void SleepGroup::add(const std::shared_ptr<Sleeper>& sleeper) {
  if (sleepers_.size() >= pruneAt_) {
    std::erase_if(sleepers_, [](const std::weak_ptr<Sleeper>& w) { return w.expired(); });
    pruneAt_ = std::max<size_t>(16, sleepers_.size() * 2);
  }
  sleepers_.push_back(sleeper);
}

struct SleepAwaiter {
  Clock& clock;
  qint64 ms;
  SleepGroup* group;
  std::shared_ptr<SleepGroup::Sleeper> state;

  bool await_ready() const noexcept { return group && group->closed(); }
  void await_suspend(std::coroutine_handle<> h) {
    state->waiter = h;
    if (group) group->add(state);
    std::weak_ptr<SleepGroup::Sleeper> weak = state;
    state->timer = clock.schedule(ms, false, [weak] {
      if (auto s = weak.lock()) s->wake();
    });
  }
  void await_resume() const noexcept {}
};

QCoro::Task<void> sleepOn(Clock& clock, qint64 ms, SleepGroup* group) {
  auto state = std::make_shared<SleepGroup::Sleeper>();
  SleepAwaiter awaiter{clock, ms, group, state};
  co_await awaiter;
}

const engine::EncodableMap* replyMap(const engine::EncodableValue& value) { return engine::AsMap(value); }

bool replyFlag(const engine::EncodableValue& value) {
  const bool* b = value.get_if<bool>();
  return b && *b;
}

std::optional<qint64> replyInt(const engine::EncodableValue& value) {
  if (auto v = value.LongValue()) return *v;
  if (const double* d = value.get_if<double>()) {
    if (!std::isfinite(*d)) return std::nullopt;
    constexpr double kMax = 9223372036854775807.0;
    if (*d >= kMax) return std::numeric_limits<qint64>::max();
    if (*d <= -kMax) return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(std::trunc(*d));
  }
  return std::nullopt;
}

std::optional<QString> replyText(const engine::EncodableValue& value) {
  if (const auto* s = value.get_if<std::string>()) return QString::fromStdString(*s);
  return std::nullopt;
}

bool mapFlag(const engine::EncodableMap& map, const std::string& key) {
  const auto* v = engine::Find(map, key);
  return v && replyFlag(*v);
}

std::optional<qint64> mapInt(const engine::EncodableMap& map, const std::string& key) {
  const auto* v = engine::Find(map, key);
  return v ? replyInt(*v) : std::nullopt;
}

QString mapText(const engine::EncodableMap& map, const std::string& key, const QString& fallback) {
  const auto* v = engine::Find(map, key);
  if (!v) return fallback;
  return replyText(*v).value_or(fallback);
}

QByteArray mapBytes(const engine::EncodableMap& map, const std::string& key) {
  const auto* bytes = engine::GetBytes(map, key);
  if (!bytes || bytes->empty()) return {};
  return QByteArray(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size()));
}

const engine::EncodableList* mapList(const engine::EncodableMap& map, const std::string& key) {
  return engine::GetList(map, key);
}

const engine::EncodableMap* mapMap(const engine::EncodableMap& map, const std::string& key) {
  const auto* v = engine::Find(map, key);
  return v ? engine::AsMap(*v) : nullptr;
}

QStringList mapTextList(const engine::EncodableMap& map, const std::string& key, int* skipped) {
  QStringList out;
  int bad = 0;
  if (const auto* list = engine::GetList(map, key)) {
    for (const auto& entry : *list) {
      if (auto text = replyText(entry)) {
        out << *text;
      } else {
        ++bad;
      }
    }
  }
  if (skipped) *skipped = bad;
  return out;
}

engine::EncodableValue textValue(const QString& text) { return engine::EncodableValue(text.toStdString()); }

engine::EncodableValue bytesValue(const QByteArray& bytes) {
  return engine::EncodableValue(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

}  // namespace app
