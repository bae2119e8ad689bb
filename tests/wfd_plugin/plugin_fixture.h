#pragma once
// The Wi-Fi Direct plugin on a messenger of the test's own, on the simulated air of a private
// system root, with the workers on a manual clock and the process log in a scratch file.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/method_channel.h"
#include "host/links/wifi_direct/wifi_direct_plugin.h"
#include "platform/radio/wifi_direct_air.h"
#include "tests/support/temp_env.h"
#include "tests/support/temp_root.h"
#include "tests/support/wfd_clock.h"

namespace wfd_plugin_test {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;

EncodableValue Args(std::initializer_list<std::pair<const char*, EncodableValue>> kv);
// Text under key of a reply map ("<none>" when absent or not text); bool likewise (false).
std::string Text(const EncodableValue& map, const char* key);
bool Flag(const EncodableValue& map, const char* key);

// One clock for the whole program: a late completion on an air thread may still wake it.
testing_support::ManualWfdClock& TestClock();

// A peer's address pair as the runtime shows it.
platform::wfd::EndpointPair Pair(const std::string& local, const std::string& remote);

class PluginTest : public TempRootTest {
 public:
  // Real-time wait (bounded) for a condition; the clock is not moved.
  static bool Until(const std::function<bool()>& cond, int limitMs = 10000);

 protected:
  void SetUp() override;
  void TearDown() override;

  MethodReply Call(const std::string& method, EncodableValue args = {});
  EncodableValue Status();  // client_status
  // Waits (real time, bounded) until no worker runs, moving the clock whenever all are
  // blocked; outsideToo lets waits on runtime operations time out too.
  bool Settle(bool outsideToo = false);

  // The process log so far, and the lines that hold a text.
  std::string LogText() const;
  std::vector<std::string> LogLines(const std::string& containing) const;
  // Air journal entries that begin with a text.
  static int Journaled(const std::string& prefix);

  // A scanned peer: added to the air and seen by a scan.
  void ScanPeer(const std::string& id, const std::string& name, bool paired = false);
  // connect_peer of a peer the air knows; waits for the join to end.
  void ConnectOk(const std::string& id);

  std::unique_ptr<engine::BinaryMessenger> messenger_;
  std::unique_ptr<host::WifiDirectPlugin> plugin_;
  std::string logPath_;
  std::unique_ptr<testing_support::EnvGuard> dataHome_;
};

}  // namespace wfd_plugin_test
