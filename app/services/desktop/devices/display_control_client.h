#pragma once
// The application layer's client of the display-manager plugin: the Windows displays with their
// modes and scaling, mode, layout, scale and topology changes, and the display-change events the
// main program reports. Writes no log lines.
#include "app/link/display/display_models.h"
#include "app/link/display/display_planning.h"
#include "engine/app_channel.h"

#include <QList>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>

namespace app {

class DisplayControlClient : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kChannel = "com.qel/display_manager";
  static constexpr const char* kNoReply = "Không có phản hồi từ native";

  // Installs the handler of the main program's calls on the channel.
  explicit DisplayControlClient(engine::BinaryMessenger* messenger, QObject* parent = nullptr);
  ~DisplayControlClient() override;

  // Failures reach the caller: ChannelError for the call, DisplayRecordError for a malformed reply.
  QCoro::Task<QList<DisplayInfo>> listDisplays();
  QCoro::Task<QList<DisplayMode>> getModes(QString gdiName);
  // The default record for a null reply or an error reply; a missing plugin or a malformed
  // reply reaches the caller.
  QCoro::Task<DisplayScaleInfo> getScale(QString gdiName);
  // An error reply or a null reply is a failed result; a missing plugin or a malformed reply
  // reaches the caller.
  QCoro::Task<SetModeResult> setMode(QString gdiName, int width, int height, int orientation, int refreshHz);
  QCoro::Task<SetModeResult> setLayout(QList<DisplayPlacement> placements);
  QCoro::Task<SetModeResult> setScale(QString gdiName, int percent);
  QCoro::Task<SetModeResult> setTopology(QString mode);
  // "internal", "clone", "extend", "external" or "unknown" (also for a null or error reply).
  QCoro::Task<QString> getTopology();

  // Ends the display-change events.
  void dispose();

 Q_SIGNALS:
  // The display configuration changed: one event per native "onDisplayChanged" call, delivered
  // on a later turn of the event loop.
  void onDisplayChanged();

 private:
  struct State {
    engine::AppChannel channel;
  };
  static QCoro::Task<SetModeResult> change(std::shared_ptr<State> state, std::string method,
                                           engine::EncodableValue args);

  std::shared_ptr<State> state_;
  bool disposed_ = false;
};

}  // namespace app
