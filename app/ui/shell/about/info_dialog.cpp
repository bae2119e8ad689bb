/*
 * Builds the body of the information dialog and shows it in a modal frame. The constructor lays
 * out the rows, calls applyFacts() with the initial facts and then spawns readFacts(), a coroutine
 * that waits for the real ones and applies them again. Tap handlers read facts_ at the moment of
 * the tap, so they act on whatever has arrived by then. showQelInfoDialog() puts the dialog in its
 * frame and waits until the route is done.
 */
#include "app/ui/shell/about/info_dialog.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include <memory>

#include "app/common/async.h"
#include "app/common/clock.h"
#include "app/common/ui_language.h"
#include "app/services/desktop/shell/url_opener.h"
#include "app/services/web/service_settings.h"
#include "app/ui/kit/glyph_icons.h"
#include "app/ui/kit/logo.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/motion/feedback/qel_press.h"
#include "app/ui/shell/about/about_widgets.h"
#include "app/ui/shell/modal_dialog_frame.h"
#include "app/ui/shell/toast.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {
namespace {

constexpr char32_t kGlobeGlyph = 0xE366;
constexpr char32_t kMailGlyph = 0xE3C4;
constexpr char32_t kReportGlyph = 0xEF04;
constexpr int kLinkIcon = 15;
constexpr int kLinkGap = 9;

// While this holds a function, readFacts() uses it as the source in place of programFacts().
InfoDialog::FactsReader gReader;

QColor ink() { return QelColors::light ? QColor(Qt::black) : QColor(Qt::white); }

// The program's own facts: the version Qt was given by the main program and the service
// settings, read off the event loop.
QCoro::Task<InfoFacts> programFacts() {
  InfoFacts f;
  const QString v = QCoreApplication::applicationVersion();
  // An empty version is not stored: versionText() would show it as a bare "v", while an unset one
  // gives "v…".
  if (!v.isEmpty()) f.version = v;
  auto reading = ServiceSettings::loadOffLoop();
  const ServiceSettings settings = co_await std::move(reading);
  f.siteName = settings.webSiteName;
  f.siteUrl = settings.webSiteUrl;
  f.supportEmail = settings.supportEmail;
  co_return f;
}

// The version in a fully rounded outlined pill.
class VersionPill : public QWidget {
 public:
  explicit VersionPill(QWidget* parent = nullptr) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  void setText(const QString& t) {
    text_ = t;
    updateGeometry();
    update();
  }
  QString text() const { return text_; }
  QSize sizeHint() const override {
    const QFontMetrics m(font());
    // The text counts for at most 240 pixels and paintEvent() elides what does not fit. A text 40
    // wide asks for 40 + 20 + 2 = 62.
    return {std::min(m.horizontalAdvance(text_), 240) + 2 * kSide + 2, m.height() + 2 * kTop};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A pen one pixel wide is centred on its path, so the half-pixel inset puts the outline on
    // whole pixels and inside the widget.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(QelColors::glassBorder(), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    p.setPen(QelColors::textBody());
    p.setFont(font());
    const QRect inner = rect().adjusted(kSide, 0, -kSide, 0);
    p.drawText(inner, Qt::AlignCenter, QFontMetrics(font()).elidedText(text_, Qt::ElideRight, inner.width()));
  }

 private:
  static constexpr int kSide = 10;
  static constexpr int kTop = 3;
  QString text_;
};

// An icon (not tappable) and, after it, a tap area around the text.
struct LinkRow {
  QWidget* row;
  PressRippleArea* area;
  QelElidedText* text;
};

LinkRow linkRow(char32_t glyph, const QString& text, const QColor& colour) {
  // Made without a parent: the caller has to add it to a layout, which gives it one.
  auto* row = new QWidget;
  auto* lay = new QHBoxLayout(row);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(kLinkGap);
  lay->addWidget(new QelIcon(StockIcon{glyph}, kLinkIcon, colour), 0, Qt::AlignVCenter);
  // One line: an address from the settings never grows the dialog.
  auto* label = new QelElidedText(text, QelType::body(12.5).font(), colour, 1);
  auto* area = new PressRippleArea(label);
  area->setCursor(Qt::PointingHandCursor);
  // The Tab key can reach the link, while the policy does not take focus on a click.
  area->setFocusPolicy(Qt::TabFocus);
  lay->addWidget(area, 1);
  return {row, area, label};
}

}  // namespace

QString InfoDialog::title() { return app::tr(QStringLiteral("Thông tin"), QStringLiteral("Info")); }

// The language is picked at the call and the constructor keeps the result in a label, so a later
// change of language does not reach that label.
QString InfoDialog::description() {
  return app::tr(QStringLiteral("Biến điện thoại / tablet Android thành màn hình phụ và camera cho PC Windows, độ trễ "
                                "thấp qua Wi-Fi, Wi-Fi Direct hoặc cáp USB."),
                 QStringLiteral("Turn an Android phone / tablet into a second screen and camera for your Windows PC, "
                                "with low latency over Wi-Fi, Wi-Fi Direct or USB."));
}

QString InfoDialog::reportText() {
  return app::tr(QStringLiteral("Báo lỗi + gửi log"), QStringLiteral("Report a problem + send logs"));
}

QString InfoDialog::tipsHeading() { return app::tr(QStringLiteral("Hình giật hoặc trễ?"), QStringLiteral("Stuttering or lag?")); }

// The constructor makes one bulleted row for each entry, so a tip can be added or removed here
// alone.
QStringList InfoDialog::tips() {
  return {
      app::tr(QStringLiteral("Cập nhật driver card đồ hoạ (NVIDIA, AMD, Intel) lên bản mới nhất từ trang của hãng."),
              QStringLiteral("Update your graphics driver (NVIDIA, AMD, Intel) to the latest version from the "
                             "vendor’s site.")),
      app::tr(QStringLiteral("Cập nhật BIOS mainboard / laptop lên bản mới nhất. Máy Intel Core Ultra 200S bật XMP RAM "
                             "tốc độ cao có thể làm mã hoá bằng card Intel rất chậm; BIOS mới thường sửa được, nếu "
                             "chưa thì thử hạ tốc độ XMP."),
              QStringLiteral("Update your motherboard / laptop BIOS to the latest version. On Intel Core Ultra 200S "
                             "PCs, high-speed XMP RAM can make Intel graphics encoding very slow; a newer BIOS usually "
                             "fixes it, otherwise try a lower XMP speed.")),
      app::tr(QStringLiteral("Wi-Fi: để PC và tablet cùng một mạng 5 GHz, hoặc dùng cáp USB cho ổn định nhất."),
              QStringLiteral("Wi-Fi: keep the PC and tablet on the same 5 GHz network, or use a USB cable for the most "
                             "stable link.")),
  };
}

QString InfoDialog::versionText(const std::optional<QString>& version) {
  return version ? QStringLiteral("v") + *version : QStringLiteral("v…");
}

// Hands back the reader it replaces so that the caller can restore it afterwards. The new one
// serves dialogs built after the call; a read already started goes on with its own copy.
InfoDialog::FactsReader InfoDialog::useFactsReader(FactsReader reader) {
  FactsReader was = std::move(gReader);
  gReader = std::move(reader);
  return was;
}

InfoDialog::InfoDialog(std::function<void()> reportAction, QWidget* parent)
    : QWidget(parent), reportAction_(std::move(reportAction)) {
  setObjectName(QStringLiteral("info-dialog"));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(12);

  // The mark, the product's name and the version.
  auto* head = new QVBoxLayout;
  head->setSpacing(6);
  auto* logo = new QelLogo(30, ink());
  head->addWidget(logo, 0, Qt::AlignHCenter);
  head->addWidget(new ParagraphText(QStringLiteral("QEL Second Screen & Camera"), QelType::body(12.5).font(),
                                    QelColors::textBody(), 1.4, Qt::AlignHCenter));
  auto* pill = new VersionPill;
  pill->setFont(QelType::mono(10, QelColors::textBody()).font());
  pill->setObjectName(QStringLiteral("info-version"));
  // VersionPill is local to this file, so applyFacts() and shownVersion() cast this member back to
  // it. Nothing of another type may be stored here.
  versionPill_ = pill;
  head->addWidget(pill, 0, Qt::AlignHCenter);
  col->addLayout(head);

  col->addWidget(new ParagraphText(description(), QelType::body(12).font(), QelColors::textBody(), 1.55));
  col->addWidget(new GlassRule);

  // The web and mail rows start with no text; applyFacts() fills them and decides whether they are
  // visible.
  const LinkRow web = linkRow(kGlobeGlyph, QString(), ink());
  web.area->setObjectName(QStringLiteral("info-web"));
  web.area->setOnTap([this] {
    // Only a web page: a setting never opens a file or starts a program.
    const QString scheme = facts_.siteUrl.scheme().toLower();
    // An empty or relative address stops here as well, since its scheme is empty.
    if (!facts_.siteUrl.isValid() || (scheme != u"https" && scheme != u"http")) return;
    if (UrlOpener::current().open(facts_.siteUrl)) return;
    // No browser took it: the address, to type in by hand.
    const QString address = facts_.siteUrl.toDisplayString();
    QelToast::show(this, app::tr(QStringLiteral("Không mở được trình duyệt — địa chỉ trang: ") + address,
                                 QStringLiteral("No browser opened — the page's address is ") + address));
  });
  web_ = web.area;
  webText_ = web.text;
  col->addWidget(web.row);
  const LinkRow mail = linkRow(kMailGlyph, QString(), ink());
  mail.area->setObjectName(QStringLiteral("info-mail"));
  mail.area->setOnTap([this] {
    if (facts_.supportEmail.isEmpty()) return;
    QUrl url;
    url.setScheme(QStringLiteral("mailto"));
    // Set as a path and not parsed as part of a string, so a question mark in the address stays in
    // the path and does not begin a query.
    url.setPath(facts_.supportEmail);
    if (UrlOpener::current().open(url)) return;
    QelToast::show(this, app::tr(QStringLiteral("Không mở được chương trình thư — địa chỉ hỗ trợ: ") + facts_.supportEmail,
                                 QStringLiteral("No mail program opened — the support address is ") + facts_.supportEmail));
  });
  mail_ = mail.area;
  mailText_ = mail.text;
  col->addWidget(mail.row);
  const LinkRow report = linkRow(kReportGlyph, reportText(), ink());
  report.area->setObjectName(QStringLiteral("info-report"));
  report.area->setOnTap([this] { openReport(); });
  report_ = report.area;
  col->addWidget(report.row);

  col->addWidget(new GlassRule);
  col->addWidget(new ParagraphText(tipsHeading(), QelType::body(12.5, 600).font(), QelColors::textTitle(), 1.4));
  for (const QString& tip : tips()) {
    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    // Same font size and line height as the tip, so with both rows starting at the top the bullet
    // sits level with the tip's first line.
    auto* bullet = new ParagraphText(QStringLiteral("·  "), QelType::body(12).font(), QelColors::textMuted(), 1.5);
    bullet->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    // A fixed width makes the tip's wrapped lines align beside the bullet and not under it. The
    // extra pixel keeps rounding from wrapping the bullet's own text.
    bullet->setFixedWidth(QFontMetrics(QelType::body(12).font()).horizontalAdvance(QStringLiteral("·  ")) + 1);
    row->addWidget(bullet, 0, Qt::AlignTop);
    row->addWidget(new ParagraphText(tip, QelType::body(12).font(), QelColors::textBody(), 1.5), 1);
    col->addLayout(row);
  }
  col->addWidget(new ParagraphText(
      app::tr(QStringLiteral("QEL dùng các thành phần mã nguồn mở; xem Giấy phép trong Cài đặt."),
              QStringLiteral("QEL uses open-source components; see Licenses in Settings.")),
      QelType::body(10.5).font(), QelColors::textMuted(), 1.4));

  applyFacts();
  // A QCoro task starts running as soon as it is called, so every widget that readFacts() reaches
  // through applyFacts() has to exist by this line.
  spawn(readFacts(), [](const QString&) {});
}

InfoDialog::~InfoDialog() = default;

QString InfoDialog::shownVersion() const { return static_cast<VersionPill*>(versionPill_)->text(); }

void InfoDialog::applyFacts() {
  static_cast<VersionPill*>(versionPill_)->setText(versionText(facts_.version));
  webText_->setText(facts_.siteName);
  mailText_->setText(facts_.supportEmail);
  // The tap area's parent is the row made in linkRow(), so hiding it takes the icon along and
  // leaves no empty line in the column.
  web_->parentWidget()->setVisible(!facts_.siteName.isEmpty());
  mail_->parentWidget()->setVisible(!facts_.supportEmail.isEmpty());
}

QCoro::Task<void> InfoDialog::readFacts() {
  // The dialog can be deleted during the wait, which turns this pointer null. Past the co_await no
  // member may be touched until it has been checked.
  QPointer<InfoDialog> self(this);
  // The copy lives in this coroutine's frame, so a reader that is itself a coroutine lambda keeps
  // its captures through the wait, even if useFactsReader() replaces gReader meanwhile.
  FactsReader reader = gReader;
  auto reading = reader ? reader() : programFacts();
  InfoFacts facts = co_await std::move(reading);
  // Closed meanwhile: nothing to show them in.
  if (!self) co_return;
  facts_ = std::move(facts);
  applyFacts();
}

void InfoDialog::openReport() {
  // The action runs once this dialog is off the screen.
  auto action = reportAction_;
  if (QelModalRoute* route = QelModalRoute::of(this)) {
    // A second tap while the dialog is closing finds the route already popped and stops, so the
    // action does not run twice.
    if (route->popped()) return;
    route->pop();
  }
  // Uses the local copy, because the dialog and its member may be gone after the pop. Without a
  // route round the dialog the action runs straight away, and an empty one is skipped.
  if (action) action();
}

// Takes its parameters by value, since a coroutine can outlive the references its caller passes. A
// context that is already gone ends it before anything is built.
QCoro::Task<void> showQelInfoDialog(QPointer<QWidget> context, std::function<void()> reportAction) {
  if (!context) co_return;
  auto* frame = new ModalDialogFrame(QStringLiteral("info"), InfoDialog::title(), new InfoDialog(std::move(reportAction)),
                                     InfoDialog::kMaxWidth);
  auto shown = QelModalRoute::showAndWait(context->window(), frame, true);
  co_await std::move(shown);
}

}  // namespace app::ui
