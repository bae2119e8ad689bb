#include "app/ui/connection/window/connection_window.h"

#include "app/common/async.h"
#include "app/common/ui_language.h"
#include "app/controller/dashboard_controller.h"
#include "app/services/links/pair_requests.h"
#include "app/ui/connection/pairing/pairing_prompt_watcher.h"
#include "app/ui/connection/parts/conn_parts.h"
#include "app/ui/connection/window/conn_rows.h"
#include "app/ui/connection/window/device_page.h"
#include "app/ui/connection/parts/page_switch.h"
#include "app/ui/connection/window/qr_code_view.h"
#include "app/ui/connection/wifi_direct/wifi_direct_host_dialog.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/scroll_view.h"
#include "app/ui/kit/surfaces/glass_card.h"
#include "app/ui/shell/modal_dialog_frame.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace app {

namespace {

constexpr char32_t kBackIcon = 0xE092;
constexpr char32_t kCloseIcon = 0xE16A;

class Rule : public QWidget {
 public:
  explicit Rule(QWidget* parent = nullptr) : QWidget(parent) { setFixedHeight(1); }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QelColors::glassBorder()); }
};

}  // namespace

QString ConnPage::key() const {
  static const char* const names[] = {"list", "device", "qr", "code"};
  return QString::fromLatin1(names[int(kind)]) + QLatin1Char(':') + id;
}

// ---- class-wide state ----

bool ConnectionWindow::isOpen() {
  return std::any_of(live_.begin(), live_.end(), [](const ConnectionWindow* w) { return !w->dismissed_; });
}

WindowOpenNotifier& ConnectionWindow::open() {
  static WindowOpenNotifier* notifier = new WindowOpenNotifier;
  return *notifier;
}

void ConnectionWindow::sync() { open().set(isOpen()); }

void ConnectionWindow::dismissAll() {
  for (ConnectionWindow* w : live_) {
    w->dismissed_ = true;
    w->closing_ = true;
  }
  sync();
}

// ---- window ----

ConnectionWindow::ConnectionWindow(DashboardController* controller, QWidget* context, ConnectionWindowArgs args,
                                   QWidget* parent)
    : QWidget(parent), controller_(controller), context_(context), args_(std::move(args)), clock_(controller->clock()) {
  setObjectName(QStringLiteral("connection-window"));
  stack_ << ConnPage{ConnPageKind::list, {}};
  if (args_.deviceId) stack_ << ConnPage{ConnPageKind::device, *args_.deviceId};
  if (args_.qr) stack_ << ConnPage{ConnPageKind::qr, {}};

  card_ = new ui::GlassPanel(18, this);
  auto* column = new QVBoxLayout(card_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  buildHeader();
  column->addWidget(titleBox_);
  column->addWidget(new Rule(card_));
  switcher_ = new PageSwitcher;
  sized_ = new MaybeAnimatedSize(switcher_, !QelMotion::reduced());
  scroll_ = new ui::QelScrollView(sized_, QelColors::textMuted(), QMargins(16, 4, 16, 16), 0, {}, clock_, card_);
  column->addWidget(scroll_, 1);
  footRule_ = new Rule(card_);
  foot_ = new QWidget(card_);
  foot_->setObjectName(QStringLiteral("conn-foot"));
  auto* footLay = new QVBoxLayout(foot_);
  footLay->setContentsMargins(14, 14, 14, 14);
  column->addWidget(footRule_);
  column->addWidget(foot_);
  connect(sized_, &MaybeAnimatedSize::sizeChanged, this, [this] { place(); });
  // The foot's notes wrap and change: the card follows its height.
  foot_->installEventFilter(this);

  live_.insert(this);
  sync();
  connect(controller, &DashboardController::changed, this, [this] { onVm(); });
  if (PairRequests* requests = controller->pairRequests())
    connect(requests, &PairRequests::requestsChanged, this, [this] { onVm(); });
  lastPrompt_ = controller->pairingPrompt();
  rebuild();

  QTimer::singleShot(0, this, [this] {
    started_ = true;
    onPrompt();
    if (args_.connectNow && args_.deviceId) {
      const auto entry = find(*args_.deviceId);
      if (entry && !entry->session) connectTo(*entry);
    }
  });
}

ConnectionWindow::~ConnectionWindow() {
  callTimer_.reset();
  hintTimer_.reset();
  live_.remove(this);
  QTimer::singleShot(0, qApp, [] { sync(); });
}

void ConnectionWindow::buildHeader() {
  titleBox_ = new QWidget(card_);
  titleBox_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(titleBox_);
  row->setContentsMargins(10, 8, 8, 8);
  row->setSpacing(8);
  auto* back = new ui::HoverIconButton(ui::StockIcon{kBackIcon}, 18, QelColors::textMuted(), [this] { this->back(); },
                                       app::tr(QStringLiteral("Quay lại"), QStringLiteral("Back")), 32, titleBox_);
  back->setObjectName(QStringLiteral("conn-back"));
  back->setAccessibleName(app::tr(QStringLiteral("Quay lại"), QStringLiteral("Back")));
  backButton_ = back;
  hubIcon_ = connGlyph(QStringLiteral("hub"), 20, [] { return QelColors::textTitle(); }, titleBox_);
  auto* lead = new QWidget(titleBox_);
  lead->setFixedSize(32, 32);
  auto* leadLay = new QHBoxLayout(lead);
  leadLay->setContentsMargins(0, 0, 0, 0);
  leadLay->addWidget(back, 0, Qt::AlignCenter);
  leadLay->addWidget(hubIcon_, 0, Qt::AlignCenter);
  row->addWidget(lead);
  titleLabel_ = elidedLine(QString(), 15, 600, QelColors::textTitle());
  titleLabel_->setObjectName(QStringLiteral("conn-title"));
  titleLabel_->setFont(QelType::heading(15).font());
  row->addWidget(titleLabel_, 1);
  auto* close = new ui::HoverIconButton(ui::StockIcon{kCloseIcon}, 16, QelColors::textMuted(),
                                        [this] {
                                          if (auto* r = ui::QelModalRoute::of(this)) r->pop();
                                        },
                                        app::tr(QStringLiteral("Đóng"), QStringLiteral("Close")), 32, titleBox_);
  close->setObjectName(QStringLiteral("conn-close"));
  close->setAccessibleName(app::tr(QStringLiteral("Đóng"), QStringLiteral("Close")));
  row->addWidget(close);
}

QList<ConnDevice> ConnectionWindow::all() const {
  if (!controller_) return {};
  const PairRequests* requests = controller_->pairRequests();
  return ConnModel::build(*controller_, requests ? requests->requests() : QList<PairRequest>{});
}

std::optional<ConnDevice> ConnectionWindow::find(const QString& id) const {
  for (const ConnDevice& d : all())
    if (d.id == id) return d;
  return std::nullopt;
}

ConnPage ConnectionWindow::shownPage() const {
  const ConnPage top = stack_.last();
  if (top.kind == ConnPageKind::device && !find(top.id)) return stack_.first();
  return top;
}

QString ConnectionWindow::title() const { return title_; }

QWidget* ConnectionWindow::body() const { return switcher_->current(); }

DeviceFoot* ConnectionWindow::deviceFoot() const {
  return shownPage().kind == ConnPageKind::device ? deviceFoot_.data() : nullptr;
}

DevicePage* ConnectionWindow::devicePage() const {
  return shownPage().kind == ConnPageKind::device ? qobject_cast<DevicePage*>(switcher_->current()) : nullptr;
}

void ConnectionWindow::push(const ConnPage& page) {
  stack_ << page;
  rebuild();
}

void ConnectionWindow::back() {
  if (stack_.size() > 1) {
    stack_.removeLast();
    rebuild();
  } else {
    closeSelf();
  }
}

void ConnectionWindow::closeSelf() {
  if (closeAsked_) return;
  closeAsked_ = true;
  QTimer::singleShot(0, this, [this] {
    if (closing_) return;
    auto* route = ui::QelModalRoute::of(this);
    if (!route || route->popped()) return;
    closing_ = true;
    route->pop();
  });
}

void ConnectionWindow::connectTo(const ConnDevice& entry) {
  if (!controller_) return;
  if (entry.viaBluetooth && !entry.address) {
    // Reachable only over Bluetooth: the window closes and the Wi-Fi Direct host dialog opens for
    // the entry over the context the window was opened from, if that is still there.
    QPointer<QWidget> outer = context_;
    QPointer<DashboardController> c = controller_;
    const QString id = entry.id;
    closeSelf();
    if (outer) {
      QTimer::singleShot(0, outer.data(), [outer, c, id] {
        if (outer && c) showWifiDirectHostDialog(outer.data(), c.data(), id);
      });
    }
    return;
  }
  if (!entry.address) return;
  callTimer_.reset();
  calling_ = entry.id;
  callTimer_ = clock_.schedule(entry.paired ? kCallPairedMs : kCallUnpairedMs, false, [this] {
    callTimer_.reset();
    calling_.reset();
    rebuild();
  });
  controller_->requestConnectDevice(entry.id, *entry.address);
  rebuild();
}

void ConnectionWindow::onVm() {
  if (!controller_) return;
  if (calling_) {
    for (const SessionInfo& s : controller_->sessions()) {
      if (s.id != *calling_) continue;
      calling_.reset();
      callTimer_.reset();
      closeSelf();
      return;
    }
  }
  auto prompt = controller_->pairingPrompt();
  if (prompt != lastPrompt_) {
    lastPrompt_ = std::move(prompt);
    if (started_) {
      onPrompt();
      return;
    }
  }
  rebuild();
}

void ConnectionWindow::onPrompt() {
  if (!controller_) return;
  const auto prompt = controller_->pairingPrompt();
  if (!prompt) {
    if (stack_.last().kind == ConnPageKind::code && codeClose_) codeClose_->set(true);
    rebuild();
    return;
  }
  if (PairPrompter::pairCodeDialogOpen()) {
    rebuild();
    return;
  }
  const QString id = PairPrompter::promptId(*prompt);
  if (stack_.last().kind == ConnPageKind::code && stack_.last().id == id) {
    rebuild();
    return;
  }
  if (stack_.last().kind == ConnPageKind::code) stack_.removeLast();
  codeClose_ = std::make_shared<CloseNotifier>();
  push(ConnPage{ConnPageKind::code, id});
}

// ---- building ----

void ConnectionWindow::rebuild() {
  const QList<ConnDevice> entries = all();
  ConnPage page = stack_.last();
  std::optional<ConnDevice> device;
  if (page.kind == ConnPageKind::device) {
    for (const ConnDevice& d : entries)
      if (d.id == page.id) device = d;
    if (!device) page = stack_.first();
  }
  // The hint's wait goes on while another page is shown; it is judged when the list is built.
  if (page.kind != ConnPageKind::list) hintShown_ = false;

  QWidget* bodyWidget = nullptr;
  switch (page.kind) {
    case ConnPageKind::list:
      title_ = app::tr(QStringLiteral("Kết nối"), QStringLiteral("Connection"));
      bodyWidget = listPage(entries);
      break;
    case ConnPageKind::device: {
      title_ = device->name;
      const bool called = calling_ == device->id;
      // The page stays while it shows the same device; it is refreshed in place.
      auto* shown = switcher_->key() == page.key() ? qobject_cast<DevicePage*>(switcher_->current()) : nullptr;
      if (!shown) {
        shown = new DevicePage(controller_, this, device->id);
        bodyWidget = shown;
      }
      shown->refresh(*device, called);
      if (!deviceFoot_ || deviceFoot_->deviceId() != device->id) {
        if (deviceFoot_) {
          deviceFoot_->hide();
          deviceFoot_->deleteLater();
        }
        deviceFoot_ = new DeviceFoot(controller_, this, device->id, foot_);
        foot_->layout()->addWidget(deviceFoot_);
      }
      deviceFoot_->refresh(*device, called);
      break;
    }
    case ConnPageKind::qr:
      title_ = app::tr(QStringLiteral("Mã QR"), QStringLiteral("QR code"));
      bodyWidget = qrPage();
      break;
    case ConnPageKind::code:
      title_ = app::tr(QStringLiteral("Ghép thiết bị"), QStringLiteral("Pair device"));
      // The panel keeps what was typed: the same prompt keeps the same panel.
      if (switcher_->key() == page.key() && switcher_->current()) {
        bodyWidget = nullptr;
      } else {
        bodyWidget = codePage();
      }
      break;
  }
  const bool onList = page.kind == ConnPageKind::list;
  backButton_->setVisible(!onList);
  hubIcon_->setVisible(onList);
  titleLabel_->setFullText(title_);
  footRule_->setVisible(page.kind == ConnPageKind::device);
  foot_->setVisible(page.kind == ConnPageKind::device);
  if (bodyWidget) switcher_->showPage(page.key(), bodyWidget, started_ && !QelMotion::reduced());
  sized_->setAnimate(started_ && !QelMotion::reduced());
  place();
}

QRect ConnectionWindow::cardRect(QSize area) const {
  const int w = std::min(kMaxWidth, area.width());
  const int maxH = std::clamp(area.height() - 48, kMinHeight, kMaxHeight);
  // Header, divider, the body with its scroll margins (4 top, 16 bottom), and the foot.
  int natural = titleBox_->sizeHint().height() + 1 + 4 + sized_->sizeHint().height() + 16;
  if (foot_->isVisibleTo(card_))
    natural += 1 + (foot_->hasHeightForWidth() ? foot_->heightForWidth(w) : foot_->sizeHint().height());
  const int h = std::min(natural, maxH);
  return QRect((area.width() - w) / 2, std::max(0, (area.height() - h) / 2), w, h);
}

void ConnectionWindow::place() {
  card_->setGeometry(cardRect(size()));
  // A page refreshed in place may have shrunk while it still fills more than the view: the
  // pages follow its height down as well.
  if (QWidget* pages = sized_->child()) {
    const int h = std::max(sized_->targetHeight(), sized_->height());
    if (pages->height() != h) pages->setGeometry(0, 0, sized_->width(), h);
  }
}

void ConnectionWindow::resizeEvent(QResizeEvent*) { place(); }

bool ConnectionWindow::eventFilter(QObject* watched, QEvent* e) {
  if (watched == foot_ && e->type() == QEvent::LayoutRequest) QTimer::singleShot(0, this, [this] { place(); });
  return QWidget::eventFilter(watched, e);
}

}  // namespace app

namespace app {

ui::QelModalRoute* showConnectionWindow(QWidget* context, DashboardController* controller, ConnectionWindowArgs args) {
  if (ConnectionWindow::isOpen() || !context || !controller) return nullptr;
  auto* window = new ConnectionWindow(controller, context, std::move(args));
  auto* route = ui::QelModalRoute::open(context, window, true);
  QObject::connect(route, &ui::QelModalRoute::closed, route, [] { ConnectionWindow::dismissAll(); });
  return route;
}

}  // namespace app
