#include "app/services/system/firewall_guard.h"

#include "app/common/store/preferences.h"
#include "app/services/desktop/devices/virtual_hid_health.h"
#include "app/services/system/background_process.h"
#include "platform/process/process_runner.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>

namespace app {
namespace {

const QString kRuleFilter = QStringLiteral(
    "Get-NetFirewallApplicationFilter -ErrorAction SilentlyContinue | Where-Object { $_.Program -and "
    "[Environment]::ExpandEnvironmentVariables($_.Program) -ieq $exe } | Get-NetFirewallRule -ErrorAction "
    "SilentlyContinue | Where-Object { $_.Direction -eq 'Inbound' }");

// A firewalld read or repair gets this long at most.
constexpr int kFirewalldProbeMs = 10'000;

struct ProbeLine {
  QString allow;
  QString block;
  std::optional<QString> wide;
};

// The first line of three (or two) decimal numbers.
std::optional<ProbeLine> probeLine(const QString& output) {
  static const QRegularExpression line(QStringLiteral("^\\s*(\\d+)\\s+(\\d+)(?:\\s+(\\d+))?\\s*$"));
  for (const QString& text : output.split(QLatin1Char('\n'))) {
    const QRegularExpressionMatch m = line.match(text);
    if (!m.hasMatch()) continue;
    ProbeLine out{m.captured(1), m.captured(2), std::nullopt};
    if (m.hasCaptured(3)) out.wide = m.captured(3);
    return out;
  }
  return std::nullopt;
}

// A count of 1 or more, however long its digits run.
bool nonZero(const QString& digits) {
  for (const QChar c : digits) {
    if (c != QLatin1Char('0')) return true;
  }
  return false;
}

bool notAvailableHere(const platform::ProcessResult& result) {
  return !result.started && QString::fromStdString(result.error).endsWith(QLatin1String(platform::UnavailableProcessRunner::kNotAvailable));
}

// The worst of what the two sides found: a block rule, then a missing rule, then a failed read.
FirewallStatus combine(std::optional<FirewallStatus> rules, std::optional<FirewallStatus> ports) {
  if (!rules && !ports) return FirewallStatus::unknown;
  for (auto worst : {FirewallStatus::blocked, FirewallStatus::missing, FirewallStatus::error}) {
    if (rules == worst || ports == worst) return worst;
  }
  return FirewallStatus::allowed;
}

QString runningProgramPath() {
  if (QCoreApplication::instance()) return QCoreApplication::applicationFilePath();
  return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

}  // namespace

QString firewallStatusName(FirewallStatus status) {
  switch (status) {
    case FirewallStatus::unknown: return QStringLiteral("unknown");
    case FirewallStatus::allowed: return QStringLiteral("allowed");
    case FirewallStatus::blocked: return QStringLiteral("blocked");
    case FirewallStatus::missing: return QStringLiteral("missing");
    case FirewallStatus::error: return QStringLiteral("error");
  }
  return QStringLiteral("unknown");
}

QString psQuote(const QString& text) {
  QString doubled = text;
  doubled.replace(QLatin1Char('\''), QStringLiteral("''"));
  return QLatin1Char('\'') + doubled + QLatin1Char('\'');
}

QString firewallProbeScript(const QString& exePath) {
  return QStringLiteral("$exe = ") + psQuote(exePath) + QStringLiteral("; $r = @(") + kRuleFilter +
         QStringLiteral(
             " | Where-Object { $_.Enabled -eq 'True' }); $ok = @($r | Where-Object { $_.Action -eq 'Allow' -and "
             "($_.Profile.ToString() -eq 'Any' -or $_.Profile.ToString() -match 'Public') }); $a = $ok.Count; $b = "
             "@($r | Where-Object { $_.Action -eq 'Block' }).Count; $w = @($ok | Where-Object { @(($_ | "
             "Get-NetFirewallAddressFilter).RemoteAddress | Where-Object { $_ -eq 'Any' -or $_ -match "
             "'^192[.]168[.]0[.]0/(16|255[.]255[.]0[.]0)$' }).Count -gt 0 }).Count; Write-Output ([string]$a + ' ' + "
             "[string]$b + ' ' + [string]$w)");
}

QString firewallFixScript(const QString& exePath) {
  return QStringLiteral("$exe = ") + psQuote(exePath) + QStringLiteral("; ") + kRuleFilter +
         QStringLiteral(
             " | Where-Object { $_.Action -eq 'Block' -or $_.DisplayName -eq 'QEL' } | Remove-NetFirewallRule "
             "-ErrorAction SilentlyContinue; New-NetFirewallRule -DisplayName 'QEL' -Direction Inbound -Action Allow "
             "-Program $exe -Profile Any -RemoteAddress ") +
         QStringLiteral("LocalSubnet,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16") +
         QStringLiteral(" -Enabled True | Out-Null");
}

QString firewallElevatedFixScript(const QString& exePath) {
  return QStringLiteral(
             "Start-Process powershell -Verb RunAs -Wait -WindowStyle Hidden -ArgumentList "
             "'-NoProfile','-NonInteractive','-ExecutionPolicy','Bypass','-EncodedCommand','") +
         psEncode(firewallFixScript(exePath)) + QStringLiteral("'");
}

FirewallStatus parseFirewallProbe(const QString& output) {
  const auto line = probeLine(output);
  if (!line) return FirewallStatus::error;
  if (nonZero(line->block)) return FirewallStatus::blocked;
  if (!nonZero(line->allow)) return FirewallStatus::missing;
  return FirewallStatus::allowed;
}

bool parseFirewallWide(const QString& output) {
  const auto line = probeLine(output);
  if (!line || !line->wide) return true;
  return nonZero(*line->wide);
}

FirewallGuard& FirewallGuard::instance() {
  // Never destroyed: no destructor of it runs while the program exits.
  static FirewallGuard* guard = new FirewallGuard();
  return *guard;
}

FirewallGuard::FirewallGuard(FirewallGuardOptions options, QObject* parent)
    : QObject(parent),
      exePath_(options.exePath.isEmpty() ? runningProgramPath() : options.exePath),
      prefs_(options.prefs),
      clock_(options.clock ? *options.clock : Clock::system()),
      ports_(options.ports ? std::move(options.ports) : std::function<QList<FirewallPort>()>(programFirewallPorts)),
      firewalld_(options.bus ? std::move(options.bus) : std::function<QDBusConnection()>([] {
        return QDBusConnection::systemBus();
      })) {}

FirewallGuard::~FirewallGuard() = default;

QCoro::Task<std::optional<platform::ProcessResult>> FirewallGuard::ps(QString script, qint64 limitMs) {
  platform::ProcessRequest request;
  request.program = "powershell";
  request.args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand",
                  psEncode(script).toStdString()};
  co_return co_await runProcessOffLoop(clock_, std::move(request), limitMs);
}

QCoro::Task<FirewallStatus> FirewallGuard::check(qint64 maxAgeMs) {
  if (checking_) co_return status_;
  if (probedAt_ && clock_.nowMs() - *probedAt_ < maxAgeMs) co_return status_;
  QPointer<FirewallGuard> self(this);
  checking_ = true;
  Q_EMIT changed();

  // The program's rules.
  std::optional<FirewallStatus> rules;
  std::optional<bool> wide;
  try {
    const auto result = co_await ps(firewallProbeScript(exePath_), kProbeLimitMs);
    if (!self) co_return FirewallStatus::unknown;
    if (!result) {
      rules = FirewallStatus::error;
    } else if (notAvailableHere(*result)) {
      // No PowerShell on this system: only the ports below say anything.
    } else if (!result->started) {
      rules = FirewallStatus::error;
    } else if (result->exitCode != 0) {
      rules = FirewallStatus::error;
      wide = true;
    } else {
      const QString output = QString::fromStdString(result->output);
      rules = parseFirewallProbe(output);
      // Output without the counts says nothing about the range either.
      if (*rules != FirewallStatus::error) wide = parseFirewallWide(output);
    }
  } catch (...) {
    if (!self) co_return FirewallStatus::unknown;
    rules = FirewallStatus::error;
  }

  // The program's ports in firewalld's zones, where it runs.
  std::optional<FirewallStatus> ports;
  try {
    const auto report = co_await firewalld_.probe(ports_(), kFirewalldProbeMs);
    if (!self) co_return FirewallStatus::unknown;
    if (report) {
      ports = report->allOpen() ? FirewallStatus::allowed : FirewallStatus::missing;
      // Ports open in a zone admit every source address.
      if (!wide) wide = true;
    }
  } catch (...) {
    if (!self) co_return FirewallStatus::unknown;
  }

  status_ = combine(rules, ports);
  unmanaged_ = !rules && !ports;
  if (wide) wide_ = *wide;
  checking_ = false;
  probedAt_ = clock_.nowMs();
  Q_EMIT changed();
  co_return status_;
}

QCoro::Task<FirewallStatus> FirewallGuard::fix() {
  if (fixing_) co_return status_;
  QPointer<FirewallGuard> self(this);
  fixing_ = true;
  Q_EMIT changed();
  // The elevated repair asks the user; a refusal, a failure or the time limit is left to the
  // probe afterwards.
  try {
    (void)co_await ps(firewallElevatedFixScript(exePath_), kFixLimitMs);
  } catch (...) {
  }
  if (!self) co_return FirewallStatus::unknown;
  try {
    const auto report = co_await firewalld_.probe(ports_(), kFirewalldProbeMs);
    if (!self) co_return FirewallStatus::unknown;
    if (report && !report->allOpen()) (void)co_await firewalld_.open(*report, static_cast<int>(kFixLimitMs));
  } catch (...) {
  }
  if (!self) co_return FirewallStatus::unknown;
  fixing_ = false;
  co_return co_await check(0);
}

QCoro::Task<bool> FirewallGuard::askOnce(std::function<void()> announce) {
  QPointer<FirewallGuard> self(this);
  try {
    const QString marker = QFileInfo(exePath_).absoluteDir().filePath(QString::fromLatin1(kInstallMarker));
    if (!QFileInfo::exists(marker)) co_return false;
    Preferences& prefs = prefs_ ? *prefs_ : Preferences::user();
    const QString key = QString::fromLatin1(kFirstRunAskedKey);
    if (prefs.getBool(key).value_or(false)) co_return false;
    const FirewallStatus first = co_await check(0);
    if (!self) co_return false;
    // Nothing was read: the question stays due for the next start.
    if (first == FirewallStatus::error || first == FirewallStatus::unknown) co_return false;
    if (!prefs.setBool(key, true)) co_return false;
    if (first != FirewallStatus::missing && first != FirewallStatus::blocked) co_return false;
    if (announce) announce();
    (void)co_await fix();
    co_return true;
  } catch (...) {
    co_return false;
  }
}

}  // namespace app
