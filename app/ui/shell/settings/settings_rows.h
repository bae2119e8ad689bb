#pragma once
// What the settings dialog is made of: a block (a section label over a card whose rows are
// parted by hairlines), a row of at least 40 with a label and a trailing view, a whole-row tap
// target, and a driver status row.
#include <QColor>
#include <QString>
#include <QWidget>

#include <functional>

#include "app/ui/kit/glyph_icons.h"

class QHBoxLayout;
class QVBoxLayout;

namespace app {
class PressRippleArea;
}

namespace app::ui {

class QelButton;
class QelElidedText;
class SectionLabel;

// One line (or lines) of plain text in a font of the kit, cut with an ellipsis.
QelElidedText* settingsText(const QString& text, qreal size, const QColor& colour, int weight = 400, int lines = 1);
// The dialog's small pill button (Allow, Re-enable, Restart, the driver toggle).
QelButton* settingsPill(const QString& label, std::function<void()> onTap, std::optional<StockIcon> icon = std::nullopt);

// The card of a block: rows in a column, a hairline between every two that are shown.
class SettingsCard : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kRadius = 12;
  explicit SettingsCard(QWidget* parent = nullptr);
  QVBoxLayout* rows() const { return rows_; }
  QColor hairline() const;

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  QVBoxLayout* rows_;
};

class SettingsBlock : public QWidget {
  Q_OBJECT
 public:
  SettingsBlock(const QString& title, const QString& info = {}, QWidget* parent = nullptr);
  QString title() const { return title_; }
  SectionLabel* label() const { return label_; }
  SettingsCard* card() const { return card_; }
  void add(QWidget* row);

 private:
  QString title_;
  SectionLabel* label_;
  SettingsCard* card_;
};

// A label (optionally followed by an info tip) and a trailing view at the right.
class SettingsRow : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMinHeight = 40;
  static constexpr int kIndent = 16;
  // indent: moved in by 16 with the label in the body colour.
  SettingsRow(const QString& label, QWidget* trailing, const QString& info = {}, bool indent = false,
              QWidget* parent = nullptr);
  // A row made of a left view of its own (several lines) and a trailing view.
  SettingsRow(QWidget* left, QWidget* trailing, QWidget* parent = nullptr);
  QelElidedText* label() const { return label_; }
  QWidget* trailing() const { return trailing_; }

 private:
  void init(QWidget* left, QWidget* trailing, const QString& info, int indent);

  QelElidedText* label_ = nullptr;
  QWidget* trailing_ = nullptr;
};

// The whole row is one tap target (Enter or Space while focused, too).
class SettingsTapRow : public QWidget {
  Q_OBJECT
 public:
  SettingsTapRow(const QString& label, std::function<void()> onTap, QWidget* trailing, QWidget* parent = nullptr);
  app::PressRippleArea* area() const { return area_; }
  SettingsRow* row() const { return row_; }
  void tap();

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  app::PressRippleArea* area_;
  SettingsRow* row_;
  std::function<void()> onTap_;
  bool hovered_ = false;
  bool focused_ = false;
};

// A driver: a dot 7 across, the label and the state word; the word is also the tooltip.
class SettingsStatusRow : public QWidget {
  Q_OBJECT
 public:
  explicit SettingsStatusRow(const QString& label, QWidget* parent = nullptr);
  void setState(bool installed, bool running);
  QString word() const;
  QColor colour() const { return colour_; }
  QelElidedText* labelText() const { return label_; }
  QelElidedText* wordText() const { return word_; }
  // The word under the label: the two do not fit on one line.
  bool stacked() const { return stackedAt(width()); }
  bool stackedAt(int width) const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void place();

  QelElidedText* label_;
  QelElidedText* word_;
  QColor colour_;
};

// A small icon drawn in a colour chosen when painting.
class SettingsIcon : public QWidget {
  Q_OBJECT
 public:
  SettingsIcon(const QString& glyph, int side, QWidget* parent = nullptr);
  QString glyph() const { return glyph_; }

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  QString glyph_;
};

}  // namespace app::ui
