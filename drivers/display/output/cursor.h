#pragma once
// The hardware cursor of the virtual monitor: the system reports position,
// visibility and shape; the latest report is kept for GET_CURSOR and
// GET_CURSOR_SHAPE, the GET_CURSOR reply is also kept in shared memory for readers that poll it
// (platform/devices/vdd_cursor_state.h), and a named event tells readers something was reported.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/devices/vdd_cursor_state.h"
#include "platform/devices/vdd_interface.h"
#include "platform/sync/event.h"
#include "platform/wdf/iddcx.h"

namespace qelvdd {

// "Global\QelVddCursor_%08X".
std::string CursorEventName(uint32_t token);
// SYSTEM and Administrators all access, the console user read, write and execute (wait).
std::string CursorEventSddl();
// The shared cursor state: SYSTEM and Administrators all access, the console user read.
std::string CursorStateSddl();

class CursorShare {
 public:
  ~CursorShare();
  // Hardware cursor set-up for a monitor that got a swap chain.
  void Setup(IDDCX_MONITOR monitor);
  void Start(IDDCX_MONITOR monitor);
  void Stop();
  // Driver unload.
  void CloseHardwareEvent();
  void Get(platform::vdd::VddCursorInfo* reply);
  NTSTATUS GetShape(platform::vdd::VddCursorShape* reply);

 private:
  void Run();
  void Query();
  // Under mu_.
  void FillLocked(platform::vdd::VddCursorInfo* reply) const;
  void PublishLocked();

  std::mutex hwMu_;
  std::unique_ptr<platform::Event> hwEvent_;

  std::mutex mu_;
  IDDCX_MONITOR monitor_ = nullptr;
  std::thread thread_;
  bool running_ = false;
  std::unique_ptr<platform::Event> stopEvent_;
  std::unique_ptr<platform::NamedEvent> named_;
  uint32_t token_ = 0;
  std::string eventName_;
  std::unique_ptr<platform::vdd::CursorStateWriter> state_;
  std::vector<uint8_t> shape_, scratch_;
  bool visible_ = false;
  int32_t x_ = 0, y_ = 0;
  uint32_t shapeId_ = 0, type_ = 0, width_ = 0, height_ = 0, pitch_ = 0, hotX_ = 0, hotY_ = 0, byteCount_ = 0;
  uint64_t updates_ = 0, lastQpc_ = 0;
  uint32_t lastStatus_ = 0;
};

}  // namespace qelvdd
