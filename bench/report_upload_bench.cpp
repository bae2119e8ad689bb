// qel_report_bench [rounds]: a problem report's log part, 8 MiB of log tails (the five files at
// their caps), read, zipped and uploaded to a loopback HTTPS report server, beside the same files
// read whole, zipped with libzip directly and sent with one bare POST of Qt Network. Both sides
// are checked each round: the server got each archive, and both archives hold the same files.
// The table gives the median and the worst time of each side, their CPU time and the ratio.
#include "app/common/off_loop.h"
#include "app/services/diag/host_diag.h"
#include "app/services/diag/report_upload.h"
#include "bench/bench_figures.h"
#include "tests/support/tls_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorotask.h>
#include <zip.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

FILE* out = stdout;

// std::_Exit() runs no destructors and need not flush streams, so the message is flushed by hand
// first.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(out, "qel_report_bench: %s\n", what.c_str());
  std::fflush(out);
  std::_Exit(1);
}

// User plus system time of the whole process, all its threads included, so work moved off the
// event loop still counts. 1 s and 250,000 us give 1250.0 ms.
double CpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Log-like text: timestamps, levels, counters and a little noise, as the program writes.
QByteArray LogText(qint64 size, unsigned seed) {
  QByteArray b;
  b.reserve(qsizetype(size + 200));
  unsigned x = seed;
  while (b.size() < size) {
    // Unsigned wrap-around makes this a repeatable generator: the same seed gives the same text.
    // Seed 1 gives x = 1103527590, so the first line's time reads 10:14:38.590.
    x = x * 1103515245u + 12345u;
    b += "2026-12-19 10:" + QByteArray::number((x >> 8) % 60).rightJustified(2, '0') + ":" +
         QByteArray::number((x >> 16) % 60).rightJustified(2, '0') + "." + QByteArray::number(x % 1000) +
         " [cast] frame " + QByteArray::number(x >> 4) + " enc " + QByteArray::number(x % 9000) + " us bytes " +
         QByteArray::number((x >> 3) % 200000) + "\n";
  }
  // The last line may overshoot, so the text is cut to the exact size, even in mid-line; main()
  // compares that size with the bytes written.
  b.truncate(qsizetype(size));
  return b;
}

// Opens the archive from memory and returns its contents by name. The buffer stays the caller's
// and must outlive the open archive. An archive that cannot be opened gives an empty map, which
// main()'s count of five rejects; so would two entries of one name among five, as they fall
// together into one.
std::map<QString, QByteArray> Unzip(const QByteArray& archive) {
  std::map<QString, QByteArray> files;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(archive.constData(), zip_uint64_t(archive.size()), 0, &error);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &error) : nullptr;
  zip_error_fini(&error);
  if (!za) {
    // A successful open takes over the source; after a failed one it is still ours to free.
    if (src) zip_source_free(src);
    return files;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, zip_uint64_t(i), 0, &st);
    QByteArray bytes(qsizetype(st.size), Qt::Uninitialized);
    zip_file_t* f = zip_fopen_index(za, zip_uint64_t(i), 0);
    if (f) {
      zip_fread(f, bytes.data(), st.size);
      zip_fclose(f);
    }
    files[QString::fromUtf8(st.name)] = bytes;
  }
  zip_close(za);
  return files;
}

// The plain way: each file read whole, one libzip archive in memory.
QByteArray PlainZip(const QList<QPair<QString, QString>>& files) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &error);
  zip_error_fini(&error);
  // zip_close() gives up the archive's reference to the source; this extra one keeps the finished
  // bytes readable until zip_source_free() below.
  zip_source_keep(src);
  // libzip reads the entries' data in zip_close(), so the contents must live until then. Growing
  // the list moves the QByteArray handles, not their bytes, so the pointers already handed over
  // stay valid.
  QList<QByteArray> keep;
  for (const auto& [name, path] : files) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) Fail("read " + path.toStdString());
    keep << f.readAll();
    zip_source_t* data = zip_source_buffer(za, keep.last().constData(), zip_uint64_t(keep.last().size()), 0);
    const zip_int64_t i = zip_file_add(za, name.toUtf8().constData(), data, ZIP_FL_ENC_UTF_8);
    zip_set_file_compression(za, zip_uint64_t(i), ZIP_CM_DEFLATE, 0);
  }
  if (zip_close(za) != 0) Fail("plain zip");
  zip_stat_t st;
  zip_stat_init(&st);
  zip_source_stat(src, &st);
  zip_source_open(src);
  QByteArray archive(qsizetype(st.size), Qt::Uninitialized);
  zip_source_read(src, archive.data(), st.size);
  zip_source_close(src);
  zip_source_free(src);
  return archive;
}

// Collects the log tails, zips them off the event loop, hands the archive to the caller and
// uploads the same bytes, so main() can compare them with what the server got. Arguments come by
// value because the coroutine still needs them after it suspends; archive must stay alive until
// the task ends, which waitFor() in main() sees to.
QCoro::Task<QString> ProjectRound(QString logPath, app::ReportUploadOptions options, QByteArray* archive) {
  auto collecting = app::hostLogFiles(logPath);
  QList<app::DiagEntry> entries = co_await std::move(collecting);
  std::function<QByteArray()> work = [entries] { return app::buildZip(entries); };
  auto zipping = app::runOffLoop<QByteArray>(app::Clock::system(), std::move(work), 120'000);
  const std::optional<QByteArray> zipped = co_await std::move(zipping);
  if (!zipped) Fail("zip timed out");
  *archive = *zipped;
  auto upload = app::uploadReport(*zipped, nlohmann::ordered_json{{"app", "windows"}}, {}, std::move(options));
  co_return co_await std::move(upload);
}

// The whole baseline side: zip, then one POST; returns the HTTP status. With no HTTP answer the
// attribute is unset and toInt() gives 0, so main()'s test for 201 also catches a failed
// connection.
QCoro::Task<int> BaselineRound(QNetworkAccessManager* nam, QUrl url, QString caFile,
                               QList<QPair<QString, QString>> files, QByteArray* archive) {
  *archive = PlainZip(files);
  QNetworkRequest request(url);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  // Added to the default certificates for this request alone, so that the test server's
  // certificate can be verified.
  tls.addCaCertificates(QSslCertificate::fromPath(caFile));
  request.setSslConfiguration(tls);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/zip"));
  QNetworkReply* reply = nam->post(request, *archive);
  co_await qCoro(reply).waitForFinished();
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  reply->readAll();
  reply->deleteLater();
  co_return status;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QEL_NET_SCOPE", "loopback", 1);
  QCoreApplication app(argc, argv);
  // At least 3 rounds. atoi() gives 0 for text that is not a number, so that runs 3 as well.
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  QTemporaryDir dir;
  if (!dir.isValid()) Fail("no temporary folder");
  setenv("ProgramData", dir.filePath("programdata").toUtf8().constData(), 1);

  // The five files at their caps: 8 MiB of tails.
  const QString logs = dir.filePath("logs");
  QDir().mkpath(logs);
  QDir().mkpath(dir.filePath("programdata/QEL"));
  const QList<QPair<QString, QPair<QString, qint64>>> table{
      {"logs/qel_screencast.log", {logs + "/qel_screencast.log", app::kMainLogTailBytes}},
      {"logs/qel_screencast.1.log", {logs + "/qel_screencast.1.log", app::kMainLogOldTailBytes}},
      {"logs/qel_cursor_router.log", {logs + "/qel_cursor_router.log", app::kCursorLogTailBytes}},
      {"logs/qel_cursor_router.1.log", {logs + "/qel_cursor_router.1.log", app::kCursorLogOldTailBytes}},
      {"logs/driver-setup.log", {app::driverSetupLogPath(), app::kDriverSetupLogTailBytes}}};
  QList<QPair<QString, QString>> plainFiles;
  qint64 total = 0;
  unsigned seed = 1;
  for (const auto& [name, file] : table) {
    QFile f(file.first);
    // The seeds run from 1 to 5, so the files differ in content and swapped entries would show in
    // the check.
    if (!f.open(QIODevice::WriteOnly) || f.write(LogText(file.second, seed++)) != file.second) Fail("write logs");
    plainFiles << qMakePair(name, file.first);
    total += file.second;
  }

  testing_support::TlsServer server;
  server.route("/v1/reports", testing_support::TlsReply::withStatus(201, R"({"code":"QEL-BENCH"})"));
  server.route("/plain", testing_support::TlsReply::withStatus(201, R"({"code":"QEL-PLAIN"})"));
  app::ReportUploadOptions options;
  options.settings.reportUrl = server.url("/v1/reports");
  options.settings.reportKey = QStringLiteral("bench-key-0123456789");
  options.settings.extraCaFile = testing_support::TlsServer::caFile();
  QNetworkAccessManager nam;

  bench::Series project, baseline;
  double projectCpu = 0, baselineCpu = 0;
  qint64 projectZip = 0, baselineZip = 0;
  for (int r = -1; r < rounds; ++r) {  // round -1 warms up, untimed
    for (int side = 0; side < 2; ++side) {
      // The sides swap places each round: the project goes first in even rounds, the baseline in
      // odd ones, so neither always profits from what the other left warm. For r = -1, r % 2 is
      // -1, not 0, and the baseline starts.
      const bool doProject = (side == 0) == (r % 2 == 0);
      QByteArray archive;
      const int before = int(server.requests().size());
      const double cpu0 = CpuMs();
      const auto t0 = std::chrono::steady_clock::now();
      if (doProject) {
        // waitFor() runs the event loop until the coroutine ends. Only the /v1/reports route
        // answers QEL-BENCH, so the code shows that the upload reached it and its answer was read.
        const QString code = QCoro::waitFor(ProjectRound(logs + "/qel_screencast.log", options, &archive));
        if (code != "QEL-BENCH") Fail("project answer");
      } else {
        const int status = QCoro::waitFor(BaselineRound(&nam, server.url("/plain"), testing_support::TlsServer::caFile(),
                                                        plainFiles, &archive));
        if (status != 201) Fail("baseline answer");
      }
      // Both clocks are read before the checks, which keeps unzipping and comparing out of the
      // figures.
      const auto t1 = std::chrono::steady_clock::now();
      const double cpu = CpuMs() - cpu0;
      // Checked: the server got this archive, and it holds the five files whole.
      if (int(server.requests().size()) != before + 1 || server.requests().last().body != archive) Fail("body");
      const auto files = Unzip(archive);
      if (files.size() != 5) Fail("entries");
      for (const auto& [name, file] : table) {
        QFile f(file.first);
        f.open(QIODevice::ReadOnly);
        if (files.count(name) == 0 || files.at(name) != f.readAll()) Fail("content of " + name.toStdString());
      }
      // The warm-up round is checked like the others and only its figures are dropped, so the CPU
      // sums cover exactly the rounds they are divided by.
      if (r < 0) continue;
      (doProject ? project : baseline).v.push_back(bench::Ms(t0, t1));
      (doProject ? projectCpu : baselineCpu) += cpu;
      (doProject ? projectZip : baselineZip) = archive.size();
    }
  }
  std::fprintf(out, "CPU: %s, %ld cores\n", bench::CpuModel().c_str(), sysconf(_SC_NPROCESSORS_ONLN));
  std::fprintf(out, "8 MiB of log tails (%lld bytes), %d rounds\n", static_cast<long long>(total), rounds);
  std::fprintf(out, "%-40s %10s %10s %12s %10s\n", "side", "median ms", "worst ms", "CPU ms/round", "zip bytes");
  std::fprintf(out, "%-40s %10.1f %10.1f %12.1f %10lld\n", "tails, zip, upload (project)", project.Median(),
               project.At(1.0), projectCpu / rounds, static_cast<long long>(projectZip));
  std::fprintf(out, "%-40s %10.1f %10.1f %12.1f %10lld\n", "read, libzip, bare POST (baseline)", baseline.Median(),
               baseline.At(1.0), baselineCpu / rounds, static_cast<long long>(baselineZip));
  // Above 1 the project is slower: 120 ms against 100 ms prints 1.20x. The ratio described in
  // pair_runner.h is the inverse, baseline over project.
  std::fprintf(out, "time ratio project/baseline: %.2fx (aim: at most 1.25x)\n", project.Median() / baseline.Median());
  return 0;
}
