#include "platform/usb/sim_bus.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace platform::usb {

namespace {
using SteadyTime = std::chrono::steady_clock::time_point;

std::vector<SimInterface> DefaultInterfaces() {
  SimInterface mtp{0x06, 0x01, 0x01, {"USB\\MS_COMP_MTP"}, false, 0, {}};
  SimInterface adb{0xFF, 0x42, 0x01, {}, true, 0, {}};
  return {mtp, adb};
}
}  // namespace

class SimTransfer : public Transfer {
 public:
  explicit SimTransfer(SimBus* bus) : bus_(bus) {}
  void Cancel() override;

 private:
  SimBus* bus_;
};

struct SimBus::Pending {
  std::shared_ptr<SimTransfer> transfer;
  SimPhone* phone;
  uint64_t device;
  uint8_t* buf;
  uint32_t len;
  bool hasDeadline;
  SteadyTime deadline;
};

// ---- phone ----

SimPhone::SimPhone(SimBus* bus, SimPhoneConfig cfg, std::string location)
    : bus_(bus), cfg_(std::move(cfg)), location_(std::move(location)) {
  if (cfg_.interfaces.empty()) cfg_.interfaces = DefaultInterfaces();
}

void SimPhone::SetEcho(bool on, int64_t dropByteAt) {
  std::lock_guard<std::mutex> lock(bus_->mu_);
  echo_ = on;
  dropAt_ = dropByteAt;
  echoed_ = 0;
  toHost_.clear();
}
void SimPhone::SetStall(bool in, bool out) {
  std::lock_guard<std::mutex> lock(bus_->mu_);
  stallIn_ = in;
  stallOut_ = out;
}
void SimPhone::SetShortWrite(int64_t maxBytes) {
  std::lock_guard<std::mutex> lock(bus_->mu_);
  shortWrite_ = maxBytes;
}
void SimPhone::SetPeer(std::function<void(const uint8_t*, size_t)> fn) {
  std::lock_guard<std::mutex> lock(bus_->mu_);
  peer_ = std::move(fn);
}
void SimPhone::SendToHost(const uint8_t* data, size_t len) {
  std::lock_guard<std::mutex> lock(bus_->mu_);
  toHost_.insert(toHost_.end(), data, data + len);
  bus_->ServeReadsLocked(*this);
}
void SimPhone::Unplug() {
  std::lock_guard<std::mutex> lock(bus_->mu_);
  bus_->Drop(*this);
  absentLeft_ = -1;
}
bool SimPhone::InAccessoryMode() const {
  std::lock_guard<std::mutex> lock(bus_->mu_);
  return accessory_;
}
std::vector<SimControlRecord> SimPhone::ControlLog() const {
  std::lock_guard<std::mutex> lock(bus_->mu_);
  return log_;
}
std::vector<std::string> SimPhone::Strings() const {
  std::lock_guard<std::mutex> lock(bus_->mu_);
  return strings_;
}
int SimPhone::Disables() const {
  std::lock_guard<std::mutex> lock(bus_->mu_);
  return disables_;
}
int SimPhone::Enables() const {
  std::lock_guard<std::mutex> lock(bus_->mu_);
  return enables_;
}
void SimPhone::FailCycle(bool disable, bool enable) {
  std::lock_guard<std::mutex> lock(bus_->mu_);
  failDisable_ = disable;
  failEnable_ = enable;
}

namespace {
uint16_t CurrentVid(const SimPhoneConfig& c, bool acc) { return acc ? 0x18D1 : c.vid; }
uint16_t CurrentPid(const SimPhoneConfig& c, bool acc) { return acc ? c.accessoryPid : c.pid; }
std::vector<SimInterface> CurrentInterfaces(const SimPhoneConfig& c, bool acc) {
  if (!acc) return c.interfaces;
  if (c.accessoryPid == 0x2D01) return {c.accessory, SimInterface{0xFF, 0x42, 0x01, {}, true, 0, {}}};
  return {c.accessory};
}
}  // namespace

// ---- opened interface ----

class SimDevice : public Device {
 public:
  SimDevice(SimBus* bus, std::shared_ptr<SimPhone> phone, uint64_t generation, SimInterface itf, uint8_t number,
            uint64_t id)
      : bus_(bus), phone_(std::move(phone)), generation_(generation), itf_(std::move(itf)), number_(number), id_(id) {}
  ~SimDevice() override { CancelAll(); }

  bool QueryInterfaceSettings(uint8_t alt, InterfaceSettings* out, int* error) override {
    if (!Live(error)) return false;
    if (alt != 0) return Fail(error, ERROR_NO_MORE_ITEMS);
    *out = InterfaceSettings{number_, 0, itf_.cls, itf_.subclass, itf_.protocol,
                             static_cast<uint8_t>(itf_.pipes.size())};
    return true;
  }
  bool QueryPipe(uint8_t alt, uint8_t index, PipeInfo* out, int* error) override {
    if (!Live(error)) return false;
    if (alt != 0 || index >= itf_.pipes.size()) return Fail(error, ERROR_NO_MORE_ITEMS);
    *out = itf_.pipes[index];
    return true;
  }
  bool SetPipePolicy(uint8_t pipe, const PipePolicy& policy, int* error) override {
    policies_.Set(pipe, policy);
    return true;
  }
  PipePolicy GetPipePolicy(uint8_t pipe) override { return policies_.Get(pipe); }
  bool ControlTransfer(const SetupPacket& s, uint8_t* data, uint32_t* transferred, int* error) override {
    std::lock_guard<std::mutex> lock(bus_->mu_);
    if (!LiveLocked(error)) return false;
    return bus_->ControlLocked(*phone_, s, data, transferred, error, false);
  }
  std::shared_ptr<Transfer> SubmitBulk(uint8_t pipe, uint8_t* buf, uint32_t len, int* error) override {
    const PipePolicy policy = GetPipePolicy(pipe);
    auto t = std::make_shared<SimTransfer>(bus_);
    std::function<void(const uint8_t*, size_t)> peer;
    std::vector<uint8_t> toPeer;
    {
      std::lock_guard<std::mutex> lock(bus_->mu_);
      if (!LiveLocked(error)) return nullptr;
      const bool known = std::any_of(itf_.pipes.begin(), itf_.pipes.end(),
                                     [&](const PipeInfo& p) { return p.address == pipe && p.type == PipeType::Bulk; });
      if (!known) {
        Fail(error, ERROR_INVALID_PARAMETER);
        return nullptr;
      }
      SimPhone& p = *phone_;
      if (pipe & 0x80) {
        if (p.stallIn_) {
          t->Complete(ERROR_GEN_FAILURE, 0);
        } else {
          SimBus::Pending pend{t, &p, id_, buf, len, policy.timeoutMs != 0,
                               std::chrono::steady_clock::now() + std::chrono::milliseconds(policy.timeoutMs)};
          bus_->pending_.push_back(std::make_shared<SimBus::Pending>(pend));
          bus_->ServeReadsLocked(p);
          bus_->timerCv_.notify_all();
        }
      } else if (p.stallOut_) {
        t->Complete(ERROR_GEN_FAILURE, 0);
      } else {
        const uint32_t n = p.shortWrite_ >= 0 ? static_cast<uint32_t>(std::min<int64_t>(len, p.shortWrite_)) : len;
        if (p.peer_) {
          peer = p.peer_;
          toPeer.assign(buf, buf + n);
        } else if (p.echo_) {
          for (uint32_t i = 0; i < n; ++i, ++p.echoed_)
            if (static_cast<int64_t>(p.echoed_) != p.dropAt_) p.toHost_.push_back(buf[i]);
          bus_->ServeReadsLocked(p);
        }
        t->Complete(0, n);
      }
    }
    if (peer) peer(toPeer.data(), toPeer.size());
    if (error) *error = ERROR_IO_PENDING;
    return t;
  }
  void CancelAll() override {
    std::lock_guard<std::mutex> lock(bus_->mu_);
    auto& v = bus_->pending_;
    for (auto it = v.begin(); it != v.end();) {
      if ((*it)->device == id_) {
        (*it)->transfer->Complete(ERROR_OPERATION_ABORTED, 0);
        it = v.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  static bool Fail(int* error, int e) {
    if (error) *error = e;
    return false;
  }
  bool Live(int* error) {
    std::lock_guard<std::mutex> lock(bus_->mu_);
    return LiveLocked(error);
  }
  bool LiveLocked(int* error) {
    if (phone_->present_ && phone_->generation_ == generation_) return true;
    return Fail(error, ERROR_DEVICE_NOT_CONNECTED);
  }

  SimBus* bus_;
  std::shared_ptr<SimPhone> phone_;
  uint64_t generation_;
  SimInterface itf_;
  uint8_t number_;
  uint64_t id_;
  std::mutex mu_;
  PipePolicies policies_;
};

void SimTransfer::Cancel() {
  std::lock_guard<std::mutex> lock(bus_->mu_);
  auto& v = bus_->pending_;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if ((*it)->transfer.get() == this) {
      Complete(ERROR_OPERATION_ABORTED, 0);
      v.erase(it);
      return;
    }
  }
}

// ---- bus ----

SimBus::SimBus() : timer_([this] { TimerLoop(); }) {}

SimBus::~SimBus() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    for (auto& p : pending_) p->transfer->Complete(ERROR_DEVICE_NOT_CONNECTED, 0);
    pending_.clear();
  }
  timerCv_.notify_all();
  timer_.join();
}

std::shared_ptr<SimPhone> SimBus::AddPhone(SimPhoneConfig cfg) {
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<SimPhone> p(new SimPhone(this, std::move(cfg), "1-" + std::to_string(nextLocation_++)));
  phones_.push_back(p);
  return p;
}

std::shared_ptr<SimPhone> SimBus::AddDevice(uint16_t vid, uint16_t pid, std::vector<SimInterface> interfaces) {
  SimPhoneConfig cfg;
  cfg.vid = vid;
  cfg.pid = pid;
  cfg.interfaces = std::move(interfaces);
  cfg.aoaProtocol = 0;
  cfg.stallRequests = {51, 52, 53};
  return AddPhone(std::move(cfg));
}

void SimBus::FailListing(bool fail) {
  std::lock_guard<std::mutex> lock(mu_);
  failListing_ = fail;
}

size_t SimBus::PendingReads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_.size();
}

bool SimBus::List(std::vector<DeviceNode>* out) {
  out->clear();
  std::lock_guard<std::mutex> lock(mu_);
  if (failListing_) return false;
  for (auto& ph : phones_) {
    SimPhone& p = *ph;
    if (!p.present_ && p.enabled_ && p.absentLeft_ >= 0) {
      if (p.absentLeft_ == 0)
        p.present_ = true;
      else
        --p.absentLeft_;
    }
    if (!p.present_ || !p.enabled_) continue;
    const uint16_t vid = CurrentVid(p.cfg_, p.accessory_), pid = CurrentPid(p.cfg_, p.accessory_);
    const auto itfs = CurrentInterfaces(p.cfg_, p.accessory_);
    DeviceNode parent;
    parent.vid = vid;
    parent.pid = pid;
    parent.hardwareIds = {HardwareId(vid, pid, p.cfg_.rev)};
    parent.path = InterfacePath(vid, pid, -1, p.location_);
    if (itfs.size() == 1) {
      const SimInterface& i = itfs[0];
      parent.compatibleIds = {ClassCompatibleId(i.cls, i.subclass, i.protocol)};
      parent.compatibleIds.insert(parent.compatibleIds.end(), i.extraCompatibleIds.begin(), i.extraCompatibleIds.end());
      if (i.winUsbBound) parent.interfaceGuids = kWinUsbInterfaceGuid;
      out->push_back(parent);
      continue;
    }
    parent.compatibleIds = {"USB\\COMPOSITE"};
    out->push_back(parent);
    for (size_t n = 0; n < itfs.size(); ++n) {
      const SimInterface& i = itfs[n];
      DeviceNode f;
      f.vid = vid;
      f.pid = pid;
      f.hardwareIds = {FunctionHardwareId(vid, pid, static_cast<uint8_t>(n))};
      f.compatibleIds = {ClassCompatibleId(i.cls, i.subclass, i.protocol)};
      f.compatibleIds.insert(f.compatibleIds.end(), i.extraCompatibleIds.begin(), i.extraCompatibleIds.end());
      f.path = InterfacePath(vid, pid, static_cast<int>(n), p.location_);
      if (i.winUsbBound) f.interfaceGuids = kWinUsbInterfaceGuid;
      out->push_back(std::move(f));
    }
  }
  return true;
}

std::unique_ptr<Device> SimBus::Open(const std::string& path, int* error) {
  uint16_t vid = 0, pid = 0;
  int n = 0;
  std::string loc;
  auto fail = [&](int e) -> std::unique_ptr<Device> {
    if (error) *error = e;
    return nullptr;
  };
  if (!ParseInterfacePath(path, &vid, &pid, &n, &loc)) return fail(ERROR_FILE_NOT_FOUND);
  std::lock_guard<std::mutex> lock(mu_);
  static uint64_t nextId = 1;
  for (auto& ph : phones_) {
    SimPhone& p = *ph;
    if (p.location_ != loc || !p.present_ || !p.enabled_ || CurrentVid(p.cfg_, p.accessory_) != vid ||
        CurrentPid(p.cfg_, p.accessory_) != pid)
      continue;
    const auto itfs = CurrentInterfaces(p.cfg_, p.accessory_);
    if (n < 0) {
      if (itfs.size() != 1) return fail(ERROR_NOT_SUPPORTED);  // a composite parent has no WinUSB
      n = 0;
    }
    if (static_cast<size_t>(n) >= itfs.size()) return fail(ERROR_FILE_NOT_FOUND);
    const SimInterface& i = itfs[n];
    if (!i.winUsbBound) return fail(ERROR_NOT_SUPPORTED);
    if (i.openError) return fail(i.openError);
    if (error) *error = 0;
    return std::make_unique<SimDevice>(this, ph, p.generation_, i, static_cast<uint8_t>(n), nextId++);
  }
  return fail(ERROR_FILE_NOT_FOUND);
}

bool SimBus::SetEnabled(const std::string& hardwareId, bool enabled, int* error) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& ph : phones_) {
    SimPhone& p = *ph;
    const std::string id =
        HardwareId(CurrentVid(p.cfg_, p.accessory_), CurrentPid(p.cfg_, p.accessory_), p.cfg_.rev);
    if (id != hardwareId || p.absentLeft_ < 0) continue;
    if (!enabled) {
      if (!p.present_ || !p.enabled_) continue;
      if (p.failDisable_) {
        if (error) *error = ERROR_ACCESS_DENIED;
        return false;
      }
      Drop(p);
      p.enabled_ = false;
      ++p.disables_;
      return true;
    }
    if (p.enabled_) continue;
    if (p.failEnable_) {
      if (error) *error = ERROR_ACCESS_DENIED;
      return false;
    }
    // Back on the bus under its own identity: a reset ends accessory mode.
    p.enabled_ = true;
    p.accessory_ = false;
    p.present_ = true;
    p.absentLeft_ = 0;
    ++p.enables_;
    return true;
  }
  if (error) *error = ERROR_NO_SUCH_DEVINST;
  return false;
}

bool SimBus::DriverControl(const std::string& location, const SetupPacket& setup, uint8_t* data,
                           uint32_t* transferred, int* error) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& ph : phones_) {
    if (ph->location_ == location && ph->present_ && ph->enabled_)
      return ControlLocked(*ph, setup, data, transferred, error, true);
  }
  if (error) *error = ERROR_DEVICE_NOT_CONNECTED;
  return false;
}

std::vector<SimBus::Addressable> SimBus::DriverDevices() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Addressable> out;
  for (auto& ph : phones_)
    if (ph->present_ && ph->enabled_)
      out.push_back({CurrentVid(ph->cfg_, ph->accessory_), CurrentPid(ph->cfg_, ph->accessory_), ph->location_});
  return out;
}

bool SimBus::ControlLocked(SimPhone& p, const SetupPacket& s, uint8_t* data, uint32_t* transferred, int* error,
                           bool viaDriver) {
  SimControlRecord rec{s, {}, viaDriver};
  if (!(s.requestType & 0x80) && data) rec.data.assign(data, data + s.length);
  p.log_.push_back(rec);
  if (transferred) *transferred = 0;
  auto stall = [&] {
    if (error) *error = ERROR_GEN_FAILURE;
    return false;
  };
  if (p.cfg_.stallRequests.count(s.request)) return stall();
  if (s.requestType == 0xC0 && s.request == 51) {
    if (s.length < 2 || !data) return stall();
    data[0] = static_cast<uint8_t>(p.cfg_.aoaProtocol);
    data[1] = static_cast<uint8_t>(p.cfg_.aoaProtocol >> 8);
    if (transferred) *transferred = 2;
  } else if (s.requestType == 0x40 && s.request == 52) {
    if (p.cfg_.aoaProtocol == 0 || s.index > 5) return stall();
    const size_t n = rec.data.size();
    const auto* b = rec.data.data();
    p.strings_[s.index] = std::string(reinterpret_cast<const char*>(b), strnlen(reinterpret_cast<const char*>(b), n));
    if (transferred) *transferred = s.length;
  } else if (s.requestType == 0x40 && s.request == 53) {
    if (p.cfg_.aoaProtocol == 0) return stall();
    // The phone leaves the bus and comes back as an accessory.
    Drop(p);
    p.accessory_ = true;
    p.present_ = false;
    p.absentLeft_ = p.cfg_.absentListings;
  } else {
    return stall();
  }
  if (error) *error = 0;
  return true;
}

void SimBus::Drop(SimPhone& p) {
  ++p.generation_;
  p.present_ = false;
  p.toHost_.clear();
  for (auto it = pending_.begin(); it != pending_.end();) {
    if ((*it)->phone == &p) {
      (*it)->transfer->Complete(ERROR_DEVICE_NOT_CONNECTED, 0);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

void SimBus::ServeReadsLocked(SimPhone& p) {
  for (auto it = pending_.begin(); it != pending_.end() && !p.toHost_.empty();) {
    if ((*it)->phone != &p) {
      ++it;
      continue;
    }
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>((*it)->len, p.toHost_.size()));
    std::copy(p.toHost_.begin(), p.toHost_.begin() + n, (*it)->buf);
    p.toHost_.erase(p.toHost_.begin(), p.toHost_.begin() + n);
    (*it)->transfer->Complete(0, n);
    it = pending_.erase(it);
  }
}

void SimBus::TimerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    const auto now = std::chrono::steady_clock::now();
    auto next = now + std::chrono::hours(1);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if ((*it)->hasDeadline && (*it)->deadline <= now) {
        (*it)->transfer->Complete(ERROR_SEM_TIMEOUT, 0);
        it = pending_.erase(it);
        continue;
      }
      if ((*it)->hasDeadline) next = std::min(next, (*it)->deadline);
      ++it;
    }
    timerCv_.wait_until(lock, next);
  }
}

// ---- switch driver ----

namespace {
constexpr uint32_t kListDevices = 0x222004;
constexpr uint32_t kControlTransfer = 0x222008;
constexpr size_t kEntry = 404;
}  // namespace

SimSwitchDriver::SimSwitchDriver(std::shared_ptr<SimBus> bus) : bus_(std::move(bus)) {}
SimSwitchDriver::~SimSwitchDriver() {
  if (endpoint_) endpoint_->Remove();
}

bool SimSwitchDriver::Publish(std::string* error) {
  endpoint_ = std::make_unique<DeviceEndpoint>([this](const IoRequest& r) { return Handle(r); });
  return endpoint_->PublishNamed("QelAoaSwitch", error);
}

void SimSwitchDriver::Hide(uint16_t vid, uint16_t pid) {
  std::lock_guard<std::mutex> lock(mu_);
  hidden_.insert({vid, pid});
}
void SimSwitchDriver::SetListReply(std::function<std::vector<uint8_t>()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  listReply_ = std::move(fn);
}
int SimSwitchDriver::ControlRequests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return controls_;
}

IoReply SimSwitchDriver::Handle(const IoRequest& r) {
  IoReply reply;
  std::unique_lock<std::mutex> lock(mu_);
  if (r.code == kListDevices) {
    if (listReply_) {
      reply.output = listReply_();
      return reply;
    }
    reply.output.assign(4 + 64 * kEntry, 0);
    uint32_t count = 0;
    for (const auto& d : bus_->DriverDevices()) {
      if (hidden_.count({d.vid, d.pid}) || count == 64) continue;
      uint8_t* e = reply.output.data() + 4 + count * kEntry;
      e[0] = d.vid & 0xFF, e[1] = d.vid >> 8, e[2] = d.pid & 0xFF, e[3] = d.pid >> 8;
      const std::string path = "SIMUSB#" + d.location;
      for (size_t i = 0; i < path.size() && i < 199; ++i) e[4 + 2 * i] = static_cast<uint8_t>(path[i]);
      ++count;
    }
    std::memcpy(reply.output.data(), &count, 4);
    return reply;
  }
  if (r.code != kControlTransfer || r.input.size() < 412) {
    reply.status = STATUS_INVALID_PARAMETER;
    return reply;
  }
  ++controls_;
  lock.unlock();
  const uint8_t* in = r.input.data();
  std::string path;
  for (size_t i = 0; i + 1 < 400; i += 2) {
    const uint16_t c = static_cast<uint16_t>(in[i] | (in[i + 1] << 8));
    if (c == 0) break;
    path.push_back(static_cast<char>(c & 0x7F));
  }
  SetupPacket s;
  s.requestType = in[400];
  s.request = in[401];
  s.value = static_cast<uint16_t>(in[402] | (in[403] << 8));
  s.index = static_cast<uint16_t>(in[404] | (in[405] << 8));
  s.length = static_cast<uint16_t>(in[406] | (in[407] << 8));
  const bool toHost = s.requestType & 0x80;
  std::vector<uint8_t> data(s.length);
  if (!toHost) {
    if (r.input.size() < 412u + s.length) {
      reply.status = STATUS_INVALID_PARAMETER;
      return reply;
    }
    std::copy(in + 412, in + 412 + s.length, data.begin());
  }
  const std::string prefix = "SIMUSB#";
  int err = 0;
  const bool ok = path.compare(0, prefix.size(), prefix) == 0 &&
                  bus_->DriverControl(path.substr(prefix.size()), s, data.data(), nullptr, &err);
  reply.output.assign(8 + (toHost ? s.length : 0), 0);
  const uint32_t status = ok ? 0 : 0xC0000001u;
  std::memcpy(reply.output.data(), &status, 4);
  if (ok && toHost) std::copy(data.begin(), data.end(), reply.output.begin() + 8);
  return reply;
}

}  // namespace platform::usb
