// The report upload against the scripted HTTPS server: the request's headers and body, the
// progress per chunk, the size limit and the failure of each kind of answer.
#include "app/services/diag/report_upload.h"
#include "tests/support/manual_clock.h"
#include "tests/support/qt_app.h"
#include "tests/support/tls_server.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>
#include <sys/socket.h>

#include <memory>
#include <optional>

using namespace app;
using testing_support::TlsReply;
using testing_support::TlsServer;

namespace {

// Uploads archives with uploadReport to servers on loopback and checks the code or the exception
// that comes back. runUpload is the coroutine under every case: it writes into a shared Outcome
// and sets done last, while the fixture's start only launches it and upload also runs the event
// loop until done. Most cases talk to the fixture's TLS server, whose route has to be set before
// the upload starts. Cases about time limits pass a ManualClock in the options, so simulated time
// moves only when the test or ThrottledServer advances it, while runUntil's own limits bound the
// real wait.
const QString kKey = QStringLiteral("k3y-0123456789abcdef");

// Once done is true, exactly one of code and failure is set. An exception of another type leaves
// done false, so the waiting test runs into its limit.
struct Outcome {
  std::optional<QString> code;
  std::optional<ReportUploadException> failure;
  bool done = false;
};

// The parameters are taken by value because the coroutine goes on after the caller's statement has
// ended; a reference to a temporary archive or options object would dangle at the first
// suspension.
QCoro::Task<> runUpload(QByteArray zip, nlohmann::ordered_json meta, std::function<void(double)> progress,
                        ReportUploadOptions options, std::shared_ptr<Outcome> out) {
  try {
    // Named first: GCC 12 destroys the arguments of a call in a co_await expression twice.
    auto upload = uploadReport(std::move(zip), std::move(meta), std::move(progress), std::move(options));
    out->code = co_await std::move(upload);
  } catch (const ReportUploadException& e) {
    out->failure = e;
  }
  // Set last on both paths, so a waiter that sees done may read code and failure at once.
  out->done = true;
}

// A plain HTTP server on loopback that takes the request body slowly: a slice at a time, each
// slice moving the test's clock on, with small socket buffers so the client feels it. It can
// stop reading, or never read at all. It answers 201 once the whole body is in.
class ThrottledServer {
 public:
  ThrottledServer(testing_support::ManualClock& clock, qint64 sliceBytes, qint64 msPerSlice)
      : clock_(clock), slice_(sliceBytes), msPerSlice_(msPerSlice) {
    // No port is given, so the system picks a free one and url() reads it back.
    server_.listen(QHostAddress::LocalHost);
    // Inherited by the accepted sockets: little in flight beyond what the server has read.
    const int small = 64 * 1024;
    ::setsockopt(int(server_.socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // One signal can stand for several pending connections, hence the loop. The last one taken is
    // the one pump() serves.
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        // Caps Qt's own buffer at one slice. Without the cap Qt would keep emptying the kernel's
        // buffer into memory, and the client would not feel the slow reader.
        s->setReadBufferSize(slice_);
        socket_ = s;
      }
    });
    QObject::connect(&tick_, &QTimer::timeout, [this] { pump(); });
    // Ticks every 2 real milliseconds; a tick reads at most one slice, whatever simulated time
    // that slice costs.
    tick_.start(2);
  }
  QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/v1/reports").arg(server_.serverPort())); }
  // Body bytes read so far, and the clock when the last of them came in.
  qint64 bodyBytes() const { return headerEnd_ < 0 ? 0 : qint64(received_.size()) - headerEnd_; }
  std::optional<qint64> completeAtMs() const { return completeAt_; }
  void stopReading() { reading_ = false; }
  bool connected() const { return socket_ != nullptr; }

 private:
  // Does nothing once completeAt_ is set, so the answer is written once. stopReading() halts it
  // for good, and the unread bytes then back up towards the client.
  void pump() {
    if (!socket_ || !reading_ || completeAt_) return;
    const QByteArray got = socket_->read(slice_);
    if (got.isEmpty()) return;
    received_ += got;
    // Every read that yields bytes costs the full msPerSlice_, even a short one or one with only
    // headers. The simulated time is therefore at least the number of full slices times that cost.
    clock_.advance(msPerSlice_);
    // The headers may come in pieces, so the search runs over all bytes received until the blank
    // line is found. Its 4 bytes are skipped to get the start of the body, and body bytes from the
    // same read already count.
    if (headerEnd_ < 0) {
      const qsizetype end = received_.indexOf("\r\n\r\n");
      if (end < 0) return;
      headerEnd_ = end + 4;
      // Header names are case-insensitive, so the lookup works on a lowercased copy. The 15 added
      // below is the length of "content-length:".
      const QByteArray head = received_.left(end).toLower();
      const qsizetype at = head.indexOf("content-length:");
      length_ = head.mid(at + 15, head.indexOf("\r\n", at) - at - 15).trimmed().toLongLong();
    }
    if (bodyBytes() < length_) return;
    completeAt_ = clock_.nowMs();
    // Content-Length must match the JSON: 8 bytes for {"code": plus 10 for the quoted code plus 1
    // for the closing brace make 19. Change both together.
    socket_->write("HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 19\r\n"
                   "Connection: close\r\n\r\n{\"code\":\"QEL-SLOW\"}");
  }

  // Held by reference, so the test has to declare its clock before the server.
  testing_support::ManualClock& clock_;
  qint64 slice_;
  qint64 msPerSlice_;
  QTcpServer server_;
  QTimer tick_;
  // Becomes null by itself when the socket is deleted, and pump() then returns early.
  QPointer<QTcpSocket> socket_;
  QByteArray received_;
  qsizetype headerEnd_ = -1;
  qint64 length_ = 0;
  bool reading_ = true;
  std::optional<qint64> completeAt_;
};

class ReportUploadTest : public ::testing::Test {
 protected:
  ReportUploadOptions options(Clock* c = nullptr) const {
    ReportUploadOptions o;
    o.settings.reportUrl = server.url("/v1/reports");
    o.settings.reportKey = kKey;
    // The scripted server's certificate is accepted only with this CA file; the untrusted case
    // clears it to make the connection fail.
    o.settings.extraCaFile = TlsServer::caFile();
    o.clock = c;
    return o;
  }
  // Returns without waiting. The task object is dropped, but a QCoro task starts at once and keeps
  // running without it, and the shared Outcome stays alive through the coroutine's copy.
  std::shared_ptr<Outcome> start(const QByteArray& zip, std::function<void(double)> progress = {},
                                 std::optional<ReportUploadOptions> o = std::nullopt) {
    auto out = std::make_shared<Outcome>();
    runUpload(zip, nlohmann::ordered_json{{"app", "windows"}}, std::move(progress), o ? *o : options(), out);
    return out;
  }
  std::shared_ptr<Outcome> upload(const QByteArray& zip, std::function<void(double)> progress = {},
                                  std::optional<ReportUploadOptions> o = std::nullopt) {
    auto out = start(zip, std::move(progress), std::move(o));
    // A non-fatal check, since a function that returns a value cannot use ASSERT. After a timeout
    // the caller gets an Outcome with neither result set.
    EXPECT_TRUE(testing_support::runUntil([&] { return out->done; }, 60'000));
    return out;
  }

  // The application exists before the server.
  struct App {
    App() { testing_support::qtApp(); }
  } app_;
  // Members are built in declaration order, so this has to stay below app_.
  TlsServer server;
};

TEST_F(ReportUploadTest, TheArchiveAndBothHeadersArriveAndTheCodeIsTheResult) {
  server.route("/v1/reports", TlsReply::withStatus(201, R"({"code":"QEL-7Q2K"})"));
  // One byte more than a 64 KiB chunk, so the body goes out as 65,536 bytes and then 1. That gives
  // the two progress values expected below, 65536/65537 and 1.0.
  QByteArray zip(65'537, 'z');
  zip[0] = 'P';
  QList<double> progress;
  const nlohmann::ordered_json meta{{"app", "windows"}, {"desc", "Màn hình đen ✓"}, {"peers", {"tablet-1:ok"}},
                                    {"peerMissing", false}};
  // Calls runUpload directly because start() sends a fixed meta object.
  auto out = std::make_shared<Outcome>();
  runUpload(zip, meta, [&](double f) { progress << f; }, options(), out);
  ASSERT_TRUE(testing_support::runUntil([&] { return out->done; }, 60'000));
  ASSERT_TRUE(out->code.has_value()) << (out->failure ? out->failure->text().toStdString() : "");
  EXPECT_EQ(*out->code, "QEL-7Q2K");
  EXPECT_EQ(progress, (QList<double>{65'536.0 / 65'537.0, 1.0}));

  ASSERT_EQ(server.requests().size(), 1);
  const auto& r = server.requests().first();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/reports");
  EXPECT_EQ(r.headers.value("x-qel-key"), kKey.toUtf8());
  EXPECT_EQ(r.headers.value("content-type"), "application/zip");
  EXPECT_EQ(r.headers.value("content-length"), "65537");
  EXPECT_EQ(r.body, zip);
  const QByteArray metaHeader = r.headers.value("x-qel-meta");
  EXPECT_FALSE(metaHeader.contains('='));
  // Decoding works without padding. The ordered JSON type keeps the keys in insertion order, so
  // the text can be compared byte for byte, and the non-ASCII description shows that UTF-8
  // survives the header.
  EXPECT_EQ(QByteArray::fromBase64(metaHeader, QByteArray::Base64UrlEncoding).toStdString(), meta.dump());
}

TEST_F(ReportUploadTest, TheMetaHeaderIsUrlSafeBase64WithoutPadding) {
  // Lengths of every remainder modulo 3, and bytes that give "+" and "/" in the standard alphabet.
  for (const char* text : {"", "a", "ab", "abc", "\xff\xfe\xfd", "?\?>~~~"}) {
    // {"desc":""} is 11 bytes, so texts of 0 to 3 letters give 11, 12, 13 and 14 bytes, with
    // remainders 2, 0, 1 and 2.
    const nlohmann::ordered_json meta{{"desc", text}};
    const QByteArray header = reportMetaHeader(meta);
    SCOPED_TRACE(header.toStdString());
    EXPECT_FALSE(header.contains('=') || header.contains('+') || header.contains('/'));
    // The text \xff\xfe\xfd is not valid UTF-8, and a strict dump would throw on it. The replace
    // handler writes U+FFFD instead, and the header has to carry that same text.
    EXPECT_EQ(QByteArray::fromBase64(header, QByteArray::Base64UrlEncoding).toStdString(),
              meta.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
}

TEST_F(ReportUploadTest, EachAnswerGivesItsFailure) {
  struct Case {
    int status;
    QByteArray body;
    ReportFailure failure;
    QString detail;  // "*": any non-empty text
  };
  // 400 and 401 pass the body on as the detail, 413 and 429 drop it, and 404 and 500 put the
  // status and a space before it, so an empty body leaves "500 ". A 201 still fails when its JSON
  // has no acceptable code: a wrong prefix, a number or an array.
  const QList<Case> cases{
      {400, "bad meta", ReportFailure::rejected, "bad meta"},
      {401, "bad key", ReportFailure::rejected, "bad key"},
      {413, "too big", ReportFailure::tooLarge, ""},
      {429, "slow down", ReportFailure::rateLimited, ""},
      {404, "nope", ReportFailure::server, "404 nope"},
      {500, "", ReportFailure::server, "500 "},
      {201, R"({"code":"ABC-1"})", ReportFailure::server, R"({"code":"ABC-1"})"},
      {201, R"({"code":7})", ReportFailure::server, R"({"code":7})"},
      {201, R"(["QEL-1"])", ReportFailure::server, R"(["QEL-1"])"},
      {201, "QEL-1", ReportFailure::server, "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    SCOPED_TRACE(c.body.toStdString());
    // Replaces the previous case's reply. upload() returns only after the answer is handled, so no
    // case sees the next one's reply.
    server.route("/v1/reports", TlsReply::withStatus(c.status, c.body));
    const auto out = upload("PK");
    ASSERT_TRUE(out->failure.has_value()) << out->code.value_or("").toStdString();
    EXPECT_EQ(out->failure->failure, c.failure);
    if (c.detail == "*") {
      EXPECT_FALSE(out->failure->detail.isEmpty());
    } else {
      EXPECT_EQ(out->failure->detail, c.detail);
    }
  }
  // The client closed its connections; the server sees each close on a later turn.
  EXPECT_TRUE(testing_support::runUntil([&] { return server.openConnections() == 0; }));
}

TEST_F(ReportUploadTest, ASilentServerIsOfflineWithTimeout) {
  testing_support::ManualClock clock;
  server.route("/v1/reports", TlsReply::stalled());
  const auto out = start("PK", {}, options(&clock));
  // The clock may move only after the request has arrived; earlier, the advance would fall into
  // the connecting phase, which has its own limit and detail text.
  ASSERT_TRUE(testing_support::runUntil([&] { return server.count("/v1/reports") == 1; }, 30'000));
  testing_support::spin();
  EXPECT_FALSE(out->done);
  clock.advance(kReportWaitLimitMs);
  ASSERT_TRUE(testing_support::runUntil([&] { return out->done; }, 30'000));
  ASSERT_TRUE(out->failure.has_value());
  EXPECT_EQ(out->failure->failure, ReportFailure::offline);
  EXPECT_EQ(out->failure->detail, "timeout");
  EXPECT_EQ(out->failure->text(), "ReportUploadException(offline: timeout)");
  EXPECT_TRUE(testing_support::runUntil([&] { return server.openConnections() == 0; }));
}

TEST_F(ReportUploadTest, TwentyFiveMebibytesAreSentAndOneByteMoreIsRefusedBeforeConnecting) {
  server.route("/v1/reports", TlsReply::withStatus(201, R"({"code":"QEL-BIG"})"));
  const auto over = upload(QByteArray(kReportMaxBytes + 1, 'x'));
  ASSERT_TRUE(over->failure.has_value());
  EXPECT_EQ(over->failure->failure, ReportFailure::tooLarge);
  EXPECT_EQ(over->failure->detail, "");
  // The size check comes before any request, so the server has recorded nothing. The single
  // request counted at the end is the one of the exact size.
  EXPECT_TRUE(server.requests().isEmpty());

  int calls = 0;
  double last = 0;
  const auto exact = upload(QByteArray(kReportMaxBytes, 'x'), [&](double f) {
    ++calls;
    last = f;
  });
  ASSERT_TRUE(exact->code.has_value()) << exact->failure->text().toStdString();
  // 25 MiB divides evenly into 64 KiB chunks: 26,214,400 / 65,536 = 400 calls, with no short chunk
  // at the end.
  EXPECT_EQ(calls, kReportMaxBytes / kReportChunkBytes);
  EXPECT_EQ(last, 1.0);
  ASSERT_EQ(server.requests().size(), 1);
  EXPECT_EQ(server.requests().first().body.size(), kReportMaxBytes);
}

TEST_F(ReportUploadTest, AnEmptyArchiveReportsNoProgressAndOtherHostsAreRefused) {
  server.route("/v1/reports", TlsReply::withStatus(201, R"({"code":"QEL-0"})"));
  int calls = 0;
  const auto empty = upload(QByteArray(), [&](double) { ++calls; });
  EXPECT_EQ(empty->code, "QEL-0");
  // Progress is reported per chunk, and an empty body has none; the upload itself still succeeds.
  EXPECT_EQ(calls, 0);

  // Under the loopback scope the real address is never dialled.
  ReportUploadOptions o = options();
  o.settings.reportUrl = QUrl("https://report.qel.app/v1/reports");
  const auto refused = upload("PK", {}, o);
  ASSERT_TRUE(refused->failure.has_value());
  EXPECT_EQ(refused->failure->failure, ReportFailure::offline);
  EXPECT_FALSE(refused->failure->detail.contains(kKey));
  // An untrusted certificate is a failed connection, not an answer.
  o = options();
  o.settings.extraCaFile.clear();
  const auto untrusted = upload("PK", {}, o);
  ASSERT_TRUE(untrusted->failure.has_value());
  EXPECT_EQ(untrusted->failure->failure, ReportFailure::offline);
}

TEST_F(ReportUploadTest, ASlowUplinkTakesAsLongAsTheBodyKeepsMoving) {
  testing_support::ManualClock clock;
  // The largest archive at 64 KiB per 384 simulated ms (about 1.4 Mbit/s): two and a half minutes
  // on the clock, while what the sockets buffer drains well within one wait limit.
  ThrottledServer slow(clock, kReportChunkBytes, 384);
  ReportUploadOptions o = options(&clock);
  o.settings.reportUrl = slow.url();
  double last = 0;
  const auto out = start(QByteArray(kReportMaxBytes, 'u'), [&](double f) { last = f; }, o);
  ASSERT_TRUE(testing_support::runUntil([&] { return out->done; }, 60'000));
  ASSERT_TRUE(out->code.has_value()) << out->failure->text().toStdString();
  EXPECT_EQ(*out->code, "QEL-SLOW");
  EXPECT_EQ(last, 1.0);
  // The body was still arriving after more than one wait limit had passed.
  ASSERT_TRUE(slow.completeAtMs().has_value());
  // 400 slices at 384 ms make 153,600 ms. A limit on the whole transfer would have ended it early;
  // the wait has to start again whenever the body moves.
  EXPECT_GT(*slow.completeAtMs(), kReportWaitLimitMs + kReportWaitLimitMs / 4);
}

TEST_F(ReportUploadTest, ABodyThatStopsMovingIsOfflineWithTimeout) {
  testing_support::ManualClock clock;
  // A cost of 0 keeps the clock still while the body is read, so only the advances below count
  // towards the limit.
  ThrottledServer slow(clock, kReportChunkBytes, 0);
  ReportUploadOptions o = options(&clock);
  o.settings.reportUrl = slow.url();
  qint64 calls = 0;
  const auto out = start(QByteArray(8 << 20, 'u'), [&](double) { ++calls; }, o);
  ASSERT_TRUE(testing_support::runUntil([&] { return slow.bodyBytes() > (1 << 20); }, 30'000));
  slow.stopReading();
  // Wait until the client's buffers are full and its count stands still.
  qint64 seen = -1;
  // Starts at -1 so that the loop runs at least once. Each turn processes events for 300 real
  // milliseconds, as its condition is never true, and the loop ends when a turn brings no new
  // progress call.
  while (seen != calls) {
    seen = calls;
    testing_support::runUntil([] { return false; }, 300);
  }
  // The clock has stood at one value since the start, so this leaves the wait 1 ms short of its
  // limit and the upload must still be running.
  clock.advance(kReportWaitLimitMs - 1);
  testing_support::spin(20);
  EXPECT_FALSE(out->done);
  // Grants up to ten further limits, each with up to 2 real seconds for the client to react, and
  // stops as soon as the upload ends.
  for (int i = 0; i < 10 && !out->done; ++i) {
    clock.advance(kReportWaitLimitMs);
    testing_support::runUntil([&] { return out->done; }, 2'000);
  }
  ASSERT_TRUE(out->done);
  ASSERT_TRUE(out->failure.has_value());
  EXPECT_EQ(out->failure->failure, ReportFailure::offline);
  EXPECT_EQ(out->failure->detail, "timeout");
}

TEST_F(ReportUploadTest, AConnectionNotMadeInFifteenSecondsIsOffline) {
  testing_support::ManualClock clock;
  // Takes the connection and never speaks TLS.
  QTcpServer mute;
  ASSERT_TRUE(mute.listen(QHostAddress::LocalHost));
  ReportUploadOptions o = options(&clock);
  o.settings.reportUrl = QUrl(QStringLiteral("https://127.0.0.1:%1/v1/reports").arg(mute.serverPort()));
  const auto out = start("PK", {}, o);
  // The TCP connection is already made here, so the limit tested below has to cover the TLS
  // handshake as well.
  ASSERT_TRUE(testing_support::runUntil([&] { return mute.hasPendingConnections(); }, 30'000));
  testing_support::spin(20);
  // Checks the exact edge: 1 ms before the limit the upload still runs, and the next millisecond
  // ends it.
  clock.advance(kReportConnectLimitMs - 1);
  testing_support::spin(20);
  EXPECT_FALSE(out->done);
  clock.advance(1);
  ASSERT_TRUE(testing_support::runUntil([&] { return out->done; }, 30'000));
  ASSERT_TRUE(out->failure.has_value());
  EXPECT_EQ(out->failure->failure, ReportFailure::offline);
  // Differs from the "timeout" of a stalled body or answer, so the detail tells which phase
  // failed.
  EXPECT_EQ(out->failure->detail, "connection timed out");
}

}  // namespace
