#pragma once
// The application layer's client of the input-injector plugin: the rectangle that device touch
// and pen input maps into, the device's input records, the virtual HID health and the automatic
// touch keyboard. Never fails towards the caller.
#include "app/services/desktop/devices/virtual_hid_health.h"
#include "engine/app_channel.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>

namespace app {

class InputInjectorClient {
 public:
  static constexpr const char* kChannel = "com.qel/input_injector";

  explicit InputInjectorClient(engine::BinaryMessenger* messenger);

  // The desktop pixel rectangle of the virtual display; errors ignored.
  QCoro::Task<void> setTarget(int x, int y, int w, int h);
  // Passes the device's input records on unchanged; does not wait for the reply.
  void inject(const QString& payload);
  // Lifts every contact and the pen at once; does not wait for the reply.
  void liftAll();
  // The empty report (not installed, no parts) on any failure.
  QCoro::Task<VirtualHidHealth> hidHealth();
  // Errors and the reply ignored.
  QCoro::Task<void> setTouchKeyboardAuto(bool on);

 private:
  struct State {
    engine::AppChannel channel;
  };
  std::shared_ptr<State> state_;
};

}  // namespace app
