// A 64 MiB update download over loopback HTTPS through the updater (part file, streamed SHA-256,
// progress per whole percent), beside a bare GET of the same body into memory and one SHA-256;
// both digests are checked. Prints the median throughput of each, their ratio, the CPU time per
// run and the updater's memory growth over its download.
#include "app/common/async.h"
#include "app/common/store/preferences.h"
#include "app/services/update/app_updater.h"
#include "bench/bench_figures.h"
#include "tests/support/tls_server.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>
#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace {

constexpr qint64 kSize = 64 << 20;
// Results go through this handle, not through stdout: main points it at a copy of the original
// output before stdout is silenced.
FILE* out = stdout;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(out, "FAILED: %s\n", what);
  std::exit(1);
}

// User plus system time of the whole process, so work done on other threads, such as network ones,
// counts too. Only differences between two readings mean anything here.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Resident memory now, in KiB.
long RssKiB() {
  std::ifstream in("/proc/self/status");
  // A line reads like "VmRSS:   91500 kB": the prefix is 6 characters long, and atol skips the
  // blanks and stops at the unit. Without such a line the result is 0.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Runs the main thread's event loop until the condition holds, testing it before each pass. There
// is no overall time limit, so a condition that never comes true keeps the program here.
void RunUntil(const std::function<bool()>& done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QEL_NET_SCOPE", "loopback", 1);
  // The duplicate must be taken before freopen: afterwards descriptor 1 leads to /dev/null, and
  // the figures would vanish with everything else printed to stdout.
  out = fdopen(dup(fileno(stdout)), "w");
  if (!out || !std::freopen("/dev/null", "w", stdout)) return 1;
  QCoreApplication app(argc, argv);
  // At least 3 rounds, so "1" or a word that atoi reads as 0 still gives 3.
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 7;
  if (sodium_init() < 0) Fail("libsodium");
  std::fprintf(out, "CPU: %s, %ld cores\n", bench::CpuModel().c_str(), sysconf(_SC_NPROCESSORS_ONLN));

  QByteArray body(kSize, Qt::Uninitialized);
  // The same bytes on every run, yet not a constant fill: byte 0 is 0, byte 1 is 2654435761 >> 13
  // = 324027, whose low 8 bits are 0xBB. The product is 64-bit and stays near 1.8e17 at the last
  // index, so it doesn't overflow.
  for (qint64 i = 0; i < kSize; ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  const QString digest = QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex());

  testing_support::TlsServer server;
  server.route("/QEL-Setup.exe", testing_support::TlsReply::ok(body));
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  // A fresh key pair for each run: the secret half signs the manifest below, and the public half
  // reaches the updater through its options.
  crypto_sign_keypair(pk, sk);
  nlohmann::json doc = {{"version", "9.0.0"},
                        {"build", 1},
                        {"url", server.url("/QEL-Setup.exe").toString().toStdString()},
                        {"size", kSize},
                        {"sha256", digest.toStdString()}};
  // Parsed while it still has no signature, because the text to sign comes from the parsed
  // manifest. The signature then joins the JSON, and only that complete document is served.
  auto parsed = app::UpdateManifest::tryParse(doc, false);
  if (!parsed) Fail("manifest");
  const QByteArray message = parsed->signedMessage(false).toUtf8();
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.constData()),
                       static_cast<unsigned long long>(message.size()), sk);
  doc["sig"] = QByteArray(reinterpret_cast<const char*>(sig), sizeof sig).toBase64().toStdString();
  server.route("/latest/windows.json", testing_support::TlsReply::ok(QByteArray::fromStdString(doc.dump())));

  QTemporaryDir dir;
  {
    QFile ini(dir.filePath("prog/install.ini"));
    QDir().mkpath(dir.filePath("prog"));
    QDir().mkpath(dir.filePath("tmp"));
    if (!ini.open(QIODevice::WriteOnly)) Fail("install.ini");
    ini.write("flavor=normal\n");
  }
  // The updater's options hold a plain pointer to this object, so it is declared before the
  // updater and destroyed after it.
  app::Preferences prefs(std::filesystem::path(dir.filePath("prefs.json").toStdString()));
  app::AppUpdaterOptions o;
  o.programPath = dir.filePath("prog/QEL");
  o.tempDir = dir.filePath("tmp");
  o.clock = &app::Clock::system();
  o.prefs = &prefs;
  o.settings = app::ServiceSettings::defaults();
  o.settings.manifestUrl = server.url("/latest/windows.json");
  o.settings.extraCaFile = testing_support::TlsServer::caFile();
  o.publicKey = QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(pk), sizeof pk).toBase64());
  o.versionText = QStringLiteral("1.0.0.1");
  // About 11.6 days in milliseconds; the run asks for its check itself, with check(true) below.
  o.firstCheckMs = 1'000'000'000;
  app::AppUpdater up(o);
  bool ready = false;
  // The coroutine lambda captures nothing and takes its state as parameters: those live in the
  // coroutine frame, whereas captures would die with the temporary lambda at the end of this
  // statement. The objects they refer to outlive it, as RunUntil waits for the flag.
  app::spawn([](app::AppUpdater& u, bool* done) -> QCoro::Task<void> {
    co_await u.init({});
    co_await u.check(true);
    *done = true;
  }(up, &ready));
  RunUntil([&] { return ready; });
  if (up.stage() != app::UpdateStage::available) Fail("no offer");

  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.addCaCertificates(QSslCertificate::fromPath(testing_support::TlsServer::caFile()));
  QNetworkAccessManager nam;
  // The bare GET goes straight to the loopback server, whatever proxy the system has set.
  nam.setProxy(QNetworkProxy::NoProxy);

  bench::Series projectSec, baselineSec, projectCpu, baselineCpu;
  long growthKiB = 0;
  // The first download also starts the network stack (its thread, TLS contexts).
  long firstGrowthKiB = 0;
  QString baselineDigest;
  for (int round = 0; round < rounds; ++round) {
    // The updater: the installer is removed each round so that it downloads again.
    QFile::remove(up.installerPath(*up.manifest()));
    long peak = 0;
    const long before = RssKiB();
    // Memory is sampled whenever the updater reports a change. The lambda refers to this round's
    // peak, so it has to be disconnected before the round ends.
    auto conn = QObject::connect(&up, &app::AppUpdater::changed, [&] { peak = std::max(peak, RssKiB()); });
    bool done = false;
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    app::spawn([](app::AppUpdater& u, bool* d) -> QCoro::Task<void> {
      co_await u.update([]() -> QCoro::Task<bool> { co_return false; });
      *d = true;
    }(up, &done));
    RunUntil([&] { return done; });
    const auto t1 = std::chrono::steady_clock::now();
    projectCpu.v.push_back(CpuSeconds() - cpu0);
    QObject::disconnect(conn);
    if (up.stage() != app::UpdateStage::available || up.error() || up.progress() != 1.0) Fail("update download");
    projectSec.v.push_back(bench::Ms(t0, t1) / 1000.0);
    // One more reading after the download covers growth since the last signal: before 90000, peak
    // 91500 and now 91000 KiB give 1500.
    const long grew = std::max(peak, RssKiB()) - before;
    // Round 0 is kept apart so that one-time start-up costs don't count in the later maximum,
    // which starts at 0 and so never goes negative.
    if (round == 0) firstGrowthKiB = grew;
    else growthKiB = std::max(growthKiB, grew);
    if (std::getenv("QEL_BENCH_VERBOSE")) std::fprintf(out, "  round %d: rss before %ld KiB, peak %ld KiB\n", round, before, std::max(peak, RssKiB()));

    // The bare way: one GET into memory, then one SHA-256.
    QNetworkRequest req(server.url("/QEL-Setup.exe"));
    req.setSslConfiguration(tls);
    const double cpu1 = CpuSeconds();
    const auto b0 = std::chrono::steady_clock::now();
    QNetworkReply* reply = nam.get(req);
    // A finished reply may also be a failed one; the size and digest comparison below catches
    // that.
    RunUntil([&] { return reply->isFinished(); });
    const QByteArray got = reply->readAll();
    unsigned char h[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(got.constData()), static_cast<unsigned long long>(got.size()));
    const auto b1 = std::chrono::steady_clock::now();
    baselineCpu.v.push_back(CpuSeconds() - cpu1);
    reply->deleteLater();
    baselineDigest = QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(h), sizeof h).toHex());
    if (got.size() != kSize || baselineDigest != digest) Fail("bare download");
    baselineSec.v.push_back(bench::Ms(b0, b1) / 1000.0);
  }
  QFile installed(up.installerPath(*up.manifest()));
  if (installed.size() != kSize) Fail("installer size");

  const double mib = static_cast<double>(kSize) / (1 << 20);
  // Throughput from the median time: 64 MiB in 0.25 s is 256 MiB/s.
  const double p = mib / projectSec.Median();
  const double b = mib / baselineSec.Median();
  std::fprintf(out, "update download, 64 MiB over loopback HTTPS, %d rounds (medians)\n", rounds);
  std::fprintf(out, "  updater (part file, streamed SHA-256, progress): %7.1f MiB/s, CPU %.3f s per run\n", p,
               projectCpu.Median());
  std::fprintf(out, "  bare GET into memory + one SHA-256:               %7.1f MiB/s, CPU %.3f s per run\n", b,
               baselineCpu.Median());
  // The ratio is updater over bare, so 200 against 250 MiB/s prints 0.80. The aims are only
  // printed: missing one doesn't change the exit code.
  std::fprintf(out, "  ratio %.2f (aim >= 0.8); updater memory growth %.2f MiB at most after the first run (aim < 4), %.2f MiB on the first (network stack start included)\n",
               p / b, static_cast<double>(growthKiB) / 1024.0, static_cast<double>(firstGrowthKiB) / 1024.0);
  std::fprintf(out, "  both digests checked: %s\n", baselineDigest == digest ? "yes" : "no");
  return 0;
}
