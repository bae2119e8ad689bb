#include "app/services/system/line_process.h"

#include "app/common/shared_wait.h"
#include "platform/process/child_process.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>

#include <algorithm>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace app {
namespace {

// A line longer than this is handed on in pieces of this size.
constexpr qsizetype kMaxLine = 1 << 20;
// What is kept of standard error.
constexpr qsizetype kErrorTail = 64 * 1024;
// Read per turn of the loop, so a flood of output does not hold the loop.
constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

// What the waits share with the object; it outlives the object while a wait holds it.
struct LineProcess::State {
  Clock* clock = nullptr;
  std::deque<QString> lines;
  QByteArray partial;
  QByteArray errTail;
  bool outputEnded = false;
  bool exited = false;
  std::optional<int> code;
  // The object went: no line and no end will come any more.
  bool gone = false;
  std::vector<std::shared_ptr<SharedWait>> waiters;

  void wakeAll() {
    auto ws = std::move(waiters);
    waiters.clear();
    for (auto& w : ws) {
      if (!w->done()) w->finish();
    }
  }

  // Resumes the waits on a later turn, never inside a notifier's own call.
  static void wakeLater(const std::shared_ptr<State>& state) {
    if (auto* loop = QCoreApplication::instance()) {
      QMetaObject::invokeMethod(loop, [state] { state->wakeAll(); }, Qt::QueuedConnection);
    }
  }

  void takeLines(const std::string& bytes) {
    partial.append(bytes.data(), static_cast<qsizetype>(bytes.size()));
    qsizetype from = 0;
    for (;;) {
      const qsizetype nl = partial.indexOf('\n', from);
      if (nl < 0) break;
      pushLine(partial.mid(from, nl - from));
      from = nl + 1;
    }
    partial.remove(0, from);
    while (partial.size() >= kMaxLine) {
      pushLine(partial.left(kMaxLine));
      partial.remove(0, kMaxLine);
    }
  }

  void pushLine(QByteArray line) {
    if (line.endsWith('\r')) line.chop(1);
    lines.push_back(QString::fromUtf8(line));
  }

  void endOutput() {
    if (outputEnded) return;
    if (!partial.isEmpty()) pushLine(std::exchange(partial, {}));
    outputEnded = true;
  }
};

std::unique_ptr<LineProcess> LineProcess::start(LineProcessStart start, QString* error, Clock& clock) {
  if (!QCoreApplication::instance()) {
    if (error) *error = start.program + ": no event loop";
    return nullptr;
  }
  platform::ChildStart cs;
  cs.program = start.program.toStdString();
  for (const auto& a : start.args) cs.args.push_back(a.toStdString());
  for (const auto& e : start.env) cs.env.push_back(e.toStdString());
  cs.detach = start.keepRunning;
  std::string why;
  auto child = platform::ChildProcess::Start(cs, &why);
  if (!child) {
    if (error) *error = QString::fromStdString(why);
    return nullptr;
  }
  return std::unique_ptr<LineProcess>(new LineProcess(std::move(child), clock));
}

LineProcess::LineProcess(std::unique_ptr<platform::ChildProcess> child, Clock& clock)
    : child_(std::move(child)), state_(std::make_shared<State>()), pid_(child_->Pid()) {
  using Stream = platform::ChildProcess::Stream;
  state_->clock = &clock;
  outNotifier_ = new QSocketNotifier(child_->Fd(Stream::out), QSocketNotifier::Read, this);
  errNotifier_ = new QSocketNotifier(child_->Fd(Stream::err), QSocketNotifier::Read, this);
  exitNotifier_ = new QSocketNotifier(child_->ExitFd(), QSocketNotifier::Read, this);
  connect(outNotifier_, &QSocketNotifier::activated, this, [this] { readOut(); });
  connect(errNotifier_, &QSocketNotifier::activated, this, [this] { readErr(); });
  connect(exitNotifier_, &QSocketNotifier::activated, this, [this] { onExit(); });
}

LineProcess::~LineProcess() {
  // The notifiers go before the descriptors they watch.
  delete outNotifier_;
  delete errNotifier_;
  delete exitNotifier_;
  child_.reset();
  state_->gone = true;
  state_->endOutput();
  State::wakeLater(state_);
}

void LineProcess::readOut() {
  if (!outNotifier_->isEnabled()) return;
  bool ended = false;
  const std::string bytes = child_->Read(platform::ChildProcess::Stream::out, kReadChunk, &ended);
  if (!bytes.empty()) state_->takeLines(bytes);
  if (ended) {
    outNotifier_->setEnabled(false);
    state_->endOutput();
  }
  if (!bytes.empty() || ended) State::wakeLater(state_);
}

void LineProcess::readErr() {
  if (!errNotifier_->isEnabled()) return;
  bool ended = false;
  const std::string bytes = child_->Read(platform::ChildProcess::Stream::err, kReadChunk, &ended);
  if (!bytes.empty()) {
    state_->errTail.append(bytes.data(), static_cast<qsizetype>(bytes.size()));
    if (state_->errTail.size() > kErrorTail) state_->errTail.remove(0, state_->errTail.size() - kErrorTail);
  }
  if (ended) errNotifier_->setEnabled(false);
}

void LineProcess::onExit() {
  exitNotifier_->setEnabled(false);
  state_->code = child_->ExitCode();
  state_->exited = true;
  // What the child wrote is in the pipes now; a program it left behind may hold them open, so
  // the output ends with what is there.
  using Stream = platform::ChildProcess::Stream;
  for (Stream s : {Stream::out, Stream::err}) {
    QSocketNotifier* n = s == Stream::out ? outNotifier_ : errNotifier_;
    while (n->isEnabled()) {
      bool ended = false;
      const std::string bytes = child_->Read(s, kReadChunk, &ended);
      if (s == Stream::out) {
        if (!bytes.empty()) state_->takeLines(bytes);
      } else if (!bytes.empty()) {
        state_->errTail.append(bytes.data(), static_cast<qsizetype>(bytes.size()));
      }
      if (ended || bytes.empty()) n->setEnabled(false);
    }
  }
  if (state_->errTail.size() > kErrorTail) state_->errTail.remove(0, state_->errTail.size() - kErrorTail);
  state_->endOutput();
  State::wakeLater(state_);
}

void LineProcess::kill() {
  if (child_) child_->Kill();
}

QString LineProcess::errorOutput() const { return QString::fromUtf8(state_->errTail); }

namespace {

// One wait's time limit: its timer wakes whichever round of the wait is current.
struct Limit : std::enable_shared_from_this<Limit> {
  bool passed = false;
  std::shared_ptr<SharedWait> current;
  std::unique_ptr<TimerHandle> timer;

  // A fresh round to wait on, woken by the next change or by the limit.
  std::shared_ptr<SharedWait> next(LineProcess::State& state, qint64 limitMs) {
    current = std::make_shared<SharedWait>();
    state.waiters.push_back(current);
    if (!timer) {
      std::weak_ptr<Limit> weak = weak_from_this();
      timer = state.clock->schedule(std::max<qint64>(limitMs, 0), false, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->passed = true;
        if (self->current && !self->current->done()) self->current->finish();
      });
    }
    return current;
  }
};

}  // namespace

QCoro::Task<std::optional<QString>> LineProcess::nextLine(qint64 limitMs) {
  auto state = state_;
  auto limit = std::make_shared<Limit>();
  for (;;) {
    if (!state->lines.empty()) {
      QString line = std::move(state->lines.front());
      state->lines.pop_front();
      co_return line;
    }
    if (state->outputEnded) co_return std::nullopt;
    if (limit->passed) throw TimedOut();
    // Named first: GCC 12 destroys a temporary made in a co_await expression twice.
    auto wait = limit->next(*state, limitMs);
    co_await *wait;
  }
}

QCoro::Task<std::optional<int>> LineProcess::exitCode(qint64 limitMs) {
  auto state = state_;
  auto limit = std::make_shared<Limit>();
  for (;;) {
    if (state->exited) co_return state->code;
    if (state->gone || limit->passed) co_return std::nullopt;
    // Named first: GCC 12 destroys a temporary made in a co_await expression twice.
    auto wait = limit->next(*state, limitMs);
    co_await *wait;
  }
}

QCoro::Task<LineRunResult> runLines(Clock& clock, LineProcessStart start, qint64 limitMs,
                                    std::function<void(const QString&)> onLine) {
  LineRunResult result;
  const bool keep = start.keepRunning;
  auto process = LineProcess::start(std::move(start), &result.error, clock);
  if (!process) co_return result;
  result.started = true;
  const qint64 deadline = clock.nowMs() + std::max<qint64>(limitMs, 0);
  try {
    for (;;) {
      auto line = co_await process->nextLine(std::max<qint64>(deadline - clock.nowMs(), 0));
      if (!line) break;
      if (onLine) onLine(*line);
    }
    result.exitCode = co_await process->exitCode(std::max<qint64>(deadline - clock.nowMs(), 0));
  } catch (const LineProcess::TimedOut&) {
  }
  if (!result.exitCode) {
    result.timedOut = true;
    if (!keep) process->kill();
  }
  result.errorOutput = process->errorOutput();
  co_return result;
}

}  // namespace app
