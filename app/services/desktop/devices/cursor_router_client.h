#pragma once
// The application layer's client of the cursor-router plugin: physical-size cursor routing and
// easy crossing, the millimetre layout of the displays, the size-calibration ruler and its
// drag and wheel events. Failures reach the caller.
#include "app/link/display/display_models.h"
#include "engine/app_channel.h"

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace app {

// One display as the router sees it: desktop pixels (right and bottom exclusive), the panel and
// its image part in the millimetre layout.
struct CursorZone {
  int l = 0, t = 0, r = 0, b = 0;
  double panL = 0, panT = 0, panW = 0, panH = 0;
  double imgL = 0, imgT = 0, imgW = 0, imgH = 0;
};

struct RulerRect {
  int l = 0, t = 0, r = 0, b = 0;
};

// A drag (phase 0 start, 1 move, 2 end) or a wheel step over a ruler label.
struct RulerEvent {
  bool wheel = false;
  int phase = 0;
  int l = 0, t = 0, r = 0, b = 0;
  bool vertical = false;
  double dMm = 0;  // drag distance along the edge, positive towards smaller coordinates
  int notches = 0;
  double alongMm = 0;
  double edgeMm = 0;

  // Flags true only for the boolean true; absent numbers 0.
  static RulerEvent fromMap(const engine::EncodableMap& map);
  bool operator==(const RulerEvent&) const = default;
};

class CursorRouterClient {
 public:
  static constexpr const char* kChannel = "com.qel/cursor_router";
  using RulerHandler = std::function<void(const RulerEvent&)>;

  explicit CursorRouterClient(engine::BinaryMessenger* messenger);
  ~CursorRouterClient();

  // Each call goes out at once; failures (ChannelError) reach the caller.
  QCoro::Task<void> setEnabled(bool enabled);
  QCoro::Task<void> setEasyCursor(bool enabled);
  // The number of zones the plugin kept; 0 for a null reply.
  QCoro::Task<int> setLayout(QList<CursorZone> zones);
  QCoro::Task<void> setRuler(bool enabled, QList<RulerRect> interactive, QList<RulerLabel> labels);
  // False where the system gives the router no pointer hook: the pointer crosses as the system
  // moves it, whatever the switches say.
  QCoro::Task<bool> offered();

  // Installs the handler of the plugin's "rulerEvent" calls, run before each call is answered.
  void listen(RulerHandler handler);

 private:
  struct State {
    engine::AppChannel channel;
  };
  std::shared_ptr<State> state_;
  bool listening_ = false;
};

}  // namespace app
