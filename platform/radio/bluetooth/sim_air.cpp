// The simulated air's back-end (the PC's side) and the test controls of bluetooth_air.h.
//
// A process that offers a service has one endpoint: a listening socket served by one I/O
// thread, which reads the centrals' frames, hands their requests to the characteristics (on
// the event thread) and sends the answers. Providers register their services and their
// advertising state in the shared state, where centrals scan for them.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "platform/base/system_root.h"
#include "platform/radio/bluetooth/air_socket.h"
#include "platform/radio/bluetooth/air_state.h"
#include "platform/radio/bluetooth/air_wire.h"
#include "platform/radio/bluetooth/backend.h"
#include "platform/radio/bluetooth_air.h"
#include "platform/sync/shm_object.h"

namespace platform::ble {
namespace detail {
namespace {

using airstate::json;
using Status = GattServiceProviderAdvertisementStatus;

constexpr int kControlTimeoutMs = 3000;
constexpr size_t kMaxConnections = 64;
// Requests of one central in the works; beyond them its socket is not read.
constexpr int kMaxOutstanding = 16;
// Answers waiting for a central that does not read; beyond them it is dropped.
constexpr size_t kMaxOutBytes = 1 << 20;
// Bytes of a central read ahead of its requests.
constexpr size_t kMaxBuffered = 256 * 1024;

// Decides the "adv" flag that OnStatus publishes, so a start that could not fit all its data still
// counts as visible to a scan.
bool Advertises(Status s) { return s == Status::Started || s == Status::StartedWithoutAllAdvertisementData; }

// Packs a test control for the endpoints. For AdvertisementEvent, a carries the status and b the
// error, both as plain integers that OnFrame casts back. RadioChanged passes zeros, because the
// receiver reads the new radio from the shared state.
std::string ControlFrame(wire::ControlOp op, int32_t a, int32_t b, bool event) {
  wire::Frame f;
  f.kind = wire::Kind::Control;
  f.op = op;
  f.a = a;
  f.b = b;
  f.event = event;
  return wire::Encode(f);
}

class SimProvider;

class SimAir {
 public:
  static SimAir& Get() {
    // The object is created on first use and never deleted. The detached I/O thread and the answer
    // sinks hold a bare pointer to it, so a destructor run at process exit would leave them with a
    // dangling one.
    static SimAir* air = new SimAir();
    return *air;
  }

  // Starts the endpoint (once); false when the socket cannot be made.
  bool EnsureEndpoint();
  int NextProviderId() { return nextProvider_.fetch_add(1); }
  void Add(const std::shared_ptr<SimProvider>& p);
  // The provider's service in the shared state: advertising or not, or gone.
  void Publish(int id, const std::string& uuid, bool advertising, bool gone);
  // The shared radio changed: when it is off or away, advertisements abort and sessions close.
  void RadioChanged();
  void AdvertisementEvent(Status status, BluetoothError error, bool event);
  bool HasEndpoint() {
    std::lock_guard lock(mu_);
    return listenFd_ >= 0;
  }

 private:
  // One accepted connection. It becomes a central's session on Hello or a control channel on
  // Control. The fields above the mu_ group belong to the I/O thread, which uses them without
  // needing the lock; the group below is shared with whichever thread calls Answer.
  struct Conn {
    uint64_t id = 0;
    int fd = -1;
    wire::Decoder dec;
    std::string deviceId;
    std::shared_ptr<SessionImpl> session;
    bool control = false;
    // Under mu_:
    int outstanding = 0;
    std::string out;
    bool drop = false;
  };

  SimAir() = default;
  void Loop();
  void Wake();
  bool Drain(Conn& c);
  void OnFrame(Conn& c, const wire::Frame& f);
  void OnRequest(Conn& c, const wire::Frame& f);
  // Queues an answer (any thread); reply empty: only the request's count goes down.
  void Answer(uint64_t conn, const std::string& reply);
  void CloseConn(uint64_t id);
  std::vector<std::shared_ptr<SimProvider>> Providers();

  std::mutex mu_;
  std::string endpoint_;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  // Set by RadioChanged and cleared by Loop in the same step that reads it, so one radio change
  // closes the sessions once.
  bool dropSessions_ = false;
  std::map<int, std::weak_ptr<SimProvider>> providers_;
  // The system root each provider was made on: a provider outliving its root (a test's own)
  // leaves that air alone.
  std::map<int, std::filesystem::path> providerRoots_;
  // Inserted and erased by the I/O thread only, under mu_.
  std::map<uint64_t, std::unique_ptr<Conn>> conns_;
  uint64_t nextConn_ = 1;
  // Ids are unique within the process. They key the services below the host entry of this pid, so
  // provider 1 of two processes does not collide.
  std::atomic<int> nextProvider_{1};
};

class SimProvider : public ProviderImpl {
 public:
  SimProvider(int id, std::string uuid) : ProviderImpl(std::move(uuid)), id_(id) {}
  // Runs on whichever thread lets go of the last reference, and Publish locks mu_. A provider
  // reference must therefore not be dropped while mu_ is held, or that thread would lock the mutex
  // twice.
  ~SimProvider() override { SimAir::Get().Publish(id_, uuid(), false, true); }

  int id() const { return id_; }

  AsyncOp<GattLocalCharacteristicResult> CreateCharacteristic(const std::string& uuid,
                                                              const GattLocalCharacteristicParameters& p) override {
    airstate::AppendJournal("char.create " + uuid + " props=" +
                            std::to_string(static_cast<uint32_t>(p.CharacteristicProperties)));
    AsyncOp<GattLocalCharacteristicResult> op;
    // The scripted outcomes are fetched during the call and not in the posted task, so they are
    // matched to calls in the order the caller made them. A scripted throw wins over a scripted
    // error, and an error of 0 lets the creation go on as normal.
    const auto thrown = airstate::TakeThrow(airstate::CallName(air::Call::CreateCharacteristic));
    const auto error = airstate::TakeCharError(uuid);
    // The task holds the provider weakly, so a pending creation does not keep it alive. If the
    // provider is gone when the task runs, the operation fails with kHrIllegalCall.
    std::weak_ptr<ProviderImpl> weak = weak_from_this();
    OperationThread().Post([op, thrown, error, weak, uuid, p] {
      if (thrown) return op.Fail(thrown->hr, thrown->message);
      if (error && *error != 0) return op.Complete({static_cast<BluetoothError>(*error), {}});
      auto self = weak.lock();
      if (!self) return op.Fail(kHrIllegalCall, "The object has been closed.");
      auto c = std::make_shared<CharacteristicImpl>(uuid, p);
      self->service()->Add(c);
      op.Complete({BluetoothError::Success, GattLocalCharacteristic(c)});
    });
    return op;
  }

  Status ReadStatus() override {
    if (auto t = airstate::TakeThrow(airstate::CallName(air::Call::AdvertisementStatus)))
      throw RuntimeError(t->hr, t->message);
    return status();
  }

  void Start(const GattServiceProviderAdvertisingParameters& p) override {
    airstate::AppendJournal(std::string("advertise.start conn=") + (p.IsConnectable ? "1" : "0") +
                            " disc=" + (p.IsDiscoverable ? "1" : "0"));
    if (auto t = airstate::TakeThrow(airstate::CallName(air::Call::StartAdvertising)))
      throw RuntimeError(t->hr, t->message);
    // Every scheduled step remembers this number and does nothing once it is out of date. The
    // number goes up before the case is chosen, so even a Start that then returns early cancels
    // steps still waiting from an earlier one. A Start that throws above leaves them running.
    const uint64_t serial = ++serial_;
    const air::RadioSpec radio = airstate::RadioOf(airstate::Read());
    std::vector<air::AdvertiseStep> steps;
    // The order of the cases matters. With the radio off or absent the start aborts and no script
    // is taken, so the script stays for a later Start. A script in turn goes before the check for
    // a provider already advertising, which would otherwise make the call do nothing.
    if (!radio.present || radio.state != RadioState::On) {
      steps = {{Status::Aborted, BluetoothError::RadioNotAvailable, 0, true}};
    } else if (auto scripted = airstate::TakeAdvertise()) {
      steps = std::move(*scripted);
    } else if (Advertising()) {
      return;
    } else {
      steps = {{Status::Started, BluetoothError::Success, 0, true}};
    }
    std::weak_ptr<ProviderImpl> weak = weak_from_this();
    int at = 0;
    for (const auto& step : steps) {
      // Delays add up, each counted from the step before it, and a negative one counts as 0. Steps
      // with delays 100, 0 and 50 are posted at 100, 100 and 150 ms.
      at += step.delayMs > 0 ? step.delayMs : 0;
      OperationThread().PostDelayed(at, [weak, serial, step] {
        // The cast holds because the weak pointer was taken from this very SimProvider; it is
        // needed to reach serial_, which the base class does not have.
        auto self = std::static_pointer_cast<SimProvider>(weak.lock());
        if (!self || self->serial_.load() != serial) return;
        self->SetStatus(step.status, step.error, step.event);
      });
    }
  }

  void Stop() override {
    airstate::AppendJournal("advertise.stop");
    if (auto t = airstate::TakeThrow(airstate::CallName(air::Call::StopAdvertising)))
      throw RuntimeError(t->hr, t->message);
    // Cancels the steps of an earlier Start that are still to come, so a delayed Started cannot
    // follow the stop. It comes after the scripted throw: a Stop that throws changes neither the
    // serial nor the status.
    ++serial_;
    if (status() != Status::Stopped) SetStatus(Status::Stopped, BluetoothError::Success, true);
  }

 protected:
  // Keeps the shared state in step with the status, which is what Scan reads. It takes mu_ through
  // Publish, so code that sets a status must not hold that lock.
  void OnStatus(Status s) override { SimAir::Get().Publish(id_, uuid(), Advertises(s), false); }

 private:
  const int id_;
  std::atomic<uint64_t> serial_{0};
};

class SimRadio : public RadioImpl {
 public:
  explicit SimRadio(RadioKind kind) : kind_(kind) {}
  RadioKind Kind() const override { return kind_; }
  RadioState State() const override {
    // The shared state describes the Bluetooth radio alone; the other radio is reported as on
    // whatever happens.
    if (kind_ != RadioKind::Bluetooth) return RadioState::On;
    return airstate::RadioOf(airstate::Read()).state;
  }
  std::string Name() const override { return kind_ == RadioKind::Bluetooth ? "Bluetooth" : "Wi-Fi"; }
  AsyncOp<RadioAccessStatus> SetState(RadioState state) override {
    const bool bluetooth = kind_ == RadioKind::Bluetooth;
    if (bluetooth) airstate::AppendJournal(std::string("radio.set ") + (state == RadioState::On ? "on" : "off"));
    AsyncOp<RadioAccessStatus> op;
    const auto thrown = airstate::TakeThrow(airstate::CallName(air::Call::SetRadioState));
    OperationThread().Post([op, thrown, state, bluetooth] {
      if (thrown) return op.Fail(thrown->hr, thrown->message);
      air::RadioSpec radio = airstate::RadioOf(airstate::Read());
      // The access value applies to both kinds of radio. When it is not Allowed it becomes the
      // result and nothing changes.
      if (radio.access != RadioAccessStatus::Allowed) return op.Complete(radio.access);
      // A request for the other radio, for an absent one or for the state already set still
      // completes with Allowed, but writes nothing and sends no notice. A real change goes through
      // air::SetRadio, the same path as the test control, so the endpoints hear of it.
      if (bluetooth && radio.present && radio.state != state) {
        radio.state = state;
        air::SetRadio(radio);
      }
      op.Complete(RadioAccessStatus::Allowed);
    });
    return op;
  }

 private:
  const RadioKind kind_;
};

class SimBackend : public Backend {
 public:
  std::string Name() const override { return "sim"; }

  AsyncOp<GattServiceProviderResult> CreateProvider(const std::string& uuid) override {
    airstate::AppendJournal("provider.create " + uuid);
    AsyncOp<GattServiceProviderResult> op;
    const auto thrown = airstate::TakeThrow(airstate::CallName(air::Call::CreateProvider));
    const auto error = airstate::TakeInt("providerErrors");
    OperationThread().Post([op, thrown, error, uuid] {
      if (thrown) return op.Fail(thrown->hr, thrown->message);
      if (error && *error != 0) return op.Complete({static_cast<BluetoothError>(*error), {}});
      const air::RadioSpec radio = airstate::RadioOf(airstate::Read());
      // Checked before the endpoint is made, so a process whose radio is off gets its error
      // without opening a socket or starting the I/O thread.
      if (!radio.present || radio.state != RadioState::On)
        return op.Complete({BluetoothError::RadioNotAvailable, {}});
      if (!SimAir::Get().EnsureEndpoint()) return op.Complete({BluetoothError::OtherError, {}});
      // The provider must already be owned by a shared_ptr when its methods run, since they call
      // weak_from_this. Add comes before the operation completes, so the service is in the shared
      // state by the time the caller receives the provider.
      auto p = std::make_shared<SimProvider>(SimAir::Get().NextProviderId(), uuid);
      p->InitService();
      SimAir::Get().Add(p);
      op.Complete({BluetoothError::Success, GattServiceProvider(p)});
    });
    return op;
  }

  AsyncOp<RadioAccessStatus> RequestAccess() override {
    airstate::AppendJournal("radio.access");
    AsyncOp<RadioAccessStatus> op;
    const auto thrown = airstate::TakeThrow(airstate::CallName(air::Call::RequestAccess));
    OperationThread().Post([op, thrown] {
      if (thrown) return op.Fail(thrown->hr, thrown->message);
      op.Complete(airstate::RadioOf(airstate::Read()).access);
    });
    return op;
  }

  AsyncOp<std::vector<Radio>> GetRadios() override {
    airstate::AppendJournal("radio.list");
    AsyncOp<std::vector<Radio>> op;
    const auto thrown = airstate::TakeThrow(airstate::CallName(air::Call::GetRadios));
    OperationThread().Post([op, thrown] {
      if (thrown) return op.Fail(thrown->hr, thrown->message);
      const air::RadioSpec radio = airstate::RadioOf(airstate::Read());
      std::vector<Radio> list;
      // Puts a Wi-Fi radio ahead of the Bluetooth one, so a caller has to look at Kind instead of
      // taking the first entry. With no Bluetooth radio the list holds just the Wi-Fi one, or is
      // empty.
      if (radio.otherRadioFirst) list.emplace_back(std::make_shared<SimRadio>(RadioKind::WiFi));
      if (radio.present) list.emplace_back(std::make_shared<SimRadio>(RadioKind::Bluetooth));
      op.Complete(std::move(list));
    });
    return op;
  }
};

// ---- the endpoint ---------------------------------------------------------------------------

bool SimAir::EnsureEndpoint() {
  std::string endpoint;
  {
    std::lock_guard lock(mu_);
    // listenFd_ marks the endpoint as made. It is set back to -1 when the pipe fails, so the next
    // call tries again from the start.
    if (listenFd_ >= 0) return true;
    endpoint = airsock::NewEndpointName();
    listenFd_ = airsock::Listen(endpoint);
    if (listenFd_ < 0) return false;
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      ::close(listenFd_);
      listenFd_ = -1;
      return false;
    }
    endpoint_ = endpoint;
  }
  // The socket is already listening when its name becomes visible here, so a central that reads
  // the name at once can connect and wait to be accepted. The start time is stored beside the pid
  // because the system may give the same pid to a later process.
  airstate::Update([&](json& state) {
    airstate::PruneDead(state);
    json& host = state["hosts"][std::to_string(::getpid())];
    host["start"] = shm::SelfStartTime();
    host["endpoint"] = endpoint;
    if (!host["services"].is_object()) host["services"] = json::object();
    return true;
  });
  std::thread([this] { Loop(); }).detach();
  return true;
}

void SimAir::Add(const std::shared_ptr<SimProvider>& p) {
  {
    std::lock_guard lock(mu_);
    // A weak pointer expires before the provider's destructor reaches Publish on another thread,
    // so dead entries can still be met here. Both maps are trimmed together, as they share their
    // keys.
    for (auto it = providers_.begin(); it != providers_.end();) {
      if (it->second.expired()) {
        providerRoots_.erase(it->first);
        it = providers_.erase(it);
      } else {
        ++it;
      }
    }
    providers_[p->id()] = p;
    providerRoots_[p->id()] = SystemRoot();
  }
  // Announces the service as not advertising. Scan passes over it until a status accepted by
  // Advertises is published.
  Publish(p->id(), p->uuid(), false, false);
}

// Returns strong references, so callers can work on the providers without mu_. The locked pointer
// is moved into the result and not copied and released here, where a last release would run
// ~SimProvider under mu_.
std::vector<std::shared_ptr<SimProvider>> SimAir::Providers() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<SimProvider>> out;
  for (auto& [id, weak] : providers_)
    if (auto p = weak.lock()) out.push_back(std::move(p));
  return out;
}

void SimAir::Publish(int id, const std::string& uuid, bool advertising, bool gone) {
  std::string endpoint;
  {
    std::lock_guard lock(mu_);
    endpoint = endpoint_;
    auto root = providerRoots_.find(id);
    // True when the system root has changed since the provider was added. Such a provider is still
    // removed from the maps when gone, but the state under the present root is not touched.
    const bool otherRoot = root != providerRoots_.end() && root->second != SystemRoot();
    if (gone) {
      providers_.erase(id);
      providerRoots_.erase(id);
    }
    if (otherRoot) return;
  }
  if (endpoint.empty()) return;
  airstate::Update([&](json& state) {
    airstate::PruneDead(state);
    // The whole host entry is written again, not just the service. EnsureEndpoint writes it a
    // single time, so after a change of root the new state has no entry for this process until a
    // provider publishes there.
    json& host = state["hosts"][std::to_string(::getpid())];
    host["start"] = shm::SelfStartTime();
    host["endpoint"] = endpoint;
    json& services = host["services"];
    if (!services.is_object()) services = json::object();
    if (gone) {
      services.erase(std::to_string(id));
    } else {
      services[std::to_string(id)] = {{"uuid", uuid}, {"adv", advertising}};
    }
    return true;
  });
}

// Reads the radio afresh instead of trusting the notice. A radio that is on leaves everything as
// it is, so its return does not restart aborted advertisements.
void SimAir::RadioChanged() {
  const air::RadioSpec radio = airstate::RadioOf(airstate::Read());
  if (radio.present && radio.state == RadioState::On) return;
  for (auto& p : Providers())
    if (p->Advertising()) p->SetStatus(Status::Aborted, BluetoothError::RadioNotAvailable, true);
  {
    std::lock_guard lock(mu_);
    // Sessions are only marked here and Loop closes them. The caller is OnFrame, still working on
    // a reference to its Conn, which closing at this point could destroy.
    dropSessions_ = true;
  }
  Wake();
}

void SimAir::AdvertisementEvent(Status status, BluetoothError error, bool event) {
  for (auto& p : Providers())
    if (p->Advertising()) p->SetStatus(status, error, event);
}

void SimAir::Wake() {
  const char b = 1;
  if (wake_[1] >= 0) {
    const ssize_t n = ::write(wake_[1], &b, 1);
    (void)n;
  }
}

// Finds the connection by id because the central may have left while its request was being
// handled; the answer is then discarded. If the queue would pass kMaxOutBytes, the reply is not
// added and the connection is marked for closing. The wake lets Loop send the bytes and take up
// requests it held back.
void SimAir::Answer(uint64_t conn, const std::string& reply) {
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(conn);
    if (it == conns_.end()) return;
    Conn& c = *it->second;
    if (c.outstanding > 0) --c.outstanding;
    if (!reply.empty()) {
      if (c.out.size() + reply.size() > kMaxOutBytes) {
        c.drop = true;
      } else {
        c.out += reply;
      }
    }
  }
  Wake();
}

// Called on the I/O thread. The Conn is taken out of the map under mu_, but the session is closed
// after the lock is released, since Close leaves this class and anything it leads to that calls
// Answer would need mu_.
void SimAir::CloseConn(uint64_t id) {
  std::unique_ptr<Conn> c;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    c = std::move(it->second);
    conns_.erase(it);
  }
  ::close(c->fd);
  if (c->session) c->session->Close();
}

void SimAir::OnFrame(Conn& c, const wire::Frame& f) {
  // A control connection carries one command; whatever follows on it is ignored.
  if (c.control) return;
  if (!c.session) {
    if (f.kind == wire::Kind::Hello) {
      c.deviceId = f.bytes;
      std::optional<std::string> id = f.bytes;
      // The session is then made without an id, as the characteristics see it. c.deviceId keeps
      // the real one, so the journal still tells which central sent a request.
      if (airstate::DeviceIdUnreadable(airstate::Read())) id.reset();
      c.session = std::make_shared<SessionImpl>(std::move(id));
      return;
    }
    if (f.kind == wire::Kind::Control) {
      c.control = true;
      if (f.op == wire::ControlOp::AdvertisementEvent) {
        AdvertisementEvent(static_cast<Status>(f.a), static_cast<BluetoothError>(f.b), f.event);
      } else {
        RadioChanged();
      }
      // The acknowledgement is queued after the command has been carried out, so a sender that
      // receives it knows the statuses were already set. No wake is needed: this is the I/O
      // thread, which looks at c.out again before its next poll.
      wire::Frame ack;
      ack.kind = wire::Kind::WriteReply;
      {
        std::lock_guard lock(mu_);
        c.out += wire::Encode(ack);
      }
      return;
    }
    // The first frame has to be Hello or Control; with anything else the connection is marked for
    // closing.
    std::lock_guard lock(mu_);
    c.drop = true;
    return;
  }
  if (f.kind == wire::Kind::Read || f.kind == wire::Kind::Write) return OnRequest(c, f);
  std::lock_guard lock(mu_);
  c.drop = true;
}

void SimAir::OnRequest(Conn& c, const wire::Frame& f) {
  const bool write = f.kind == wire::Kind::Write;
  // Option 0 on a write asks for a response; reads are always answered.
  const bool withResponse = !write || f.option == 0;
  if (write) {
    airstate::AppendJournal("write " + f.uuid + " " + c.deviceId + " " + std::to_string(f.bytes.size()) +
                            " resp=" + (withResponse ? "1" : "0"));
  } else {
    airstate::AppendJournal("read " + f.uuid + " " + c.deviceId);
  }
  std::shared_ptr<CharacteristicImpl> ch;
  for (auto& p : Providers()) {
    // Services that are not advertising are invisible to requests. Providers come in ascending id,
    // so when two advertise the same characteristic, say providers 1 and 3, provider 1 gets the
    // request.
    if (!p->Advertising()) continue;
    if ((ch = p->service()->Find(f.uuid))) break;
  }
  const uint64_t connId = c.id;
  const uint32_t reqId = f.request;
  if (!ch) {
    // A write without response has no way to report a failure, so one to an unknown characteristic
    // ends here and leaves only its journal line.
    if (!withResponse) return;
    wire::Frame reply;
    reply.kind = write ? wire::Kind::WriteReply : wire::Kind::ReadReply;
    reply.request = reqId;
    reply.status = wire::Status::NoAttribute;
    std::lock_guard lock(mu_);
    c.out += wire::Encode(reply);
    return;
  }
  {
    // Counted before delivery, because the answer may come from another thread before Deliver
    // returns. Writes without response are counted too, and the sink's empty Answer takes them off
    // again.
    std::lock_guard lock(mu_);
    ++c.outstanding;
  }
  // Turns the characteristic's answer into a reply frame. It captures ids and not the Conn, which
  // may be gone by then. A value given to a write, or one longer than kMaxValue, goes out as an
  // invalid-length error; a read finished without a value goes out as Unanswered.
  auto sink = [this, connId, reqId, write, withResponse](const RequestImpl::Answer& a) {
    if (!withResponse) return Answer(connId, {});
    wire::Frame reply;
    reply.kind = write ? wire::Kind::WriteReply : wire::Kind::ReadReply;
    reply.request = reqId;
    using K = RequestImpl::Answer::Kind;
    switch (a.kind) {
      case K::Value:
        if (write || a.value.size() > wire::kMaxValue) {
          reply.status = wire::Status::ProtocolError;
          reply.protocolError = GattProtocolError::InvalidAttributeValueLength;
        } else {
          reply.bytes = a.value;
        }
        break;
      case K::Done:
        if (!write) reply.status = wire::Status::Unanswered;
        break;
      case K::ProtocolError:
        reply.status = wire::Status::ProtocolError;
        reply.protocolError = a.protocolError;
        break;
      case K::Unanswered:
        reply.status = wire::Status::Unanswered;
        break;
    }
    Answer(connId, wire::Encode(reply));
  };
  auto request = std::make_shared<RequestImpl>(
      write, f.offset, write ? f.bytes : std::string(),
      withResponse ? GattWriteOption::WriteWithResponse : GattWriteOption::WriteWithoutResponse, std::move(sink));
  CharacteristicImpl::Deliver(ch, c.session, request, airstate::TakeNullRequest());
}

// Takes the frames a central sent while it has room for more requests; false when its stream
// is broken.
bool SimAir::Drain(Conn& c) {
  wire::Frame f;
  for (;;) {
    {
      // Checked before each frame, since the frame just handled may have used the last place or
      // marked the connection. Both cases return true: the stream is intact, the rest stays in the
      // decoder, and Loop deals with the drop flag.
      std::lock_guard lock(mu_);
      if (c.outstanding >= kMaxOutstanding || c.drop) return true;
    }
    const auto r = c.dec.Next(&f);
    if (r == wire::Decoder::Result::NeedMore) return true;
    if (r == wire::Decoder::Result::Broken) return false;
    OnFrame(c, f);
  }
}

void SimAir::Loop() {
  pthread_setname_np(pthread_self(), "ble-air");
  int listenFd;
  {
    std::lock_guard lock(mu_);
    listenFd = listenFd_;
  }
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  for (;;) {
    // Frames held back while a central had too many requests in the works.
    std::vector<std::pair<uint64_t, Conn*>> all;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, c] : conns_) all.emplace_back(id, c.get());
    }
    // These bytes have already left the socket, so poll would not report them. With 16 requests in
    // the works, a 17th waits in the decoder; an Answer lowers the count to 15 and wakes the loop,
    // and this pass takes it.
    for (auto& [id, c] : all)
      if (c->dec.Buffered() > 0 && !Drain(*c)) {
        std::lock_guard lock(mu_);
        c->drop = true;
      }
    fds.clear();
    ids.clear();
    fds.push_back({listenFd, POLLIN, 0});
    fds.push_back({wake_[0], POLLIN, 0});
    std::vector<uint64_t> dropped;
    {
      std::lock_guard lock(mu_);
      const bool dropSessions = std::exchange(dropSessions_, false);
      for (auto& [id, c] : conns_) {
        // A radio change closes connections that have a session. The control connection that
        // brought the news has none and stays open, so its acknowledgement can still be sent.
        if (c->drop || (dropSessions && c->session)) {
          dropped.push_back(id);
          continue;
        }
        short events = 0;
        // Not asking for POLLIN leaves further data in the socket, which in time holds the sender
        // back. The byte limit is tested before a read, so one read can pass it: 262143 buffered
        // bytes plus a full 65536 make 327679.
        if (c->outstanding < kMaxOutstanding && c->dec.Buffered() < kMaxBuffered) events |= POLLIN;
        if (!c->out.empty()) events |= POLLOUT;
        fds.push_back({c->fd, events, 0});
        ids.push_back(id);
      }
    }
    // Done after the walk over conns_, because CloseConn locks mu_ itself and erases from that
    // map. The round then starts over with a fresh list.
    for (uint64_t id : dropped) CloseConn(id);
    if (!dropped.empty()) continue;
    // Waits without a time limit, so a change made on another thread has to be followed by Wake to
    // be noticed. The short sleep below keeps a lasting poll error from spinning the thread.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (fds[1].revents) {
      char buf[64];
      // Empties the pipe, so many wakes cost one round. The state is looked at again after this,
      // so a change announced by a byte read here is not missed.
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    if (fds[0].revents & POLLIN) {
      // Takes every waiting connection and ends at the first error. This relies on the listening
      // socket being non-blocking; otherwise the last accept4 would hold up the whole loop.
      for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        std::lock_guard lock(mu_);
        if (!airsock::PeerIsSameUser(fd) || conns_.size() >= kMaxConnections) {
          ::close(fd);
          continue;
        }
        auto c = std::make_unique<Conn>();
        c->id = nextConn_++;
        c->fd = fd;
        // std::move is just a cast here, and the id is read through the heap object, which stays
        // where it is when the pointer moves into the map.
        conns_.emplace(c->id, std::move(c));
      }
    }
    // The first two entries are the listener and the wake pipe, so entry i belongs to ids[i - 2].
    // Connections accepted just above have no entry yet and are polled from the next round.
    for (size_t i = 2; i < fds.size(); ++i) {
      const uint64_t id = ids[i - 2];
      Conn* c = nullptr;
      {
        std::lock_guard lock(mu_);
        auto it = conns_.find(id);
        if (it != conns_.end()) c = it->second.get();
      }
      if (!c) continue;
      bool close = false;
      if (fds[i].revents & POLLOUT) {
        std::lock_guard lock(mu_);
        while (!c->out.empty()) {
          // What the socket does not take stays in c->out, and POLLOUT is asked for again.
          // MSG_NOSIGNAL turns a write to a departed peer into an error instead of a SIGPIPE that
          // could end the process; MSG_DONTWAIT keeps the call from blocking while mu_ is held.
          const ssize_t n = ::send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) {
            c->out.erase(0, static_cast<size_t>(n));
          } else {
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) close = true;
            break;
          }
        }
      }
      // Data goes before a hang-up: when both are reported, what the central sent last is read
      // first, and a later recv returning 0 closes the connection. The branch below serves
      // connections with nothing to read or with reading paused, as poll reports hang-ups and
      // errors unasked.
      if (!close && (fds[i].revents & POLLIN)) {
        uint8_t buf[65536];
        const ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
        if (n > 0) {
          c->dec.Append(buf, static_cast<size_t>(n));
          if (!Drain(*c)) close = true;
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          close = true;
        }
      } else if (!close && (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL))) {
        close = true;
      }
      if (close) CloseConn(id);
    }
  }
}

}  // namespace

Backend* MakeSimBackend() {
  static SimBackend* backend = new SimBackend();
  return backend;
}

}  // namespace detail

// ---- test controls --------------------------------------------------------------------------

namespace air {

using detail::SimAir;
using airstate::json;

namespace {

// Sends the frame to the live endpoints one after another, so the caller is held up by each in
// turn.
void Notify(const std::string& frame) {
  const json state = airstate::Read();
  for (const auto& [pid, endpoint] : airstate::LiveEndpoints(state, true))
    airsock::SendControl(endpoint, frame, detail::kControlTimeoutMs);
}

// Returns a reference into the given state, creating the object if needed. Use it inside the
// Update callback that supplied the state.
json& Script(json& state) {
  json& s = state["script"];
  if (!s.is_object()) s = json::object();
  return s;
}

}  // namespace

// Drops the scripts, the journal and radio changes, but keeps the host entries of live processes,
// whose endpoints remain in use. Endpoints are not notified.
void Reset() {
  airstate::Update([](json& state) {
    state.erase("script");
    airstate::PutRadio(state, RadioSpec{});
    airstate::PruneDead(state);
    return true;
  });
  airstate::ClearJournal();
}

RadioSpec GetRadio() { return airstate::RadioOf(airstate::Read()); }

// The state is written before the notice goes out, because the receiving endpoints read the radio
// from there.
void SetRadio(const RadioSpec& radio) {
  airstate::Update([&](json& state) {
    airstate::PutRadio(state, radio);
    return true;
  });
  Notify(detail::ControlFrame(wire::ControlOp::RadioChanged, 0, 0, true));
}

// Calls queue up, one entry per creation. Scripting Success and then OtherError lets the first
// provider through and fails the second.
void ScriptProviderCreation(BluetoothError error) {
  airstate::Update([&](json& state) {
    json& l = Script(state)["providerErrors"];
    if (!l.is_array()) l = json::array();
    l.push_back(static_cast<int>(error));
    return true;
  });
}

void ScriptCharacteristicCreation(const std::string& uuid, BluetoothError error) {
  // The key is the normal form of the uuid, so different spellings share one queue; text that is
  // not a uuid is used as given.
  const std::string key = detail::NormalUuid(uuid).value_or(uuid);
  airstate::Update([&](json& state) {
    json& l = Script(state)["charErrors"][key];
    if (!l.is_array()) l = json::array();
    l.push_back(static_cast<int>(error));
    return true;
  });
}

void ScriptThrow(Call call, int32_t hr, const std::string& message, int times, int skip) {
  airstate::Update([&](json& state) {
    json& l = Script(state)["throws"][airstate::CallName(call)];
    if (!l.is_array()) l = json::array();
    // A skip entry goes ahead of the throws it delays. With skip 2 and times 1 the queue gets
    // {skip: 2} and then one throw entry.
    if (skip > 0) l.push_back({{"skip", skip}});
    for (int i = 0; i < times; ++i) l.push_back({{"hr", hr}, {"message", message}});
    return true;
  });
}

void ScriptAdvertising(const std::vector<AdvertiseStep>& steps) {
  json list = json::array();
  for (const auto& s : steps)
    list.push_back({{"status", static_cast<int>(s.status)},
                    {"error", static_cast<int>(s.error)},
                    {"delay", s.delayMs},
                    {"event", s.event}});
  airstate::Update([&](json& state) {
    json& l = Script(state)["advertise"];
    if (!l.is_array()) l = json::array();
    // The steps go in as one nested list, so two calls queue two separate scripts for two starts
    // and not one long script.
    l.push_back(list);
    return true;
  });
}

void AdvertisementEvent(GattServiceProviderAdvertisementStatus status, BluetoothError error, bool event) {
  Notify(detail::ControlFrame(wire::ControlOp::AdvertisementEvent, static_cast<int32_t>(status),
                              static_cast<int32_t>(error), event));
}

void SetDeviceIdUnreadable(bool unreadable) {
  airstate::Update([&](json& state) {
    Script(state)["deviceIdUnreadable"] = unreadable;
    return true;
  });
}

// Sets the count outright, so a second call replaces the first instead of adding to it, unlike the
// queued scripts above.
void ScriptNullRequests(int n) {
  airstate::Update([&](json& state) {
    Script(state)["nullRequests"] = n;
    return true;
  });
}

// Posts a marker to each thread and waits for it, which shows that the work queued before it has
// run. The limit holds for each of the four waits, so the call can take up to four times limitMs.
// Called from one of the two threads, it would wait for itself and return false.
bool Settle(int limitMs) {
  // Twice over: an operation's completion may post events, and an event may start an operation.
  for (int round = 0; round < 2; ++round) {
    for (detail::SerialThread* t : {&detail::OperationThread(), &detail::EventThread()}) {
      // Shared with the posted task, because after a timeout this function returns while the
      // marker may still be waiting to run.
      auto done = std::make_shared<std::promise<void>>();
      auto future = done->get_future();
      t->Post([done] { done->set_value(); });
      if (future.wait_for(std::chrono::milliseconds(limitMs)) != std::future_status::ready) return false;
    }
  }
  return true;
}

std::vector<std::string> Journal() { return airstate::ReadJournal(); }

void ClearJournal() { airstate::ClearJournal(); }

std::vector<Advertisement> Scan(const std::string& serviceUuid) {
  // An empty filter matches every service. One that is not a uuid becomes "-", so it finds nothing
  // instead of everything.
  const std::string wanted = serviceUuid.empty() ? std::string() : detail::NormalUuid(serviceUuid).value_or("-");
  const json state = airstate::Read();
  std::vector<Advertisement> out;
  auto hosts = state.find("hosts");
  if (hosts == state.end() || !hosts->is_object()) return out;
  for (const auto& [pid, endpoint] : airstate::LiveEndpoints(state, true)) {
    auto host = hosts->find(std::to_string(pid));
    // The state is shared between processes, so the type of each entry is checked before use;
    // reading a json value as the wrong type would throw. Malformed entries are passed over.
    if (host == hosts->end() || !host->is_object()) continue;
    auto services = host->find("services");
    if (services == host->end() || !services->is_object()) continue;
    for (const auto& [id, s] : services->items()) {
      if (!s.is_object()) continue;
      auto adv = s.find("adv");
      auto uuidIt = s.find("uuid");
      if (adv == s.end() || !adv->is_boolean() || !adv->get<bool>()) continue;
      if (uuidIt == s.end() || !uuidIt->is_string()) continue;
      const std::string uuid = uuidIt->get<std::string>();
      if (!wanted.empty() && uuid != wanted) continue;
      out.push_back({endpoint, pid, uuid});
    }
  }
  return out;
}

}  // namespace air
}  // namespace platform::ble
