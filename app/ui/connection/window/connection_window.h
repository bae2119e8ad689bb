#pragma once
// The connection window: a card over the dimmed barrier where the user manages tablets. It holds
// a stack of pages (the device list always at the bottom, a device page, the QR page, the
// pairing-code page), at most one window is open at a time, and it closes itself once the
// device it called has connected.
#include "app/common/bool_notifier.h"
#include "app/common/clock.h"
#include "app/ui/connection/model/conn_model.h"
#include "app/ui/connection/pairing/pairing_code_panel.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

namespace app {

class DashboardController;
class DeviceFoot;
class DevicePage;
class ElidedLabel;
class MaybeAnimatedSize;
class PageSwitcher;

namespace ui {
class QelModalRoute;
class QelScrollView;
}  // namespace ui

enum class ConnPageKind { list, device, qr, code };

struct ConnPage {
  ConnPageKind kind = ConnPageKind::list;
  QString id;  // the device id of a device page, the prompt id of a code page
  // "list:", "device:" + id, ...
  QString key() const;
  bool operator==(const ConnPage&) const = default;
};

// Whether a connection window is open.
using WindowOpenNotifier = BoolNotifier;

struct ConnectionWindowArgs {
  std::optional<QString> deviceId;
  bool connectNow = false;
  bool qr = false;
};

class ConnectionWindow : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMaxWidth = 460;
  static constexpr int kMinHeight = 320;
  static constexpr int kMaxHeight = 620;
  static constexpr qint64 kCallPairedMs = 20'000;
  static constexpr qint64 kCallUnpairedMs = 60'000;
  static constexpr qint64 kHintAfterMs = 20'000;
  static constexpr qint64 kHintTimerMs = 20'050;

  ConnectionWindow(DashboardController* controller, QWidget* context, ConnectionWindowArgs args,
                   QWidget* parent = nullptr);
  ~ConnectionWindow() override;

  // Some live window has not been dismissed.
  static bool isOpen();
  // Follows isOpen; listeners hear only changes.
  static WindowOpenNotifier& open();
  // Publishes isOpen into open.
  static void sync();
  // A window's route has completed: every live window counts as closing from now on.
  static void dismissAll();

  const QList<ConnPage>& stack() const { return stack_; }
  // The page shown: the top page, or the list when a device page's device has vanished.
  ConnPage shownPage() const;
  QString title() const;
  void push(const ConnPage& page);
  // Drops the top page, or closes the window on the list page.
  void back();
  // Closes the window after the current event, once.
  void closeSelf();
  // Calls the entry (see the device list's quick button).
  void connectTo(const ConnDevice& entry);
  std::optional<QString> calling() const { return calling_; }
  // The entry of a device as the window sees it now, or none.
  std::optional<ConnDevice> entryOf(const QString& id) const { return find(id); }
  // The device page and its foot while a device page is shown.
  DevicePage* devicePage() const;
  DeviceFoot* deviceFoot() const;
  bool updateHintShown() const { return hintShown_; }
  // The body of the page shown and the card.
  QWidget* body() const;
  QWidget* card() const { return card_; }
  // "Can't request to connect · blocked " and the local date as dd/MM/yyyy.
  static QString blockedText(const QDateTime& at);
  // The card's rectangle for an area.
  QRect cardRect(QSize area) const;

 protected:
  void resizeEvent(QResizeEvent*) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  QList<ConnDevice> all() const;
  std::optional<ConnDevice> find(const QString& id) const;
  void rebuild();
  void onVm();
  void onPrompt();
  void place();
  bool updateHint(const QList<ConnDevice>& all);
  QWidget* listPage(const QList<ConnDevice>& all);
  QWidget* waitBanner(const ConnDevice& d);
  QWidget* deviceRow(const ConnDevice& d);
  QWidget* usbRow();
  QWidget* blockedRow(const BlockedDevice& b);
  QWidget* codePage();
  QWidget* qrPage();
  void buildHeader();

  QPointer<DashboardController> controller_;
  QPointer<QWidget> context_;
  ConnectionWindowArgs args_;
  Clock& clock_;
  QList<ConnPage> stack_;
  std::optional<QString> calling_;
  std::unique_ptr<TimerHandle> callTimer_;
  std::shared_ptr<CloseNotifier> codeClose_;
  std::optional<PairingPrompt> lastPrompt_;
  bool closing_ = false;
  bool closeAsked_ = false;
  bool dismissed_ = false;
  bool started_ = false;
  std::optional<qint64> nothingSince_;
  std::unique_ptr<TimerHandle> hintTimer_;
  bool hintShown_ = false;
  // The PC's addresses were read again for the QR page (it says "no address" only after that).
  bool ipsRead_ = false;
  bool ipsReading_ = false;

  QWidget* card_;
  QWidget* backButton_;
  QWidget* hubIcon_;
  QWidget* titleBox_;
  ElidedLabel* titleLabel_;
  QString title_;
  QWidget* footRule_;
  QWidget* foot_;
  QPointer<DeviceFoot> deviceFoot_;
  ui::QelScrollView* scroll_;
  MaybeAnimatedSize* sized_;
  PageSwitcher* switcher_;

  static inline QSet<ConnectionWindow*> live_;
};

// Opens the connection window over context's window unless one is open already (then nothing
// opens and null is returned). The route's closed signal tells when the window has closed.
ui::QelModalRoute* showConnectionWindow(QWidget* context, DashboardController* controller,
                                        ConnectionWindowArgs args = {});

}  // namespace app
