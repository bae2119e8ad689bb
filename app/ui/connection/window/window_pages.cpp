// The connection window's pages: the device list with its rows, the QR page and the code page.
#include "app/common/async.h"
#include "app/common/ui_language.h"
#include "app/controller/dashboard_controller.h"
#include "app/l10n/bidi.h"
#include "app/ui/connection/parts/conn_parts.h"
#include "app/ui/connection/window/conn_rows.h"
#include "app/ui/connection/window/connection_window.h"
#include "app/ui/connection/window/qr_code_view.h"
#include "app/services/update/app_updater.h"
#include "app/ui/kit/controls/qel_dropdown.h"
#include "app/ui/shell/update/update_views.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace app {

namespace {

QHBoxLayout* rowLayout(QWidget* box) {
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(12, 10, 12, 10);
  row->setSpacing(10);
  return row;
}

QWidget* twoLines(QWidget* first, QWidget* second) {
  auto* w = new QWidget;
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(2);
  col->addWidget(first);
  if (second) col->addWidget(second);
  return w;
}

}  // namespace

bool ConnectionWindow::updateHint(const QList<ConnDevice>& entries) {
  const bool found = std::any_of(entries.begin(), entries.end(), [](const ConnDevice& d) {
    return d.group == ConnGroup::connected || !d.routes.isEmpty();
  });
  if (found) {
    nothingSince_.reset();
    hintTimer_.reset();
    return false;
  }
  const qint64 now = clock_.nowMs();
  if (!nothingSince_) nothingSince_ = now;
  const qint64 passed = now - *nothingSince_;
  if (passed >= kHintAfterMs) return true;
  if (!hintTimer_) {
    hintTimer_ = clock_.schedule(kHintTimerMs - passed, false, [this] {
      hintTimer_.reset();
      if (shownPage().kind == ConnPageKind::list) rebuild();
    });
  }
  return false;
}

QWidget* ConnectionWindow::listPage(const QList<ConnDevice>& entries) {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("conn-list"));
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(0, 8, 0, 0);
  col->setSpacing(6);

  QList<ConnDevice> connected, mine, fresh;
  for (const ConnDevice& d : entries) {
    if (d.group == ConnGroup::connected) connected << d;
    if (d.group == ConnGroup::mine) mine << d;
    if (d.group == ConnGroup::fresh) fresh << d;
  }
  for (const ConnDevice& d : connected)
    if (d.reconnectBy) col->addWidget(waitBanner(d));

  if (!connected.isEmpty()) {
    col->addWidget(new ConnSection(app::tr(QStringLiteral("Đang kết nối"), QStringLiteral("Connected")),
                                   int(connected.size()), std::nullopt, 6));
    for (const ConnDevice& d : connected) col->addWidget(deviceRow(d));
  }

  col->addWidget(new ConnSection(app::tr(QStringLiteral("Máy của tôi"), QStringLiteral("My devices")), int(mine.size())));
  for (const ConnDevice& d : mine) col->addWidget(deviceRow(d));
  if (mine.isEmpty()) {
    const bool anyPaired = controller_ && !controller_->pairedDevices().isEmpty();
    auto* empty = wrappedLine(
        anyPaired ? app::tr(QStringLiteral("Chưa có máy nào khác đã ghép."), QStringLiteral("No other paired device."))
                  : app::tr(QStringLiteral("Chưa ghép máy nào. Mở QEL trên máy tính bảng rồi ghép ở mục dưới."),
                       QStringLiteral("No paired device yet. Open QEL on the tablet and pair it below.")),
        13, QelColors::textMuted());
    empty->setObjectName(QStringLiteral("conn-mine-empty"));
    col->addWidget(empty);
  }

  col->addWidget(new ConnSection(app::tr(QStringLiteral("Máy mới quanh đây"), QStringLiteral("New devices nearby")),
                                 int(fresh.size()), app::tr(QStringLiteral("đang tìm…"), QStringLiteral("searching…"))));
  for (const ConnDevice& d : fresh) col->addWidget(deviceRow(d));
  if (fresh.isEmpty()) {
    auto* empty = wrappedLine(app::tr(QStringLiteral("Chưa thấy máy mới. Mở QEL trên máy tính bảng."),
                                 QStringLiteral("No new device yet. Open QEL on the tablet.")),
                              13, QelColors::textMuted());
    empty->setObjectName(QStringLiteral("conn-fresh-empty"));
    col->addWidget(empty);
  }

  hintShown_ = updateHint(entries);
  if (hintShown_) {
    auto* hint = wrappedLine(
        app::tr(QStringLiteral("Tìm lâu vẫn chưa thấy? Cập nhật QEL trên máy tính và máy tính bảng lên bản mới nhất — hai "
                          "bản lệch nhau có thể không thấy nhau."),
           QStringLiteral("Still nothing? Update QEL on the PC and the tablet to the latest version — mismatched "
                          "versions may not find each other.")),
        13, QelColors::textBody());
    hint->setObjectName(QStringLiteral("conn-update-hint"));
    col->addWidget(hint);
    QPointer<DashboardController> c = controller_;
    QPointer<QWidget> self(this);
    auto* check = new ConnButton(app::tr(QStringLiteral("Kiểm tra cập nhật"), QStringLiteral("Check for updates")),
                                 [c, self] {
                                   // A manual check, not awaited; the dialog shows its progress.
                                   spawn(AppUpdater::instance().check(true));
                                   if (c && self) spawn(ui::showUpdateDialog(self, *c));
                                 },
                                 ConnButtonKind::secondary);
    check->setObjectName(QStringLiteral("conn-update-check"));
    auto* checkRow = new QHBoxLayout;
    checkRow->setContentsMargins(0, 0, 0, 0);
    checkRow->addWidget(check);
    checkRow->addStretch(1);
    col->addLayout(checkRow);
  }

  col->addWidget(new ConnSection(app::tr(QStringLiteral("Cách khác"), QStringLiteral("Other ways"))));
  {
    auto* box = rowBox(nullptr, [this] { push(ConnPage{ConnPageKind::qr, {}}); });
    box->setObjectName(QStringLiteral("conn-qr"));
    auto* row = rowLayout(box);
    row->addWidget(connGlyph(QStringLiteral("qr"), 20, [] { return QelColors::textBody(); }));
    row->addWidget(elidedLine(app::tr(QStringLiteral("Mã QR cho máy tính bảng quét"),
                                 QStringLiteral("QR code for the tablet to scan")),
                              13, 500, QelColors::textTitle()),
                   1);
    row->addWidget(rowChevron());
    col->addWidget(box);
  }
  col->addWidget(usbRow());

  const QList<BlockedDevice> blocked = controller_ ? controller_->blockedDevices() : QList<BlockedDevice>{};
  if (!blocked.isEmpty()) {
    col->addWidget(new ConnSection(app::tr(QStringLiteral("Đã chặn"), QStringLiteral("Blocked")), int(blocked.size())));
    for (const BlockedDevice& b : blocked) col->addWidget(blockedRow(b));
  }
  return page;
}

QWidget* ConnectionWindow::waitBanner(const ConnDevice& d) {
  auto* box = rowBox();
  box->setObjectName(QStringLiteral("conn-wait-") + d.id);
  auto* row = rowLayout(box);
  row->addWidget(new ConnAvatar(36, true, false, false));
  const QString name = d.name;
  const qint64 by = *d.reconnectBy;
  QPointer<DashboardController> c = controller_;
  row->addWidget(new Ticking(
                     [name, by, c] {
                       const int secs = c ? ConnModel::secsLeft(*c, by) : 0;
                       return twoLines(elidedLine(app::isolated(name) + app::tr(QStringLiteral(" mất kết nối"),
                                                            QStringLiteral(" lost connection")),
                                                  13, 600, QelColors::textTitle()),
                                       elidedLine(app::tr(QStringLiteral("Đang chờ máy nối lại · còn ") +
                                                         QString::number(secs) + QStringLiteral(" s"),
                                                     QStringLiteral("Waiting for it to reconnect · ") +
                                                         QString::number(secs) + QStringLiteral(" s left")),
                                                  11, 400, QelColors::textMuted()));
                     },
                     true, clock_),
                 1);
  const QString id = d.id;
  auto* stop = new ConnButton(app::tr(QStringLiteral("Dừng"), QStringLiteral("Stop")),
                              [c, id] {
                                if (c) c->stopReconnectWait(id);
                              },
                              ConnButtonKind::secondary);
  row->addWidget(stop);
  return box;
}

QWidget* ConnectionWindow::deviceRow(const ConnDevice& d) {
  const QString id = d.id;
  auto* box = rowBox(nullptr, [this, id] { push(ConnPage{ConnPageKind::device, id}); });
  box->setObjectName(QStringLiteral("conn-row-") + d.id);
  auto* row = rowLayout(box);
  const bool called = calling_ == d.id;
  QPointer<DashboardController> c = controller_;
  const bool streams = c && !ConnModel::heldBy(*c, d.id).isEmpty();
  row->addWidget(new ConnAvatar(36, called || d.reconnectBy.has_value(), streams, !d.seen()));
  row->addWidget(new Ticking(
                     [d, called, c] {
                       auto* status = new QWidget;
                       auto* line2 = new QHBoxLayout(status);
                       line2->setContentsMargins(0, 0, 0, 0);
                       line2->setSpacing(6);
                       if (d.seen()) line2->addWidget(new RouteLamps(d.routes, d.route(), 12));
                       auto* text = elidedLine(c ? ConnModel::status(*c, d, called) : QString(), 11, 400,
                                               QelColors::textMuted());
                       text->setObjectName(QStringLiteral("conn-status"));
                       line2->addWidget(text, 1);
                       auto* name = elidedLine(d.name, 13, 600, QelColors::textTitle());
                       name->setObjectName(QStringLiteral("conn-name"));
                       return twoLines(name, status);
                     },
                     d.reconnectBy.has_value(), clock_),
                 1);
  if (!d.session && d.seen() && !called) {
    auto* quick = new ConnButton(d.paired ? app::tr(QStringLiteral("Nối"), QStringLiteral("Connect"))
                                          : app::tr(QStringLiteral("Ghép"), QStringLiteral("Pair")),
                                 [this, d] { connectTo(d); });
    quick->setObjectName(QStringLiteral("conn-quick-") + d.id);
    row->addWidget(quick);
  }
  row->addWidget(rowChevron());
  return box;
}

QWidget* ConnectionWindow::usbRow() {
  QPointer<DashboardController> c = controller_;
  QPointer<ConnectionWindow> self(this);
  auto* t = new Ticking(
      [c, self] {
        auto* box = rowBox();
        auto* row = rowLayout(box);
        row->addWidget(connGlyph(QStringLiteral("usb"), 20, [] { return QelColors::textBody(); }));
        QString side;
        QWidget* button = nullptr;
        const std::optional<qint64> retry = c ? c->usbRetryAt() : std::nullopt;
        if (!c || !c->usbEnabled()) {
          side = app::tr(QStringLiteral("Đang tắt · bật ở bảng khay hoặc Cài đặt"),
                    QStringLiteral("Off · turn on in the tray panel or Settings"));
        } else if (!retry) {
          side = app::tr(QStringLiteral("Cắm cáp vào máy tính bảng là tự nối"),
                    QStringLiteral("Plug the cable into the tablet to connect"));
          button = new ConnButton(app::tr(QStringLiteral("Nối"), QStringLiteral("Connect")), [c, self] {
            if (self) self->closeSelf();
            if (c) spawn(c->connectUsbCable());
          });
          button->setObjectName(QStringLiteral("conn-usb-connect"));
        } else {
          const QString secs = QString::number(ConnModel::secsLeft(*c, *retry));
          side = app::tr(QStringLiteral("Cáp đã cắm, chưa nối được · thử lại sau ") + secs + QStringLiteral(" s"),
                    QStringLiteral("Cable plugged in, not connected · retry in ") + secs + QStringLiteral(" s"));
          button = new ConnButton(app::tr(QStringLiteral("Dừng"), QStringLiteral("Stop")), [c] {
            if (c) c->stopUsbRetry();
          }, ConnButtonKind::secondary);
          button->setObjectName(QStringLiteral("conn-usb-stop"));
        }
        auto* sideLabel = wrappedLine(side, 11, QelColors::textMuted());
        sideLabel->setObjectName(QStringLiteral("conn-usb-text"));
        row->addWidget(twoLines(elidedLine(app::tr(QStringLiteral("Cáp USB"), QStringLiteral("USB cable")), 13, 500,
                                           QelColors::textTitle()),
                                sideLabel),
                       1);
        if (button) row->addWidget(button);
        return box;
      },
      controller_ && controller_->usbRetryAt().has_value(), clock_);
  t->setObjectName(QStringLiteral("conn-usb"));
  return t;
}

QString ConnectionWindow::blockedText(const QDateTime& at) {
  return app::tr(QStringLiteral("Không xin kết nối được · chặn "), QStringLiteral("Can't request to connect · blocked ")) +
         at.toLocalTime().toString(QStringLiteral("dd/MM/yyyy"));
}

QWidget* ConnectionWindow::blockedRow(const BlockedDevice& b) {
  auto* box = rowBox();
  box->setObjectName(QStringLiteral("conn-blocked-") + b.id);
  auto* row = rowLayout(box);
  row->addWidget(new ConnAvatar(36, false, false, true));
  const QString name = ConnModel::displayName(b.name, b.id);
  auto* second = elidedLine(blockedText(b.at), 11, 400, QelColors::textMuted());
  second->setObjectName(QStringLiteral("conn-blocked-text"));
  auto* first = elidedLine(name, 13, 600, QelColors::textTitle());
  first->setObjectName(QStringLiteral("conn-name"));
  row->addWidget(twoLines(first, second), 1);
  QPointer<DashboardController> c = controller_;
  const QString id = b.id;
  auto* unblock = new ConnButton(app::tr(QStringLiteral("Bỏ chặn"), QStringLiteral("Unblock")),
                                 [c, id] {
                                   if (c) spawn(c->unblockDevice(id));
                                 },
                                 ConnButtonKind::secondary);
  unblock->setObjectName(QStringLiteral("conn-unblock-") + b.id);
  row->addWidget(unblock);
  return box;
}

QWidget* ConnectionWindow::qrPage() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("conn-qr-page"));
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(0, 12, 0, 0);
  col->setSpacing(12);
  col->addWidget(wrappedLine(app::tr(QStringLiteral("Trên máy tính bảng: QEL → Kết nối → Quét mã QR."),
                                QStringLiteral("On the tablet: QEL → Connection → Scan QR code.")),
                             13, QelColors::textBody()));
  const QString payload = controller_ ? controller_->qrPayload() : QString();
  if (payload.isEmpty() && controller_ && !ipsRead_ && !ipsReading_) {
    // Read the addresses again: the page says there is none only once that read is done.
    ipsReading_ = true;
    QPointer<ConnectionWindow> self(this);
    QPointer<DashboardController> c = controller_;
    spawn([](QPointer<ConnectionWindow> self, QPointer<DashboardController> c) -> QCoro::Task<void> {
      if (c) co_await c->refreshLocalIps();
      if (!self) co_return;
      self->ipsReading_ = false;
      self->ipsRead_ = true;
      self->rebuild();
    }(self, c));
  }
  const QString address = controller_ ? controller_->localIp() : QString();
  if (!payload.isEmpty()) {
    col->addWidget(new QrCodeView(payload, 220), 0, Qt::AlignHCenter);
  } else if (!ipsRead_) {
    auto* wait = connLabel(app::tr(QStringLiteral("Đang lấy địa chỉ IP của máy…"), QStringLiteral("Getting this PC's IP…")),
                           13, 400, QelColors::textMuted());
    wait->setObjectName(QStringLiteral("conn-qr-wait"));
    col->addWidget(wait, 0, Qt::AlignHCenter);
  } else {
    auto* none = wrappedLine(app::tr(QStringLiteral("Máy này chưa có địa chỉ mạng (LAN) nào nên chưa có mã QR: nối PC vào "
                                                    "Wi-Fi hoặc mạng dây, hoặc dùng cáp USB."),
                                     QStringLiteral("This PC has no network (LAN) address, so there is no QR code: connect "
                                                    "it to Wi-Fi or a wired network, or use the USB cable.")),
                             13, QelColors::textMuted());
    none->setObjectName(QStringLiteral("conn-qr-none"));
    col->addWidget(none);
  }
  const QString shownAddress =
      !address.isEmpty() ? address
      : ipsRead_         ? app::tr(QStringLiteral("không có"), QStringLiteral("none"))
                         : QString();
  auto* ip = connLabel(QStringLiteral("IP: ") + shownAddress, 13, 400, QelColors::textBody());
  ip->setFont(QelType::mono(13).font());
  ip->setObjectName(QStringLiteral("conn-qr-ip"));
  col->addWidget(ip, 0, Qt::AlignHCenter);
  const QStringList ips = controller_ ? controller_->localIps() : QStringList();
  if (ips.size() > 1) {
    QList<ui::QelDropdownPill::Option> options;
    for (const QString& a : ips) options.append({a, a});
    QPointer<DashboardController> c = controller_;
    auto* pick = new ui::QelDropdownPill(controller_->localIp(), options,
                                         [c](const QVariant& v) {
                                           if (c) c->selectLocalIp(v.toString());
                                         },
                                         [] {
                                           ui::QelDropdownPill::Settings s;
                                           s.minWidth = 160;
                                           return s;
                                         }());
    pick->setObjectName(QStringLiteral("conn-qr-ip-pick"));
    col->addWidget(pick, 0, Qt::AlignHCenter);
  }
  return page;
}

QWidget* ConnectionWindow::codePage() {
  const auto prompt = controller_ ? controller_->pairingPrompt() : std::nullopt;
  if (!prompt || !codeClose_) {
    auto* empty = new QWidget;
    empty->setFixedHeight(120);
    return empty;
  }
  auto* page = new QWidget;
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(0, 16, 0, 0);
  QPointer<DashboardController> c = controller_;
  QPointer<ConnectionWindow> self(this);
  PairCodeEntryArgs a;
  a.framed = false;
  a.name = prompt->deviceName;
  a.deviceId = prompt->deviceId;
  a.routeName = pairRouteName(prompt->kind);
  a.expiresAtMs = prompt->deadlineMs;
  a.onSubmit = [c](QString code) -> QCoro::Task<PairEntryResult> {
    if (!c) co_return PairEntryResult{};
    co_return co_await submitPairCode(c.data(), std::move(code));
  };
  a.onCancel = [c] {
    if (c) c->cancelPairing();
  };
  a.onBlock = [c] {
    if (c) c->blockPairing();
  };
  a.onExpired = [] {};
  a.closeSignal = codeClose_;
  a.clock = &clock_;
  a.onClose = [self] {
    if (!self) return;
    if (self->stack_.last().kind == ConnPageKind::code) self->stack_.removeLast();
    self->rebuild();
  };
  auto* panel = new PairCodeEntryPanel(std::move(a));
  panel->setObjectName(QStringLiteral("code-") + stack_.last().id);
  col->addWidget(panel);
  return page;
}

}  // namespace app
