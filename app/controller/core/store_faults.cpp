/*
 * Turns the faults of the identity key, the trusted-device list, the block list and the settings
 * file into one ranked list of texts for the user. start puts a watch on the first three; each
 * report runs refresh, which rebuilds the list through collect and tell, logs what is new and
 * notifies. notice gives the first text that was not closed, and runAction starts a new list in
 * place of a damaged one. The preferences get no watch here, so their state is read only when
 * something else causes a refresh.
 */
#include "app/controller/core/store_faults.h"

#include "app/common/store/preferences.h"
#include "app/common/text/log_safe.h"
#include "app/common/ui_language.h"
#include "app/link/auth/device_identity.h"
#include "app/link/trust/blocked_devices.h"
#include "app/link/trust/wd_trust_store.h"

#include <algorithm>

namespace app {
namespace {

using Kind = StoreFault::Kind;

// How long the outcome of runAction is shown, whether it worked or failed.
constexpr qint64 kFreshNoticeMs = 15'000;

// The order in which faults are told: a fault of the whole store before the entry's own.
int rankOf(StoreFaults::Store store, const StoreFault& f) {
  // A lower rank is told first. An unusable key met by the block list ranks 1 and so comes before
  // a damaged identity key, which ranks at least 2. Within the rest, the declaration order of
  // Store decides, so reordering that enum reorders the notices.
  if (f.kind == Kind::misconfigured) return 0;
  if (f.kind == Kind::keyUnusable) return 1;
  return 2 + static_cast<int>(store);
}

// Falls back to the detail when the fault names no file, so the %1 in the texts has something to
// show. The value comes from outside, hence logSafe.
QString fileOr(const StoreFault& f) { return logSafe(f.file.isEmpty() ? f.detail : f.file); }

// These names go into log lines only, which are written in Vietnamese whatever the interface
// language; the user's texts come from tell.
QString logName(StoreFaults::Store store) {
  switch (store) {
    case StoreFaults::Store::identity: return QStringLiteral("khoá nhận dạng");
    case StoreFaults::Store::trustList: return QStringLiteral("danh sách thiết bị tin cậy");
    case StoreFaults::Store::blockList: return QStringLiteral("danh sách chặn");
    case StoreFaults::Store::preferences: return QStringLiteral("tệp cài đặt");
  }
  return {};
}

}  // namespace

StoreFaults::StoreFaults(ControllerContext& ctx) : ctx_(ctx) {}

// The watches hold a pointer to this object, so they must be taken off before it is gone.
StoreFaults::~StoreFaults() { stop(); }

void StoreFaults::start() {
  if (started_) return;
  started_ = true;
  // The stores may still report while the controller shuts down; after dispose such a report is
  // ignored.
  const auto watch = [this] {
    if (!ctx_.disposed) refresh();
  };
  if (ctx_.deps.identity) ctx_.deps.identity->setFaultWatch(watch);
  if (ctx_.deps.trust) ctx_.deps.trust->setFaultWatch(watch);
  if (ctx_.deps.blocked) ctx_.deps.blocked->setFaultWatch(watch);
  // Picks up faults that were there before the watches were set. The identity is loaded after
  // that, and a failure of the load arrives through its watch, which therefore has to be in place
  // first.
  refresh();
  if (ctx_.deps.identity) ctx_.spawn(loadIdentity());
}

void StoreFaults::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop.
  if (!started_) return;
  started_ = false;
  if (ctx_.deps.identity) ctx_.deps.identity->setFaultWatch(nullptr);
  if (ctx_.deps.trust) ctx_.deps.trust->setFaultWatch(nullptr);
  if (ctx_.deps.blocked) ctx_.deps.blocked->setFaultWatch(nullptr);
}

QCoro::Task<void> StoreFaults::loadIdentity() {
  // A failure is told through the identity's fault (the watch); the links try again.
  try {
    co_await ctx_.deps.identity->init();
  } catch (const std::exception&) {
  }
}

// Picks the text by kind first for faults of the whole secret store, then by store and kind. The
// second part of the result is the label of the offered action; empty means none. Only a damaged
// trust list or block list can offer one, and only with canStartFresh.
StoreFaults::Told StoreFaults::tell(Store store, const StoreFault& f, bool canStartFresh) {
  const QString file = fileOr(f);
  // Fills the file into both language versions and hands the pair to app::tr. The literals hold
  // non-ASCII text, so they are decoded as UTF-8.
  const auto with = [&](const char* vi, const char* en) {
    return app::tr(QString::fromUtf8(vi).arg(file), QString::fromUtf8(en).arg(file));
  };
  // Faults of the whole secret store, whichever entry met them.
  if (f.kind == Kind::misconfigured) {
    // No file means that the setting itself is wrong, and %1 then shows the fault's detail. With a
    // file, the text names the one to delete.
    if (f.file.isEmpty()) {
      return {with("Không mở được kho bí mật (%1): máy tính bảng không kết nối được. Hãy sửa cấu hình rồi khởi động lại QEL.",
                   "The secret store cannot be opened (%1): tablets cannot connect. Fix the setting, then restart QEL."),
              {}};
    }
    return {with("Tệp chọn kho bí mật bị hỏng (%1): máy tính bảng không kết nối được. Hãy xoá tệp này rồi khởi động lại QEL.",
                 "The file that picks the secret store is damaged (%1): tablets cannot connect. Delete this file, then "
                 "restart QEL."),
            {}};
  }
  if (f.kind == Kind::keyUnusable) {
    return {with("Khoá của kho bí mật bị mất hoặc hỏng (%1): máy tính bảng không kết nối được. Hãy khôi phục tệp này từ "
                 "bản sao lưu.",
                 "The secret store's key is lost or damaged (%1): tablets cannot connect. Restore this file from a "
                 "backup."),
            {}};
  }
  // The label is more than text: runAction does nothing for an item whose label is empty.
  const QString fresh = app::tr(QStringLiteral("Bắt đầu danh sách mới"), QStringLiteral("Start a new list"));
  switch (store) {
    case Store::identity:
      switch (f.kind) {
        case Kind::damaged:
          return {with("Khoá nhận dạng của máy tính bị hỏng (%1): máy tính bảng không kết nối được. Hãy khôi phục tệp từ "
                       "bản sao lưu; nếu xoá nó, QEL tạo khoá mới và mọi máy tính bảng phải ghép đôi lại.",
                       "The PC's identity key is damaged (%1): tablets cannot connect. Restore it from a backup; if you "
                       "delete it, QEL makes a new key and every tablet must pair again."),
                  {}};
        case Kind::unwritable:
          return {with("Không lưu được khoá nhận dạng của máy tính (%1): máy tính bảng không kết nối được. Ổ đĩa có thể "
                       "đầy hoặc chỉ đọc: hãy giải phóng chỗ trống hoặc cho phép ghi.",
                       "The PC's identity key cannot be saved (%1): tablets cannot connect. The disk may be full or "
                       "read-only: free some space or allow writing."),
                  {}};
        // Takes each kind without a text of its own, such as unavailable; misconfigured and
        // keyUnusable have returned above. The same holds for the two lists below.
        default:
          return {with("Không đọc được khoá nhận dạng của máy tính (%1): máy tính bảng không kết nối được. Hãy kiểm tra "
                       "quyền đọc của tệp (hoặc mở khoá kho khoá); QEL thử lại ở lần kết nối sau.",
                       "The PC's identity key cannot be read (%1): tablets cannot connect. Check that the file can be "
                       "read (or unlock the keyring); QEL tries again at the next connection."),
                  {}};
      }
    // Nothing falls through from the case above, since each branch of its inner switch returns. A
    // new branch has to return as well, or it would tell the next store's text.
    case Store::trustList:
      switch (f.kind) {
        case Kind::damaged:
          return {with("Danh sách thiết bị tin cậy bị hỏng (%1): máy tính bảng đã ghép phải ghép lại và ghép đôi mới "
                       "không được lưu. Bấm “Bắt đầu danh sách mới” (bản hỏng được giữ bên cạnh).",
                       "The trusted-device list is damaged (%1): paired tablets must pair again and new pairings are "
                       "not saved. Press “Start a new list” (the damaged one is kept beside it)."),
                  canStartFresh ? fresh : QString()};
        case Kind::unwritable:
          return {with("Không lưu được danh sách thiết bị tin cậy (%1): ghép đôi mới không được nhớ. Ổ đĩa có thể đầy "
                       "hoặc chỉ đọc: hãy giải phóng chỗ trống hoặc cho phép ghi.",
                       "The trusted-device list cannot be saved (%1): new pairings are not kept. The disk may be full "
                       "or read-only: free some space or allow writing."),
                  {}};
        default:
          return {with("Không đọc được danh sách thiết bị tin cậy (%1): máy tính bảng đã ghép phải ghép lại. Hãy kiểm "
                       "tra quyền đọc của tệp (hoặc mở khoá kho khoá); QEL thử lại ở lần kết nối sau.",
                       "The trusted-device list cannot be read (%1): paired tablets must pair again. Check that the "
                       "file can be read (or unlock the keyring); QEL tries again at the next connection."),
                  {}};
      }
    case Store::blockList:
      switch (f.kind) {
        case Kind::damaged:
          return {with("Danh sách chặn bị hỏng (%1): thiết bị đã chặn không còn bị chặn và lệnh chặn mới không được lưu. "
                       "Bấm “Bắt đầu danh sách mới” (bản hỏng được giữ bên cạnh).",
                       "The block list is damaged (%1): blocked devices are no longer blocked and new blocks are not "
                       "saved. Press “Start a new list” (the damaged one is kept beside it)."),
                  canStartFresh ? fresh : QString()};
        case Kind::unwritable:
          return {with("Không lưu được danh sách chặn (%1): lệnh chặn mới không được nhớ. Ổ đĩa có thể đầy hoặc chỉ đọc: "
                       "hãy giải phóng chỗ trống hoặc cho phép ghi.",
                       "The block list cannot be saved (%1): new blocks are not kept. The disk may be full or "
                       "read-only: free some space or allow writing."),
                  {}};
        default:
          return {with("Không đọc được danh sách chặn (%1): thiết bị đã chặn không còn bị chặn. Hãy kiểm tra quyền đọc "
                       "của tệp (hoặc mở khoá kho khoá); QEL thử lại ở lần kết nối sau.",
                       "The block list cannot be read (%1): blocked devices are no longer blocked. Check that the file "
                       "can be read (or unlock the keyring); QEL tries again at the next connection."),
                  {}};
      }
    case Store::preferences:
      // Damaged means here that the file was already moved aside, so file is the place it was
      // moved to, not the settings path. Other kinds share the unreadable text.
      if (f.kind == Kind::damaged) {
        return {app::tr(QStringLiteral("Tệp cài đặt bị hỏng; QEL đã cất nó sang %1 và dùng cài đặt mặc định. Hãy chọn "
                                       "lại cài đặt của bạn.")
                            .arg(file),
                        QStringLiteral("The settings file was damaged; QEL moved it to %1 and uses the default "
                                       "settings. Choose your settings again.")
                            .arg(file)),
                {}};
      }
      return {with("Không đọc được tệp cài đặt (%1): thay đổi cài đặt không được lưu. Hãy kiểm tra quyền đọc của tệp "
                   "rồi khởi động lại QEL.",
                   "The settings file cannot be read (%1): changed settings are not saved. Check that the file can be "
                   "read, then restart QEL."),
              {}};
  }
  return {};
}

// Asks each store that exists for its fault and builds the told text at once, so the texts follow
// the language in use at that moment. The result is sorted by rank and holds each text once, which
// refresh relies on.
std::vector<StoreFaults::Item> StoreFaults::collect() const {
  std::vector<Item> out;
  const auto add = [&](Store store, const std::optional<StoreFault>& f, bool fresh) {
    if (f) out.push_back(Item{store, *f, tell(store, *f, fresh)});
  };
  if (const DeviceIdentity* id = ctx_.deps.identity) add(Store::identity, id->fault(), false);
  if (const WdTrustStore* t = ctx_.deps.trust) add(Store::trustList, t->fault(), t->canStartFresh());
  if (const BlockedDevices* b = ctx_.deps.blocked) add(Store::blockList, b->fault(), b->canStartFresh());
  if (const Preferences* p = ctx_.deps.prefs) {
    // Checked before readable, so a file that was moved aside is told as damaged even if the store
    // can be read again.
    if (const QString aside = p->movedAside(); !aside.isEmpty()) {
      add(Store::preferences,
          StoreFault{Kind::damaged, aside, QStringLiteral("%1 hỏng, đã cất sang %2").arg(p->path(), aside)}, false);
    } else if (!p->readable()) {
      add(Store::preferences, StoreFault{Kind::unavailable, p->path(), p->lastError()}, false);
    }
  }
  // Stable, so that faults of equal rank stay in the order they were added: identity, trust list,
  // block list, preferences.
  std::stable_sort(out.begin(), out.end(), [](const Item& a, const Item& b) {
    return rankOf(a.store, a.fault) < rankOf(b.store, b.fault);
  });
  // One notice per text: a lost key fails every entry alike.
  std::vector<Item> unique;
  // Runs after the sort, so the first of equal texts wins. When identity, trust list and block
  // list all report the same lost key file, one item is left, the identity's.
  for (auto& item : out) {
    const bool seen = std::any_of(unique.begin(), unique.end(),
                                  [&](const Item& u) { return u.told.text == item.told.text; });
    if (!seen) unique.push_back(std::move(item));
  }
  return unique;
}

// Compares the new list with the shown one, so a watch that reports the same state again causes
// neither a log line nor a signal.
void StoreFaults::refresh() {
  std::vector<Item> next = collect();
  // The size catches a fault that went away: from A and B to B alone, no item is new, yet the list
  // changed. If one fault replaces another, the sizes match and the loop finds the new one.
  bool changed = next.size() != items_.size();
  for (const Item& item : next) {
    const bool known = std::any_of(items_.begin(), items_.end(), [&](const Item& old) {
      // The fault is compared besides the text, because its detail can change while the text stays
      // the same; the new detail is then logged too.
      return old.told.text == item.told.text && old.told.action == item.told.action && old.fault == item.fault;
    });
    if (known) continue;
    changed = true;
    ctx_.addLog(logSafe(QStringLiteral("[store] Lỗi %1: %2 — %3")
                            .arg(logName(item.store), item.fault.file.isEmpty() ? QStringLiteral("?") : item.fault.file,
                                 item.fault.detail.isEmpty() ? QStringLiteral("?") : item.fault.detail)));
  }
  if (!changed) return;
  items_ = std::move(next);
  if (ctx_.notify) ctx_.notify();
}

// Returns the highest-ranked item whose text was not closed, or null. The pointer leads into
// items_ and is invalid once refresh replaces the list.
const StoreFaults::Item* StoreFaults::shown() const {
  for (const Item& item : items_) {
    if (!closed_.contains(item.told.text)) return &item;
  }
  return nullptr;
}

std::optional<Notice> StoreFaults::notice() const {
  const Item* item = shown();
  if (!item) return std::nullopt;
  Notice n;
  n.text = item->told.text;
  n.important = true;
  n.actionLabel = freshRunning_ ? QString() : item->told.action;
  return n;
}

void StoreFaults::close() {
  const Item* item = shown();
  if (!item) return;
  // Closing goes by text, so the same fault reported again in the same words stays hidden, while
  // another kind or file gives a new text and is shown. The next open item, if there is one, takes
  // its place.
  closed_.insert(item->told.text);
  if (ctx_.notify) ctx_.notify();
}

// Starts a new list for the shown item, then tells the outcome in an ordinary notice and rereads
// the faults. It does nothing when the item offers no action or an earlier run has not ended.
QCoro::Task<void> StoreFaults::runAction() {
  const Item* item = shown();
  if (!item || item->told.action.isEmpty() || freshRunning_ || ctx_.disposed) co_return;
  // Copied before the co_await, because a watch may run refresh meanwhile and leave item pointing
  // into a replaced list.
  const Store store = item->store;
  // Set before the wait, so a second press in the meantime returns at the check above.
  freshRunning_ = true;
  if (ctx_.notify) ctx_.notify();
  auto guard = ctx_.lifetime.guard();
  // The wall clock makes the tag differ from run to run: 1700000000000 gives
  // "corrupt-1700000000000".
  const QString tag = QStringLiteral("corrupt-%1").arg(ctx_.clock.wallMs());
  SecretWrite result;
  if (store == Store::trustList && ctx_.deps.trust) {
    result = co_await ctx_.deps.trust->startFresh(tag);
  } else if (store == Store::blockList && ctx_.deps.blocked) {
    result = co_await ctx_.deps.blocked->startFresh(tag);
  }
  // Checked before freshRunning_ is written, since this object may be gone after the wait.
  if (!guard || ctx_.disposed) co_return;
  freshRunning_ = false;
  const bool trust = store == Store::trustList;
  if (result.ok) {
    const QString kept = logSafe(result.keptAt);
    const QString text =
        trust ? app::tr(QStringLiteral("Đã bắt đầu danh sách thiết bị tin cậy mới; bản hỏng được giữ ở %1. Hãy ghép đôi lại "
                                       "các máy tính bảng.")
                            .arg(kept),
                        QStringLiteral("A new trusted-device list was started; the damaged one is kept at %1. Pair "
                                       "your tablets again.")
                            .arg(kept))
              : app::tr(QStringLiteral("Đã bắt đầu danh sách chặn mới; bản hỏng được giữ ở %1.").arg(kept),
                        QStringLiteral("A new block list was started; the damaged one is kept at %1.").arg(kept));
    if (ctx_.showNotice) ctx_.showNotice(text, kFreshNoticeMs, false);
  } else {
    // An empty error is shown as a question mark, so the sentence does not end after its colon.
    const QString reason = logSafe(result.error.isEmpty() ? QStringLiteral("?") : result.error);
    ctx_.addLog(QStringLiteral("[store] Không bắt đầu được %1 mới: %2").arg(logName(store), reason));
    const QString text =
        app::tr(QStringLiteral("Không bắt đầu được danh sách mới: %1").arg(reason),
                QStringLiteral("A new list could not be started: %1").arg(reason));
    if (ctx_.showNotice) ctx_.showNotice(text, kFreshNoticeMs, false);
  }
  // After a successful start the stores are asked again, so a fault that has ended leaves the list
  // and its text is no longer shown.
  refresh();
  // Signalled even if refresh found no change, because freshRunning_ was cleared and the action
  // can be offered again.
  if (ctx_.notify) ctx_.notify();
}

}  // namespace app
