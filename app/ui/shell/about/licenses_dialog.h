#pragma once
// The licences dialog: the open-source components the program uses, and each one's licence
// texts. The groups load once per dialog; moving between the list and a group does not reload.
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/services/licenses/license_groups.h"

class QStackedWidget;
class QTextEdit;

namespace app {
class PressRippleArea;
}

namespace app::ui {

class HoverIconButton;
class QelElidedText;
class QelIcon;
class QelScrollView;

class LicensesDialog : public QWidget {
  Q_OBJECT
 public:
  using Loader = std::function<QCoro::Task<std::vector<LicenseGroup>>()>;

  static constexpr int kWidth = 600;
  static constexpr int kMinHeight = 240;
  static constexpr int kMaxHeight = 560;
  static constexpr int kWindowMargin = 80;

  explicit LicensesDialog(QWidget* parent = nullptr);
  ~LicensesDialog() override;

  // The loader every new dialog uses (null: loadLicenseGroups); returns the one it replaces.
  static Loader useLoader(Loader loader);

  static QString listTitle();
  static QString introduction();
  static QString loadingText();
  // The card's rectangle in an area of this size.
  static QRect cardRect(QSize area);

  QWidget* card() const { return card_; }
  bool loaded() const { return groups_.has_value(); }
  const std::vector<LicenseGroup>& groups() const;
  std::optional<int> openGroup() const { return open_; }
  QString titleText() const;
  HoverIconButton* backButton() const { return back_; }
  HoverIconButton* closeButton() const { return close_; }
  // The list's rows in order (empty until the groups arrive).
  const std::vector<PressRippleArea*>& rows() const { return rows_; }
  // The count shown in a row, empty when it shows none.
  static QString rowCount(PressRippleArea* row);
  QelScrollView* listView() const { return list_; }
  // The open group's texts, or null while the list is shown.
  QTextEdit* detailView() const { return detail_; }
  QWidget* loadingView() const { return loading_; }

  void openAt(int index);
  void back();

 protected:
  void resizeEvent(QResizeEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;

 private:
  QCoro::Task<void> load();
  void showGroups();
  void rebuildHeader();

  std::optional<std::vector<LicenseGroup>> groups_;
  std::optional<int> open_;
  QWidget* card_;
  QWidget* infoSlot_;
  HoverIconButton* back_;
  QelElidedText* title_;
  HoverIconButton* close_;
  QStackedWidget* stack_;
  QWidget* loading_;
  QelScrollView* list_ = nullptr;
  QTextEdit* detail_ = nullptr;
  std::vector<PressRippleArea*> rows_;
};

// Opens the dialog over context's window (a click on the barrier closes it); completes once it
// has closed. Each opening loads the groups afresh. A null context opens nothing.
QCoro::Task<void> showQelLicensesDialog(QPointer<QWidget> context);

}  // namespace app::ui
