// The GATT service of the pairing: its creation and stop, the read and write handlers and the
// per-device bookkeeping of the requests.
#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <utility>

#include "host/links/ble/ble_plugin.h"
#include "platform/process/com.h"

namespace host {

namespace ble = platform::ble;

namespace {

std::string ErrorNumber(ble::BluetoothError e) { return std::to_string(static_cast<int32_t>(e)); }

// Creates one characteristic; on an error sets error and phase and returns null.
ble::GattLocalCharacteristic MakeCharacteristic(BleServiceState& s, ble::GattLocalService& service,
                                                const char* uuid, ble::GattCharacteristicProperties props,
                                                const char* what) {
  ble::GattLocalCharacteristicParameters p;
  p.CharacteristicProperties = props;
  p.ReadProtectionLevel = ble::GattProtectionLevel::Plain;
  p.WriteProtectionLevel = ble::GattProtectionLevel::Plain;
  // Blocks until the characteristic is created or refused. s.mu is taken only afterwards, so the
  // read and write handlers are not held up by the wait.
  const ble::GattLocalCharacteristicResult r = service.CreateCharacteristicAsync(uuid, p).get();
  if (r.Error != ble::BluetoothError::Success) {
    const std::string text = std::string(what) + " lỗi (=" + ErrorNumber(r.Error) + ")";
    std::lock_guard lock(s.mu);
    s.error = text;
    s.phase = text;
    // The empty object is what CreateService tests for; it then returns and leaves the texts set
    // here in place.
    return {};
  }
  return r.Characteristic;
}

void Fail(BleServiceState& s, const std::string& text) {
  std::lock_guard lock(s.mu);
  s.advertising = false;
  s.error = text;
  s.phase = text;
}

}  // namespace

void BlePlugin::SetPhase(BleServiceState& s, const std::string& text) {
  std::lock_guard lock(s.mu);
  s.phase = text;
}

// Local wall-clock time for log lines. Intervals use s.clock instead, because the wall clock can
// jump.
std::string BlePlugin::TimeStamp() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm tm{};
  const time_t t = tv.tv_sec;
  ::localtime_r(&t, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(tv.tv_usec / 1000));
  return buf;
}

std::string BlePlugin::BufferToText(const ble::Buffer& buffer) {
  // A null buffer gives an empty text; otherwise the bytes are taken over as they are, with no
  // conversion.
  if (!buffer) return {};
  ble::DataReader reader = ble::DataReader::FromBuffer(buffer);
  return reader.ReadBytes(reader.UnconsumedBufferLength());
}

ble::Buffer BlePlugin::TextToBuffer(const std::string& text) {
  ble::DataWriter writer;
  writer.WriteBytes(text);
  return writer.DetachBuffer();
}

// Retires the old provider, clears the per-device records, creates the provider and its three
// characteristics with their handlers, and advertises last. A phase text is set ahead of the main
// steps to show how far a creation got. The GATT objects are exchanged under refsMu, the texts and
// request records under mu, and the two locks are never nested here.
void BlePlugin::CreateService(const std::shared_ptr<BleServiceState>& sp, const std::string& hostInfo) {
  BleServiceState& s = *sp;
  // Declared ahead of the GATT objects so that it is destroyed after them.
  platform::ComScope com(platform::Apartment::Mta);
  // The status handler below passes this number along with each event, which ties the event to the
  // creation it came from. StopService raises the number as well.
  const int32_t g = ++s.generation;
  s.wanted = true;
  // exchange returns the previous value, so of several callers only the one that finds the flag
  // unset starts the watchdog.
  if (!s.watchdogStarted.exchange(true)) s.Spawn([](const std::shared_ptr<BleServiceState>& st) { AdvertiseWatchdog(st); });
  s.restartAttempts = 0;
  ble::GattServiceProvider old;
  ble::EventToken oldToken = 0;
  {
    // Provider and token are taken out together, and the old provider is stopped after the lock is
    // released, so nobody waits on refsMu during those calls.
    std::lock_guard lock(s.refsMu);
    old = std::move(s.provider);
    s.provider = {};
    oldToken = std::exchange(s.providerStatusToken, 0);
  }
  if (old) {
    // The replaced provider's events no longer act: its Stopped would overwrite the phase and
    // error texts of this creation.
    old.RemoveAdvertisementStatusChanged(oldToken);
    try {
      // A failure to stop the old provider must not prevent the new one from being created.
      old.StopAdvertising();
    } catch (...) {
    }
    old = {};
  }
  {
    std::lock_guard lock(s.mu);
    // Set before the characteristic exists, so that even the first read finds the new text.
    // Requests and sessions are cleared together because they share their keys.
    s.hostInfo = hostInfo;
    s.lastClientRequest.clear();
    s.clientRequests.Clear();
    s.connections.clear();
    s.state.clear();
  }
  try {
    SetPhase(s, "tạo GattServiceProvider…");
    const ble::GattServiceProviderResult created = ble::GattServiceProvider::CreateAsync(kServiceUuid).get();
    if (created.Error != ble::BluetoothError::Success) {
      const std::string text = "CreateAsync lỗi (BluetoothError=" + ErrorNumber(created.Error) + ")";
      std::lock_guard lock(s.mu);
      s.error = text;
      s.phase = text;
      return;
    }
    ble::GattServiceProvider provider = created.ServiceProvider;
    {
      std::lock_guard lock(s.refsMu);
      // Stored before the characteristics are made: if a later step fails, the next creation finds
      // this provider here and stops it.
      s.provider = provider;
    }
    ble::GattLocalService service = provider.Service();
    // The state holds the characteristics and these hold the handlers, so a shared pointer in a
    // handler would form a cycle that never frees. Once the state is gone, lock() gives null and
    // the event is ignored.
    std::weak_ptr<BleServiceState> weak = sp;

    SetPhase(s, "tạo hostInfo-char…");
    ble::GattLocalCharacteristic hostInfoChar =
        MakeCharacteristic(s, service, kHostInfoUuid, ble::GattCharacteristicProperties::Read, "hostInfo-char");
    if (!hostInfoChar) return;
    {
      std::lock_guard lock(s.refsMu);
      s.hostInfoChar = hostInfoChar;
    }
    hostInfoChar.ReadRequested([weak](const ble::GattLocalCharacteristic&, ble::GattReadRequestedEventArgs& args) {
      if (auto st = weak.lock()) OnHostInfoRead(*st, args);
    });

    SetPhase(s, "tạo clientReq-char…");
    ble::GattLocalCharacteristic clientReqChar = MakeCharacteristic(
        s, service, kClientRequestUuid,
        ble::GattCharacteristicProperties::Write | ble::GattCharacteristicProperties::WriteWithoutResponse,
        "clientReq-char");
    if (!clientReqChar) return;
    {
      std::lock_guard lock(s.refsMu);
      s.clientReqChar = clientReqChar;
    }
    // Hands over the shared pointer, unlike the read handlers, because the write handler derives a
    // weak pointer from it for the session's own event.
    clientReqChar.WriteRequested([weak](const ble::GattLocalCharacteristic&, ble::GattWriteRequestedEventArgs& args) {
      if (auto st = weak.lock()) OnClientRequestWrite(st, args);
    });

    SetPhase(s, "tạo state-char…");
    ble::GattLocalCharacteristic stateChar =
        MakeCharacteristic(s, service, kStateUuid, ble::GattCharacteristicProperties::Read, "state-char");
    if (!stateChar) return;
    {
      std::lock_guard lock(s.refsMu);
      s.stateChar = stateChar;
    }
    stateChar.ReadRequested([weak](const ble::GattLocalCharacteristic&, ble::GattReadRequestedEventArgs& args) {
      if (auto st = weak.lock()) OnStateRead(*st, args);
    });

    // Subscribed before StartAdvertising, so that the first status change is not missed.
    const ble::EventToken token = provider.AdvertisementStatusChanged(
        [weak, g](const ble::GattServiceProvider&,
                  const ble::GattServiceProviderAdvertisementStatusChangedEventArgs& args) {
          if (auto st = weak.lock()) OnAdvertisementStatusChanged(st, g, args);
        });
    {
      std::lock_guard lock(s.refsMu);
      // The provider may have been replaced since it was stored. Its token must not end up beside
      // another provider, where a later removal would use it on the wrong object.
      if (s.provider == provider) s.providerStatusToken = token;
    }

    SetPhase(s, "StartAdvertising…");
    provider.StartAdvertising({true, true});
    {
      std::lock_guard lock(s.mu);
      s.error.clear();
      // A status event can arrive before this line runs; a phase that already starts with
      // "advertise status" is newer and is kept.
      if (s.phase.rfind("advertise status", 0) != 0) s.phase = "đã gọi StartAdvertising (chờ status)";
    }
  } catch (const ble::RuntimeError& e) {
    Fail(s, std::string("WinRT lỗi: ") + e.what());
  } catch (...) {
    Fail(s, "Lỗi không xác định khi start BLE");
  }
}

void BlePlugin::StopService(BleServiceState& s) {
  // The jobs run in the order requested: a creation that ran after this stop was asked for
  // is undone here, and its provider's events stop acting.
  s.wanted = false;
  ++s.generation;
  ble::GattServiceProvider provider = s.CurrentProvider();
  if (provider) {
    try {
      provider.StopAdvertising();
      std::lock_guard lock(s.refsMu);
      // Checked again under the lock, because a provider stored while StopAdvertising ran must not
      // be dropped in place of the one stopped.
      if (s.provider == provider) {
        s.provider = {};
        s.providerStatusToken = 0;
      }
    } catch (...) {
      // The provider stays current.
    }
  }
  // Runs even when stopping the provider failed. hostInfo is kept.
  std::lock_guard lock(s.mu);
  s.advertising = false;
  s.phase.clear();
  s.lastClientRequest.clear();
  s.state.clear();
  s.error.clear();
  s.clientRequests.Clear();
  s.connections.clear();
}

namespace {

// Serves both read handlers; the member pointer selects the text, so the string itself is first
// touched under the lock.
void AnswerRead(BleServiceState& s, ble::GattReadRequestedEventArgs& args, std::string BleServiceState::*text) {
  // Keeps the request open while this thread waits for it. It is completed at the end on every
  // path, including after an exception.
  ble::Deferral deferral = args.GetDeferral();
  try {
    const ble::GattReadRequest request = args.GetRequestAsync().get();
    if (request) {
      std::string copy;
      {
        std::lock_guard lock(s.mu);
        // Copied so that s.mu is free again before the response is sent.
        copy = s.*text;
      }
      // Every read gets the whole text; the offset is not consulted.
      ble::GattReadRequest(request).RespondWithValue(BlePlugin::TextToBuffer(copy));
    }
  } catch (...) {
    // The read goes unanswered.
  }
  deferral.Complete();
}

}  // namespace

void BlePlugin::OnHostInfoRead(BleServiceState& s, ble::GattReadRequestedEventArgs& args) {
  AnswerRead(s, args, &BleServiceState::hostInfo);
}

void BlePlugin::OnStateRead(BleServiceState& s, ble::GattReadRequestedEventArgs& args) {
  AnswerRead(s, args, &BleServiceState::state);
}

// Checks the size, finds the device, stores the request together with its session, and answers
// once s.mu is released. The request book and s.connections use the same keys and have to change
// together.
void BlePlugin::OnClientRequestWrite(const std::shared_ptr<BleServiceState>& sp,
                                     ble::GattWriteRequestedEventArgs& args) {
  BleServiceState& s = *sp;
  ble::Deferral deferral = args.GetDeferral();
  try {
    ble::GattWriteRequest request = args.GetRequestAsync().get();
    if (!request) return deferral.Complete();
    const ble::Buffer value = request.Value();
    // A request too large for the book is refused before it is copied.
    if (value.Length() > ClientRequestBook::kMaxBytes) {
      std::string line;
      {
        std::lock_guard lock(s.mu);
        line = s.refusals.Note(s.clock->NowMs(), RefusalText(ClientRequestBook::Verdict::TooLarge, value.Length()));
      }
      // Note can return an empty line, and then nothing is logged. Logging waits until the lock is
      // released.
      if (!line.empty()) s.Log("[ble " + TimeStamp() + "] " + line);
      // A write without response expects no answer, so a refusal is sent only for the other kind.
      if (request.Option() == ble::GattWriteOption::WriteWithResponse)
        request.RespondWithProtocolError(ble::GattProtocolError::InvalidAttributeValueLength);
      return deferral.Complete();
    }
    const std::string r = BufferToText(value);

    std::string deviceId;
    ble::GattSession session;
    try {
      // A session that cannot be read does not reject the write: the request is stored with an
      // empty device id and no session is tracked for it.
      session = args.Session();
      if (session) deviceId = session.DeviceId().Id();
    } catch (...) {
      deviceId.clear();
      session = {};
    }
    if (deviceId.empty()) session = {};

    ClientRequestBook::Verdict verdict;
    std::string refusal;
    {
      // One lock covers storing, pruning and session tracking, so OnSessionClosed cannot run in
      // between and find a request whose session is not yet recorded.
      std::lock_guard lock(s.mu);
      verdict = s.clientRequests.Store(deviceId, r, s.clock->NowMs());
      // The sessions of requests that expired are let go with them.
      for (auto it = s.connections.begin(); it != s.connections.end();)
        it = s.clientRequests.Contains(it->first) ? std::next(it) : s.connections.erase(it);
      if (verdict == ClientRequestBook::Verdict::Stored) {
        s.lastClientRequest = r;
        // A device reached the service: the provider works.
        s.consecutiveRecreations = 0;
        const std::string key = ClientRequestBook::KeyOf(deviceId, r);
        // Looked up only after the pruning above, which could have erased the entry and left the
        // iterator invalid.
        auto known = s.connections.find(key);
        // A device seen on another session than the one kept for it now writes on this one.
        if (session && (known == s.connections.end() || known->second.Identity() != session.Identity())) {
          // Replaces the older session under this key. When that one closes later, its handler
          // brings the old identity, which no longer matches, and the new entry stays.
          s.connections[key] = session;
          std::weak_ptr<BleServiceState> weak = sp;
          // Used only for comparison and never dereferenced. Capturing the session itself would
          // let its own handler keep it alive.
          const void* id = session.Identity();
          session.SessionStatusChanged([weak, key, id](const ble::GattSession&, ble::GattSessionStatus status) {
            if (auto st = weak.lock()) OnSessionClosed(*st, key, id, status);
          });
          // A session that closed before the handler was added reports nothing more.
          if (session.SessionStatus() == ble::GattSessionStatus::Closed) {
            // The verdict stays Stored, so the writer still gets a normal response although the
            // request is dropped again.
            s.clientRequests.Remove(key);
            s.connections.erase(key);
          }
        }
      } else {
        refusal = s.refusals.Note(s.clock->NowMs(), RefusalText(verdict, r.size()));
      }
    }
    if (verdict == ClientRequestBook::Verdict::Stored) {
      // Logs the size and whether a rev is mentioned, not the content of the request.
      s.Log("[ble " + TimeStamp() + "] clientReq " + std::to_string(r.size()) + " byte" +
            (ClientRequestBook::MentionsRev(r) ? " (co rev)" : ""));
      if (request.Option() == ble::GattWriteOption::WriteWithResponse) request.Respond();
    } else {
      if (!refusal.empty()) s.Log("[ble " + TimeStamp() + "] " + refusal);
      if (request.Option() == ble::GattWriteOption::WriteWithResponse)
        request.RespondWithProtocolError(ble::GattProtocolError::InsufficientResources);
    }
  } catch (...) {
    // The write goes unanswered.
  }
  deferral.Complete();
}

void BlePlugin::OnSessionClosed(BleServiceState& s, const std::string& key, const void* sessionId,
                                ble::GattSessionStatus status) {
  // Other status changes leave the request and its session in place.
  if (status != ble::GattSessionStatus::Closed) return;
  std::lock_guard lock(s.mu);
  auto it = s.connections.find(key);
  // A newer session of the same device keeps its request.
  if (it == s.connections.end() || it->second.Identity() != sessionId) return;
  // The session and its request go under the same lock, which keeps both collections in step.
  s.connections.erase(it);
  s.clientRequests.Remove(key);
}

}  // namespace host
