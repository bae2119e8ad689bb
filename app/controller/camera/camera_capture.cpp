/*
 * Records video and takes photos from the running camera, stores them on the PC or sends them to
 * the device as the capture target says, and looks after the save folders and the virtual camera.
 * Captures go through captureDir, which yields a folder that exists, then through file work off
 * the loop under a time limit, and end in a log line, a notice and a command to the camera's
 * holder. recordState, recordBankedMs and recordStartedAt together describe a recording and must
 * change together. Coroutines test the lifetime guard after a wait before they use a member again.
 */
#include "app/controller/camera/camera_capture.h"

#include "app/common/off_loop.h"
#include "app/common/store/preferences.h"
#include "app/common/text/log_safe.h"
#include "app/common/ui_language.h"
#include "app/controller/camera/camera_stream.h"
#include "app/controller/core/controller_prefs.h"
#include "app/controller/core/notice_queue.h"
#include "app/controller/dashboard_controller.h"
#include "app/link/codec/control_codec.h"
#include "app/link/session/session_manager.h"
#include "app/services/desktop/shell/folder_shell.h"
#include "app/services/media/camera_receiver_client.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace app {
namespace {

constexpr auto kCamera = StreamFunction::camera;
constexpr qint64 kVideoSavedNoticeMs = 5'000;
constexpr qint64 kPhotoNoticeMs = 4'000;
// Bounds both searches for a name, so a crowded folder ends in an error and not in an endless
// loop.
constexpr int kMaxNameTries = 1'000;

// The platform's join of a folder and a name (the stand-in for a backslash join).
QString joinPath(const QString& folder, const QString& name) {
  // An empty folder gives the bare name. cleanPath also folds doubled slashes: "/v/" and "a.mp4"
  // give "/v/a.mp4".
  if (folder.isEmpty()) return name;
  return QDir::cleanPath(folder + QLatin1Char('/') + name);
}

// "name_2.ext" for n = 2.
QString numberedName(const QString& name, int n) {
  // The first try is the name unchanged. The number goes before the last dot, so "a.b.mp4" with 3
  // gives "a.b_3.mp4". A name without a dot, or with its only dot in front, counts as having no
  // extension: ".x" with 2 gives ".x_2".
  if (n <= 1) return name;
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  const QString suffix = QLatin1Char('_') + QString::number(n);
  return dot <= 0 ? name + suffix : name.left(dot) + suffix + name.mid(dot);
}

// A name in the folder that no file has yet. Blocks: run it off the loop.
QString freeName(const QString& folder, const QString& name) {
  // Tries the plain name, then _2, _3 and so on. When all tries are taken it throws, which
  // toggleRecording reports as a recording that could not start.
  for (int n = 1; n <= kMaxNameTries; ++n) {
    const QString candidate = numberedName(name, n);
    if (!QFileInfo::exists(joinPath(folder, candidate))) return candidate;
  }
  throw std::runtime_error("no free file name");
}

QString errorText(const std::exception& e) { return logSafe(QString::fromUtf8(e.what())); }

// Takes the number whether it came as an integer or as floating point, and cuts the fraction:
// 1279.9 gives 1279. NaN and infinity are sorted out first because casting them to int is
// undefined. Anything else counts as 0.
int intOf(const engine::EncodableMap& map, const char* key) {
  if (const auto v = engine::GetInt(map, key)) return static_cast<int>(*v);
  if (const auto d = engine::GetDouble(map, key); d && std::isfinite(*d)) return static_cast<int>(*d);
  return 0;
}

}  // namespace

// Writes the bytes to a file that did not exist before and returns the path it got. O_EXCL makes
// the test for the name and the creation one step, so an existing file is not overwritten and two
// writers cannot get the same name. It blocks on the disk, so takePhoto runs it off the loop.
QString writeNewFile(const QString& folder, const QString& name, const QByteArray& bytes) {
  for (int n = 1; n <= kMaxNameTries; ++n) {
    const QString path = joinPath(folder, numberedName(name, n));
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      // EEXIST only means that this name is taken, so the next number is tried. Other errors end
      // the search at once and carry the system's text.
      if (errno == EEXIST) continue;
      throw std::runtime_error(std::strerror(errno));
    }
    qsizetype done = 0;
    // write may take fewer bytes than it was offered: with 10 bytes and a first write of 4, the
    // next call starts at 4 and offers 6. An empty array skips the loop and leaves an empty file.
    while (done < bytes.size()) {
      const ssize_t w = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
      // A signal that came before anything was written is no failure; the same range is offered
      // again.
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // The text is taken first because close and unlink may change errno. The file is then
        // removed, so no half-written photo stays behind.
        const std::string why = std::strerror(errno);
        ::close(fd);
        ::unlink(native.constData());
        throw std::runtime_error(why);
      }
      done += w;
    }
    // Write errors that the system held back can surface here, so the path is returned only after
    // the data was flushed.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
      const std::string why = std::strerror(errno);
      ::unlink(native.constData());
      throw std::runtime_error(why);
    }
    return path;
  }
  throw std::runtime_error("no free file name");
}

CameraCapture::CameraCapture(ControllerContext& ctx) : ctx_(ctx) {}
CameraCapture::~CameraCapture() = default;

FolderShell& CameraCapture::folders() const {
  // A shell given in the dependencies goes before the system's own one.
  return ctx_.deps.folders ? *ctx_.deps.folders : FolderShell::system();
}

void CameraCapture::sendToHolder(const QString& command) {
  // The holder is looked up at each call, so the command goes to whoever holds the camera now;
  // without a holder it is dropped.
  if (const auto holder = ctx_.sessions->holder(kCamera)) ctx_.send(*holder, command);
}

// ---- recording ----

QCoro::Task<void> CameraCapture::toggleRecording() {
  // Any state but idle leads to a stop, so a paused recording is ended by this too, not resumed.
  if (recordState != RecordState::idle) {
    co_await stopRecording();
    co_return;
  }
  // Covers the time in which folder, name and plugin are awaited: recordState still reads idle
  // then, and a second press would start another recording.
  if (recordStarting_) co_return;
  if (!ctx_.camStream->cameraActive) {
    ctx_.showNotice(app::tr(QStringLiteral("Bật camera trước khi quay video."),
                            QStringLiteral("Turn on the camera before recording video.")),
                    NoticeQueue::kDefaultDurMs, false);
    co_return;
  }
  const auto guard = ctx_.lifetime.guard();
  QString name = captureFileName(QDateTime::fromMSecsSinceEpoch(ctx_.clock.wallMs()), true);
  // Copied before the waits, so the file, the command to the device and the log line agree even if
  // the user changes the target meanwhile.
  const CaptureTarget target = captureTarget;
  // For the android target no folder, name search or PC recording is needed; the holder gets name
  // and target in the state command further down.
  if (target != CaptureTarget::android) {
    recordStarting_ = true;
    QString error;
    try {
      QString folder = co_await captureDir(true);
      if (!guard) co_return;
      // A file of that name stays as it is: the recording takes the next free name.
      // (Arguments of awaited calls are named first: GCC 12 destroys a temporary made in a
      // co_await expression twice.)
      std::function<QString()> pick = [folder, name] { return freeName(folder, name); };
      auto picking = runOffLoop<QString>(ctx_.clock, std::move(pick), kFileLimitMs);
      const auto free = co_await std::move(picking);
      if (!guard) co_return;
      // No value means that the time limit passed. Throwing brings this case onto the same road as
      // the other errors.
      if (!free) throw std::runtime_error("timeout");
      name = *free;
      const auto& modes = ctx_.camStream->cameraModes;
      // Without known camera modes the recording is started at 30 frames per second.
      const int fps = modes ? modes->fps : 30;
      QString path = joinPath(folder, name);
      co_await ctx_.camera->startRecording(std::move(path), fps);
    } catch (const std::exception& e) {
      error = errorText(e);
      // The text doubles as the failure flag below, so an exception without a message must still
      // leave something in it.
      if (error.isEmpty()) error = QStringLiteral("?");
    }
    if (!guard) co_return;
    // Cleared after success and failure alike; if it stayed set, no later recording to the PC
    // could start.
    recordStarting_ = false;
    if (error.isEmpty() && !ctx_.camStream->cameraActive) {
      // The camera stopped while the recording started: the stop wins.
      ctx_.spawn(ctx_.camera->stopRecording());
      co_return;
    }
    if (!error.isEmpty()) {
      ctx_.addLog(QStringLiteral("Quay video lỗi: ") + error);
      ctx_.showNotice(app::tr(QStringLiteral("Không bắt đầu quay được: ") + error,
                              QStringLiteral("Could not start recording: ") + error),
                      NoticeQueue::kDefaultDurMs, false);
      co_return;
    }
  }
  recordFileName = name;
  // Elapsed time is the banked time plus the run since recordStartedAt, so a new recording has to
  // reset both. They are measured with nowMs, while wallMs only serves the file name;
  // recordElapsedMs and toggleRecordingPause must keep to the same clock.
  recordBankedMs = 0;
  recordStartedAt = ctx_.clock.nowMs();
  recordState = RecordState::recording;
  // The ticker carries no time of its own. It only notifies, so that listeners ask for the elapsed
  // time again.
  recordTicker_ = ctx_.clock.schedule(kRecordTickMs, true, [this] {
    if (!ctx_.disposed) ctx_.notify();
  });
  sendToHolder(recordStateCommand(RecordState::recording, target, name));
  ctx_.addLog(QStringLiteral("Bắt đầu quay ") + name + QStringLiteral(" (lưu: ") + captureTargetName(target) +
              QStringLiteral(")"));
  ctx_.notify();
}

QCoro::Task<void> CameraCapture::toggleRecordingPause() {
  if (recordState == RecordState::idle) co_return;
  const auto guard = ctx_.lifetime.guard();
  const qint64 now = ctx_.clock.nowMs();
  const bool pausing = recordState == RecordState::recording;
  if (pausing) {
    // Started at 1000 and paused at 4000, 3000 ms go into the bank. Resumed at 9000, the run
    // counts from there, so at 10000 the elapsed time is 3000 + 1000 = 4000 ms and the pause is
    // left out.
    if (recordStartedAt) recordBankedMs += now - *recordStartedAt;
    recordState = RecordState::paused;
  } else {
    recordStartedAt = now;
    recordState = RecordState::recording;
  }
  if (captureTarget != CaptureTarget::android) {
    try {
      co_await ctx_.camera->pauseRecording(pausing);
    } catch (const std::exception& e) {
      if (guard) ctx_.addLog(QStringLiteral("Quay video lỗi: ") + errorText(e));
    }
    if (!guard) co_return;
  }
  // A stop that came meanwhile has told the device already.
  if (recordState == RecordState::idle) co_return;
  // Sends recordState as it is now and not the value from before the wait, since another press may
  // have changed it in between.
  sendToHolder(recordStateCommand(recordState, captureTarget, recordFileName.value_or(QString())));
  ctx_.notify();
}

// The codec is fetched before the stop and handed over as a shared pointer, so the result goes to
// the device that held the camera at that moment, even if the holder changes during the wait.
// Without a holder the stop still runs, with no device told.
QCoro::Task<void> CameraCapture::stopRecording() {
  std::shared_ptr<ControlCodec> codec;
  if (const auto holder = ctx_.sessions->holder(kCamera)) {
    if (const auto it = ctx_.codecOf.find(*holder); it != ctx_.codecOf.end()) codec = it->second;
  }
  co_await stopRecordingFor(std::move(codec));
}

QCoro::Task<void> CameraCapture::stopRecordingFor(std::shared_ptr<ControlCodec> codec) {
  if (recordState == RecordState::idle) co_return;
  const auto guard = ctx_.lifetime.guard();
  // The codec is tested at each call, because it may be disposed while the plugin finishes the
  // file.
  auto tell = [&codec](const QString& command) {
    if (codec && !codec->isDisposed()) codec->sendCommand(command);
  };
  const QString name = recordFileName.value_or(QString());
  const CaptureTarget target = captureTarget;
  // Set to idle before the first wait, so a second stop returns at once and the device and the
  // user see the stop without waiting for the file.
  recordState = RecordState::idle;
  recordTicker_.reset();
  tell(recordStateCommand(RecordState::idle, target, name));
  ctx_.notify();
  ctx_.camStream->scheduleSmartZoom();
  if (target == CaptureTarget::android) co_return;

  RecordingResult result;
  // An exception is folded into a result that is not ok, so a failed call and a failed recording
  // are reported in the same way.
  try {
    result = co_await ctx_.camera->stopRecording();
  } catch (const std::exception& e) {
    result.ok = false;
    result.error = QString::fromUtf8(e.what());
  }
  if (!guard) co_return;
  if (result.ok) {
    const QString path = logSafe(result.path);
    // The length is rounded to whole seconds: 12600 ms is logged as 13s.
    ctx_.addLog(QStringLiteral("Đã lưu video ") + path + QStringLiteral(" (") +
                QString::number(std::llround(double(result.durationMs) / 1000.0)) + QStringLiteral("s)"));
    ctx_.showNotice(app::tr(QStringLiteral("Đã lưu video: ") + result.path, QStringLiteral("Video saved: ") + result.path),
                    kVideoSavedNoticeMs, false);
    tell(QStringLiteral("CAMERA_RECORD_RESULT:ok:máy tính: ") + result.path);
  } else {
    const QString error = result.error.isEmpty() ? QStringLiteral("?") : result.error;
    ctx_.addLog(QStringLiteral("Quay video lỗi: ") + logSafe(error));
    ctx_.showNotice(app::tr(QStringLiteral("Video trên máy tính lỗi: ") + error,
                            QStringLiteral("Recording on the PC failed: ") + error),
                    NoticeQueue::kDefaultDurMs, false);
    tell(QStringLiteral("CAMERA_RECORD_RESULT:fail:") + error);
  }
}

std::optional<qint64> CameraCapture::recordElapsedMs() const {
  // No value, rather than 0, tells an idle state from a recording that has just begun. While
  // paused, recordStartedAt still holds the start of the last run, so only the bank counts.
  if (recordState == RecordState::idle) return std::nullopt;
  qint64 out = recordBankedMs;
  if (recordState == RecordState::recording && recordStartedAt) out += ctx_.clock.nowMs() - *recordStartedAt;
  return out;
}

// ---- photos ----

QCoro::Task<void> CameraCapture::takePhoto() {
  // One photo at a time: a press while an earlier photo is still being captured or written is
  // ignored without a notice.
  if (photoBusy_) co_return;
  if (!ctx_.camStream->cameraActive) {
    ctx_.showNotice(app::tr(QStringLiteral("Bật camera trước khi chụp ảnh."),
                            QStringLiteral("Turn on the camera before taking a photo.")),
                    NoticeQueue::kDefaultDurMs, false);
    sendToHolder(QStringLiteral("CAMERA_SHOT_RESULT:fail:Camera chưa bật"));
    co_return;
  }
  const auto guard = ctx_.lifetime.guard();
  photoBusy_ = true;
  QString error;
  try {
    const QByteArray jpeg = co_await ctx_.camera->capturePhoto();
    if (!guard) co_return;
    // Read after the capture, so a change made while the camera worked still counts. From here on
    // the copy is used, and saving, sending and messages agree.
    const CaptureTarget target = captureTarget;
    const QString name = captureFileName(QDateTime::fromMSecsSinceEpoch(ctx_.clock.wallMs()), false);
    QStringList saved;
    // This test and the one before the chunks are not exclusive: android only sends, pc only
    // saves, and another target does both.
    if (target != CaptureTarget::android) {
      const QString folder = co_await captureDir(false);
      if (!guard) co_return;
      // A file of that name stays as it is: the photo takes the next free name.
      std::function<QString()> write = [folder, name, jpeg] { return writeNewFile(folder, name, jpeg); };
      auto writing = runOffLoop<QString>(ctx_.clock, std::move(write), kFileLimitMs);
      const auto path = co_await std::move(writing);
      if (!guard) co_return;
      if (!path) throw std::runtime_error("timeout");
      saved << *path;
    }
    // Reached only when a wanted PC save went well. A failed save throws past this point, so the
    // device gets a fail result and no picture.
    if (target != CaptureTarget::pc) {
      for (const QString& command : photoChunkCommands(name, jpeg)) sendToHolder(command);
    }
    // The size is rounded to whole KB, halves upwards: 1536 bytes are logged as 2 KB.
    QString line = QStringLiteral("Đã chụp ") + name + QStringLiteral(" (") +
                   QString::number(std::llround(double(jpeg.size()) / 1024.0)) + QStringLiteral(" KB)");
    if (!saved.isEmpty()) line += QStringLiteral(" → ") + logSafe(saved.join(QStringLiteral(", ")));
    ctx_.addLog(line);
    if (target == CaptureTarget::android) {
      ctx_.showNotice(app::tr(QStringLiteral("Đã chụp ảnh — gửi sang máy Android."),
                              QStringLiteral("Photo taken — sent to the Android device.")),
                      kPhotoNoticeMs, false);
    } else {
      const QString paths = saved.join(QStringLiteral(", "));
      ctx_.showNotice(app::tr(QStringLiteral("Đã lưu ảnh: ") + paths, QStringLiteral("Photo saved: ") + paths),
                      kPhotoNoticeMs, false);
    }
    // The text after "ok:" stays empty when nothing was saved on the PC; otherwise it names the
    // saved file.
    sendToHolder(QStringLiteral("CAMERA_SHOT_RESULT:ok:") +
                 (saved.isEmpty() ? QString() : QStringLiteral("máy tính: ") + saved.first()));
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
    if (error.isEmpty()) error = QStringLiteral("?");
  }
  if (!guard) co_return;
  // Success and failure both come through here, so the next photo is possible in either case.
  photoBusy_ = false;
  if (error.isEmpty()) co_return;
  ctx_.addLog(QStringLiteral("Chụp ảnh lỗi: ") + logSafe(error));
  ctx_.showNotice(app::tr(QStringLiteral("Chụp ảnh lỗi: ") + error, QStringLiteral("Could not take the photo: ") + error),
                  NoticeQueue::kDefaultDurMs, false);
  sendToHolder(QStringLiteral("CAMERA_SHOT_RESULT:fail:") + error);
}

// ---- capture target ----

void CameraCapture::setCaptureTarget(CaptureTarget target) { applyCaptureTarget(target, std::nullopt); }

// The argument from names a device to leave out of the broadcast; setCaptureTarget passes none, so
// every device is told. An unchanged target returns early, which keeps a repeated choice from
// being sent and saved again.
void CameraCapture::applyCaptureTarget(CaptureTarget target, const std::optional<QString>& from) {
  if (target == captureTarget) return;
  captureTarget = target;
  const QString command = QStringLiteral("CAMERA_SAVE_TARGET:") + captureTargetName(target);
  // Goes to the codecs of all entries and not just to the camera's holder, so each device learns
  // the target before it may take the camera.
  for (const auto& [id, codec] : ctx_.codecOf) {
    if (from && id == *from) continue;
    if (codec) codec->sendCommand(command);
  }
  const QString name = captureTargetName(target);
  ctx_.prefs->savePref([name](Preferences& p) { return p.setString(QLatin1String(kTargetKey), name); });
  ctx_.notify();
}

// ---- folders ----

QCoro::Task<void> CameraCapture::makeFolder(QString path) {
  // The path is copied into the closure, since the work may still be running after the time limit
  // has let this coroutine go on.
  std::function<bool()> make = [path] {
    std::error_code ec;
    const std::filesystem::path p(QFile::encodeName(path).toStdString());
    // A folder that is already there, or a link to one, needs no creation.
    if (std::filesystem::is_directory(p, ec)) return true;
    std::filesystem::create_directories(p, ec);
    if (ec) throw std::runtime_error(ec.message());
    // A last look at the result, so that success means a folder is really there and not merely
    // that no error was reported.
    if (!std::filesystem::is_directory(p, ec)) throw std::runtime_error("not a folder");
    return true;
  };
  auto making = runOffLoop<bool>(ctx_.clock, std::move(make), kFileLimitMs);
  const auto made = co_await std::move(making);
  if (!made) throw std::runtime_error("timeout");
}

// Only builds the path; makeFolder creates it. The plugin's folder for videos or pictures comes
// first, then the one under HOME: with no answer and HOME set to /h, photos go to /h/Pictures/QEL.
// Without HOME the path is relative to the working directory.
QCoro::Task<QString> CameraCapture::defaultCaptureDir(bool video) {
  KnownFolders known;
  try {
    known = co_await ctx_.camera->knownFolders();
  } catch (const std::exception&) {
    // Read as an empty answer.
  }
  QString base = video ? known.videos : known.pictures;
  if (base.isEmpty()) {
    // HOME stands in for the user profile folder.
    const QString home = qEnvironmentVariableIsSet("HOME") ? qEnvironmentVariable("HOME") : QStringLiteral(".");
    base = joinPath(home, video ? QStringLiteral("Videos") : QStringLiteral("Pictures"));
  }
  co_return joinPath(base, QStringLiteral("QEL"));
}

// Returns a folder that exists, or throws. A custom folder that cannot be made is logged and the
// default is used this time; the setting itself is kept, so the next capture tries it again.
QCoro::Task<QString> CameraCapture::captureDir(bool video) {
  const auto guard = ctx_.lifetime.guard();
  const QString custom = video ? customVideoDir : customPhotoDir;
  if (!custom.isEmpty()) {
    QString error;
    try {
      co_await makeFolder(custom);
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
      if (error.isEmpty()) error = QStringLiteral("?");
    }
    // There is no path to return at this point. Each caller catches this and then leaves on its
    // own guard before it touches a member.
    if (!guard) throw std::runtime_error("disposed");
    if (error.isEmpty()) co_return custom;
    ctx_.addLog(QStringLiteral("Thư mục lưu \"") + logSafe(custom) + QStringLiteral("\" không dùng được (") +
                logSafe(error) + QStringLiteral(") → dùng mặc định"));
  }
  const QString fallback = co_await defaultCaptureDir(video);
  // A failure here is passed on to the caller, as there is no third folder to try.
  co_await makeFolder(fallback);
  co_return fallback;
}

// Works out the folders in effect without creating them. Both are collected in locals and set
// together after the last wait; if an exception comes, the former pair stays as it was.
QCoro::Task<void> CameraCapture::refreshCaptureDirs() {
  const auto guard = ctx_.lifetime.guard();
  try {
    QString photo = customPhotoDir;
    if (photo.isEmpty()) photo = co_await defaultCaptureDir(false);
    if (!guard) co_return;
    QString video = customVideoDir;
    if (video.isEmpty()) video = co_await defaultCaptureDir(true);
    if (!guard) co_return;
    effectivePhotoDir = photo;
    effectiveVideoDir = video;
    ctx_.notify();
  } catch (const std::exception&) {
  }
}

QCoro::Task<void> CameraCapture::pickCaptureFolder(bool video) {
  const auto guard = ctx_.lifetime.guard();
  FolderPick pick;
  try {
    // The dialog opens at the folder in effect, which is the default one as long as no custom
    // folder is set.
    QString start = video ? effectiveVideoDir : effectivePhotoDir;
    pick = co_await folders().pickFolder(std::move(start));
  } catch (const std::exception& e) {
    pick.ok = false;
    pick.error = QString::fromUtf8(e.what());
  }
  if (!guard) co_return;
  if (!pick.ok) {
    ctx_.addLog(QStringLiteral("Không mở được hộp chọn thư mục: ") + logSafe(pick.error));
    co_return;
  }
  // An answer that is ok but names no folder changes nothing and is not logged, unlike a dialog
  // that failed.
  if (!pick.folder || pick.folder->isEmpty()) co_return;
  // The member is set right away and the save gets its own copies; refreshCaptureDirs reads the
  // member, not the store, so it sees the new folder at once.
  const QString folder = *pick.folder;
  (video ? customVideoDir : customPhotoDir) = folder;
  const QString key = QLatin1String(video ? kVideoDirKey : kPhotoDirKey);
  ctx_.prefs->savePref([key, folder](Preferences& p) { return p.setString(key, folder); });
  co_await refreshCaptureDirs();
}

// An empty custom folder stands for the default. The key is removed and not stored as empty text;
// loadCaptureDirs reads a missing key as empty, so the choice lasts over a restart.
QCoro::Task<void> CameraCapture::resetCaptureFolder(bool video) {
  (video ? customVideoDir : customPhotoDir).clear();
  const QString key = QLatin1String(video ? kVideoDirKey : kPhotoDirKey);
  ctx_.prefs->savePref([key](Preferences& p) { return p.remove(key); });
  co_await refreshCaptureDirs();
}

QCoro::Task<void> CameraCapture::openCaptureFolder(bool video) {
  const auto guard = ctx_.lifetime.guard();
  QString error;
  try {
    // Going through captureDir means the folder is created if need be before it is opened, and a
    // custom folder that fails gives way to the default.
    QString dir = co_await captureDir(video);
    if (!guard) co_return;
    const FolderOpen opened = co_await folders().openFolder(std::move(dir));
    if (!opened.ok) error = opened.error.isEmpty() ? QStringLiteral("?") : opened.error;
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
    if (error.isEmpty()) error = QStringLiteral("?");
  }
  if (!guard || error.isEmpty()) co_return;
  ctx_.addLog(QStringLiteral("Không mở được thư mục: ") + logSafe(error));
}

bool CameraCapture::isCustomCaptureDir(bool video) const {
  return !(video ? customVideoDir : customPhotoDir).isEmpty();
}

// ---- virtual camera ----

void CameraCapture::setVcamEnabled(bool on) {
  // An unchanged value stops here, so the plugin is not called and the preference not written
  // again. Otherwise the switch shows its new state at once, without waiting for the plugin.
  if (on == vcamEnabled) return;
  vcamEnabled = on;
  ctx_.spawn(ctx_.camera->enableVirtualCamera(on));
  ctx_.prefs->savePref([on](Preferences& p) { return p.setBool(QLatin1String(kVcamKey), on); });
  ctx_.notify();
}

QCoro::Task<void> CameraCapture::pollVcam() {
  // One query at a time: while an answer is still out, further timer ticks are skipped, so slow
  // answers do not pile up.
  if (ctx_.disposed || vcamPollOut_) co_return;
  const auto guard = ctx_.lifetime.guard();
  vcamPollOut_ = true;
  const auto status = co_await ctx_.camera->virtualCameraStatus();
  if (!guard) co_return;
  // Cleared before the answer is looked at, so an empty answer does not block the next poll.
  vcamPollOut_ = false;
  if (!status) co_return;
  VcamStatus next;
  // Comparing with true makes an absent value count as false.
  next.active = engine::GetBool(*status, "active") == true;
  next.installed = engine::GetBool(*status, "installed") == true;
  next.wantW = intOf(*status, "wantW");
  next.wantH = intOf(*status, "wantH");
  // The poll repeats, so an unchanged status must not notify. A log line is written only when use
  // begins or ends; a new size alone updates the status without one.
  if (next == vcamStatus) co_return;
  if (next.active != vcamStatus.active) {
    ctx_.addLog(next.active ? QStringLiteral("Webcam ảo: có app đang dùng (") + QString::number(next.wantW) +
                                  QStringLiteral("×") + QString::number(next.wantH) + QStringLiteral(")")
                            : QStringLiteral("Webcam ảo: không còn app nào dùng"));
  }
  vcamStatus = next;
  ctx_.notify();
}

// ---- start-up loaders ----

void CameraCapture::loadCaptureTarget() {
  // Sets the member directly, because applyCaptureTarget would save the value again and send it to
  // the devices. A missing or unknown value, or a store that throws, leaves the target as it is.
  try {
    if (Preferences* store = ctx_.deps.prefs) {
      const auto saved = store->getString(QLatin1String(kTargetKey));
      if (const auto target = saved ? parseCaptureTarget(*saved) : std::nullopt) {
        captureTarget = *target;
        ctx_.notify();
      }
    }
  } catch (const std::exception&) {
  }
}

QCoro::Task<void> CameraCapture::loadCaptureDirs() {
  // If the second read throws, the photo folder from the first one stays. The refresh below runs
  // in any case, so the folders in effect are worked out even without a store.
  try {
    if (Preferences* store = ctx_.deps.prefs) {
      customPhotoDir = store->getString(QLatin1String(kPhotoDirKey)).value_or(QString());
      customVideoDir = store->getString(QLatin1String(kVideoDirKey)).value_or(QString());
    }
  } catch (const std::exception&) {
  }
  co_await refreshCaptureDirs();
}

QCoro::Task<void> CameraCapture::loadVcam() {
  const auto guard = ctx_.lifetime.guard();
  try {
    // With a store but no saved choice the virtual camera counts as on; without a store, or when
    // it throws, the member keeps its value.
    if (Preferences* store = ctx_.deps.prefs) vcamEnabled = store->getBool(QLatin1String(kVcamKey)).value_or(true);
  } catch (const std::exception&) {
  }
  (void)co_await ctx_.camera->enableVirtualCamera(vcamEnabled);
  if (!guard || ctx_.disposed) co_return;
  co_await pollVcam();
  if (!guard || ctx_.disposed) co_return;
  // The first poll runs before the timer is set, so the status is known without waiting a full
  // period. Both waits above may outlast the controller, and a timer must not be set after that.
  vcamPollTimer_ = ctx_.clock.schedule(kVcamPollMs, true, [this] {
    if (!ctx_.disposed) ctx_.spawn(pollVcam());
  });
}

void CameraCapture::cancelTimers() {
  // Dropping the handles ends the two repeating callbacks, which both use this object.
  recordTicker_.reset();
  vcamPollTimer_.reset();
}

// ---- the controller's capture members ----

RecordState DashboardController::recordState() const { return capture_->recordState; }
// Worked out anew at each call; the recording ticker's notify is the cue to ask again.
std::optional<qint64> DashboardController::recordElapsed() const { return capture_->recordElapsedMs(); }
// stopRecordingFor leaves the name in place, so a name alone does not mean that a recording runs;
// recordState tells that.
std::optional<QString> DashboardController::recordFileName() const { return capture_->recordFileName; }
CaptureTarget DashboardController::captureTarget() const { return capture_->captureTarget; }
QString DashboardController::effectivePhotoDir() const { return capture_->effectivePhotoDir; }
QString DashboardController::effectiveVideoDir() const { return capture_->effectiveVideoDir; }
bool DashboardController::isCustomCaptureDir(bool video) const { return capture_->isCustomCaptureDir(video); }
bool DashboardController::vcamEnabled() const { return capture_->vcamEnabled; }
VcamStatus DashboardController::vcamStatus() const { return capture_->vcamStatus; }
QCoro::Task<void> DashboardController::toggleRecording() { co_await capture_->toggleRecording(); }
QCoro::Task<void> DashboardController::toggleRecordingPause() { co_await capture_->toggleRecordingPause(); }
QCoro::Task<void> DashboardController::takePhoto() { co_await capture_->takePhoto(); }
void DashboardController::setCaptureTarget(CaptureTarget target) { capture_->setCaptureTarget(target); }
QCoro::Task<void> DashboardController::pickCaptureFolder(bool video) { co_await capture_->pickCaptureFolder(video); }
QCoro::Task<void> DashboardController::resetCaptureFolder(bool video) { co_await capture_->resetCaptureFolder(video); }
QCoro::Task<void> DashboardController::openCaptureFolder(bool video) { co_await capture_->openCaptureFolder(video); }
void DashboardController::setVcamEnabled(bool on) { capture_->setVcamEnabled(on); }

}  // namespace app
