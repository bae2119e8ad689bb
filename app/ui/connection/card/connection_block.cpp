/*
 * Builds the connection card and keeps it current. Change signals from the controller and its pair
 * requests lead to rebuild(), which takes a fresh device list from ConnModel, picks the device to
 * show, and replaces the whole content when a key string of what is shown differs from the last
 * one. The texts are laid out by hand, because the route lamps share a line either with the status
 * or with the name. A pick in the switcher goes to the owner's callback, and the card follows it
 * once setActiveDeviceId() is called.
 */
#include "app/ui/connection/card/connection_block.h"

#include "app/common/ui_language.h"
#include "app/controller/dashboard_controller.h"
#include "app/services/links/pair_requests.h"
#include "app/ui/connection/pairing/pairing_prompt_watcher.h"
#include "app/ui/connection/parts/conn_parts.h"
#include "app/ui/connection/window/conn_rows.h"
#include "app/ui/connection/window/connection_window.h"
#include "app/ui/kit/popover.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace app {

namespace {

// The card's status in at most two lines: the first may start indent in, the second takes the
// whole width. It breaks between its parts (after " · " and ", ") where it can and inside a part
// only where a part is wider than its line; a word too wide for the first line starts on the
// next. What two lines cannot hold ends in "…".
class StatusLines : public QLabel {
 public:
  // The ignored horizontal policy keeps a long status from widening the card. The height is for
  // two lines even when one is used, so it stays the same as the status changes.
  StatusLines(const QString& status, int indent) : status_(status), indent_(indent) {
    setTextFormat(Qt::PlainText);
    setFont(QelType::body(11).font());
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setAccessibleName(status);
    setToolTip(status);  // the whole status, also when the lines cut it
    setFixedHeight(fontMetrics().lineSpacing() * kLines + 2);
    setText(status);
  }

  // If the label keeps its size no resizeEvent comes, so a changed indent has to break the lines
  // again by itself.
  void setIndent(int indent) {
    if (indent == indent_) return;
    indent_ = indent;
    relayout();
  }
  int indent() const { return indent_; }

  // The status fits two lines at width with the first indent narrower, broken only between its
  // parts and cut nowhere.
  static bool fitsWhole(const QString& status, const QFont& font, int width, int indent) {
    // Runs the real line breaking and judges its result. Lines come back trimmed, so one that
    // closes a part ends in the dot or comma: "A ·" followed by "B" passes, while a plain word
    // with more text after it fails. Comparing the joined lines with the status catches the
    // ellipsis of a cut line.
    const QStringList lines = linesFor(status, font, width, indent);
    QStringList shown;
    for (qsizetype k = 0; k < lines.size(); ++k) {
      if (lines[k].isEmpty()) continue;
      if (k + 1 < lines.size() && !lines[k].endsWith(QChar(0x00B7)) && !lines[k].endsWith(QLatin1Char(',')))
        return false;  // a part broken inside
      shown << lines[k];
    }
    return shown.join(QLatin1Char(' ')) == status.simplified();
  }

  // The lines for a width, the first of them indent narrower; the first may be empty.
  static QStringList linesFor(const QString& status, const QFont& font, int width, int indent) {
    const QFontMetrics m(font);
    QStringList words;  // each ends with its space; a part's end is a word ending in "· " or ", "
    // The words keep their spaces, so they join without a separator and partEnd can see where a
    // part closes: "Wi-Fi · 5 ms" becomes "Wi-Fi ", "· ", "5 " and "ms", which makes the parts
    // "Wi-Fi · " and "5 ms".
    qsizetype from = 0;
    for (qsizetype i = 0; i < status.size(); ++i)
      if (status.at(i) == QLatin1Char(' ')) {
        words << status.mid(from, i + 1 - from);
        from = i + 1;
      }
    if (from < status.size()) words << status.mid(from);
    const auto partEnd = [](const QString& w) { return w.endsWith(QStringLiteral("\u00B7 ")) || w.endsWith(QStringLiteral(", ")); };
    const auto room = [&](qsizetype line) { return line == 0 ? width - indent : width; };
    QStringList lines{QString()};
    qsizetype i = 0;
    while (i < words.size()) {
      // The rest of the current part, as far as it goes.
      qsizetype end = i;
      while (end < words.size() && !partEnd(words[end])) ++end;
      if (end < words.size()) ++end;
      QString part;
      for (qsizetype k = i; k < end; ++k) part += words[k];
      // Appending to lines can invalidate this reference, so a branch that adds a line goes
      // straight on to the next pass.
      QString& line = lines.last();
      if (m.horizontalAdvance((line + part).trimmed()) <= room(lines.size() - 1)) {
        line += part;
        i = end;
        continue;
      }
      // The next pass then succeeds, because lines after the first have the full width tested
      // here.
      if (!line.trimmed().isEmpty() && m.horizontalAdvance(part.trimmed()) <= width) {
        lines << QString();  // the part whole on the next line
        continue;
      }
      // Word by word.
      if (line.isEmpty() || m.horizontalAdvance((line + words[i]).trimmed()) <= room(lines.size() - 1)) {
        // One word is placed per pass, then the rest of the part is tried whole again. A word
        // wider than a later line is placed all the same and cut below, since opening another line
        // for it would go on forever. On the empty first line such a word moves down instead, as
        // the second line may be wider by the indent.
        if (!line.isEmpty() || m.horizontalAdvance(words[i].trimmed()) <= room(lines.size() - 1) || lines.size() > 1) {
          line += words[i];
          ++i;
          continue;
        }
      }
      lines << QString();
    }
    for (QString& l : lines) l = l.trimmed();
    // Extra lines are joined into the second and not dropped, so an ellipsis can mark the lost
    // text: "a ·", "b ·", "c" becomes "a ·" and "b · c", which is cut below if too wide.
    if (lines.size() > kLines) {
      const QString rest = QStringList(lines.mid(kLines - 1)).join(QLatin1Char(' '));
      lines = lines.mid(0, kLines - 1);
      lines << rest;
    }
    for (qsizetype k = 0; k < lines.size(); ++k)
      if (m.horizontalAdvance(lines[k]) > room(k)) lines[k] = m.elidedText(lines[k], Qt::ElideRight, room(k));
    return lines;
  }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QLabel::resizeEvent(e);
    relayout();
  }
  // QLabel cannot indent its first line alone, so the lines are drawn here, split at the breaks
  // relayout() put into the text.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setFont(font());
    p.setPen(QelColors::textMuted());
    const QFontMetrics m(font());
    const QStringList lines = text().split(QLatin1Char('\n'));
    for (qsizetype k = 0; k < lines.size(); ++k) {
      const int left = k == 0 ? indent_ : 0;
      p.drawText(QRect(left, int(k) * m.lineSpacing(), width() - left, m.lineSpacing()),
                 Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, lines[k]);
    }
  }

 private:
  void relayout() {
    // Works from status_, the uncut original, so text lost at a narrow width comes back when the
    // label widens. Equal text is not set again, because setText() can ask the parent for a new
    // layout. The repaint is unconditional: a new indent can move the first line without changing
    // the text.
    const QString shown = linesFor(status_, font(), std::max(1, width()), indent_).join(QLatin1Char('\n'));
    if (shown != text()) setText(shown);
    update();
  }

  static constexpr int kLines = 2;
  QString status_;
  int indent_;
};

// The card's name and status. The route lamps start the status's first line while the status
// still fits its two lines whole beside them; otherwise they follow the name on its line, and the
// status has both lines to itself.
class CardTexts : public QWidget {
 public:
  // No layout is used: the children are parented here and placed in resizeEvent(). lamps may be
  // null. Name, status and lamps are fixed for the widget's life, so a new status needs a new
  // CardTexts.
  CardTexts(const QString& name, const QString& status, RouteLamps* lamps) : status_(status), lamps_(lamps) {
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    title_ = elidedLine(name, 13, 600, QelColors::textTitle());
    title_->setObjectName(QStringLiteral("conn-block-title"));
    title_->setParent(this);
    titleWidth_ = title_->fontMetrics().horizontalAdvance(name) + 1;
    lines_ = new StatusLines(status, 0);
    lines_->setObjectName(QStringLiteral("conn-block-status"));
    lines_->setParent(this);
    if (lamps_) {
      lamps_->setParent(this);
      // The indent and the room left for the name are worked out from this width, so it has to be
      // set before the first resize.
      lamps_->resize(lamps_->sizeHint());
    }
  }

  QSize sizeHint() const override {
    return {std::max(titleWidth_ + kGap + lampsWidth(), lines_->sizeHint().width()), top() + lines_->height()};
  }
  QSize minimumSizeHint() const override { return {0, sizeHint().height()}; }

 protected:
  void resizeEvent(QResizeEvent*) override {
    const int w = width();
    const int titleH = title_->sizeHint().height();
    if (!lamps_) {
      title_->setGeometry(0, 0, w, titleH);
      lines_->setIndent(0);
      lines_->setGeometry(0, top(), w, lines_->height());
      return;
    }
    // Lamps 40 px wide give an indent of 46, so at a width of 200 the status's first line has 154.
    // If the status does not fit whole that way, the lamps go up beside the name.
    const int indent = lamps_->width() + 6;
    const bool beside = StatusLines::fitsWhole(status_, lines_->font(), w, indent);
    if (beside) {
      title_->setGeometry(0, 0, w, titleH);
      lines_->setIndent(indent);
      lines_->setGeometry(0, top(), w, lines_->height());
      lamps_->move(0, top() + (lines_->fontMetrics().lineSpacing() - lamps_->height()) / 2);
    } else {
      // The name gives way to the lamps: at a width of 200, with 40 px lamps and the gap of 8, it
      // gets at most 152. A shorter name keeps its own width and the lamps follow right behind it.
      // The 0 covers a card narrower than the lamps.
      const int titleW = std::max(0, std::min(titleWidth_, w - kGap - lampsWidth()));
      title_->setGeometry(0, 0, titleW, titleH);
      lamps_->move(titleW + kGap, (titleH - lamps_->height()) / 2);
      lines_->setIndent(0);
      lines_->setGeometry(0, top(), w, lines_->height());
    }
  }

 private:
  static constexpr int kGap = 8, kSpacing = 2;
  int top() const { return title_->sizeHint().height() + kSpacing; }
  int lampsWidth() const { return lamps_ ? lamps_->width() : 0; }

  QString status_;
  ElidedLabel* title_;
  StatusLines* lines_;
  RouteLamps* lamps_;
  int titleWidth_ = 0;
};

// The switcher's trigger: "2/3" and a small chevron in a pill, filled while the popover is open.
class SwapPill : public QWidget {
 public:
  SwapPill(const QString& text, ui::QelPopover* popover) : popover_(popover) {
    setObjectName(QStringLiteral("conn-swap"));
    setFixedHeight(28);
    setCursor(Qt::PointingHandCursor);
    setToolTip(app::tr(QStringLiteral("Đổi máy đang chỉnh"), QStringLiteral("Switch device")));
    setToolTipDuration(-1);
    setAccessibleName(app::tr(QStringLiteral("Đổi máy đang chỉnh"), QStringLiteral("Switch device")));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 0, 8, 0);
    row->setSpacing(4);
    auto* label = connLabel(text, 11, 500, QelColors::textBody());
    label->setFont(QelType::mono(11).font());
    label->setObjectName(QStringLiteral("conn-swap-text"));
    row->addWidget(label);
    row->addWidget(connGlyph(QStringLiteral("chev-d"), 12, [] { return QelColors::textMuted(); }));
    QObject::connect(popover, &ui::QelPopover::openChanged, this, [this] { update(); });
  }

 protected:
  // QWidget would ignore the press and let it travel up to the card, whose own tap opens the
  // connection window.
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (rect().contains(e->position().toPoint()) && popover_) popover_->toggle();
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QelColors::glassBorderStrong(), 1));
    p.setBrush(popover_ && popover_->isOpen() ? QelColors::chipBg() : Qt::transparent);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
  }

 private:
  QPointer<ui::QelPopover> popover_;
};

}  // namespace

// controller is used at once and must not be null. Later calls check controller_, so the
// controller may go before the block does.
ConnectionBlock::ConnectionBlock(DashboardController* controller, std::optional<QString> activeDeviceId,
                                 std::function<void(const QString&)> onSelectDevice, QWidget* parent)
    : QWidget(parent), controller_(controller), activeId_(std::move(activeDeviceId)), onSelect_(std::move(onSelectDevice)) {
  setObjectName(QStringLiteral("conn-block"));
  setFocusPolicy(Qt::TabFocus);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  connect(controller, &DashboardController::changed, this, [this] { rebuild(); });
  if (PairRequests* requests = controller->pairRequests()) {
    requests->start();
    // Remembers that start() was called, so the destructor calls stop() just in that case.
    polling_ = true;
    connect(requests, &PairRequests::requestsChanged, this, [this] { rebuild(); });
  }
  rebuild();
}

ConnectionBlock::~ConnectionBlock() {
  if (polling_ && controller_ && controller_->pairRequests()) controller_->pairRequests()->stop();
}

// An id that is not connected is kept: rebuild() shows the first connected device meanwhile and
// turns to this one when it connects.
void ConnectionBlock::setActiveDeviceId(std::optional<QString> id) {
  if (id == activeId_) return;
  activeId_ = std::move(id);
  rebuild();
}

QString ConnectionBlock::switcherText() const { return switcher_; }

void ConnectionBlock::rebuild() {
  if (!controller_) return;
  DashboardController& c = *controller_;
  const PairRequests* requests = c.pairRequests();
  const QList<ConnDevice> all = ConnModel::build(c, requests ? requests->requests() : QList<PairRequest>{});
  QList<ConnDevice> connected;
  for (const ConnDevice& d : all)
    if (d.group == ConnGroup::connected) connected << d;
  // An open switcher stays while it lists what is connected; when that changes, the card is
  // built again and the switcher goes with it.
  const QString listed = switcherList(connected);
  if (auto* open = content_ ? content_->findChild<ui::QelPopover*>() : nullptr; open && open->isOpen()) {
    // The return below skips the rebuild, so the closing of the switcher has to trigger the one
    // that catches up. This can run many times for one popover; the unique connection prevents
    // repeated calls, and it needs a member function, not a lambda.
    connect(open, &ui::QelPopover::openChanged, this, &ConnectionBlock::rebuild, Qt::UniqueConnection);
    if (listed == listed_) return;
  }
  listed_ = listed;
  shown_.reset();
  // Counts from 0 among the connected devices: the second of three gives 1 and the pill reads
  // "2/3". If the active id is not among them, the first device is shown and this stays 0.
  int position = 0;
  for (int i = 0; i < connected.size(); ++i)
    if (activeId_ && connected[i].id == *activeId_) {
      shown_ = connected[i];
      position = i;
    }
  if (!shown_ && !connected.isEmpty()) shown_ = connected.first();
  // The card is built again only when what it shows changed.
  const QString built = builtKey(all, connected);
  if (content_ && built == built_) return;
  built_ = built;
  switcher_.clear();

  auto* next = new QWidget;
  auto* col = new QVBoxLayout(next);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(6);

  auto* card = rowBox(nullptr, [this] { openWindow(); });
  card->setObjectName(QStringLiteral("conn-open"));
  card->setAccessibleName(app::tr(QStringLiteral("Kết nối"), QStringLiteral("Connection")));
  card->setMinimumHeight(kMinHeight);
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(10, 8, 10, 8);
  row->setSpacing(10);
  const bool waiting = shown_ && shown_->reconnectBy.has_value();
  const bool streams = shown_ && !ConnModel::heldBy(c, shown_->id).isEmpty();
  row->addWidget(new ConnAvatar(36, waiting, streams, !shown_));

  // Two cases tick: a shown device that is waiting to reconnect, and, with no device shown, a USB
  // retry that has a time set.
  const bool ticking = waiting || (!shown_ && c.usbRetryAt().has_value());
  // The lambda below can run after rebuild() has returned, so it holds copies and a guarded
  // pointer, not references to locals. The devices are those of this build, while the status is
  // asked from the controller at the time of the call.
  QPointer<DashboardController> cp = controller_;
  const std::optional<ConnDevice> shown = shown_;
  auto* texts = new Ticking(
      [cp, shown, all] {
        QSet<TransportKind> routes;
        if (shown) {
          routes = shown->routes;
        } else {
          for (const ConnDevice& d : all) routes.unite(d.routes);
        }
        QString status;
        if (cp) status = shown ? ConnModel::status(*cp, *shown) : ConnModel::idleSummary(*cp, all);
        // While it waits for a lost device the card has no live route to show: the name and the
        // countdown take the room.
        const bool lost = shown && shown->reconnectBy.has_value();
        return new CardTexts(shown ? shown->name : app::tr(QStringLiteral("Chưa kết nối"), QStringLiteral("Not connected")),
                             status, lost ? nullptr : new RouteLamps(routes, shown ? shown->route() : std::nullopt, 12));
      },
      ticking, c.clock());
  texts->setObjectName(QStringLiteral("conn-block-texts"));
  row->addWidget(texts, 1);

  // Waiting comes before the switcher: while the shown device is awaited the card offers to stop
  // that, even if other devices are connected.
  if (waiting) {
    const QString id = shown_->id;
    auto* stop = new ConnButton(app::tr(QStringLiteral("Dừng"), QStringLiteral("Stop")),
                                [cp, id] {
                                  if (cp) cp->stopReconnectWait(id);
                                },
                                ConnButtonKind::secondary);
    stop->setObjectName(QStringLiteral("conn-block-stopwait"));
    row->addWidget(stop);
  } else if (shown_ && connected.size() > 1) {
    switcher_ = QString::number(position + 1) + QLatin1Char('/') + QString::number(connected.size());
    const QString shownId = shown_->id;
    QPointer<ConnectionBlock> self(this);
    ui::QelPopoverOptions options;
    options.width = kSwitcherWidth;
    const QString text = switcher_;
    auto* popover = new ui::QelPopover(
        ui::QelPopoverAlign::end, [text](ui::QelPopover* p) -> QWidget* { return new SwapPill(text, p); },
        [self, connected, shownId, cp](std::function<void()>) -> QWidget* {
          auto* list = new QWidget;
          auto* tiles = new QVBoxLayout(list);
          tiles->setContentsMargins(0, 0, 0, 0);
          tiles->setSpacing(0);
          int index = 0;
          for (const ConnDevice& d : connected) {
            ui::QelMenuTile::Options o;
            o.label = d.name;
            o.subtitle = cp ? ConnModel::status(*cp, d) : QString();
            o.selected = d.id == shownId;
            o.index = index++;
            const QString id = d.id;
            // The tap leaves activeId_ alone; the card changes when the owner answers with
            // setActiveDeviceId(). The guarded pointer covers a block that is already gone.
            o.onTap = [self, id] {
              // The device may have gone since the list was built.
              if (self && self->onSelect_ && self->isConnected(id)) self->onSelect_(id);
            };
            auto* tile = new ui::QelMenuTile(o);
            tile->setObjectName(QStringLiteral("conn-pick-") + d.id);
            tiles->addWidget(tile);
          }
          return list;
        },
        options);
    popover->setObjectName(QStringLiteral("conn-switcher"));
    row->addWidget(popover);
  }
  row->addWidget(rowChevron());
  col->addWidget(card);

  if (c.usbTethered()) {
    auto* note = new QWidget;
    note->setObjectName(QStringLiteral("conn-block-tether"));
    auto* noteRow = new QHBoxLayout(note);
    noteRow->setContentsMargins(10, 0, 10, 0);
    noteRow->setSpacing(6);
    noteRow->addWidget(connGlyph(QStringLiteral("shield"), 14, [] { return QelColors::textMuted(); }));
    noteRow->addWidget(connLabel(app::tr(QStringLiteral("USB: chỉ stream"), QStringLiteral("USB: streaming only")), 11, 400,
                                 QelColors::textMuted()),
                       1);
    col->addWidget(note);
  }

  // hide() takes the old content off the screen now, since deleteLater() waits for the event loop.
  // Deleting it here could destroy the sender of the call in progress, as the switcher's
  // openChanged signal or a tile's tap can lead into rebuild().
  if (content_) {
    content_->hide();
    content_->deleteLater();
  }
  content_ = next;
  layout()->addWidget(next);
}

// The parts are joined with a null character so that neighbouring fields cannot run together:
// "ab", "c" and "a", "bc" give different keys.
QString ConnectionBlock::builtKey(const QList<ConnDevice>& all, const QList<ConnDevice>& connected) const {
  const DashboardController& c = *controller_;
  QStringList parts{switcherList(connected), shown_ ? shown_->id : QString()};
  for (const ConnDevice& d : all) {
    QList<int> kinds;
    for (TransportKind k : d.routes) kinds << int(k);
    // A set has no fixed order. Unsorted, the same routes could give different keys and rebuild
    // the card for nothing.
    std::sort(kinds.begin(), kinds.end());
    QStringList routes;
    for (int k : kinds) routes << QString::number(k);
    const auto route = d.route();
    parts << d.id << d.name << QString::number(int(d.group)) << QString::number(d.paired)
          << QString::number(d.session.has_value()) << QString::number(d.reconnectBy.value_or(-1))
          << routes.join(QLatin1Char(',')) << QString::number(route ? int(*route) : -1)
          << d.address.value_or(QString()) << QString::number(d.viaBluetooth)
          << QString::number(ConnModel::heldBy(c, d.id).isEmpty());
  }
  // With the status text in the key, a change of wording alone also rebuilds the card.
  parts << (shown_ ? ConnModel::status(c, *shown_) : ConnModel::idleSummary(c, all))
        << QString::number(c.usbTethered()) << QString::number(c.usbRetryAt().has_value());
  return parts.join(QChar(0));
}

// Serves two checks: whether an open switcher is still right, and as a part of builtKey(). It
// holds the active id, so choosing another device rebuilds the card even while the switcher is
// open.
QString ConnectionBlock::switcherList(const QList<ConnDevice>& connected) const {
  QStringList parts{activeId_.value_or(QString())};
  for (const ConnDevice& d : connected)
    parts << d.id << d.name << (controller_ ? ConnModel::status(*controller_, d) : QString());
  return parts.join(QChar(0));
}

// Asks the controller's present sessions, because the list captured by the switcher may be older.
bool ConnectionBlock::isConnected(const QString& id) const {
  if (!controller_) return false;
  const auto sessions = controller_->sessions();
  return std::any_of(sessions.begin(), sessions.end(), [&](const SessionInfo& s) { return s.id == id; });
}

void ConnectionBlock::openWindow() {
  if (controller_) showConnectionWindow(this, controller_);
}

void ConnectionBlock::keyPressEvent(QKeyEvent* e) {
  // The keyboard's way to do what a tap on the card does; the block takes Tab focus for it. Other
  // keys go to QWidget, which leaves them to the parent.
  if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space) {
    openWindow();
    return;
  }
  QWidget::keyPressEvent(e);
}

QWidget* makeConnectionCard(DashboardController* controller, std::optional<QString> activeDeviceId,
                            std::function<void(const QString&)> onSelectDevice, QWidget* parent) {
  // The caller gets the prompter, not the block, and reaches the block through
  // connectionBlockOf(). The prompter is also the context of the connection to the shared
  // notifier, so that connection ends when the prompter is destroyed.
  auto* block = new ConnectionBlock(controller, std::move(activeDeviceId), std::move(onSelectDevice));
  auto* prompter = new PairPrompter(controller, block, [] { return ConnectionWindow::isOpen(); }, parent);
  QObject::connect(&ConnectionWindow::open(), &WindowOpenNotifier::changed, prompter,
                   [prompter] { prompter->onWindowOpenChanged(); });
  return prompter;
}

ConnectionBlock* connectionBlockOf(QWidget* card) { return card ? card->findChild<ConnectionBlock*>() : nullptr; }

}  // namespace app
