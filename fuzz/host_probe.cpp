// The readers behind the host's system facts (os-release, /proc/meminfo, /proc/cpuinfo, the
// secure boot variable) and the report's preference filter: any bytes give well-formed lines
// and values, and the filter keeps only allowed keys, sorted and bounded.
#include "app/services/diag/host_diag.h"
#include "app/services/diag/host_probe.h"
#include "fuzz/fuzz_support.h"

#include <QRegularExpression>

// The first byte modulo 5 picks the reader and the bytes after it are that reader's input: 7 runs
// the cpuinfo case, since 7 % 5 is 2. Empty input has no selector byte, so it must return before
// data[0] is read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const QByteArray in = fuzz::bytes(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      static const QRegularExpression key(QStringLiteral("^[A-Za-z0-9_]+$"));
      const auto rel = app::parseOsRelease(in);
      for (auto it = rel.begin(); it != rel.end(); ++it) {
        FUZZ_CHECK(key.match(it.key()).hasMatch());
        FUZZ_CHECK(!it.value().contains(QLatin1Char('\n')));
      }
      break;
    }
    case 1: {
      if (const auto kb = app::parseMemTotalKb(in)) {
        FUZZ_CHECK(*kb >= 0);
        const QString line = app::ramLine(*kb);
        FUZZ_CHECK(line.startsWith(QLatin1String("RAM: ")) && line.endsWith(QLatin1String(" GB")));
      }
      break;
    }
    case 2: {
      // A second count made straight from the text: lines whose part before the first colon is
      // "processor", trimmed and in any case. The threads of the packages must add up to it, so no
      // entry is lost or counted twice.
      int processors = 0;
      for (const QByteArray& line : in.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon >= 0 && QString::fromUtf8(line.left(colon)).trimmed().toLower() == QLatin1String("processor")) ++processors;
      }
      int threads = 0;
      for (const app::CpuPackage& cpu : app::parseCpuInfo(in)) {
        FUZZ_CHECK(cpu.threads >= 1 && cpu.cores >= 1);
        FUZZ_CHECK(!app::cpuLine(cpu).contains(QLatin1Char('\n')));
        threads += cpu.threads;
      }
      FUZZ_CHECK(threads == processors);
      break;
    }
    case 3: {
      if (const auto v = app::secureBootValue(in)) {
        bool ok = false;
        const int n = v->toInt(&ok);
        FUZZ_CHECK(ok && n >= 0 && n <= 255);
      }
      // The copy needs eight bytes, and memcpy reads them whatever their alignment. Zero and
      // negative speeds carry no expectation.
      if (in.size() >= 8) {
        qint64 mbps = 0;
        memcpy(&mbps, in.constData(), sizeof mbps);
        if (mbps > 0) FUZZ_CHECK(!app::linkSpeedText(mbps).isEmpty());
      }
      break;
    }
    default: {
      // With exceptions off, malformed JSON comes back as a discarded value instead of a throw.
      const auto doc = nlohmann::ordered_json::parse(in.constData(), in.constData() + in.size(), nullptr, false);
      if (doc.is_discarded()) break;
      const auto out = app::filterPrefs(doc, app::isReportPrefKey);
      FUZZ_CHECK(out.is_object());
      QString previous;
      bool first = true;
      for (auto it = out.begin(); it != out.end(); ++it) {
        const QString k = QString::fromStdString(it.key());
        FUZZ_CHECK(app::isReportPrefKey(k));
        // Strictly rising keys rule out duplicates as well as disorder. The first key has no
        // predecessor to compare with.
        FUZZ_CHECK(first || previous < k);
        first = false;
        previous = k;
        FUZZ_CHECK(!it->is_array());
        // The limit counts UTF-16 units, not bytes: 201 two-byte letters are 402 bytes of UTF-8
        // and still pass.
        if (it->is_string()) FUZZ_CHECK(QString::fromStdString(it->get<std::string>()).size() <= 201);
      }
      break;
    }
  }
  return 0;
}
