// The BlueZ back-end: the GATT server and its advertisement as BlueZ's D-Bus API has them.
//
// A provider is an application object tree below /com/qel/ble/app<N> (an object manager at the
// root, the service, one object per characteristic) and an advertisement object; starting to
// advertise registers both with the adapter (GattManager1.RegisterApplication,
// LEAdvertisingManager1.RegisterAdvertisement), stopping unregisters them. Reads and writes of
// devices arrive as ReadValue and WriteValue calls carrying the device's object path; the
// device's session closes when BlueZ reports it disconnected or gone. The radio is the
// adapter: its Powered property, switched for the bounce.
//
// Threads: one thread runs the GLib loop that serves the exported objects and the signals;
// the D-Bus calls that wait run on the operation thread; events go to the event thread.
#include <gio/gio.h>

#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/radio/bluetooth/air_wire.h"
#include "platform/radio/bluetooth/backend.h"

namespace platform::ble::detail {
namespace {

using Status = GattServiceProviderAdvertisementStatus;

constexpr const char* kBluez = "org.bluez";
constexpr const char* kAdapterIface = "org.bluez.Adapter1";
constexpr const char* kDeviceIface = "org.bluez.Device1";
constexpr const char* kGattManagerIface = "org.bluez.GattManager1";
constexpr const char* kAdvManagerIface = "org.bluez.LEAdvertisingManager1";
constexpr int kCallTimeoutMs = 10000;
// Used for the probe in MakeBluezBackend, where the first user of the back-end waits for the
// answer; it is therefore shorter than the timeout of ordinary calls.
constexpr int kProbeTimeoutMs = 3000;
// Devices whose long writes are being put together at once.
constexpr size_t kMaxPendingWrites = 64;

// Describes to GLib what the exported objects offer. Props also walks the property lists here, so
// a property added to the XML needs a matching branch in BluezProvider::Property, and a method
// needs one in OnMethodCall. GLib checks incoming arguments against these signatures before it
// calls OnMethodCall.
const char* kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.DBus.ObjectManager">
    <method name="GetManagedObjects"><arg name="objects" type="a{oa{sa{sv}}}" direction="out"/></method>
  </interface>
  <interface name="org.bluez.GattService1">
    <property name="UUID" type="s" access="read"/>
    <property name="Primary" type="b" access="read"/>
  </interface>
  <interface name="org.bluez.GattCharacteristic1">
    <method name="ReadValue">
      <arg name="options" type="a{sv}" direction="in"/><arg name="value" type="ay" direction="out"/>
    </method>
    <method name="WriteValue">
      <arg name="value" type="ay" direction="in"/><arg name="options" type="a{sv}" direction="in"/>
    </method>
    <property name="UUID" type="s" access="read"/>
    <property name="Service" type="o" access="read"/>
    <property name="Flags" type="as" access="read"/>
  </interface>
  <interface name="org.bluez.LEAdvertisement1">
    <method name="Release"/>
    <property name="Type" type="s" access="read"/>
    <property name="ServiceUUIDs" type="as" access="read"/>
    <property name="Discoverable" type="b" access="read"/>
  </interface>
</node>)XML";

// Parsed once and never released, because the interface descriptions that Iface returns point into
// this node.
GDBusNodeInfo* Node() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return node;
}
GDBusInterfaceInfo* Iface(const char* name) { return g_dbus_node_info_lookup_interface(Node(), name); }

// Gives the D-Bus name of an error sent by the other side. An error raised locally, such as a call
// timeout, has none and yields an empty string, which MapError turns into OtherError and Denied
// into false.
std::string ErrorName(const GError* e) {
  if (!e) return {};
  gchar* remote = g_dbus_error_get_remote_error(e);
  std::string out = remote ? remote : "";
  g_free(remote);
  return out;
}

BluetoothError MapError(const GError* e) {
  const std::string name = ErrorName(e);
  if (name == "org.bluez.Error.NotReady" || name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
      name == "org.freedesktop.DBus.Error.UnknownObject")
    return BluetoothError::RadioNotAvailable;
  if (name == "org.bluez.Error.NotPermitted" || name == "org.bluez.Error.AlreadyExists" ||
      name == "org.bluez.Error.InProgress")
    return BluetoothError::ResourceInUse;
  if (name == "org.bluez.Error.NotSupported" || name == "org.freedesktop.DBus.Error.UnknownMethod" ||
      name == "org.freedesktop.DBus.Error.UnknownInterface")
    return BluetoothError::NotSupported;
  if (name == "org.bluez.Error.NotAuthorized" || name == "org.freedesktop.DBus.Error.AccessDenied")
    return BluetoothError::DisabledByPolicy;
  return BluetoothError::OtherError;
}

// Here NotPermitted means a refusal, whereas MapError reads the same name as ResourceInUse. This
// one judges attempts to switch the radio, the other registrations.
bool Denied(const GError* e) {
  const std::string name = ErrorName(e);
  return name == "org.bluez.Error.NotAuthorized" || name == "org.bluez.Error.NotPermitted" ||
         name == "org.freedesktop.DBus.Error.AccessDenied" || name == "org.freedesktop.PolicyKit1.Error.NotAuthorized";
}

std::string Message(const GError* e) { return e && e->message ? e->message : "D-Bus call failed"; }

// "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF" -> "aa:bb:cc:dd:ee:ff"; empty when the path is not one.
std::string DeviceAddress(const std::string& path) {
  const size_t at = path.rfind("/dev_");
  if (at == std::string::npos) return {};
  // Skips the five characters of "/dev_". What follows must be 17 characters long: twelve hex
  // digits and five separators.
  std::string a = path.substr(at + 5);
  if (a.size() != 17) return {};
  for (char& c : a) {
    if (c == '_') {
      c = ':';
    } else if (c >= 'A' && c <= 'F') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return {};
    }
  }
  return a;
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A snapshot from one FindAdapter call. powered does not follow later changes, so code that needs
// the current state asks again.
struct Adapter {
  std::string path;
  std::string address;
  bool powered = false;
  bool gatt = false;  // offers GattManager1 and LEAdvertisingManager1
};

class BluezProvider;

// Both references are weak, so the bus's table does not keep a provider or a characteristic alive.
// OnRequest locks them and answers "gone" when either fails.
struct CharEntry {
  std::weak_ptr<BluezProvider> provider;
  std::weak_ptr<CharacteristicImpl> characteristic;
};

// The process's connection to the system bus, the thread that serves it, and the tables that lead
// from an object path to a provider, characteristic or session. mu_ guards the tables and the
// adapter fields. It is released before any call into a session or provider, since those may come
// back to this object.
class Bus {
 public:
  // The system bus; null when there is none.
  static Bus* Get() {
    // The outcome is kept either way: if the system bus cannot be reached the first time, later
    // calls return null as well without trying again.
    static Bus* bus = [] {
      GError* err = nullptr;
      GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
      if (!conn) {
        g_clear_error(&err);
        return static_cast<Bus*>(nullptr);
      }
      return new Bus(conn);
    }();
    return bus;
  }

  GDBusConnection* conn() const { return conn_; }

  // Runs fn on the loop's thread and waits for it (bounded).
  void Invoke(std::function<void()> fn) {
    // A job queued from the loop's own thread could not run while that thread waits for it, so it
    // runs directly.
    if (std::this_thread::get_id() == loopThread_) return fn();
    auto* job = new Job{std::move(fn), {}};
    // The future is taken before the hand-over: the loop's thread may run and delete the job
    // before the next line here executes. Because the caller waits, fn may capture the caller's
    // locals by reference, as Export does.
    auto done = job->done.get_future();
    g_main_context_invoke_full(
        ctx_, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* j = static_cast<Job*>(p);
          j->fn();
          j->done.set_value();
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer p) { delete static_cast<Job*>(p); });
    // The loop's thread never waits on anything: the job runs soon.
    done.wait();
  }
  // Queues fn on the loop's thread.
  void Post(std::function<void()> fn) {
    // The function lives on the heap until GLib's destroy callback deletes it, so it must own what
    // it captures. When the caller is already on the loop's thread, GLib runs it at once instead
    // of queueing it.
    auto* f = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        ctx_, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        f, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  // A call that waits for its reply (any thread but the loop's). Null with *err on failure.
  GVariant* Call(const char* path, const char* iface, const char* method, GVariant* args, const char* replyType,
                 int timeoutMs, GError** err) {
    // Must not run on the loop's thread: BlueZ calls GetManagedObjects back while it handles
    // RegisterApplication, and a blocked loop could not answer, so both sides would wait for the
    // timeout. NO_AUTO_START makes the call fail when BlueZ is not running instead of starting it.
    // The caller owns the returned variant.
    return g_dbus_connection_call_sync(conn_, kBluez, path, iface, method, args,
                                       replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr, err);
  }

  // The first adapter BlueZ lists; none when org.bluez has none (or does not answer).
  std::optional<Adapter> FindAdapter(int timeoutMs) {
    GError* err = nullptr;
    GVariant* reply = Call("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr,
                           "(a{oa{sa{sv}}})", timeoutMs, &err);
    if (!reply) {
      g_clear_error(&err);
      return std::nullopt;
    }
    std::optional<Adapter> found;
    GVariantIter* objects = nullptr;
    g_variant_get(reply, "(a{oa{sa{sv}}})", &objects);
    const gchar* path = nullptr;
    GVariantIter* ifaces = nullptr;
    // found is tested first, so the iterator is not advanced after a match, which would hand out
    // an inner iterator that nobody frees. The path is borrowed from reply and has to be copied
    // before reply is released.
    while (!found && g_variant_iter_next(objects, "{&oa{sa{sv}}}", &path, &ifaces)) {
      Adapter a;
      bool adapter = false, gattMgr = false, advMgr = false;
      const gchar* iname = nullptr;
      GVariantIter* props = nullptr;
      while (g_variant_iter_next(ifaces, "{&sa{sv}}", &iname, &props)) {
        const std::string n = iname;
        if (n == kAdapterIface) {
          adapter = true;
          const gchar* key = nullptr;
          GVariant* value = nullptr;
          while (g_variant_iter_next(props, "{&sv}", &key, &value)) {
            // The type is checked before the read, because GLib's typed getters require a value of
            // exactly that type.
            if (std::string(key) == "Address" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
              a.address = Lower(g_variant_get_string(value, nullptr));
            if (std::string(key) == "Powered" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
              a.powered = g_variant_get_boolean(value);
            g_variant_unref(value);
          }
        }
        if (n == kGattManagerIface) gattMgr = true;
        if (n == kAdvManagerIface) advMgr = true;
        g_variant_iter_free(props);
      }
      g_variant_iter_free(ifaces);
      // Decided after the interface loop, since an object's interfaces may come in any order. An
      // adapter without both managers is still returned, with gatt false, and CreateProvider then
      // reports NotSupported.
      if (adapter) {
        a.path = path;
        a.gatt = gattMgr && advMgr;
        found = a;
      }
    }
    g_variant_iter_free(objects);
    g_variant_unref(reply);
    return found;
  }

  // ---- exported objects ----
  void AddChar(const std::string& path, CharEntry e) {
    std::lock_guard lock(mu_);
    chars_[path] = std::move(e);
  }
  void DropChar(const std::string& path) {
    std::lock_guard lock(mu_);
    chars_.erase(path);
  }
  // Returns a copy of the weak references, so the caller locks them after mu_ is released.
  std::optional<CharEntry> FindChar(const std::string& path) {
    std::lock_guard lock(mu_);
    auto it = chars_.find(path);
    if (it == chars_.end()) return std::nullopt;
    return it->second;
  }
  void AddProvider(const std::string& root, std::weak_ptr<BluezProvider> p) {
    std::lock_guard lock(mu_);
    providers_[root] = std::move(p);
  }
  void DropProvider(const std::string& root) {
    std::lock_guard lock(mu_);
    providers_.erase(root);
  }
  // Collects strong references under the lock and returns them, so that OnSignal can call Lost on
  // each provider without holding mu_ and without one being destroyed under it.
  std::vector<std::shared_ptr<BluezProvider>> Providers() {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<BluezProvider>> out;
    for (auto& [root, weak] : providers_)
      if (auto p = weak.lock()) out.push_back(std::move(p));
    return out;
  }
  std::shared_ptr<BluezProvider> ProviderAt(const std::string& root) {
    std::lock_guard lock(mu_);
    auto it = providers_.find(root);
    return it == providers_.end() ? nullptr : it->second.lock();
  }

  // The session of a device (made on its first request).
  std::shared_ptr<SessionImpl> Session(const std::string& devicePath, const std::string& adapterAddress) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(devicePath);
    if (it != sessions_.end()) return it->second;
    const std::string address = DeviceAddress(devicePath);
    std::optional<std::string> id;
    // Adapter address and device address are joined in lower case, for example
    // "BluetoothLE#BluetoothLE00:11:22:33:44:55-aa:bb:cc:dd:ee:ff". A path that DeviceAddress
    // cannot read leaves the id unset, and GattSession::DeviceId then throws.
    if (!address.empty()) id = "BluetoothLE#BluetoothLE" + adapterAddress + "-" + address;
    auto s = std::make_shared<SessionImpl>(std::move(id));
    sessions_[devicePath] = s;
    return s;
  }
  // Takes the session out of the map before closing it, so a device that connects again gets a
  // new, active session. Its unfinished writes go too: a chunk sent after a reconnect must not
  // continue an old value. A path without a session is ignored, which lets OnSignal pass any
  // object path.
  void CloseSession(const std::string& devicePath) {
    std::shared_ptr<SessionImpl> s;
    {
      std::lock_guard lock(mu_);
      auto it = sessions_.find(devicePath);
      if (it == sessions_.end()) return;
      s = std::move(it->second);
      sessions_.erase(it);
      for (auto w = writes_.begin(); w != writes_.end();) w = w->first.first == devicePath ? writes_.erase(w) : ++w;
    }
    // Called after mu_ is released, because Close takes the locks of the handler list and the
    // event thread.
    s->Close();
  }
  // A long write put together: offset 0 starts the value again, the next chunk follows it.
  // False when the chunk does not continue the value or it grows too long.
  bool JoinWrite(const std::string& device, const std::string& charPath, uint32_t offset, const std::string& chunk,
                 std::string* value) {
    // After 100 bytes at offset 0, a chunk of 50 at offset 100 gives a value of 150 bytes, which
    // is copied to the caller. A chunk at offset 120 instead would leave a gap and is refused, and
    // the 100 bytes stay as they are.
    std::lock_guard lock(mu_);
    const auto key = std::make_pair(device, charPath);
    auto it = writes_.find(key);
    if (offset == 0) {
      if (it == writes_.end()) {
        // Makes room by dropping the entry that comes first in key order. If that write was still
        // under way, its next chunk finds no entry and is refused.
        if (writes_.size() >= kMaxPendingWrites) writes_.erase(writes_.begin());
        it = writes_.emplace(key, std::string()).first;
      }
      it->second = chunk;
    } else {
      // The length rule counts the joined value: 65000 bytes so far and a chunk of 600 make 65600,
      // over the limit of 65536, so the chunk is refused.
      if (it == writes_.end() || it->second.size() != offset || offset + chunk.size() > wire::kMaxValue) return false;
      it->second += chunk;
    }
    *value = it->second;
    return true;
  }

  std::string AdapterAddress() {
    std::lock_guard lock(mu_);
    return adapterAddress_;
  }
  // Remembers the adapter of the most recently created provider. Session ids use its address, and
  // OnSignal compares its path to tell whether a change of power or a removal concerns this
  // process.
  void SetAdapter(const Adapter& a) {
    std::lock_guard lock(mu_);
    adapterPath_ = a.path;
    adapterAddress_ = a.address;
  }
  std::string AdapterPath() {
    std::lock_guard lock(mu_);
    return adapterPath_;
  }

 private:
  struct Job {
    std::function<void()> fn;
    std::promise<void> done;
  };

  // Runs the loop on a context of its own, so callbacks do not depend on the application having a
  // GLib main loop. The constructor waits until the thread has reported its id.
  explicit Bus(GDBusConnection* conn) : conn_(conn) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::promise<std::thread::id> started;
    auto id = started.get_future();
    std::thread([this, &started] {
      pthread_setname_np(pthread_self(), "ble-bluez");
      // GDBus delivers signals and method calls to the context that is the thread default where
      // they were subscribed or registered. This line is what brings them to this thread.
      g_main_context_push_thread_default(ctx_);
      started.set_value(std::this_thread::get_id());
      g_main_loop_run(loop_);
    }).detach();
    // Set before the first Invoke, which compares against it to recognise the loop's thread.
    loopThread_ = id.get();
    Invoke([this] { Subscribe(); });
  }

  void Subscribe();
  static void OnSignal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
                       const gchar* signal, GVariant* params, gpointer self);

  GDBusConnection* conn_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread::id loopThread_;
  std::mutex mu_;
  std::map<std::string, CharEntry> chars_;
  std::map<std::string, std::weak_ptr<BluezProvider>> providers_;
  std::map<std::string, std::shared_ptr<SessionImpl>> sessions_;
  // Values of long writes so far, keyed by device path and characteristic path, so two devices
  // writing the same characteristic do not mix.
  std::map<std::pair<std::string, std::string>, std::string> writes_;
  std::string adapterPath_;
  std::string adapterAddress_;
};

// One service with its characteristics and advertisement on the bus. The two registration flags
// record what BlueZ has been told and are kept apart from the status, because Stop changes the
// status at once while the unregistering follows on the operation thread.
class BluezProvider : public ProviderImpl {
 public:
  BluezProvider(int id, std::string uuid, Adapter adapter)
      : ProviderImpl(std::move(uuid)), adapter_(std::move(adapter)), root_("/com/qel/ble/app" + std::to_string(id)) {}

  // The last reference may go on any thread, even the loop's, so the waiting calls are posted. The
  // posted work uses copies, since this object is gone when it runs. Removing the table entries
  // first makes calls that still arrive get "gone".
  ~BluezProvider() override {
    Bus* bus = Bus::Get();
    bus->DropProvider(root_);
    for (const auto& path : charPaths_) bus->DropChar(path);
    // What BlueZ still holds of it is withdrawn, then the objects go.
    const bool app = appRegistered_.load(), adv = advRegistered_.load();
    const std::string adapter = adapter_.path, root = root_, advPath = AdvPath();
    std::vector<guint> ids = objectIds_;
    OperationThread().Post([bus, app, adv, adapter, root, advPath, ids] {
      if (adv) Unregister(bus, adapter, kAdvManagerIface, "UnregisterAdvertisement", advPath);
      if (app) Unregister(bus, adapter, kGattManagerIface, "UnregisterApplication", root);
      // Posted after the unregister calls have returned, so the objects stay exported while BlueZ
      // is still told to let go of them.
      bus->Post([bus, ids] {
        for (guint i : ids) g_dbus_connection_unregister_object(bus->conn(), i);
      });
    });
  }

  // Exports the root, the service and the advertisement; false when the bus refuses.
  bool Export() {
    // Registration happens on the loop's thread, where Register must run, and stops at the first
    // failure. Objects exported before that are removed by the destructor through objectIds_.
    bool ok = true;
    Bus* bus = Bus::Get();
    bus->Invoke([&] {
      ok = Register(root_, "org.freedesktop.DBus.ObjectManager") && Register(ServicePath(), "org.bluez.GattService1") &&
           Register(AdvPath(), "org.bluez.LEAdvertisement1");
    });
    return ok;
  }

  const std::string& root() const { return root_; }
  std::string ServicePath() const { return root_ + "/service0"; }
  std::string AdvPath() const { return root_ + "/advertisement"; }
  const Adapter& adapter() const { return adapter_; }

  AsyncOp<GattLocalCharacteristicResult> CreateCharacteristic(const std::string& uuid,
                                                              const GattLocalCharacteristicParameters& p) override {
    AsyncOp<GattLocalCharacteristicResult> op;
    // Weak, so a pending creation does not keep the provider alive. If it is gone when the
    // operation runs, the operation fails with kHrIllegalCall.
    std::weak_ptr<ProviderImpl> weak = weak_from_this();
    OperationThread().Post([op, weak, uuid, p] {
      auto self = std::static_pointer_cast<BluezProvider>(weak.lock());
      if (!self) return op.Fail(kHrIllegalCall, "The object has been closed.");
      std::string path;
      {
        std::lock_guard lock(self->mu_);
        // charPaths_ never shrinks, not even when an export fails, so its size gives an unused
        // number: the third characteristic of app1 becomes "/com/qel/ble/app1/service0/char2".
        path = self->ServicePath() + "/char" + std::to_string(self->charPaths_.size());
        self->charPaths_.push_back(path);
      }
      auto c = std::make_shared<CharacteristicImpl>(uuid, p);
      // Entered in the bus's table before the object is exported, so that a call arriving right
      // after the export finds it.
      Bus::Get()->AddChar(path, {self, c});
      bool ok = true;
      Bus::Get()->Invoke([&] { ok = self->Register(path, "org.bluez.GattCharacteristic1"); });
      if (!ok) return op.Complete({BluetoothError::OtherError, {}});
      {
        std::lock_guard lock(self->mu_);
        // Added after the export succeeded, so ManagedObjects lists exported characteristics.
        // BlueZ reads that list when the application is registered and no signal here announces
        // later additions, so characteristics should be created before advertising starts.
        self->chars_[path] = c;
      }
      self->service()->Add(c);
      op.Complete({BluetoothError::Success, GattLocalCharacteristic(c)});
    });
    return op;
  }

  void Start(const GattServiceProviderAdvertisingParameters& p) override {
    // Atomic because the loop's thread reads it in Property when BlueZ asks for the
    // advertisement's properties.
    discoverable_ = p.IsDiscoverable;
    // A strong reference, unlike in CreateCharacteristic: the provider stays alive until the
    // posted registration has finished.
    auto self = std::static_pointer_cast<BluezProvider>(shared_from_this());
    OperationThread().Post([self] { self->Register(); });
  }

  void Stop() override {
    // The status and its event change at once, without waiting for BlueZ. Stopping a provider that
    // was never started also reports Stopped; a second Stop reports nothing.
    const Status before = status();
    if (before != Status::Stopped) SetStatus(Status::Stopped, BluetoothError::Success, true);
    auto self = std::static_pointer_cast<BluezProvider>(shared_from_this());
    OperationThread().Post([self] {
      Bus* bus = Bus::Get();
      // The exchange claims the flag, so a registration that Lost has already marked as gone is
      // not unregistered again.
      if (self->advRegistered_.exchange(false))
        Unregister(bus, self->adapter_.path, kAdvManagerIface, "UnregisterAdvertisement", self->AdvPath());
      if (self->appRegistered_.exchange(false))
        Unregister(bus, self->adapter_.path, kGattManagerIface, "UnregisterApplication", self->root_);
    });
  }

  // The adapter went off (or away: its registrations with it), or BlueZ released the
  // advertisement.
  void Lost(BluetoothError error, bool adapterGone) {
    // Clearing the flag makes the next Start register the advertisement anew. The application's
    // flag survives a mere power-off and is cleared when the adapter object itself is removed. A
    // provider that was not advertising keeps its status.
    advRegistered_ = false;
    if (adapterGone) appRegistered_ = false;
    if (Advertising()) SetStatus(Status::Aborted, error, true);
  }

  std::shared_ptr<CharacteristicImpl> FindChar(const std::string& path) {
    std::lock_guard lock(mu_);
    auto it = chars_.find(path);
    return it == chars_.end() ? nullptr : it->second;
  }

  // GetManagedObjects of the root.
  GVariant* ManagedObjects() {
    GVariantBuilder objects;
    g_variant_builder_init(&objects, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
    {
      GVariantBuilder ifaces;
      g_variant_builder_init(&ifaces, G_VARIANT_TYPE("a{sa{sv}}"));
      g_variant_builder_add(&ifaces, "{s@a{sv}}", "org.bluez.GattService1", Props(ServicePath(), "org.bluez.GattService1"));
      g_variant_builder_add(&objects, "{o@a{sa{sv}}}", ServicePath().c_str(), g_variant_builder_end(&ifaces));
    }
    std::vector<std::string> paths;
    {
      // Only the paths are copied under the lock. Props goes through Property to FindChar, which
      // takes mu_ again, so building the entries inside this block would deadlock.
      std::lock_guard lock(mu_);
      for (const auto& [path, c] : chars_) paths.push_back(path);
    }
    for (const auto& path : paths) {
      GVariantBuilder ifaces;
      g_variant_builder_init(&ifaces, G_VARIANT_TYPE("a{sa{sv}}"));
      g_variant_builder_add(&ifaces, "{s@a{sv}}", "org.bluez.GattCharacteristic1",
                            Props(path, "org.bluez.GattCharacteristic1"));
      g_variant_builder_add(&objects, "{o@a{sa{sv}}}", path.c_str(), g_variant_builder_end(&ifaces));
    }
    return g_variant_new("(@a{oa{sa{sv}}})", g_variant_builder_end(&objects));
  }

  // One property of an object of this provider; null when it has none of that name.
  GVariant* Property(const std::string& path, const std::string& iface, const std::string& name) {
    if (iface == "org.bluez.GattService1") {
      if (name == "UUID") return g_variant_new_string(uuid().c_str());
      if (name == "Primary") return g_variant_new_boolean(TRUE);
    } else if (iface == "org.bluez.GattCharacteristic1") {
      auto c = FindChar(path);
      if (!c) return nullptr;
      if (name == "UUID") return g_variant_new_string(c->uuid().c_str());
      if (name == "Service") return g_variant_new_object_path(ServicePath().c_str());
      if (name == "Flags") {
        GVariantBuilder flags;
        g_variant_builder_init(&flags, G_VARIANT_TYPE("as"));
        using P = GattCharacteristicProperties;
        // Translates the properties into BlueZ's flag names. Read together with Write gives "read"
        // and "write"; with none of the four set the result is an empty string array, still of the
        // right type.
        const P props = c->params().CharacteristicProperties;
        if (HasFlag(props, P::Read)) g_variant_builder_add(&flags, "s", "read");
        if (HasFlag(props, P::Write)) g_variant_builder_add(&flags, "s", "write");
        if (HasFlag(props, P::WriteWithoutResponse)) g_variant_builder_add(&flags, "s", "write-without-response");
        if (HasFlag(props, P::Notify)) g_variant_builder_add(&flags, "s", "notify");
        return g_variant_builder_end(&flags);
      }
    } else if (iface == "org.bluez.LEAdvertisement1") {
      if (name == "Type") return g_variant_new_string("peripheral");
      if (name == "ServiceUUIDs") {
        const gchar* list[] = {uuid().c_str(), nullptr};
        return g_variant_new_strv(list, 1);
      }
      if (name == "Discoverable") return g_variant_new_boolean(discoverable_.load());
    }
    return nullptr;
  }

  // BlueZ has dropped the advertisement by itself. The application stays registered, so a new
  // Start registers the advertisement alone.
  void Released() { Lost(BluetoothError::OtherError, false); }

 private:
  // Static, so that the destructor's posted work can use it without the object. A failure is
  // ignored: BlueZ may have dropped the registration already, and there is nothing left to undo.
  static void Unregister(Bus* bus, const std::string& adapter, const char* iface, const char* method,
                         const std::string& path) {
    GError* err = nullptr;
    GVariant* r = bus->Call(adapter.c_str(), iface, method, g_variant_new("(o)", path.c_str()), nullptr,
                            kCallTimeoutMs, &err);
    if (r) g_variant_unref(r);
    g_clear_error(&err);
  }

  // On the operation thread: the application, then the advertisement.
  void Register() {
    // A repeated Start while advertising does nothing and posts no event.
    if (advRegistered_.load() && Advertising()) return;
    Bus* bus = Bus::Get();
    GError* err = nullptr;
    if (!appRegistered_.load()) {
      GVariantBuilder opts;
      g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
      GVariant* r = bus->Call(adapter_.path.c_str(), kGattManagerIface, "RegisterApplication",
                              g_variant_new("(oa{sv})", root_.c_str(), &opts), nullptr, kCallTimeoutMs, &err);
      // Still registered from before the adapter went off: that is as good.
      if (!r && ErrorName(err) == "org.bluez.Error.AlreadyExists") {
        g_clear_error(&err);
      } else if (!r) {
        // Mapped before the error is cleared. The advertisement is not attempted without the
        // application, and the failure reaches the user as an Aborted status event.
        const BluetoothError e = MapError(err);
        g_clear_error(&err);
        return SetStatus(Status::Aborted, e, true);
      }
      if (r) g_variant_unref(r);
      appRegistered_ = true;
    }
    // The flag can be left set while the status no longer says advertising. That registration is
    // withdrawn first, so BlueZ reads the advertisement's properties afresh.
    if (advRegistered_.exchange(false)) Unregister(bus, adapter_.path, kAdvManagerIface, "UnregisterAdvertisement", AdvPath());
    // The options are built inside the lambda because g_variant_new uses up the builder, and the
    // call may be made twice.
    auto registerAdvertisement = [&] {
      GVariantBuilder opts;
      g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
      return bus->Call(adapter_.path.c_str(), kAdvManagerIface, "RegisterAdvertisement",
                       g_variant_new("(oa{sv})", AdvPath().c_str(), &opts), nullptr, kCallTimeoutMs, &err);
    };
    GVariant* r = registerAdvertisement();
    if (!r && ErrorName(err) == "org.bluez.Error.AlreadyExists") {
      // Kept by BlueZ from before: registered again from the start.
      g_clear_error(&err);
      Unregister(bus, adapter_.path, kAdvManagerIface, "UnregisterAdvertisement", AdvPath());
      r = registerAdvertisement();
    }
    if (!r) {
      const BluetoothError e = MapError(err);
      g_clear_error(&err);
      return SetStatus(Status::Aborted, e, true);
    }
    g_variant_unref(r);
    advRegistered_ = true;
    SetStatus(Status::Started, BluetoothError::Success, true);
  }

  // Collects what Property returns for the names listed in the introspection data, leaving out
  // those that give null. iface must be one of the interfaces in kIntrospection, since the lookup
  // result is used unchecked.
  GVariant* Props(const std::string& path, const char* iface) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    GDBusInterfaceInfo* info = Iface(iface);
    for (GDBusPropertyInfo** p = info->properties; p && *p; ++p)
      if (GVariant* v = Property(path, iface, (*p)->name)) g_variant_builder_add(&b, "{sv}", (*p)->name, v);
    return g_variant_builder_end(&b);
  }

  // On the loop's thread.
  bool Register(const std::string& path, const char* iface);

  // Constant after construction, like root_, so the operation and loop threads read both without a
  // lock.
  const Adapter adapter_;
  const std::string root_;
  std::atomic<bool> appRegistered_{false};
  std::atomic<bool> advRegistered_{false};
  std::atomic<bool> discoverable_{true};
  std::mutex mu_;
  std::vector<std::string> charPaths_;
  std::map<std::string, std::shared_ptr<CharacteristicImpl>> chars_;
  std::vector<guint> objectIds_;  // touched on the loop's thread only
};

// ---- method calls and properties of the exported objects --------------------------------------

std::string RootOf(const std::string& path) {
  // "/com/qel/ble/app<N>[/...]"
  const std::string prefix = "/com/qel/ble/app";
  // rfind with position 0 tests for the prefix at the very start.
  // "/com/qel/ble/app3/service0/char1" gives "/com/qel/ble/app3", the key used in the bus's
  // provider table; a path outside the prefix gives an empty string, which matches no provider.
  if (path.rfind(prefix, 0) != 0) return {};
  const size_t slash = path.find('/', prefix.size());
  return slash == std::string::npos ? path : path.substr(0, slash);
}

// Errors that have a BlueZ name of their own are sent under it, others as Failed. The message
// carries the code in hex, so 128 is sent as "0x80". Returning the error finishes the invocation.
void ReturnProtocolError(GDBusMethodInvocation* inv, uint8_t error) {
  const char* name = "org.bluez.Error.Failed";
  switch (error) {
    case GattProtocolError::InvalidAttributeValueLength: name = "org.bluez.Error.InvalidValueLength"; break;
    case GattProtocolError::InvalidOffset: name = "org.bluez.Error.InvalidOffset"; break;
    case GattProtocolError::ReadNotPermitted:
    case GattProtocolError::WriteNotPermitted: name = "org.bluez.Error.NotPermitted"; break;
    default: break;
  }
  char message[16];
  std::snprintf(message, sizeof message, "0x%02x", error);
  g_dbus_method_invocation_return_dbus_error(inv, name, message);
}

// Turns one ReadValue or WriteValue call into a RequestImpl and hands it to Deliver. It runs on
// the loop's thread and does not wait for the handler: the reply is sent later by the sink,
// whenever and on whichever thread the request is answered.
void OnRequest(GDBusMethodInvocation* inv, const std::string& path, bool write, GVariant* params) {
  Bus* bus = Bus::Get();
  const auto entry = bus->FindChar(path);
  auto provider = entry ? entry->provider.lock() : nullptr;
  auto c = entry ? entry->characteristic.lock() : nullptr;
  if (!provider || !c) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.bluez.Error.Failed", "gone");
    return;
  }
  GVariant* options = nullptr;
  std::string chunk;
  if (write) {
    GVariant* value = nullptr;
    g_variant_get(params, "(@ay@a{sv})", &value, &options);
    gsize n = 0;
    const auto* data = static_cast<const char*>(g_variant_get_fixed_array(value, &n, 1));
    // GLib gives a null pointer for an empty array, so an empty write needs the substitute.
    chunk.assign(data ? data : "", n);
    g_variant_unref(value);
  } else {
    g_variant_get(params, "(@a{sv})", &options);
  }
  // These defaults stand when BlueZ leaves an option out or sends it with another type: no device,
  // offset 0, an ordinary request.
  std::string device;
  uint32_t offset = 0;
  std::string type = "request";
  GVariantIter it;
  g_variant_iter_init(&it, options);
  const gchar* key = nullptr;
  GVariant* v = nullptr;
  while (g_variant_iter_next(&it, "{&sv}", &key, &v)) {
    const std::string k = key;
    if (k == "device" && g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) device = g_variant_get_string(v, nullptr);
    if (k == "offset" && g_variant_is_of_type(v, G_VARIANT_TYPE_UINT16)) offset = g_variant_get_uint16(v);
    if (k == "type" && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) type = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
  }
  g_variant_unref(options);

  // Without a device path the request gets a session of its own, with no id. It is not entered in
  // the bus's table, so no disconnect will close it.
  std::shared_ptr<SessionImpl> session = device.empty()
                                             ? std::make_shared<SessionImpl>(std::nullopt)
                                             : bus->Session(device, bus->AdapterAddress());
  // BlueZ marks a write without response as "command". Other write types, and reads, expect an
  // answer.
  const bool withResponse = !write || type != "command";
  std::string value;
  // The handler receives the value joined so far, once per chunk, together with that chunk's
  // offset. A chunk that does not fit is answered here and never reaches the handler.
  if (write && !bus->JoinWrite(device, path, offset, chunk, &value)) {
    ReturnProtocolError(inv, offset > 0 ? GattProtocolError::InvalidOffset
                                         : GattProtocolError::InvalidAttributeValueLength);
    return;
  }
  // The reply goes back on the loop's thread.
  g_object_ref(inv);
  // The sink holds the extra reference to the invocation until an answer comes, and the last line
  // of the posted function gives it back. The answer is copied into the posted function because
  // the original belongs to the caller of the sink.
  auto sink = [inv, write, withResponse, offset](const RequestImpl::Answer& a) {
    Bus::Get()->Post([inv, write, withResponse, offset, a] {
      using K = RequestImpl::Answer::Kind;
      if (a.kind == K::ProtocolError) {
        ReturnProtocolError(inv, a.protocolError);
      } else if (write) {
        // A write without response counts as done even when the handler gave no answer. With a
        // response expected, that case becomes UnlikelyError.
        if (a.kind == K::Done || !withResponse) {
          g_dbus_method_invocation_return_value(inv, nullptr);
        } else {
          ReturnProtocolError(inv, GattProtocolError::UnlikelyError);
        }
      } else if (a.kind == K::Value) {
        // A long read asks for the rest of the value from its offset.
        if (offset > a.value.size()) {
          ReturnProtocolError(inv, GattProtocolError::InvalidOffset);
        } else {
          const std::string rest = a.value.substr(offset);
          g_dbus_method_invocation_return_value(
              inv, g_variant_new("(@ay)", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, rest.data(), rest.size(), 1)));
        }
      } else {
        // Reached when the last hold went without an answer; the device gets an error instead of
        // waiting for its own timeout.
        ReturnProtocolError(inv, GattProtocolError::UnlikelyError);
      }
      g_object_unref(inv);
    });
  };
  auto request = std::make_shared<RequestImpl>(
      write, offset, value, withResponse ? GattWriteOption::WriteWithResponse : GattWriteOption::WriteWithoutResponse,
      std::move(sink));
  CharacteristicImpl::Deliver(c, session, request, false);
}

// Called by GLib on the loop's thread for calls to any exported object. The provider is found from
// the path, not from a user pointer, so a call that arrives while the provider is being destroyed
// finds nothing and gets "gone".
void OnMethodCall(GDBusConnection*, const gchar*, const gchar* path, const gchar* iface, const gchar* method,
                  GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  const std::string i = iface, m = method, p = path;
  auto provider = Bus::Get()->ProviderAt(RootOf(p));
  if (!provider) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownObject", "gone");
    return;
  }
  if (i == "org.freedesktop.DBus.ObjectManager" && m == "GetManagedObjects") {
    g_dbus_method_invocation_return_value(inv, provider->ManagedObjects());
  } else if (i == "org.bluez.GattCharacteristic1" && (m == "ReadValue" || m == "WriteValue")) {
    OnRequest(inv, p, m == "WriteValue", params);
  } else if (i == "org.bluez.LEAdvertisement1" && m == "Release") {
    // Lost merely sets flags and posts the status event, so the reply to BlueZ is not held up by
    // handlers.
    provider->Released();
    g_dbus_method_invocation_return_value(inv, nullptr);
  } else {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

GVariant* OnGetProperty(GDBusConnection*, const gchar*, const gchar* path, const gchar* iface, const gchar* name,
                        GError** error, gpointer) {
  auto provider = Bus::Get()->ProviderAt(RootOf(path));
  GVariant* v = provider ? provider->Property(path, iface, name) : nullptr;
  // GLib requires the error to be set whenever a getter returns null.
  if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No such property %s", name);
  return v;
}

// The setter is null because the interfaces declare their properties read-only.
const GDBusInterfaceVTable kVTable = {OnMethodCall, OnGetProperty, nullptr, {nullptr}};

// Must run on the loop's thread: GDBus calls the object's methods in the context of the
// registering thread, and objectIds_ has no lock. GLib returns id 0 on failure, for instance when
// the interface is already exported at that path.
bool BluezProvider::Register(const std::string& path, const char* iface) {
  GError* err = nullptr;
  const guint id = g_dbus_connection_register_object(Bus::Get()->conn(), path.c_str(), Iface(iface), &kVTable,
                                                     nullptr, nullptr, &err);
  g_clear_error(&err);
  if (id == 0) return false;
  objectIds_.push_back(id);
  return true;
}

// No object path is given, so one subscription serves the devices and the adapter alike; OnSignal
// sorts them by interface and path. It is run through Invoke so that the signals arrive on the
// loop's thread.
void Bus::Subscribe() {
  g_dbus_connection_signal_subscribe(conn_, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr,
                                     nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Bus::OnSignal, this, nullptr);
  g_dbus_connection_signal_subscribe(conn_, nullptr, "org.freedesktop.DBus.ObjectManager", "InterfacesRemoved", nullptr,
                                     nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Bus::OnSignal, this, nullptr);
}

void Bus::OnSignal(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* signal,
                   GVariant* params, gpointer p) {
  // Uses the pointer passed at subscription, not Bus::Get, whose static may still be under
  // construction while the constructor subscribes.
  auto* self = static_cast<Bus*>(p);
  const std::string sig = signal;
  if (sig == "PropertiesChanged" && g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) {
    const gchar* iface = nullptr;
    GVariant* changed = nullptr;
    g_variant_get(params, "(&s@a{sv}@as)", &iface, &changed, nullptr);
    const std::string i = iface;
    gboolean value = TRUE;
    // The lookup fails when the property is not among the changed ones, so other changes of a
    // device are ignored. Only a change of Connected to false closes the session.
    if (i == kDeviceIface && g_variant_lookup(changed, "Connected", "b", &value) && !value) self->CloseSession(path);
    // The adapter object still exists after a power-off, so Lost is told that it is not gone and
    // the application's registration is kept.
    if (i == kAdapterIface && g_variant_lookup(changed, "Powered", "b", &value) && !value &&
        std::string(path) == self->AdapterPath()) {
      for (auto& prov : self->Providers()) prov->Lost(BluetoothError::RadioNotAvailable, false);
    }
    g_variant_unref(changed);
    return;
  }
  if (sig == "InterfacesRemoved" && g_variant_is_of_type(params, G_VARIANT_TYPE("(oas)"))) {
    const gchar* object = nullptr;
    g_variant_get(params, "(&o@as)", &object, nullptr);
    const std::string o = object;
    // Any removed object may be passed, since CloseSession ignores paths that have no session.
    self->CloseSession(o);
    if (o == self->AdapterPath())
      for (auto& prov : self->Providers()) prov->Lost(BluetoothError::RadioNotAvailable, true);
  }
}

// ---- the radio ----------------------------------------------------------------------------------

class BluezRadio : public RadioImpl {
 public:
  explicit BluezRadio(Adapter adapter) : adapter_(std::move(adapter)) {}
  RadioKind Kind() const override { return RadioKind::Bluetooth; }
  // Asks BlueZ on the calling thread and may block for up to kCallTimeoutMs, so it must not be
  // called on the loop's thread. A failed call gives Unknown instead of throwing.
  RadioState State() const override {
    GError* err = nullptr;
    GVariant* r = Bus::Get()->Call(adapter_.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                   g_variant_new("(ss)", kAdapterIface, "Powered"), "(v)", kCallTimeoutMs, &err);
    if (!r) {
      g_clear_error(&err);
      return RadioState::Unknown;
    }
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    const bool on = g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
    g_variant_unref(v);
    g_variant_unref(r);
    return on ? RadioState::On : RadioState::Off;
  }
  // "/org/bluez/hci0" gives "hci0".
  std::string Name() const override { return adapter_.path.substr(adapter_.path.rfind('/') + 1); }
  AsyncOp<RadioAccessStatus> SetState(RadioState state) override {
    AsyncOp<RadioAccessStatus> op;
    const std::string path = adapter_.path;
    // Captures a copy of the path instead of this, so the radio handle may go away before the
    // switch is made.
    OperationThread().Post([op, path, state] {
      GError* err = nullptr;
      // Any state other than On switches the adapter off.
      if (SetPowered(path, state == RadioState::On, &err)) return op.Complete(RadioAccessStatus::Allowed);
      if (Denied(err)) {
        g_clear_error(&err);
        return op.Complete(RadioAccessStatus::DeniedBySystem);
      }
      // Copied before the error is cleared, because the text belongs to the error.
      const std::string message = Message(err);
      g_clear_error(&err);
      op.Fail(kHrFail, message);
    });
    return op;
  }

  static bool SetPowered(const std::string& path, bool on, GError** err) {
    GVariant* r = Bus::Get()->Call(path.c_str(), "org.freedesktop.DBus.Properties", "Set",
                                   g_variant_new("(ssv)", kAdapterIface, "Powered", g_variant_new_boolean(on)), nullptr,
                                   kCallTimeoutMs, err);
    if (!r) return false;
    g_variant_unref(r);
    return true;
  }

 private:
  const Adapter adapter_;
};

// Each operation looks the adapter up again on the operation thread, so an adapter plugged in or
// removed later is noticed without restarting. The posted work may capture this because the
// back-end is never destroyed.
class BluezBackend : public Backend {
 public:
  std::string Name() const override { return "bluez"; }

  AsyncOp<GattServiceProviderResult> CreateProvider(const std::string& uuid) override {
    AsyncOp<GattServiceProviderResult> op;
    OperationThread().Post([this, op, uuid] {
      Bus* bus = Bus::Get();
      const auto adapter = bus ? bus->FindAdapter(kCallTimeoutMs) : std::nullopt;
      // An adapter that is switched off counts as not available, so a provider cannot be created
      // ahead of power-on.
      if (!adapter || !adapter->powered) return op.Complete({BluetoothError::RadioNotAvailable, {}});
      if (!adapter->gatt) return op.Complete({BluetoothError::NotSupported, {}});
      bus->SetAdapter(*adapter);
      auto p = std::make_shared<BluezProvider>(next_.fetch_add(1), uuid, *adapter);
      // Must come after make_shared: the service takes a weak reference to the provider, which
      // would be empty inside the constructor.
      p->InitService();
      // Entered before the export, because OnMethodCall looks the provider up by its root and
      // would answer "gone". If the export fails, the last reference goes with p, and the
      // destructor removes the entry and what was exported.
      bus->AddProvider(p->root(), p);
      if (!p->Export()) return op.Complete({BluetoothError::OtherError, {}});
      op.Complete({BluetoothError::Success, GattServiceProvider(p)});
    });
    return op;
  }

  AsyncOp<RadioAccessStatus> RequestAccess() override {
    AsyncOp<RadioAccessStatus> op;
    OperationThread().Post([op] {
      Bus* bus = Bus::Get();
      const auto adapter = bus ? bus->FindAdapter(kCallTimeoutMs) : std::nullopt;
      // With no adapter there is nothing that could refuse a switch, so access counts as allowed.
      if (!adapter) return op.Complete(RadioAccessStatus::Allowed);
      // Switching is allowed when setting the adapter's power as it stands is.
      GError* err = nullptr;
      // Writes the value the adapter was just found with, which puts the permission to the test
      // without meaning to change the power. A failure for another reason than a denial also
      // counts as allowed.
      if (BluezRadio::SetPowered(adapter->path, adapter->powered, &err)) return op.Complete(RadioAccessStatus::Allowed);
      const bool denied = Denied(err);
      g_clear_error(&err);
      op.Complete(denied ? RadioAccessStatus::DeniedBySystem : RadioAccessStatus::Allowed);
    });
    return op;
  }

  AsyncOp<std::vector<Radio>> GetRadios() override {
    AsyncOp<std::vector<Radio>> op;
    OperationThread().Post([op] {
      Bus* bus = Bus::Get();
      const auto adapter = bus ? bus->FindAdapter(kCallTimeoutMs) : std::nullopt;
      std::vector<Radio> list;
      // The list holds one radio at most, the first adapter BlueZ reports, and is empty without
      // one.
      if (adapter) list.emplace_back(std::make_shared<BluezRadio>(*adapter));
      op.Complete(std::move(list));
    });
    return op;
  }

 private:
  std::atomic<int> next_{1};
};

}  // namespace

// With requireAdapter the back-end is made only if the bus answers and lists an adapter, which
// lets TheBackend fall back to the simulation. Without it the result is never null, and the lack
// of an adapter shows later in the results of the operations.
Backend* MakeBluezBackend(bool requireAdapter) {
  if (requireAdapter) {
    Bus* bus = Bus::Get();
    if (!bus || !bus->FindAdapter(kProbeTimeoutMs)) return nullptr;
  }
  static BluezBackend* backend = new BluezBackend();
  return backend;
}

}  // namespace platform::ble::detail
