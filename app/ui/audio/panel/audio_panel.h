#pragma once
// The Audio mode's settings column: the microphone gain, the virtual microphone's Windows input
// volume, the shared output volume and the PC-side noise suppression, and, folded away, the PC
// source of the streamed sound, the microphone monitor output, the device's microphone and output
// choices, the stream format and the echo cancellation. Every control acts at once through the
// controller. It keeps only the device-side microphone and output choices, for its own life;
// everything else is read from the controller on every change. Rows keep their widgets across
// passes while their content stays, so a drag or an open menu survives a change.
//
// Lifetime: made by the host screen's audio mode with the controller, which outlives it.
#include <QPointer>
#include <QStringList>
#include <QWidget>

namespace app {
class DashboardController;
}

namespace app::ui {

class KeyedRows;

class AudioPanel : public QWidget {
  Q_OBJECT
 public:
  explicit AudioPanel(DashboardController& controller, QWidget* parent = nullptr);
  ~AudioPanel() override;

  // The rows now shown, by name (the advanced section's own rows under "advanced/").
  QWidget* row(const QString& key) const;
  QStringList rowKeys() const;
  QString deviceMic() const { return deviceMic_; }
  QString deviceOutput() const { return deviceOutput_; }

 private:
  void rebuild();
  void levelRows();
  void advancedRows();

  DashboardController& controller_;
  KeyedRows* rows_;
  QPointer<KeyedRows> advanced_;
  QString deviceMic_ = QStringLiteral("mic_main");
  QString deviceOutput_ = QStringLiteral("speaker");
  bool building_ = false;
  bool again_ = false;
};

}  // namespace app::ui
