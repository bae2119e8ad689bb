#pragma once
// A mode's settings column of keyed rows with a folded-away section of its own rows. Each pass
// (fill) asks for the rows it shows; rows are named by the first part of their key, the
// section's rows under "advanced/". A control's action that notifies during a pass gets one
// more pass after it.
//
// Lifetime: the rows live in the panel; advanced is set by the subclass to the section's rows
// and goes with the section.
#include <QPointer>
#include <QStringList>
#include <QWidget>

namespace app::ui {

class KeyedRows;

class KeyedPanel : public QWidget {
  Q_OBJECT
 public:
  // What separates the parts of a row's key.
  static constexpr QChar kSep{0x1F};

  explicit KeyedPanel(QWidget* parent = nullptr);

  // The rows now shown, by name (the advanced section's own rows under "advanced/").
  QWidget* row(const QString& key) const;
  QStringList rowKeys() const;

 protected:
  // Runs fill between the rows' begin and end; the subclass calls it once it is made.
  void rebuild();
  virtual void fill() = 0;

  KeyedRows* rows_;
  QPointer<KeyedRows> advanced_;

 private:
  bool building_ = false;
  bool again_ = false;
};

}  // namespace app::ui
