#pragma once
// A fixture for a host transport that talks to a scripted native plugin, on a manual clock.
#include "tests/support/peers/scripted_plugin.h"
#include "tests/support/manual_clock.h"
#include "tests/support/qt_app.h"
#include "tests/support/peers/transport_recorder.h"

#include <gtest/gtest.h>

#include <memory>

namespace routes_test {

template <typename Transport>
class ScriptedTransportTest : public ::testing::Test, protected testing_support::TransportRecorder {
 protected:
  explicit ScriptedTransportTest(QString refusalReason) : TransportRecorder(std::move(refusalReason)) {}

  testing_support::ManualClock clock;
  engine::BinaryMessenger messenger;
  std::unique_ptr<ScriptedPlugin> native;
  std::unique_ptr<Transport> transport;

  void TearDown() override {
    transport.reset();
    testing_support::spin(5);
    native.reset();
  }

  void settle() { testing_support::spin(8); }
};

}  // namespace routes_test
