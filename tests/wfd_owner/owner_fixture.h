#pragma once
// The Wi-Fi Direct plugin's group-owner side on a messenger of the test's own, on the simulated
// air of a private system root (user folders too), with the workers on a manual clock that moves
// only when a test lets it, and the process log in a scratch file.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/method_channel.h"
#include "host/links/wifi_direct/wifi_direct_plugin.h"
#include "platform/radio/wifi_direct_air.h"
#include "tests/support/temp_env.h"
#include "tests/support/wfd_clock.h"

namespace wfd_owner_test {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;
namespace air = platform::wfd::air;
namespace rt = platform::wfd;

EncodableValue Args(std::initializer_list<std::pair<const char*, EncodableValue>> kv);
EncodableValue Name(const std::string& name);
// Values of a reply map ("<none>" / false / empty when absent or of another type).
std::string Text(const EncodableValue& map, const char* key);
bool Flag(const EncodableValue& map, const char* key);
const EncodableList& List(const EncodableValue& map, const char* key);

// One clock for the whole program: a late completion on an air thread may still wake it.
testing_support::ManualWfdClock& TestClock();

rt::EndpointPair Pair(const std::string& local, const std::string& remote);
air::Outcome Complete(int delayMs = 0);
air::Outcome Null();
air::Outcome Never();
air::Outcome Failing(int32_t hr, const std::string& message);

class OwnerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  MethodReply Call(const std::string& method, EncodableValue args = {});
  EncodableValue WgoStatus();
  // Real-time wait (bounded) for a condition while the clock stays where it is.
  static bool Until(const std::function<bool()>& cond, int limitMs = 20000);
  // The same while the clock jumps whenever every worker waits on it (outsideToo: waits for
  // runtime operations time out too).
  static bool UntilMoving(const std::function<bool()>& cond, bool outsideToo = false, int limitMs = 30000);
  // Waits (real time, bounded) until no worker runs, moving the clock as UntilMoving does.
  static bool Settle(bool outsideToo = false);

  // wgo_start, then the run is up (ok) or over.
  void StartGroup();
  // A tablet asks to join; the accept ends (a record, a refusal or a failure).
  void Request(const std::string& id, const std::string& name, const air::Outcome& accept = Complete(),
               const std::optional<std::vector<rt::EndpointPair>>& pairs = std::nullopt);

  std::string LogText() const;
  std::vector<std::string> LogLines(const std::string& containing) const;
  // Lines logged since the mark.
  std::vector<std::string> LinesSince(size_t mark, const std::string& containing) const;
  size_t LogMark() const { return LogText().size(); }
  static int Journaled(const std::string& prefix);
  static std::vector<std::string> JournalFrom(const std::string& prefix);
  static std::string LastEvent();
  static int Clients();

  // One Wi-Fi station interface of the stand-in WLAN service.
  static void AddStation(const std::string& guid, const std::string& description, bool connected);

  std::unique_ptr<testing_support::TempEnv> env_;
  std::unique_ptr<engine::BinaryMessenger> messenger_;
  std::unique_ptr<host::WifiDirectPlugin> plugin_;
  std::string logPath_;
};

}  // namespace wfd_owner_test
