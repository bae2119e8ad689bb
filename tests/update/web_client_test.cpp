// The HTTPS helper against the loopback test server: the extra CA, headers and bodies both
// ways, streamed reads, time limits on the clock, and addresses refused under the loopback scope.
#include "app/services/web/web_client.h"
#include "tests/update/update_fixture.h"

namespace {

using app::WebClient;
using app::WebError;
using testing_support::runUntil;
using testing_support::TlsReply;
using testing_support::TlsServer;

// Builds a list with a single name and value, for the calls below that send one header of their
// own.
app::WebHeaders header(const char* name, const char* value) {
  app::WebHeaders h;
  h.append({QByteArray(name), QByteArray(value)});
  return h;
}

// Holds what the tests share: a loopback TLS server, settings that trust its CA, and a clock the
// test moves. Each test builds its own WebClient from these, so one can pass other limits or leave
// the CA out.
class WebClientTest : public ::testing::Test {
 protected:
  // The CA path goes into the settings here, before a test body constructs a client from them.
  WebClientTest() {
    testing_support::qtApp();
    settings.extraCaFile = TlsServer::caFile();
  }

  // Runs fn's task; the text of the WebError it threw, or empty.
  template <typename Fn>
  QString outcome(Fn fn) {
    // The task writes through a pointer into this frame, so the wait below has to come before the
    // return. The coroutine lambda captures nothing: fn and the pointer are parameters, which live
    // in the coroutine's own frame, while captures would die with the temporary lambda.
    QString error;
    auto r = update_test::Run::start([](Fn fn, QString* error) -> QCoro::Task<void> {
      try {
        co_await fn();
      } catch (const WebError& e) {
        *error = e.text();
      }
    }(std::move(fn), &error));
    EXPECT_TRUE(runUntil([&] { return r->done; }, 20'000));
    return error;
  }

  // Members are initialised in declaration order and before the constructor's body, so this is
  // what makes the Qt application exist by the time the server member is built. Keep it above
  // server.
  bool qt_ = (testing_support::qtApp(), true);
  app::ServiceSettings settings = app::ServiceSettings::defaults();
  testing_support::ManualClock clock;
  TlsServer server;
};

TEST_F(WebClientTest, GetsAndPostsOverTheTestCa) {
  server.route("/a", TlsReply::ok("hello", "text/plain"));
  server.route("/v1/reports", TlsReply::withStatus(201, "{\"id\":\"QEL-1\"}"));
  WebClient client(settings, clock);
  client.setUserAgent("QEL-Windows/1.2.3 (4)");
  QByteArray got;
  int status = 0;
  QByteArray posted;
  qint64 sent = 0;
  EXPECT_EQ(outcome([&]() -> QCoro::Task<void> {
              auto r = co_await client.get(server.url("/a"), header("x-one", "1"));
              status = r->status();
              got = co_await r->readAll(1024);
              // The callback overwrites sent at each report, so the value checked afterwards is
              // the last one: the full 100,000 bytes.
              auto p = co_await client.post(server.url("/v1/reports"), header("x-qel-key", "k"), QByteArray(100'000, 'z'),
                                            [&](qint64 s, qint64) { sent = s; });
              // EXPECT and not ASSERT: a failing ASSERT does a plain return, which a coroutine
              // does not allow.
              EXPECT_EQ(p->status(), 201);
              posted = co_await p->readAll(1024);
            }),
            "");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(posted, "{\"id\":\"QEL-1\"}");
  EXPECT_EQ(sent, 100'000);
  // Stops the test before the indexing below if a request is missing. Index 0 is the GET, because
  // the coroutine awaits its answer before it posts.
  ASSERT_EQ(server.requests().size(), 2);
  EXPECT_EQ(server.requests()[0].headers.value("user-agent"), "QEL-Windows/1.2.3 (4)");
  EXPECT_EQ(server.requests()[0].headers.value("x-one"), "1");
  EXPECT_EQ(server.requests()[1].method, "POST");
  EXPECT_EQ(server.requests()[1].headers.value("x-qel-key"), "k");
  EXPECT_EQ(server.requests()[1].body, QByteArray(100'000, 'z'));
}

TEST_F(WebClientTest, ErrorStatusesAnswerAndBodiesStream) {
  // 5 << 20 is 5,242,880 bytes. With no chunk above 1 << 20 (1,048,576), the body has to arrive in
  // at least five pieces.
  server.route("/big", TlsReply::ok(QByteArray(5 << 20, 'b')));
  WebClient client(settings, clock);
  qint64 total = 0;
  qint64 largest = 0;
  int missing = 0;
  EXPECT_EQ(outcome([&]() -> QCoro::Task<void> {
              // No route is set for this path. The 404 must come back as an ordinary response: a
              // WebError here would end the task and skip the download after it.
              auto r = co_await client.get(server.url("/nothing"));
              missing = r->status();
              auto big = co_await client.get(server.url("/big"));
              while (auto chunk = co_await big->nextChunk()) {
                total += chunk->size();
                largest = std::max<qint64>(largest, chunk->size());
              }
            }),
            "");
  EXPECT_EQ(missing, 404);
  EXPECT_EQ(total, 5 << 20);
  EXPECT_LE(largest, 1 << 20);
}

TEST_F(WebClientTest, RefusesWhatItMustNotReach) {
  WebClient client(settings, clock);
  // Not loopback under the loopback scope: refused before any connection.
  EXPECT_EQ(outcome([&]() -> QCoro::Task<void> { co_await client.get(QUrl("https://93.184.216.34/x")); }),
            "address refused: 93.184.216.34");
  EXPECT_EQ(outcome([&]() -> QCoro::Task<void> { co_await client.get(QUrl("https://update.qel.app/x")); }),
            "address refused: update.qel.app");
  // The static check needs no client or request. The first URL fails on its scheme although its
  // host is loopback; the second shows that IPv6 loopback with a port passes.
  EXPECT_FALSE(WebClient::allowed(QUrl("ftp://127.0.0.1/x")));
  EXPECT_TRUE(WebClient::allowed(QUrl("https://[::1]:4/x")));

  // A redirect out of loopback is not followed.
  TlsReply away = TlsReply::withStatus(302);
  // The first hop goes to the test server and is allowed, so it is the Location target that gets
  // refused, with a wording of its own.
  away.headers.append(qMakePair(QByteArray("location"), QByteArray("https://93.184.216.34/x")));
  server.route("/away", away);
  EXPECT_EQ(outcome([&]() -> QCoro::Task<void> { co_await client.get(server.url("/away")); }),
            "redirect refused: 93.184.216.34");

  // Without the test CA the server is not trusted.
  app::ServiceSettings plain = app::ServiceSettings::defaults();
  WebClient untrusted(plain, clock);
  server.route("/a", TlsReply::ok("x"));
  // Any error text will do here. The count below stays 0 because the TLS handshake fails before an
  // HTTP request is sent.
  EXPECT_FALSE(outcome([&]() -> QCoro::Task<void> { co_await untrusted.get(server.url("/a")); }).isEmpty());
  EXPECT_EQ(server.count("/a"), 0);
}

TEST_F(WebClientTest, TimeLimitsRunOnTheClock) {
  server.route("/stall", TlsReply::stalled());
  TlsReply slow;
  // The server sends the first 10 of the 1000 bytes and then goes quiet, so the read limit is met
  // in the middle of a body.
  slow.mode = TlsReply::Mode::stallAfter;
  slow.body = QByteArray(1000, 's');
  slow.closeAfter = 10;
  server.route("/slow", slow);
  app::WebLimits limits;
  // The request is in before the clock moves; the client may learn it later, on its own thread.
  limits.connectMs = 3'600'000;
  // One hour each, far out of the way, while openMs and chunkMs keep their defaults. The errors
  // expected below can then be told apart by their cause.
  limits.sendStallMs = 3'600'000;
  WebClient client(settings, clock, limits);
  QString error;
  // Started without waiting, unlike outcome(), because the test has to move the clock while the
  // request hangs. The client is taken by reference and must outlive the run.
  auto open = update_test::Run::start([](WebClient& c, QUrl url, QString* error) -> QCoro::Task<void> {
    try {
      co_await c.get(url);
    } catch (const WebError& e) {
      *error = e.text();
    }
  }(client, server.url("/stall"), &error));
  ASSERT_TRUE(runUntil([&] { return server.count("/stall") == 1; }));
  testing_support::spin(20);
  // One millisecond short of the limit: the request must still be open after the client has had a
  // moment to react.
  clock.advance(limits.openMs - 1);
  testing_support::spin(20);
  EXPECT_FALSE(open->done);
  // Each step waits for the client: one that learns of the sent request late must not see the
  // clock run past its send limit meanwhile.
  while (!open->done) {
    // The first pass already takes the clock past openMs. Further passes are needed only if the
    // client began counting late, and each gives it up to 200 ms of real time to finish.
    clock.advance(limits.openMs);
    runUntil([&] { return open->done; }, 200);
  }
  EXPECT_EQ(error, "no response in time");

  QString readError;
  qint64 got = 0;
  auto read = update_test::Run::start([](WebClient& c, QUrl url, QString* error, qint64* got) -> QCoro::Task<void> {
    try {
      auto r = co_await c.get(url);
      while (auto chunk = co_await r->nextChunk()) *got += chunk->size();
    } catch (const WebError& e) {
      *error = e.text();
    }
  }(client, server.url("/slow"), &readError, &got));
  // Ten bytes counted means the first data was delivered and the loop has gone back for more, so
  // the clock now runs against the wait for the next chunk.
  ASSERT_TRUE(runUntil([&] { return got == 10; }));
  while (!read->done) {
    clock.advance(limits.chunkMs);
    runUntil([&] { return read->done; }, 200);
  }
  EXPECT_EQ(readError, "read timed out");
}

TEST(ServiceSettings, FileThenEnvironment) {
  testing_support::EnvGuard env;
  // The key expected below comes from the file text, so one set in the caller's environment must
  // not take its place.
  env.Set("QEL_REPORT_KEY", nullptr);
  env.Set("QEL_UPDATE_MANIFEST_URL", "https://127.0.0.1:9/m.json");
  const auto s = app::ServiceSettings::fromFileText(
      R"({"reportUrl":"https://127.0.0.1:8/v1/reports","reportKey":"abcdefghijklmnopqrst","supportEmail":5,"manifestUrl":"https://x.test/m"})");
  // Both sources name a manifest URL and the environment's wins. The report URL and key stand only
  // in the file and are taken from there.
  EXPECT_EQ(s.manifestUrl, QUrl("https://127.0.0.1:9/m.json"));
  EXPECT_EQ(s.reportUrl, QUrl("https://127.0.0.1:8/v1/reports"));
  EXPECT_EQ(s.reportKey, "abcdefghijklmnopqrst");
  // The file gives the number 5 where text belongs. That field falls back to its default without
  // spoiling the others.
  EXPECT_EQ(s.supportEmail, app::ServiceSettings::defaults().supportEmail);
  // No key is built in.
  EXPECT_TRUE(app::ServiceSettings::fromFileText("not json").reportKey.isEmpty());
  EXPECT_EQ(app::ServiceSettings::defaults().manifestUrl.path(), "/latest/windows.json");
  EXPECT_EQ(app::ServiceSettings::defaults().reportUrl.path(), "/v1/reports");
}

}  // namespace
