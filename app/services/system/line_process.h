#pragma once
// A child program run asynchronously: its standard output arrives line by line and its exit
// code when it ends, each waited for with a time limit on the application's clock. The pipes
// are watched by the event loop, which never waits for the child.
//
// Lifetime: use on the loop's thread. The object kills the child (its whole process group) when
// it goes, unless keepRunning; waits still pending then end as if the output had ended. The
// clock must outlive the object and its waits.
#include "app/common/clock.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class QSocketNotifier;

namespace platform {
class ChildProcess;
}

namespace app {

struct LineProcessStart {
  QString program;
  QStringList args;
  // Extra NAME=VALUE entries of the child's environment.
  QStringList env;
  // A session of its own (setsid): survives this process and is not killed when the object goes.
  bool keepRunning = false;
};

class LineProcess : public QObject {
 public:
  // Thrown by nextLine when its limit passes before a line or the end arrives.
  struct TimedOut : std::runtime_error {
    TimedOut() : std::runtime_error("no line within the time limit") {}
  };

  // The running program; nullptr with the reason in *error when it could not start.
  static std::unique_ptr<LineProcess> start(LineProcessStart start, QString* error, Clock& clock = Clock::system());
  ~LineProcess() override;

  // The next line of standard output (without its line end); none at the end of the output,
  // which comes with the pipe's end or with the child's end. A last line the child left
  // unfinished is given as it stands.
  QCoro::Task<std::optional<QString>> nextLine(qint64 limitMs);
  // The exit code (128 + the signal's number when a signal ended it); none when it has not
  // ended within limitMs, or when the object went first.
  QCoro::Task<std::optional<int>> exitCode(qint64 limitMs);
  // Kills the child's process group at once.
  void kill();
  qint64 pid() const { return pid_; }
  // The last part of what the child wrote on standard error so far.
  QString errorOutput() const;

  struct State;

 private:
  LineProcess(std::unique_ptr<platform::ChildProcess> child, Clock& clock);
  void readOut();
  void readErr();
  void onExit();

  std::unique_ptr<platform::ChildProcess> child_;
  std::shared_ptr<State> state_;
  qint64 pid_ = 0;
  QSocketNotifier* outNotifier_ = nullptr;
  QSocketNotifier* errNotifier_ = nullptr;
  QSocketNotifier* exitNotifier_ = nullptr;
};

struct LineRunResult {
  // False when the program could not start; error says why.
  bool started = false;
  QString error;
  // None when the limit passed first (the child was then killed unless keepRunning).
  std::optional<int> exitCode;
  bool timedOut = false;
  // The last part of its standard error.
  QString errorOutput;
};

// Starts the program, hands each output line to onLine and waits for its end, all within
// limitMs.
QCoro::Task<LineRunResult> runLines(Clock& clock, LineProcessStart start, qint64 limitMs,
                                    std::function<void(const QString&)> onLine);

}  // namespace app
