#pragma once
// The pill under the workspace: connected devices, the screen stream's frame rate, latency and
// resolution, and the switches of the two developer overlays. Retained: the host screen hands it
// new values on every change and it updates its items in place.
#include <QColor>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace app {
class DashboardController;
class QelJumpText;
}  // namespace app

class QLabel;

namespace app::ui {

class QelElidedText;

struct QelStatusValues {
  int devices = 0;
  std::optional<int> fps;
  std::optional<int> latencyMs;
  std::optional<QString> resolution;
  bool logOn = false;
  bool meterOn = false;

  bool operator==(const QelStatusValues&) const = default;
};

// The values the host screen reads off the controller: the sessions, the screen stream's figures,
// and its resolution or, without one, the camera's size when the device reported its modes.
QelStatusValues statusValuesOf(const DashboardController& controller);

// An icon switch of the bar: drawn in the accent while on, in the muted colour while off.
class StatusSwitch : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kSize = 24;
  StatusSwitch(QString glyph, std::function<void()> onTap, QWidget* parent = nullptr);
  void setOn(bool on, const QString& tooltip);
  bool isOn() const { return on_; }
  QColor colour() const;
  QSize sizeHint() const override { return {kSize, kSize}; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  QString glyph_;
  std::function<void()> onTap_;
  bool on_ = false;
  bool hovered_ = false;
  bool down_ = false;
};

class QelStatusBar : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 30;
  static constexpr int kEnd = 12;
  static constexpr int kDot = 7;

  QelStatusBar(std::function<void()> toggleLog, std::function<void()> toggleMeter, QWidget* parent = nullptr);

  void setValues(const QelStatusValues& values);
  const QelStatusValues& values() const { return values_; }

  // "Chưa kết nối" / "Not connected"; "{n} thiết bị"; "1 device", "{n} devices".
  static QString deviceText(int devices);
  // The value as shown: "—" when missing.
  static QString valueText(const std::optional<QString>& value);

  QString deviceLabel() const;
  QString fpsText() const;
  QString latencyText() const;
  QString resolutionText() const;
  QColor dotColour() const;
  StatusSwitch* meterSwitch() const { return meter_; }
  StatusSwitch* logSwitch() const { return log_; }

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  void apply();

  QelStatusValues values_;
  bool applied_ = false;
  QWidget* dot_;
  QLabel* devices_;
  QLabel* fpsLabel_;
  QLabel* fps_;
  QLabel* latencyLabel_;
  app::QelJumpText* latency_;
  app::QelJumpText* resolution_;
  StatusSwitch* meter_;
  StatusSwitch* log_;
};

}  // namespace app::ui
