#pragma once
// The small views the connection card, the connection window and the tray flyout share: the pill
// button, the round device avatar, the three route lamps, a section title row and a view that
// rebuilds itself every second while it is told to.
#include "app/common/clock.h"
#include "app/link/transport/transport.h"
#include "app/ui/kit/buttons/qel_button.h"

#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;

namespace app {

class QelSpinner;

enum class ConnButtonKind { primary, secondary, danger };

// A pill button; large stretches it to the full width. Without an action it is faded and off.
class ConnButton : public ui::QelButton {
  Q_OBJECT
 public:
  ConnButton(const QString& label, std::function<void()> onPressed, ConnButtonKind kind = ConnButtonKind::primary,
             std::optional<ui::StockIcon> icon = std::nullopt, bool large = false, QWidget* parent = nullptr);
};

// A circle in the chip colour with a tablet icon, a spinner while busy and a red dot while the
// device streams.
class ConnAvatar : public QWidget {
  Q_OBJECT
 public:
  ConnAvatar(int size, bool busy, bool streaming, bool dim, QWidget* parent = nullptr);

  bool busy() const { return busy_; }
  bool streaming() const { return streaming_; }
  bool dim() const { return dim_; }
  // Whether the red dot is drawn.
  bool showsDot() const { return streaming_ && !busy_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  int size_;
  bool busy_, streaming_, dim_;
  QelSpinner* spinner_ = nullptr;
};

// USB, Wi-Fi Direct and Wi-Fi, in that order: lit when in use, faded when unavailable.
class RouteLamps : public QWidget {
  Q_OBJECT
 public:
  enum class Lamp { inUse, available, unavailable };
  static constexpr int kGap = 3;
  static constexpr double kUnavailableOpacity = 0.3;

  RouteLamps(QSet<TransportKind> available, std::optional<TransportKind> inUse, int size = 12,
             QWidget* parent = nullptr);

  // The state of each lamp in the fixed order USB, Wi-Fi Direct, Wi-Fi.
  static QList<Lamp> lamps(const QSet<TransportKind>& available, std::optional<TransportKind> inUse);
  // "USB: available, Wi-Fi Direct: unavailable, Wi-Fi: in use" in the interface's language.
  static QString describe(const QSet<TransportKind>& available, std::optional<TransportKind> inUse);

  QList<Lamp> lamps() const { return lamps(available_, inUse_); }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QSet<TransportKind> available_;
  std::optional<TransportKind> inUse_;
  int size_;
};

// A title, its count when above 0, a flexible gap and a side text.
class ConnSection : public QWidget {
  Q_OBJECT
 public:
  ConnSection(const QString& title, std::optional<int> count = std::nullopt,
              std::optional<QString> trailing = std::nullopt, int top = 14, QWidget* parent = nullptr);
  QString title() const { return title_; }
  // The count label, null when no count is shown.
  QLabel* countLabel() const { return count_; }

 private:
  QString title_;
  QLabel* count_ = nullptr;
};

// Holds what its builder makes; while ticking it builds it again every second.
class Ticking : public QWidget {
  Q_OBJECT
 public:
  static constexpr qint64 kPeriodMs = 1000;

  Ticking(std::function<QWidget*()> builder, bool ticking, Clock& clock, QWidget* parent = nullptr);
  ~Ticking() override;

  void setTicking(bool on);
  bool ticking() const { return static_cast<bool>(timer_); }
  QWidget* content() const { return content_; }
  // Builds the content again now.
  void rebuild();

 private:
  std::function<QWidget*()> builder_;
  Clock& clock_;
  QWidget* content_ = nullptr;
  std::unique_ptr<TimerHandle> timer_;
};

// A plain-text label in a text style; texts from devices never read as markup.
QLabel* connLabel(const QString& text, qreal size, int weight, const QColor& colour, QWidget* parent = nullptr);
// One glyph of the kit in a square of side pixels, in a colour looked up when painting.
QWidget* connGlyph(const QString& name, int side, std::function<QColor()> colour, QWidget* parent = nullptr);

}  // namespace app
