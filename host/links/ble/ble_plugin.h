#pragma once
// The Bluetooth LE pairing service on the channel "com.qel/ble": a GATT peripheral with one
// primary service of three characteristics (host info to read, client request to write, state
// to read), its bookkeeping of the devices' requests, and the supervision that keeps it
// advertising (restart ladder, 15 s watchdog, provider recreation, radio bounce).
//
// Lifetime: the registrar owns the plugin, which holds its channel and the process's service
// record (BleServiceState). Everything slow runs on detached workers that hold the record, so
// the record outlives the plugin; the handlers of the service hold it weakly.
#include <memory>
#include <string>

#include "engine/engine.h"
#include "host/links/ble/ble_service_state.h"
#include "platform/radio/bluetooth.h"

namespace host {

class BlePlugin : public engine::Plugin {
 public:
  static constexpr const char* kChannel = "com.qel/ble";
  static constexpr const char* kServiceUuid = "5b3e4f10-9d8c-4a7b-b1e2-000000000001";
  static constexpr const char* kHostInfoUuid = "5b3e4f10-9d8c-4a7b-b1e2-000000000002";
  static constexpr const char* kClientRequestUuid = "5b3e4f10-9d8c-4a7b-b1e2-000000000003";
  static constexpr const char* kStateUuid = "5b3e4f10-9d8c-4a7b-b1e2-000000000004";
  // Restart delays, indexed by the restart attempts (the last entry from index 4 on).
  static constexpr int64_t kRestartLadderMs[] = {1000, 2000, 5000, 10000, 30000};
  static constexpr int64_t kWatchdogPeriodMs = 15000;
  static constexpr int64_t kAbortWindowMs = 120000;
  static constexpr int64_t kRecreationGapMs = 30000;
  static constexpr int64_t kRadioOffMs = 2500;
  static constexpr int64_t kRadioSettleMs = 4000;

  static void Register(engine::PluginRegistrar* registrar);
  BlePlugin(engine::BinaryMessenger* messenger, std::shared_ptr<BleServiceState> state = BleServiceState::Process());
  ~BlePlugin() override;

  void HandleMethodCall(const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result);
  // A named text argument; empty when missing or not text.
  static std::string StringArg(const engine::EncodableMap& args, const char* key);
  static engine::EncodableValue StatusReply(BleServiceState& s);

  // ---- the GATT service ----
  // Recreates the whole service from nothing and starts advertising (on a worker).
  static void CreateService(const std::shared_ptr<BleServiceState>& s, const std::string& hostInfo);
  // Stops advertising, drops the provider and clears the record (on a worker).
  static void StopService(BleServiceState& s);
  static void OnHostInfoRead(BleServiceState& s, platform::ble::GattReadRequestedEventArgs& args);
  static void OnStateRead(BleServiceState& s, platform::ble::GattReadRequestedEventArgs& args);
  static void OnClientRequestWrite(const std::shared_ptr<BleServiceState>& s,
                                   platform::ble::GattWriteRequestedEventArgs& args);
  // The session stored under key (identified by sessionId) changed to status.
  static void OnSessionClosed(BleServiceState& s, const std::string& key, const void* sessionId,
                              platform::ble::GattSessionStatus status);
  static void SetPhase(BleServiceState& s, const std::string& text);
  // Local time "hh:mm:ss.mmm".
  static std::string TimeStamp();
  static std::string BufferToText(const platform::ble::Buffer& buffer);
  static platform::ble::Buffer TextToBuffer(const std::string& text);

  // ---- advertising supervision ----
  static void OnAdvertisementStatusChanged(
      const std::shared_ptr<BleServiceState>& s, int32_t generation,
      const platform::ble::GattServiceProviderAdvertisementStatusChangedEventArgs& args);
  static void ScheduleAdvertiseRestart(const std::shared_ptr<BleServiceState>& s, int32_t generation);
  static void RestartAdvertising(const std::shared_ptr<BleServiceState>& s, int32_t generation, int64_t delayMs);
  static void AdvertiseWatchdog(const std::shared_ptr<BleServiceState>& s);
  static void RestartProvider(const std::shared_ptr<BleServiceState>& s, bool force);
  static void RecreateService(const std::shared_ptr<BleServiceState>& s, const std::string& hostInfo, int32_t n);
  static void BounceRadio(BleServiceState& s);
  static void BounceAndRecreate(const std::shared_ptr<BleServiceState>& s);

 private:
  engine::MethodChannel channel_;
  std::shared_ptr<BleServiceState> state_;
};

}  // namespace host
