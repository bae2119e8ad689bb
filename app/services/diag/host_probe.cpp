/*
 * Turns the raw bytes of os-release, cpuinfo, meminfo and a firmware variable into values, and
 * formats such values as report text. The functions open no files and share no state, so each
 * result depends on its argument alone. The parsers step over lines they do not recognise and
 * report a missing value as none or as an absent entry, without throwing. A CpuPackage from
 * parseCpuInfo is what cpuLine prints, and the kB count from parseMemTotalKb is what ramLine
 * scales.
 */
#include "app/services/diag/host_probe.h"

#include <QList>
#include <QSet>
#include <QStringList>

namespace app {
namespace {

// A quoted or plain os-release value; none when a quote is not closed.
std::optional<QString> unquote(const QString& raw) {
  // "KEY=" is a valid line with an empty value, which differs from none: the caller stores the
  // key.
  if (raw.isEmpty()) return QString();
  const QChar q = raw.front();
  if (q != QLatin1Char('"') && q != QLatin1Char('\'')) return raw.trimmed();
  QString out;
  for (qsizetype i = 1; i < raw.size(); ++i) {
    const QChar c = raw[i];
    if (c == q) {
      // Only blanks may follow the closing quote; "a" b gives none, and the caller then skips the
      // line.
      if (!raw.mid(i + 1).trimmed().isEmpty()) return std::nullopt;
      return out;
    }
    if (q == QLatin1Char('"') && c == QLatin1Char('\\') && i + 1 < raw.size()) {
      out += raw[++i];
      continue;
    }
    out += c;
  }
  return std::nullopt;
}

bool validKey(const QString& key) {
  if (key.isEmpty()) return false;
  for (const QChar c : key) {
    // isLetterOrNumber accepts letters of all scripts, so the bound of 128 is what limits keys to
    // ASCII.
    if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != QLatin1Char('_')) return false;
  }
  return true;
}

}  // namespace

QMap<QString, QString> parseOsRelease(const QByteArray& text) {
  QMap<QString, QString> out;
  for (const QByteArray& rawLine : text.split('\n')) {
    const QString line = QString::fromUtf8(rawLine).trimmed();
    if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    // Covers both a line without "=" (-1) and one with nothing before it (0).
    if (eq <= 0) continue;
    const QString key = line.left(eq).trimmed();
    if (!validKey(key)) continue;
    // A later valid line overwrites the key, while a later malformed one leaves the earlier value
    // standing.
    if (auto value = unquote(line.mid(eq + 1).trimmed())) out.insert(key, *value);
  }
  return out;
}

std::optional<qint64> parseMemTotalKb(const QByteArray& text) {
  for (const QByteArray& line : text.split('\n')) {
    if (!line.startsWith("MemTotal:")) continue;
    QByteArray rest = line.mid(int(qstrlen("MemTotal:"))).trimmed();
    if (rest.endsWith(" kB")) rest.chop(3);
    bool ok = false;
    const qint64 kb = rest.trimmed().toLongLong(&ok);
    // The first MemTotal line decides; an unreadable number ends the search.
    if (!ok || kb < 0) return std::nullopt;
    return kb;
  }
  return std::nullopt;
}

QList<CpuPackage> parseCpuInfo(const QByteArray& text) {
  struct Package {
    QString id;
    QString name;
    int cores = 0;
    int threads = 0;
    QSet<QString> coreIds;
  };
  QList<Package> packages;
  QString fallbackName;
  // The fields of the processor block being read.
  struct Block {
    bool any = false;
    bool processor = false;
    QString physicalId, name, coreId;
    int cores = 0;
  } block;
  auto flush = [&] {
    // A block without a "processor" line adds no thread or package. A "hardware" name found in it
    // still counts, because fallbackName lives outside the block.
    if (block.processor) {
      qsizetype at = -1;
      for (qsizetype i = 0; i < packages.size(); ++i) {
        // Blocks without "physical id" compare equal by their empty id and so share one package.
        if (packages[i].id == block.physicalId) at = i;
      }
      if (at < 0) {
        packages.append(Package{block.physicalId, {}, 0, 0, {}});
        at = packages.size() - 1;
      }
      Package& p = packages[at];
      ++p.threads;
      if (p.name.isEmpty()) p.name = block.name;
      if (block.cores > 0) p.cores = block.cores;
      if (!block.coreId.isEmpty()) p.coreIds.insert(block.coreId);
    }
    block = Block{};
  };
  for (const QByteArray& rawLine : text.split('\n')) {
    const QString line = QString::fromUtf8(rawLine);
    if (line.trimmed().isEmpty()) {
      flush();
      continue;
    }
    const qsizetype colon = line.indexOf(QLatin1Char(':'));
    if (colon < 0) continue;
    const QString key = line.left(colon).trimmed().toLower();
    const QString value = line.mid(colon + 1).trimmed();
    block.any = true;
    if (key == QLatin1String("processor")) {
      // A new "processor" line inside a block starts the next processor.
      if (block.processor) flush();
      block.processor = true;
    } else if (key == QLatin1String("physical id")) {
      block.physicalId = value;
    } else if (key == QLatin1String("model name") || key == QLatin1String("cpu model")) {
      block.name = value;
    } else if (key == QLatin1String("core id")) {
      block.coreId = value;
    } else if (key == QLatin1String("cpu cores")) {
      bool ok = false;
      const int n = value.toInt(&ok);
      if (ok && n > 0) block.cores = n;
    } else if (key == QLatin1String("hardware") || key == QLatin1String("processor name")) {
      fallbackName = value;
    }
  }
  // The last block may have no blank line after it. After a blank line this call finds an empty
  // block and adds nothing.
  flush();
  QList<CpuPackage> out;
  for (const Package& p : packages) {
    CpuPackage cpu;
    cpu.name = p.name.isEmpty() ? fallbackName : p.name;
    cpu.threads = p.threads;
    // Two processors that both have core id 0 and no "cpu cores" give 1 core and 2 threads;
    // without core ids they give 2 cores.
    cpu.cores = p.cores > 0 ? p.cores : (p.coreIds.isEmpty() ? p.threads : int(p.coreIds.size()));
    out.append(cpu);
  }
  return out;
}

QString ramLine(qint64 memTotalKb) {
  // Divides kB by 1024 twice: 16314132 becomes "RAM: 15.6 GB".
  return QStringLiteral("RAM: ") + QString::number(double(memTotalKb) / (1024.0 * 1024.0), 'f', 1) +
         QStringLiteral(" GB");
}

QString cpuLine(const CpuPackage& cpu) {
  return QStringLiteral("CPU: ") + cpu.name.trimmed() + QStringLiteral(" (") + QString::number(cpu.cores) +
         QStringLiteral("C/") + QString::number(cpu.threads) + QStringLiteral("T)");
}

QString linkSpeedText(qint64 mbps) {
  if (mbps >= 1000) {
    const double g = double(mbps) / 1000.0;
    QString t = QString::number(g, 'f', 1);
    // 1000 formats as "1.0" and is cut to "1 Gbps"; 2500 stays "2.5 Gbps".
    if (t.endsWith(QLatin1String(".0"))) t.chop(2);
    return t + QStringLiteral(" Gbps");
  }
  return QString::number(mbps) + QStringLiteral(" Mbps");
}

std::optional<QString> secureBootValue(const QByteArray& efivar) {
  if (efivar.size() < 5) return std::nullopt;
  // Read as unsigned, so a byte of 0xFF gives "255" and not "-1".
  return QString::number(quint8(efivar[4]));
}

}  // namespace app
