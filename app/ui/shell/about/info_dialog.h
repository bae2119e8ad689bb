#pragma once
// The information dialog: what the program is, its version, the maker's web site and support
// address, the way to the problem report and three tips against stutter and lag.
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {
class PressRippleArea;
}

namespace app::ui {

class ParagraphText;
class QelModalRoute;

// What the dialog reads each time it is built; it arrives after the first frame.
struct InfoFacts {
  // The application version of the package information; none while unknown.
  std::optional<QString> version;
  QString siteName;
  QUrl siteUrl;
  QString supportEmail;
};

class InfoDialog : public QWidget {
  Q_OBJECT
 public:
  using FactsReader = std::function<QCoro::Task<InfoFacts>()>;

  static constexpr int kMaxWidth = 380;

  // reportAction: called after the dialog has closed itself from its report row.
  explicit InfoDialog(std::function<void()> reportAction, QWidget* parent = nullptr);
  ~InfoDialog() override;

  // The reader every new dialog uses (null: the program's own); returns the one it replaces.
  static FactsReader useFactsReader(FactsReader reader);

  static QString title();
  static QString description();
  static QString reportText();
  static QString tipsHeading();
  static QStringList tips();
  // "v" and the version, or "v…" while it is unknown.
  static QString versionText(const std::optional<QString>& version);

  QString shownVersion() const;
  PressRippleArea* webLink() const { return web_; }
  PressRippleArea* mailLink() const { return mail_; }
  PressRippleArea* reportRow() const { return report_; }

 private:
  QCoro::Task<void> readFacts();
  void applyFacts();
  void openReport();

  std::function<void()> reportAction_;
  InfoFacts facts_;
  ParagraphText* version_;
  ParagraphText* webText_;
  ParagraphText* mailText_;
  PressRippleArea* web_;
  PressRippleArea* mail_;
  PressRippleArea* report_;
  QWidget* versionPill_;
};

// Opens the dialog over context's window (a click on the barrier closes it); completes once it
// has closed. A null context opens nothing.
QCoro::Task<void> showQelInfoDialog(QPointer<QWidget> context, std::function<void()> reportAction);

}  // namespace app::ui
