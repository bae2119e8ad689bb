/*
 * Formats the panel's gain and bit rate texts, and builds a drop-down row for a PC audio device
 * and a status line. The device row fills its drop-down from pcDeviceOptions() once, when built,
 * and reports each choice through a callback. The shown choice comes separately through
 * setSelected(), which uses the same "no value means Auto" rule as the options.
 */
#include "app/ui/audio/panel/audio_panel_rows.h"

#include <QHBoxLayout>

#include <cmath>

#include "app/common/ui_language.h"
#include "app/l10n/bidi.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/controls/qel_dropdown.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/kit/surfaces/labels.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {
namespace {

constexpr char32_t kRefreshGlyph = 0xE514;

}  // namespace

// 48000 Hz, 16 bits and 2 channels give 1,536,000 bits per second, shown as "1,5". The first
// factor is made a double so the product cannot overflow an int.
QString pcmMbps(int sampleRate, int bits, int channels) {
  const double mbps = double(sampleRate) * bits * channels / 1'000'000.0;
  return QString::number(mbps, 'f', 1).replace(QLatin1Char('.'), QLatin1Char(','));
}

QString gainDbText(double db) {
  // Rounds before the sign is chosen, so 0.4 and -0.4 both read "0 dB" without a sign. NaN and
  // infinity have no usable lround() result and are shown as 0.
  const long rounded = std::isfinite(db) ? std::lround(db) : 0;
  return (rounded > 0 ? QStringLiteral("+") : QString()) + QString::number(rounded) + QStringLiteral(" dB");
}

QList<QPair<QVariant, QString>> pcDeviceOptions(const QList<AudioDevice>& devices) {
  QList<QPair<QVariant, QString>> out{
      {QVariant(), app::tr(QStringLiteral("Tự động (mặc định Windows)"), QStringLiteral("Auto (Windows default)"))}};
  const QString suffix = app::tr(QStringLiteral(" (mặc định)"), QStringLiteral(" (default)"));
  // The name is isolated before the suffix is joined, so a right-to-left device name does not pull
  // "(default)" out of place.
  for (const AudioDevice& d : devices) out.append({d.id, d.isDefault ? app::isolated(d.name) + suffix : d.name});
  return out;
}

// An id that is no longer listed gives the same empty value as no selection, so the row falls back
// to showing Auto.
QVariant pcDeviceValue(const QList<AudioDevice>& devices, const std::optional<QString>& selected) {
  if (!selected) return {};
  for (const AudioDevice& d : devices)
    if (d.id == *selected) return d.id;
  return {};
}

PcDeviceRow::PcDeviceRow(const QString& label, const QList<AudioDevice>& devices, std::function<void()> onRefresh,
                         std::function<void(std::optional<QString>)> onSelect, QWidget* parent)
    : QWidget(parent) {
  setMinimumHeight(36);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  label_ = new QelElidedText(label, app::QelType::body(13).font(), app::QelColors::textTitle());
  label_->setFixedWidth(kLabelWidth);
  row->addWidget(label_);
  QelDropdownPill::Settings settings;
  settings.expand = true;
  settings.minWidth = 0;
  settings.maxWidth = QWIDGETSIZE_MAX;
  // The pill starts without a value, which shows as Auto until setSelected() is called.
  pill_ = new QelDropdownPill(
      {}, pcDeviceOptions(devices),
      [onSelect = std::move(onSelect)](const QVariant& v) {
        if (!onSelect) return;
        // The Auto entry carries an invalid QVariant; it and an empty id both reach the callback
        // as nullopt.
        if (!v.isValid() || v.toString().isEmpty())
          onSelect(std::nullopt);
        else
          onSelect(v.toString());
      },
      settings);
  pill_->setAccessibleName(label);
  row->addWidget(pill_, 1);
  row->addSpacing(4);
  refresh_ = new HoverIconButton(StockIcon{kRefreshGlyph}, 15, app::QelColors::textMuted(), std::move(onRefresh),
                                 app::tr(QStringLiteral("Làm mới danh sách"), QStringLiteral("Refresh list")), 28);
  row->addWidget(refresh_);
}

// Changes only the shown value, not the entries, so the list passed here should be the one the row
// was built with.
void PcDeviceRow::setSelected(const QList<AudioDevice>& devices, const std::optional<QString>& selected) {
  pill_->setValue(pcDeviceValue(devices, selected));
}

AudioStatusLine::AudioStatusLine(const QString& text, std::optional<StockIcon> icon, const QColor& colour,
                                 const QString& info, QWidget* parent)
    : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 4, 0, 4);
  row->setSpacing(6);
  // Icon and info tip are aligned to the top so they stay beside the first line when the text
  // wraps to two.
  if (icon) row->addWidget(new QelIcon(*icon, 14, colour), 0, Qt::AlignTop);
  text_ = new QelElidedText(text, app::QelType::body(12).font(), colour, 2);
  row->addWidget(text_, 1);
  if (!info.isEmpty()) row->addWidget(new QelInfoTip(info), 0, Qt::AlignTop);
}

}  // namespace app::ui
