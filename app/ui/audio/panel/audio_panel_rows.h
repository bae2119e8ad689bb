#pragma once
// The audio panel's own rows and texts: the PC device row (label, drop-down with "Auto" first,
// refresh button), the texts it shows for the gain and the stream's bit rate, and the wrapped
// status line with an optional icon.
#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <optional>

#include "app/services/audio/audio_caster_client.h"
#include "app/ui/kit/glyph_icons.h"

namespace app::ui {

class HoverIconButton;
class QelDropdownPill;
class QelElidedText;

// Rate x bits x channels / 1,000,000 with one decimal and a decimal comma: "1,5".
QString pcmMbps(int sampleRate, int bits, int channels);
// The gain read-out: "+6 dB", "0 dB", "-4 dB".
QString gainDbText(double db);

// The drop-down's entries: "Auto (Windows default)" with no value, then each device by id with
// its name and " (default)" for the Windows default.
QList<QPair<QVariant, QString>> pcDeviceOptions(const QList<AudioDevice>& devices);
// The selected id when a listed device has it, else none (Auto).
QVariant pcDeviceValue(const QList<AudioDevice>& devices, const std::optional<QString>& selected);

class PcDeviceRow : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kLabelWidth = 104;
  PcDeviceRow(const QString& label, const QList<AudioDevice>& devices, std::function<void()> onRefresh,
              std::function<void(std::optional<QString>)> onSelect, QWidget* parent = nullptr);

  void setSelected(const QList<AudioDevice>& devices, const std::optional<QString>& selected);
  QelDropdownPill* dropdown() const { return pill_; }
  HoverIconButton* refreshButton() const { return refresh_; }
  QelElidedText* labelView() const { return label_; }

 private:
  QelElidedText* label_;
  QelDropdownPill* pill_;
  HoverIconButton* refresh_;
};

// A line of muted text of at most two lines, after an icon when one is given.
class AudioStatusLine : public QWidget {
  Q_OBJECT
 public:
  AudioStatusLine(const QString& text, std::optional<StockIcon> icon, const QColor& colour, const QString& info = {},
                  QWidget* parent = nullptr);
  QelElidedText* textView() const { return text_; }

 private:
  QelElidedText* text_;
};

}  // namespace app::ui
