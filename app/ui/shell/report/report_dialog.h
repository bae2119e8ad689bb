#pragma once
// The problem report dialog: the user describes a fault, the controller builds the diagnostics
// bundle, the report service takes it and answers with a report code; when sending fails the
// bundle can be saved as a zip file to e-mail.
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>

#include <qcoro/qcorotask.h>

#include "app/services/diag/host_diag.h"
#include "app/services/diag/report_upload.h"

class QLineEdit;
class QPlainTextEdit;

namespace app {
class Clock;
class DashboardController;
}

namespace app::ui {

class QelButton;
class QelSizeBox;

// The dialog's body inside its frame. It holds the controller, which outlives it. Everything runs
// on the event loop; after every wait the dialog checks that it is still shown before it changes
// anything.
class ReportDialog : public QWidget {
  Q_OBJECT
 public:
  enum class Phase { edit, collecting, uploading, done, failed };
  static constexpr int kDescriptionMaxChars = 4000;
  static constexpr int kContactMaxChars = 200;
  static constexpr int kMinDescriptionChars = 10;
  static constexpr qint64 kResizeMs = 200;

  explicit ReportDialog(DashboardController& controller, QWidget* parent = nullptr);
  ~ReportDialog() override;

  Phase phase() const { return phase_; }
  bool busy() const { return phase_ == Phase::collecting || phase_ == Phase::uploading; }
  bool canSend() const;
  double progress() const { return progress_; }
  std::optional<QString> reportCode() const { return code_; }
  std::optional<ReportFailure> failure() const { return failure_; }
  bool hasBundle() const { return bundle_.has_value(); }
  std::optional<QString> savedPath() const { return savedPath_; }
  bool copied() const { return copied_; }
  QStringList peers() const { return peers_; }

  QPlainTextEdit* descriptionField() const { return description_; }
  QLineEdit* contactField() const { return contact_; }
  QelSizeBox* sizeBox() const { return box_; }

  // The frame sizes the body by its height for the width; wrapped texts at their narrowest
  // would ask for more.
  QSize minimumSizeHint() const override { return {0, 0}; }

  static QString failureText(ReportFailure failure);
  // The clock the upload's time limits run on: the system's unless one is given (null puts it
  // back). It outlives every dialog.
  static void useUploadClock(Clock* clock);

 private:
  QWidget* buildEdit();
  QWidget* buildFailed();
  QWidget* buildDone();
  void redraw();
  bool shown() const;
  void close();
  void limitDescription();
  void fitDescription();
  QCoro::Task<void> send();
  QCoro::Task<void> saveZip();
  void copyCode();

  DashboardController& controller_;
  QStringList peers_;
  QString supportEmail_;
  bool includePeers_ = true;
  bool showDetails_ = false;
  bool closing_ = false;
  bool saving_ = false;
  Phase phase_ = Phase::edit;
  double progress_ = 0;
  std::optional<QString> code_;
  std::optional<ReportFailure> failure_;
  std::optional<BugReportBundle> bundle_;
  std::optional<QString> savedPath_;
  std::optional<QString> saveError_;
  bool copied_ = false;

  QelSizeBox* box_;
  QWidget* edit_;
  QWidget* failed_;
  QWidget* done_;
  QPlainTextEdit* description_;
  QLineEdit* contact_;
};

// A box that shows one child at a time at the child's natural height and glides to a new height
// over 200 ms (the standard curve) when the child or its height changes; the child is anchored at
// the top centre.
class QelSizeBox : public QWidget {
  Q_OBJECT
 public:
  explicit QelSizeBox(qint64 ms, QWidget* parent = nullptr);
  ~QelSizeBox() override;

  void setChild(QWidget* child);
  QWidget* child() const { return child_; }
  // The height the child asks for at the box's width, and the height shown now.
  int targetHeight() const;
  bool animating() const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  int naturalHeight(int width) const;
  void glide();
  void place();

  struct Motion;
  std::unique_ptr<Motion> motion_;
  QPointer<QWidget> child_;
};

// Opens the dialog over context's window; a tap on the barrier does not close it. Completes when
// the dialog closes. A null context opens nothing.
QCoro::Task<void> showQelReportDialog(QPointer<QWidget> context, DashboardController& controller);

}  // namespace app::ui
