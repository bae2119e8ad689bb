// What devices write that they should not: each gets what the service promises (kept as
// written, or refused past the caps) and memory stays bounded.
#include "tests/ble/ble_fixture.h"

#include "app/services/links/pair_requests.h"

#include <QString>

#include <algorithm>

namespace ble_test {
namespace {

using host::BlePlugin;
using host::ClientRequestBook;

std::string Name(const std::string& name) {
  return "{\"id\":\"tab-1\",\"name\":\"" + name + "\",\"pk\":\"" + std::string(43, 'A') + "=\",\"pair\":true,\"req\":\"1\"}";
}

TEST_F(BleTest, BadRequestsAreKeptAsWrittenForTheApplicationToJudge) {
  StartAndWait();
  struct Case {
    const char* what;
    std::string value;
    bool parses;  // the application's reader takes it as a request
  };
  const Case cases[] = {
      {"bad JSON", "{\"id\":\"tab-1\",", false},
      {"not an object", "[1,2]", false},
      {"pk not 32 bytes", "{\"id\":\"tab-1\",\"pk\":\"AAAA\"}", true},
      {"bad auth", "{\"id\":\"tab-1\",\"auth\":\"!!not base64!!\",\"nonce\":\"00\"}", true},
      {"pair as text", "{\"id\":\"tab-1\",\"pair\":\"true\"}", true},
      {"empty name", Name(""), true},
      {"long name", Name(std::string(10000, 'n')), true},
      {"control characters", Name("a\\u0007b\\u001bc"), true},
      {"bidi characters", Name("\xE2\x80\xAE" "evil\xE2\x80\xAC"), true},
      {"non-ASCII", Name("Máy tính bảng"), true},
      {"not UTF-8", std::string("{\"id\":\"tab-1\",\"name\":\"\xFF\xFE\"}"), true},
      {"empty", "", false},
      {"NUL bytes", std::string("{\"id\":\"a\0b\"}", 13), false},
  };
  auto c = Connect("BluetoothLE#tab-1");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const auto r = c->Write(BlePlugin::kClientRequestUuid, k.value, true, 10000);
    ASSERT_TRUE(r.ok) << r.error;
    // Kept byte for byte, one entry for the device.
    ASSERT_EQ(Requests(), std::vector<std::string>{k.value});
    EXPECT_EQ(*engine::GetString(Status(), "clientReq"), k.value);
    const auto parsed = app::PairRequest::tryParse(QString::fromStdString(k.value));
    EXPECT_EQ(parsed.has_value(), k.parses);
    if (parsed && std::string(k.what) == "pair as text") {
      EXPECT_FALSE(parsed->pair);
    }
    if (parsed && std::string(k.what) == "long name") {
      EXPECT_EQ(parsed->name.size(), 10000);
    }
  }
}

TEST_F(BleTest, OversizedRequestsAreRefused) {
  StartAndWait();
  auto c = Connect("dev-a");
  ASSERT_TRUE(c->Write(BlePlugin::kClientRequestUuid, "{\"id\":\"x\"}", true, 10000).ok);
  ClearLines();
  // At the cap: kept. Past it: refused with an error, the device's older request stays.
  const std::string atCap(ClientRequestBook::kMaxBytes, 'a');
  ASSERT_TRUE(c->Write(BlePlugin::kClientRequestUuid, atCap, true, 10000).ok);
  EXPECT_EQ(Requests(), std::vector<std::string>{atCap});
  const auto r = c->Write(BlePlugin::kClientRequestUuid, atCap + "b", true, 10000);
  EXPECT_EQ(r.error, "protocol error");
  EXPECT_EQ(r.protocolError, platform::ble::GattProtocolError::InvalidAttributeValueLength);
  EXPECT_EQ(Requests(), std::vector<std::string>{atCap});
  // Without response: refused silently; the largest the air carries, too.
  EXPECT_TRUE(c->Write(BlePlugin::kClientRequestUuid, std::string(65536, 'c'), false, 10000).ok);
  EXPECT_EQ(c->Write(BlePlugin::kClientRequestUuid, std::string(65537, 'c'), true, 10000).error, "too long");
  ASSERT_TRUE(air::Settle());
  EXPECT_EQ(Requests(), std::vector<std::string>{atCap});
  // One line for the refusals of a minute (status lines of the air may come in between).
  const auto lines = Lines();
  const auto holding = [&](const char* text) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_EQ(holding("] clientReq tu choi"), 1);
  EXPECT_EQ(holding("] clientReq tu choi: 16385 byte, qua 16384 byte"), 1);
}

TEST_F(BleTest, ThousandsOfWritersWithoutIdAreCapped) {
  StartAndWait();
  air::SetDeviceIdUnreadable(true);
  auto c = Connect("dev-a");
  ClearLines();
  int stored = 0;
  int refused = 0;
  for (int i = 0; i < 3000; ++i) {
    const auto r = c->Write(BlePlugin::kClientRequestUuid, "{\"id\":\"w" + std::to_string(i) + "\"}", true, 10000);
    if (r.ok) {
      ++stored;
    } else {
      ASSERT_EQ(r.protocolError, platform::ble::GattProtocolError::InsufficientResources) << r.error;
      ++refused;
    }
  }
  EXPECT_EQ(stored, static_cast<int>(ClientRequestBook::kMaxUnknown));
  EXPECT_EQ(refused, 3000 - stored);
  EXPECT_EQ(Requests().size(), ClientRequestBook::kMaxUnknown);
  // The log holds the stored ones and one refusal line for the minute.
  EXPECT_EQ(CountLines("[ble "), stored + 1);
  Run(host::RefusalLog::kWindowMs);
  EXPECT_FALSE(c->Write(BlePlugin::kClientRequestUuid, "{\"id\":\"late\"}", true, 10000).ok);
  EXPECT_TRUE(Lines().back().find("] clientReq tu choi: da du 8 yeu cau khong ro may (them " +
                                  std::to_string(refused - 1) + " lan tu choi truoc do)") != std::string::npos)
      << Lines().back();
  // Devices with an id still get in, up to the cap of writers.
  air::SetDeviceIdUnreadable(false);
  std::vector<std::unique_ptr<air::Central>> devices;
  int in = 0;
  for (int i = 0; i < 30; ++i) {
    devices.push_back(Connect("dev-" + std::to_string(100 + i)));
    if (devices.back()->Write(BlePlugin::kClientRequestUuid, "{}", true, 10000).ok) ++in;
  }
  EXPECT_EQ(in, static_cast<int>(ClientRequestBook::kMaxDevices - ClientRequestBook::kMaxUnknown));
  // A device already kept replaces its request at the cap.
  EXPECT_TRUE(devices.front()->Write(BlePlugin::kClientRequestUuid, "{\"again\":1}", true, 10000).ok);
  std::lock_guard lock(state_->mu);
  EXPECT_EQ(state_->clientRequests.Size(), ClientRequestBook::kMaxDevices);
  EXPECT_LE(state_->clientRequests.Bytes(), ClientRequestBook::kMaxDevices * (256 + ClientRequestBook::kMaxBytes));
}

TEST_F(BleTest, WritersThatNeverCloseTheirSessionLoseTheirRequestWithTheCode) {
  StartAndWait();
  std::vector<std::unique_ptr<air::Central>> devices;
  for (size_t i = 0; i < ClientRequestBook::kMaxDevices; ++i) {
    devices.push_back(Connect("dev-" + std::to_string(i)));
    ASSERT_TRUE(devices.back()->Write(BlePlugin::kClientRequestUuid, "{}", true, 10000).ok);
  }
  auto late = Connect("dev-late");
  EXPECT_FALSE(late->Write(BlePlugin::kClientRequestUuid, "{\"late\":1}", true, 10000).ok);
  Run(ClientRequestBook::kLifetimeMs + 1);
  // The sessions are still open; their requests are gone, and a new device gets in.
  EXPECT_TRUE(Requests().empty());
  ASSERT_TRUE(late->Write(BlePlugin::kClientRequestUuid, "{\"late\":1}", true, 10000).ok);
  EXPECT_EQ(Requests(), std::vector<std::string>{"{\"late\":1}"});
}

TEST_F(BleTest, AFloodOfOneDeviceKeepsOneEntry) {
  StartAndWait();
  auto c = Connect("dev-a");
  for (int i = 0; i < 500; ++i)
    ASSERT_TRUE(c->Write(BlePlugin::kClientRequestUuid, std::string(1000, static_cast<char>('a' + i % 26)), false, 10000).ok);
  ASSERT_TRUE(c->Write(BlePlugin::kClientRequestUuid, "last", true, 10000).ok);
  EXPECT_EQ(Requests(), std::vector<std::string>{"last"});
}

TEST(ClientRequestBook, CapsAndReplacement) {
  ClientRequestBook book;
  using V = ClientRequestBook::Verdict;
  EXPECT_EQ(book.Store("d1", "a", 0), V::Stored);
  EXPECT_EQ(book.Store("d1", "b", 0), V::Stored);
  EXPECT_EQ(book.Size(), 1u);
  EXPECT_EQ(book.Store("", "x", 0), V::Stored);
  EXPECT_EQ(book.Store("", "x", 0), V::Stored);
  EXPECT_EQ(book.UnknownCount(), 1u);
  EXPECT_EQ(book.Store("d2", std::string(ClientRequestBook::kMaxBytes + 1, 'z'), 0), V::TooLarge);
  for (size_t i = 1; i < ClientRequestBook::kMaxUnknown; ++i) EXPECT_EQ(book.Store("", "u" + std::to_string(i), 0), V::Stored);
  EXPECT_EQ(book.Store("", "one more", 0), V::TooManyUnknown);
  for (size_t i = book.Size(); i < ClientRequestBook::kMaxDevices; ++i)
    EXPECT_EQ(book.Store("dev" + std::to_string(i), "{}", 0), V::Stored);
  EXPECT_EQ(book.Store("late", "{}", 0), V::TooManyDevices);
  EXPECT_EQ(book.Store("d1", "c", 0), V::Stored);
  // A write without id whose bytes are a device's id would take it over past the cap.
  EXPECT_EQ(book.Store("", "d1", 0), V::TooManyUnknown);
  EXPECT_EQ(book.UnknownCount(), ClientRequestBook::kMaxUnknown);
  book.Remove("x");
  EXPECT_EQ(book.UnknownCount(), ClientRequestBook::kMaxUnknown - 1);
  EXPECT_EQ(book.Store("late", "{}", 0), V::Stored);
  EXPECT_EQ(book.Values(0).front(), "c");  // "d1" sorts first
  book.Clear();
  EXPECT_EQ(book.Size(), 0u);
  EXPECT_EQ(book.UnknownCount(), 0u);
}

TEST(ClientRequestBook, RequestsExpireWithTheirCode) {
  ClientRequestBook book;
  using V = ClientRequestBook::Verdict;
  const int64_t life = ClientRequestBook::kLifetimeMs;
  // Writers that never close their session fill the book…
  for (size_t i = 0; i + 1 < ClientRequestBook::kMaxDevices; ++i)
    ASSERT_EQ(book.Store("dev" + std::to_string(i), "{}", i < 8 ? 0 : 1000), V::Stored);
  ASSERT_EQ(book.Store("", "anon", 0), V::Stored);
  EXPECT_EQ(book.Store("new", "{}", life), V::TooManyDevices);
  // …one writing again keeps its request alive…
  EXPECT_EQ(book.Store("dev0", "{\"again\":1}", life), V::Stored);
  // …and the others' requests end with their code, which lets a new device in.
  EXPECT_EQ(book.Store("new", "{}", life + 1), V::Stored);
  EXPECT_FALSE(book.Contains("dev1"));
  EXPECT_FALSE(book.Contains("anon"));
  EXPECT_EQ(book.UnknownCount(), 0u);
  EXPECT_TRUE(book.Contains("dev8"));
  EXPECT_EQ(book.Values(life + 1000 + 1), (std::vector<std::string>{"{\"again\":1}", "{}"}));
  EXPECT_EQ(book.Values(2 * life + 2), std::vector<std::string>{});
  EXPECT_EQ(book.Size(), 0u);
}

TEST(RefusalLog, OneLineAMinute) {
  host::RefusalLog log;
  EXPECT_EQ(log.Note(0, "a"), "clientReq tu choi: a");
  EXPECT_EQ(log.Note(1, "b"), "");
  EXPECT_EQ(log.Note(59999, "c"), "");
  EXPECT_EQ(log.Note(60000, "d"), "clientReq tu choi: d (them 2 lan tu choi truoc do)");
  EXPECT_EQ(log.Note(200000, "e"), "clientReq tu choi: e");
}

}  // namespace
}  // namespace ble_test
