#pragma once
// The Wi-Fi Direct host dialog: a card over the dimmed barrier listing the Wi-Fi Direct sessions
// and the tablets asking over Bluetooth, with a failure banner and the technical status line.
// At most one is open at a time; it lives until its route closes (a tap outside, its close
// button, or its own steps) and its state ends with it.
#include "app/common/bool_notifier.h"
#include "app/ui/connection/wifi_direct/wifi_direct_host_state.h"
#include "app/ui/shell/modal_dialog_frame.h"

#include <QPointer>
#include <QStringList>

#include <optional>

class QVBoxLayout;

namespace app {

namespace ui {
class QelElidedText;
class QelModalRoute;
}

class WifiDirectHostDialog : public ui::ModalDialogFrame {
  Q_OBJECT
 public:
  static constexpr int kCardWidth = 388;

  WifiDirectHostDialog(WifiDirectHostEnv env, std::optional<QString> requestedId, QWidget* parent = nullptr);
  ~WifiDirectHostDialog() override;

  // A Wi-Fi Direct host dialog is open (its route has not closed).
  static bool isOpen() { return open_ != nullptr; }
  static WifiDirectHostDialog* openDialog() { return open_; }
  // Follows isOpen; listeners hear only changes. Made on first use and never destroyed.
  static BoolNotifier& openNotifier();

  WifiDirectHostDialogState* state() const { return state_; }
  // What the body shows, one line per element, for a change to be seen (and for tests).
  QStringList shownLines() const;

 private:
  friend ui::QelModalRoute* showWifiDirectHostDialog(QWidget*, WifiDirectHostEnv, std::optional<QString>);
  void markOpen();
  void markClosed();
  void refresh();
  void build();
  QWidget* failBanner();
  QWidget* pendingRow(const WdPairingRequest& request);

  static inline WifiDirectHostDialog* open_ = nullptr;

  WifiDirectHostEnv env_;
  WifiDirectHostDialogState* state_;
  QWidget* content_;
  QVBoxLayout* column_;
  QPointer<ui::QelElidedText> statusLine_;
  QStringList shown_;
  bool clientMarked_ = false;
};

// Opens the dialog over the context's window and starts its polling, unless one is open (or the
// services are missing): then nothing opens and null is returned. The route's closed signal tells
// when the dialog has closed.
ui::QelModalRoute* showWifiDirectHostDialog(QWidget* context, WifiDirectHostEnv env,
                                            std::optional<QString> deviceId = std::nullopt);
// The same on the controller's own services.
ui::QelModalRoute* showWifiDirectHostDialog(QWidget* context, DashboardController* controller,
                                            std::optional<QString> deviceId = std::nullopt);

}  // namespace app
