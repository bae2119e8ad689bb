/*
 * Builds a fixed-width card once and afterwards changes just its contents. The constructor creates
 * the header, a grid of three rows by four figures and a footer, then connects the meter's changed
 * signal to refresh() and runs refresh() once itself, so the card is filled before the first
 * sample. refresh() reads the meter's three statistics and rewrites text, font and colour in the
 * existing labels. text() and footer() read those labels back, so they report what is displayed
 * and not what the meter holds now. A missing or destroyed meter is allowed throughout.
 */
#include "app/ui/shell/status/throughput_overlay.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "app/common/ui_language.h"
#include "app/services/links/throughput_meter.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/glyph_icons.h"
#include "app/ui/kit/surfaces/glass_card.h"
#include "app/ui/kit/surfaces/labels.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {
namespace {

constexpr char32_t kCloseGlyph = 0xE16A;
constexpr char32_t kResetGlyph = 0xE531;
constexpr int kDot = 7;

// The size is set again after the factory call, so the style carries exactly the size asked for,
// fractions such as 10.5 included, whatever the factory made of it.
QelTextStyle mono(qreal size, const QColor& colour, int weight = 500) {
  QelTextStyle s = app::QelType::mono(size, colour, weight);
  s.size = size;
  return s;
}

// Starts from the label's own palette and replaces one role, so its other colours stay. The text
// is not touched, which lets refresh() set text and style separately.
void restyle(QLabel* label, const QelTextStyle& style) {
  label->setFont(style.font());
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, style.color);
  label->setPalette(pal);
}

// Holds a function instead of a colour and calls it on each paint. A change of state or theme
// therefore needs just an update(), but whatever the function captures must live as long as the
// dot, and the function must not be empty.
class Dot : public QWidget {
 public:
  explicit Dot(std::function<QColor()> colour) : colour_(std::move(colour)) { setFixedSize(kDot, kDot); }
  QColor colour() const { return colour_(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colour_());
    p.drawEllipse(QRectF(rect()));
  }

 private:
  std::function<QColor()> colour_;
};

// Returned without a parent; the layout it is added to gives it one. The fill needs
// autoFillBackground, because a plain child widget does not paint its Window colour by itself. The
// colour is read once, when the line is made.
QWidget* divider() {
  auto* line = new QWidget;
  line->setFixedHeight(1);
  line->setAutoFillBackground(true);
  QPalette pal = line->palette();
  pal.setColor(QPalette::Window, app::QelColors::glassBorder());
  line->setPalette(pal);
  return line;
}

struct RowLook {
  QColor dot;
  qreal size;
  int weight;
};

// Called while building and again on each refresh, so the colours are those current at that
// moment. Row 2, the total, falls to the default branch with its larger, bolder type.
RowLook rowLook(int row) {
  switch (row) {
    case 0: return {app::QelColors::accent(), 11, 500};
    case 1: return {app::QelColors::textBody(), 11, 500};
    default: return {app::QelColors::accent(), 12, 600};
  }
}

}  // namespace

// meter may be null: no connection is made then, and the table shows an empty statistic. refresh()
// writes to the cells, both footer labels and the live dot, so all of them must exist before the
// connection and the call at the end.
ThroughputOverlay::ThroughputOverlay(ThroughputMeter* meter, std::function<void()> close, QWidget* parent)
    : QWidget(parent), meter_(meter) {
  setObjectName(QStringLiteral("throughput-overlay"));
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(0, 0, 0, 0);
  header->setSpacing(8);
  header->addWidget(new QelGlyphBox(QStringLiteral("gauge"), 15, [] { return app::QelColors::textTitle(); }));
  auto* heading = plainTextLabel(app::tr(QStringLiteral("Băng thông I/O (Mbps)"), QStringLiteral("I/O bandwidth (Mbps)")),
                                 app::QelType::heading(13).font(), app::QelColors::textTitle(), false);
  heading->setMinimumWidth(0);
  header->addWidget(heading, 0);
  // The colour is decided at paint time from liveDotOn(); refresh() asks for the repaint.
  liveDot_ = new Dot([this] { return liveDotOn() ? app::QelColors::accent() : app::QelColors::textMuted(); });
  header->addWidget(liveDot_, 0, Qt::AlignVCenter);
  header->addStretch(1);
  reset_ = new HoverIconButton(StockIcon{kResetGlyph}, 15, app::QelColors::textBody(),
                               [this] {
                                 // Tested on each click, since the meter can be gone by then. The
                                 // table is not redrawn from here; it follows the meter's changed
                                 // signal.
                                 if (meter_) meter_->reset();
                               },
                               app::tr(QStringLiteral("Đặt lại min/avg/max"), QStringLiteral("Reset min/avg/max")), 26);
  reset_->setObjectName(QStringLiteral("throughput-reset"));
  header->addWidget(reset_);
  close_ = new HoverIconButton(StockIcon{kCloseGlyph}, 15, app::QelColors::textBody(), std::move(close),
                               app::tr(QStringLiteral("Đóng"), QStringLiteral("Close")), 26);
  close_->setObjectName(QStringLiteral("throughput-close"));
  header->addWidget(close_);
  column->addLayout(header);
  column->addWidget(divider());

  auto* grid = new QGridLayout;
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(6);
  grid->setVerticalSpacing(5);
  grid->setColumnStretch(0, 3);
  // With stretch 3 for the names and 2 for each of the four figures, the name column aims at 3 of
  // 11 parts of the width.
  for (int c = 1; c <= 4; ++c) grid->setColumnStretch(c, 2);
  const QStringList titles{app::tr(QStringLiteral("Hiện"), QStringLiteral("Show")), QStringLiteral("Min"),
                           QStringLiteral("TB"), QStringLiteral("Max")};
  for (int c = 0; c < 4; ++c) {
    auto* title = plainTextLabel(titles[c], mono(11, app::QelColors::textMuted()).font(), app::QelColors::textMuted(), false);
    title->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Shifted by one, because column 0 holds the row names and has no title.
    grid->addWidget(title, 0, c + 1);
  }
  const QStringList names{app::tr(QStringLiteral("TX màn+trỏ"), QStringLiteral("TX screen+cursor")),
                          QStringLiteral("RX camera"), app::tr(QStringLiteral("Tổng"), QStringLiteral("Total"))};
  for (int r = 0; r < 3; ++r) {
    const RowLook look = rowLook(r);
    // Rows 0 and 1 go to grid rows 1 and 2, the total to grid row 4. Grid row 3 stays free for the
    // divider added after the loop.
    const int gridRow = r < 2 ? r + 1 : 4;
    auto* nameBox = new QWidget;
    auto* nameRow = new QHBoxLayout(nameBox);
    nameRow->setContentsMargins(0, 0, 0, 0);
    nameRow->setSpacing(6);
    // r is captured by value, as the function runs long after the loop has ended.
    nameRow->addWidget(new Dot([r] { return rowLook(r).dot; }), 0, Qt::AlignVCenter);
    auto* name = plainTextLabel(names[r], mono(look.size, app::QelColors::textTitle(), look.weight).font(),
                                app::QelColors::textTitle(), false);
    name->setMinimumWidth(0);
    nameRow->addWidget(name, 1);
    grid->addWidget(nameBox, gridRow, 0);
    for (int c = 0; c < 4; ++c) {
      // Made without text, font or colour; refresh() supplies all three.
      auto* cell = plainTextLabel({}, {}, {}, false);
      cell->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
      cell->setObjectName(QStringLiteral("throughput-cell-%1-%2").arg(r).arg(c));
      cells_[r][c] = cell;
      grid->addWidget(cell, gridRow, c + 1);
    }
  }
  grid->addWidget(divider(), 3, 0, 1, 5);
  column->addLayout(grid);

  auto* foot = new QHBoxLayout;
  foot->setContentsMargins(0, 0, 0, 0);
  foot->setSpacing(0);
  // The footer is split over two labels so that the verdict can have its own colour. The row has
  // no spacing, so the verdict texts bring their own leading space.
  footer_ = plainTextLabel({}, mono(10.5, app::QelColors::textMuted()).font(), app::QelColors::textMuted(), false);
  footer_->setObjectName(QStringLiteral("throughput-footer"));
  footer_->setMinimumWidth(0);
  foot->addWidget(footer_);
  verdict_ = plainTextLabel({}, mono(10.5, app::QelColors::textBody()).font(), app::QelColors::textBody(), false);
  verdict_->setObjectName(QStringLiteral("throughput-verdict"));
  foot->addWidget(verdict_);
  foot->addStretch(1);
  column->addLayout(foot);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  outer->setSpacing(0);
  outer->addWidget(new GlassCard(content, QMargins(16, 12, 16, 14), 18));
  // The 420 px include the margin of 8 on both sides, which leaves 404 for the card. The height is
  // left open, and the hosts take it from sizeHint().
  setFixedWidth(kWidth);

  if (meter_) connect(meter_, &ThroughputMeter::changed, this, &ThroughputOverlay::refresh);
  refresh();
}

QString ThroughputOverlay::cell(double mbps) { return QString::number(mbps, 'f', 1); }

// Only a missing value gives the dash; a measured 0 still reads "0.0".
QString ThroughputOverlay::cell(const std::optional<double>& mbps) {
  return mbps ? cell(*mbps) : QStringLiteral("—");
}

// A peak of 287.46 gives "Đỉnh tổng 287.5 / ~300.0 Mbps (USB 2.0)". The verdict is not part of
// this text; refresh() puts it in the second label.
QString ThroughputOverlay::footerText(std::optional<double> totalMax) {
  if (!totalMax)
    return app::tr(QStringLiteral("Bật stream ở setting cao nhất để đo…"),
                   QStringLiteral("Start a stream at the highest setting to measure…"));
  return QStringLiteral("Đỉnh tổng ") + cell(*totalMax) + QStringLiteral(" / ~") + cell(kCeilingMbps) +
         QStringLiteral(" Mbps (USB 2.0)");
}

bool ThroughputOverlay::liveDotOn() const { return meter_ && meter_->running(); }

// The indexes are not checked: row must be 0 to 2 and column 0 to 3.
QString ThroughputOverlay::text(int row, int column) const { return cells_[row][column]->text(); }

// Before a counted sample the verdict label is empty, so this is the hint alone.
QString ThroughputOverlay::footer() const { return footer_->text() + verdict_->text(); }

void ThroughputOverlay::refresh() {
  // Stands in for all three statistics when there is no meter. It is declared before the array
  // because the array keeps its address.
  const StreamStat empty;
  const StreamStat* stats[3] = {meter_ ? &meter_->tx() : &empty, meter_ ? &meter_->rx() : &empty,
                                meter_ ? &meter_->total() : &empty};
  for (int r = 0; r < 3; ++r) {
    const StreamStat& s = *stats[r];
    const RowLook look = rowLook(r);
    // Minimum and maximum mean nothing before the first counted sample and show a dash until then;
    // the current value and the mean are printed as numbers in either case.
    const bool counted = s.count > 0;
    const QString texts[4] = {cell(s.current), counted ? cell(s.min) : QStringLiteral("—"), cell(s.mean()),
                              counted ? cell(s.max) : QStringLiteral("—")};
    for (int c = 0; c < 4; ++c) {
      cells_[r][c]->setText(texts[c]);
      // The maximum takes the colour of the row's dot, so row 1 has it in body colour and rows 0
      // and 2 in accent.
      const QColor colour = c == 3 ? look.dot : (r == 2 ? app::QelColors::textTitle() : app::QelColors::textBody());
      restyle(cells_[r][c], mono(look.size, colour, look.weight));
    }
  }
  const StreamStat& total = *stats[2];
  // Decided by the count and not by the value, so a counted peak of 0 still appears as a peak. The
  // footer's text, its colour and the verdict all hang on this one optional.
  const std::optional<double> peak = total.count > 0 ? std::optional<double>(total.max) : std::nullopt;
  footer_->setText(footerText(peak));
  restyle(footer_, mono(10.5, peak ? app::QelColors::textBody() : app::QelColors::textMuted()));
  if (peak) {
    // Compares the unrounded peak: 300.04 is printed as "300.0" and still counts as over, while
    // exactly 300 does not.
    const bool over = overCeiling(*peak);
    verdict_->setText(over ? QStringLiteral(" ⚠ sát/vượt trần") : QStringLiteral(" ✓ còn dư"));
    restyle(verdict_, mono(10.5, over ? app::QelColors::textBody() : app::QelColors::accent()));
  } else {
    verdict_->clear();
  }
  verdict_->setVisible(peak.has_value());
  // The dot stores no colour, so a meter that started or stopped shows only after this repaint.
  liveDot_->update();
}

}  // namespace app::ui
