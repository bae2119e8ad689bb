/*
 * Creates and removes the access-point group on workers and reports its fields. A request raises
 * the turn counter, wakes a sleeping creation and starts a worker, which waits for the publisher
 * baton and gives up if its turn is no longer the newest. The baton covers a worker's whole stay
 * with the publisher, legacyPublisherLock only the stored handle, and legacyGroupLock the reported
 * fields, among which the error text also carries progress.
 */
#include "host/links/wifi_direct/owner/wifi_direct_legacy.h"

#include <sodium.h>

#include <atomic>
#include <optional>

#include "host/links/wifi_direct/owner/owner_support.h"
#include "host/links/wifi_direct/wifi_direct_plugin.h"
#include "platform/process/com.h"

namespace host::wfd {

namespace rt = platform::wfd;

namespace {

using engine::EncodableMap;
using engine::EncodableValue;

// 80 reads with pauses of 100 ms give a start about 8 seconds.
constexpr int kGroupReads = 80;
constexpr uint64_t kGroupReadMs = 100;

EncodableValue S(const std::string& s) { return EncodableValue(s); }

struct LegacyTurns {
  std::atomic<uint64_t> turn{0};  // changed under legacyGroupLock
  ClockBaton publisher;           // one worker at a time on the legacy publisher
};

LegacyTurns& Turns() {
  // Never destroyed: workers may run while the process ends.
  static LegacyTurns* turns = new LegacyTurns();
  return *turns;
}

// Stops a publisher; true when the stop went through.
bool StopPublisher(rt::WiFiDirectAdvertisementPublisher& publisher) {
  try {
    publisher.Stop();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

void WipeText(std::string& text) {
  // Growing to the full capacity never reallocates and brings in bytes left by an earlier, longer
  // text. With 8 characters in a capacity of 15, all 15 bytes are overwritten. The compiler may
  // not drop sodium_memzero, as it may a plain memset before the text is emptied.
  text.resize(text.capacity());
  sodium_memzero(text.data(), text.size());
  text.clear();
}

void SetGroupPhase(uint64_t turn, const std::string& text) {
  auto& s = State();
  std::lock_guard lock(s.legacyGroupLock);
  // The counter changes under this same lock, so an older worker cannot slip its text in after a
  // newer request.
  if (Turns().turn.load() == turn) s.legacyGroup.error = text;
}

void CreateGroup() {
  auto& s = State();
  uint64_t turn;
  {
    std::lock_guard lock(s.legacyGroupLock);
    auto& g = s.legacyGroup;
    // Set at the request, before any publisher exists; ok is what tells that the group is up.
    g.running = true;
    g.ok = false;
    WipeText(g.ssid);
    WipeText(g.pass);
    g.error = "đang tạo…";
    turn = ++Turns().turn;
  }
  // A creation still waiting for its publisher gives way at once.
  WfdTime().Notify();
  WifiDirectPlugin::StartWorker("wfd-group-new", [turn] { CreateGroupWorker(turn); });
}

void RemoveGroup() {
  uint64_t turn;
  {
    std::lock_guard lock(State().legacyGroupLock);
    // Only the turn changes here; the fields keep their values until the worker has tried to stop
    // the publisher.
    turn = ++Turns().turn;
  }
  WfdTime().Notify();
  WifiDirectPlugin::StartWorker("wfd-group-rm", [turn] { RemoveGroupWorker(turn); });
}

void CreateGroupWorker(uint64_t turn) {
  auto& s = State();
  const auto superseded = [turn] { return Turns().turn.load() != turn; };
  BatonHold hold(Turns().publisher);
  // The turn may have moved on while this worker waited for the baton.
  if (superseded()) return;

  SetGroupPhase(turn, "init apartment…");
  platform::ComScope mta(platform::Apartment::Mta);  // a failure to enter is ignored
  std::optional<rt::WiFiDirectAdvertisementPublisher> old;
  {
    std::lock_guard lock(s.legacyPublisherLock);
    old = std::move(s.legacyPublisher);
    // A moved-from optional still holds a value, so it has to be emptied explicitly.
    s.legacyPublisher.reset();
  }
  if (old) StopPublisher(*old);
  old.reset();

  bool ok = false;
  std::string ssid;
  std::string pass;
  std::string error;
  try {
    SetGroupPhase(turn, "tạo publisher…");
    rt::WiFiDirectAdvertisementPublisher publisher;
    {
      std::lock_guard lock(s.legacyPublisherLock);
      // Stored before Start(), so a worker that takes over finds this publisher and can stop it.
      s.legacyPublisher = publisher;
    }
    auto advertisement = publisher.Advertisement();
    advertisement.IsAutonomousGroupOwnerEnabled(true);
    advertisement.LegacyEnabled(true);
    SetGroupPhase(turn, "gọi Start()…");
    publisher.Start();
    bool waited = false;
    for (int read = 0; read < kGroupReads; ++read) {
      const rt::PublisherStatus status = publisher.Status();
      if (status == rt::PublisherStatus::Started) {
        rt::LegacySettings settings = advertisement.LegacySettings();
        ssid = settings.Ssid;
        pass = settings.Passphrase;
        // Clears the second copy of the passphrase, the one in the settings object.
        WipeText(settings.Passphrase);
        ok = true;
        break;
      }
      if (status == rt::PublisherStatus::Aborted) break;
      SetGroupPhase(turn, "chờ Started… (status=" + std::to_string(static_cast<int32_t>(status)) + ", " +
                              std::to_string(read) + ")");
      // The Notify in CreateGroup and RemoveGroup lets this sleep end early once the turn has
      // moved on.
      if (WfdTime().SleepUnless(kGroupReadMs, superseded)) {
        waited = true;
        break;
      }
    }
    // A removal or a newer creation took over: its worker deals with this publisher.
    if (waited) return;
    if (!ok) {
      error = "Publisher không Started (status cuối=" + std::to_string(static_cast<int32_t>(publisher.Status())) +
              "; 0=Created 1=Started 2=Stopped 3=Aborted)";
    }
  } catch (const rt::RuntimeError& e) {
    ok = false;
    error = std::string("WinRT lỗi: ") + e.what();
  } catch (...) {
    ok = false;
    error = "Lỗi không xác định khi tạo group";
  }
  if (!ok) {
    // An exception can come after the name or passphrase was already read; neither may be reported
    // with a failed creation.
    WipeText(ssid);
    WipeText(pass);
  }
  {
    std::lock_guard lock(s.legacyGroupLock);
    // A request may have arrived since the last read; its fields must not be overwritten with this
    // result.
    if (!superseded()) {
      auto& g = s.legacyGroup;
      g.ok = ok;
      g.ssid = ssid;
      // Plain assignment could leave the tail of a longer passphrase in the buffer or release the
      // old buffer unwiped.
      WipeText(g.pass);
      g.pass = pass;
      g.error = error;
    }
  }
  WipeText(pass);
}

void RemoveGroupWorker(uint64_t turn) {
  auto& s = State();
  BatonHold hold(Turns().publisher);
  // A newer create_group stops the publisher itself; its fields are its own.
  if (Turns().turn.load() != turn) return;
  std::optional<rt::WiFiDirectAdvertisementPublisher> publisher;
  {
    std::lock_guard lock(s.legacyPublisherLock);
    // The stored handle stays in place until the stop succeeds, so after a failed stop a later
    // worker can try again.
    publisher = s.legacyPublisher;
  }
  if (publisher && StopPublisher(*publisher)) {
    std::lock_guard lock(s.legacyPublisherLock);
    if (s.legacyPublisher && *s.legacyPublisher == *publisher) s.legacyPublisher.reset();
  }
  std::lock_guard lock(s.legacyGroupLock);
  // A create_group that came during the stop has already set its own fields, so the turn is tested
  // again under the lock.
  if (Turns().turn.load() != turn) return;
  auto& g = s.legacyGroup;
  g.running = false;
  g.ok = false;
  WipeText(g.ssid);
  WipeText(g.pass);
  g.error.clear();
}

EncodableValue GroupStatusReply() {
  auto& s = State();
  // The probe asks the system; it runs before the lock so that workers never wait on it.
  const WifiDirectPlugin::InternetProbe internet = WifiDirectPlugin::ProbeInternet();
  EncodableMap reply;
  {
    std::lock_guard lock(s.legacyGroupLock);
    const LegacyGroupState& g = s.legacyGroup;
    reply.emplace(S("running"), g.running);
    reply.emplace(S("ok"), g.ok);
    reply.emplace(S("ssid"), S(g.ssid));
    reply.emplace(S("pass"), S(g.pass));
    reply.emplace(S("error"), S(g.error));
  }
  reply.emplace(S("internetAlive"), internet.alive);
  reply.emplace(S("internetName"), S(internet.name));
  return reply;
}

}  // namespace host::wfd
