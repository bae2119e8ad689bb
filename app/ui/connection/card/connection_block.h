#pragma once
// The connection card at the top of the control panel: the device the shell edits (or the first
// connected one), its routes and status, a switcher between connected devices, and a click that
// opens the connection window.
#include "app/ui/connection/model/conn_model.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace app {

class DashboardController;
class PairRequests;

class ConnectionBlock : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMinHeight = 56;
  static constexpr int kSwitcherWidth = 260;

  ConnectionBlock(DashboardController* controller, std::optional<QString> activeDeviceId,
                  std::function<void(const QString&)> onSelectDevice, QWidget* parent = nullptr);
  ~ConnectionBlock() override;

  void setActiveDeviceId(std::optional<QString> id);
  // The connected device shown, if any.
  std::optional<ConnDevice> shown() const { return shown_; }
  // "2/3" while the switcher is shown, else empty.
  QString switcherText() const;
  // Builds the card again from the controller.
  void rebuild();

 protected:
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void openWindow();
  // What the switcher lists: the active id, then ids, names and statuses of the connected devices.
  QString switcherList(const QList<ConnDevice>& connected) const;
  // What the card is built from: the same key, the same card.
  QString builtKey(const QList<ConnDevice>& all, const QList<ConnDevice>& connected) const;
  bool isConnected(const QString& id) const;

  QPointer<DashboardController> controller_;
  std::optional<QString> activeId_;
  std::function<void(const QString&)> onSelect_;
  std::optional<ConnDevice> shown_;
  QWidget* content_ = nullptr;
  QString switcher_;
  QString listed_;
  QString built_;  // what the shown card was built from
  bool down_ = false;
  bool polling_ = false;
};

// The card inside the pairing prompter, ready for the top of the control panel. The prompter
// learns when the connection window opens or closes.
QWidget* makeConnectionCard(DashboardController* controller, std::optional<QString> activeDeviceId,
                            std::function<void(const QString&)> onSelectDevice, QWidget* parent = nullptr);
// The card inside what makeConnectionCard returned.
ConnectionBlock* connectionBlockOf(QWidget* card);

}  // namespace app
