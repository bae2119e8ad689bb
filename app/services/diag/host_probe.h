#pragma once
// Readers of the system's own text files behind the host's system facts: os-release,
// /proc/cpuinfo, /proc/meminfo, and the line formats built from them.
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>

namespace app {

// KEY=VALUE lines; values may be quoted ("..." or '...') with backslash escapes inside double
// quotes. Comments, blank and malformed lines are skipped; the last value of a key wins.
QMap<QString, QString> parseOsRelease(const QByteArray& text);

// MemTotal of /proc/meminfo in kB; none when missing or not a number.
std::optional<qint64> parseMemTotalKb(const QByteArray& text);

// One physical processor of /proc/cpuinfo.
struct CpuPackage {
  QString name;
  int cores = 0;
  int threads = 0;
  bool operator==(const CpuPackage&) const = default;
};
// Processors grouped by "physical id" (one package without it), in order of first appearance;
// the name from "model name" (or "Hardware", "cpu model", "Processor"), the cores from
// "cpu cores" (else the count of distinct "core id", else the threads).
QList<CpuPackage> parseCpuInfo(const QByteArray& text);

// "RAM: " + GB with one decimal.
QString ramLine(qint64 memTotalKb);
// "CPU: " + name + " (" + cores + "C/" + threads + "T)".
QString cpuLine(const CpuPackage& cpu);
// A link speed in Mbit/s as the adapter table writes it: "100 Mbps", "1 Gbps", "2.5 Gbps".
QString linkSpeedText(qint64 mbps);
// The secure boot variable's content (4 attribute bytes, then the value): "1", "0", or none.
std::optional<QString> secureBootValue(const QByteArray& efivar);

}  // namespace app
