/*
 * Runs the pairing service's record and its channel. Calls from the engine arrive at the plugin,
 * which changes the record's text fields under mu and pushes slow work into the record's queue,
 * answering before that work has run. The queue is drained by one detached worker at a time, so
 * start and stop jobs keep the order they were asked for, while Spawn runs other work beside it.
 * Progress is read back with "status", built from the same record.
 */
#include "host/links/ble/ble_plugin.h"

#include <chrono>
#include <thread>

#include "host/process_log.h"

namespace host {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;

// ---- the record -------------------------------------------------------------------------------

BleServiceState::BleServiceState(std::shared_ptr<BleClock> clockIn, LogSink log)
    : clock(std::move(clockIn)), log_(std::move(log)) {}

std::shared_ptr<BleServiceState> BleServiceState::Process() {
  // Never destroyed: detached workers use it while the process ends.
  static auto* state = new std::shared_ptr<BleServiceState>(std::make_shared<BleServiceState>());
  return *state;
}

void BleServiceState::Log(std::string_view line) const {
  if (log_) {
    log_(line);
  } else {
    host::Log().Line(line);
  }
}

void BleServiceState::Spawn(std::function<void(const std::shared_ptr<BleServiceState>&)> work) {
  // Needs the record to be owned by a shared_ptr already; this copy keeps it alive until the
  // worker ends.
  auto self = shared_from_this();
  {
    // Counted before the thread exists, so a WaitIdle right after Spawn cannot find zero while the
    // worker is still starting.
    std::lock_guard lock(workMu_);
    ++live_;
  }
  std::thread([self, work = std::move(work)] {
    try {
      work(self);
    } catch (...) {
      // A worker's failure ends that worker only.
    }
    {
      std::lock_guard lock(self->workMu_);
      --self->live_;
    }
    self->workCv_.notify_all();
  }).detach();
}

void BleServiceState::Enqueue(std::function<void(const std::shared_ptr<BleServiceState>&)> job) {
  bool start = false;
  {
    // The push and the runner_ check share one lock with RunJobs' empty check. A new job is
    // therefore either seen by the present runner or starts a new one, and two runners never
    // overlap.
    std::lock_guard lock(workMu_);
    jobs_.push_back(std::move(job));
    start = !runner_;
    runner_ = true;
  }
  if (start) Spawn([](const std::shared_ptr<BleServiceState>& s) { s->RunJobs(); });
}

void BleServiceState::RunJobs() {
  auto self = shared_from_this();
  for (;;) {
    std::function<void(const std::shared_ptr<BleServiceState>&)> job;
    {
      std::lock_guard lock(workMu_);
      if (jobs_.empty()) {
        runner_ = false;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // The job runs without workMu_, so it may call Enqueue itself. An exception leaving this loop
    // would end the worker with runner_ still true, and no later Enqueue would start another.
    try {
      job(self);
    } catch (...) {
      // The next job runs all the same.
    }
  }
}

bool BleServiceState::WaitIdle(int limitMs) {
  std::unique_lock lock(workMu_);
  return workCv_.wait_for(lock, std::chrono::milliseconds(limitMs), [&] { return live_ == 0; });
}

// Stays true while the last job runs, though that job has already left the deque; it turns false
// once the runner finds the queue empty.
bool BleServiceState::JobsPending() {
  std::lock_guard lock(workMu_);
  return runner_;
}

int BleServiceState::LiveWorkers() {
  std::lock_guard lock(workMu_);
  return live_;
}

// ---- the plugin -------------------------------------------------------------------------------

void BlePlugin::Register(engine::PluginRegistrar* registrar) {
  registrar->AddPlugin(std::make_unique<BlePlugin>(registrar->messenger()));
}

BlePlugin::BlePlugin(engine::BinaryMessenger* messenger, std::shared_ptr<BleServiceState> state)
    : channel_(messenger, kChannel), state_(std::move(state)) {
  channel_.SetMethodCallHandler([this](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
    HandleMethodCall(call, std::move(result));
  });
}

// The handler captures this, so it is taken off the channel before the members go.
BlePlugin::~BlePlugin() { channel_.SetMethodCallHandler(nullptr); }

std::string BlePlugin::StringArg(const EncodableMap& args, const char* key) {
  return engine::GetString(args, key).value_or(std::string());
}

EncodableValue BlePlugin::StatusReply(BleServiceState& s) {
  EncodableMap m;
  EncodableList reqs;
  {
    // One lock covers these fields so that they belong to the same moment. Reading the requests
    // also drops the expired ones.
    std::lock_guard lock(s.mu);
    m.emplace(EncodableValue("advertising"), EncodableValue(s.advertising));
    m.emplace(EncodableValue("phase"), EncodableValue(s.phase));
    m.emplace(EncodableValue("clientReq"), EncodableValue(s.lastClientRequest));
    for (auto& v : s.clientRequests.Values(s.clock->NowMs())) reqs.emplace_back(std::move(v));
    m.emplace(EncodableValue("error"), EncodableValue(s.error));
  }
  m.emplace(EncodableValue("clientReqs"), EncodableValue(std::move(reqs)));
  m.emplace(EncodableValue("radioBounces"), EncodableValue(static_cast<int32_t>(s.radioBounces.load())));
  m.emplace(EncodableValue("radioDenied"), EncodableValue(s.radioDenied.load()));
  return EncodableValue(std::move(m));
}

void BlePlugin::HandleMethodCall(const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
  const EncodableMap& args = call.ArgumentMap();
  BleServiceState& s = *state_;
  if (call.method == "start_advertise") {
    std::string hostInfo = StringArg(args, "hostInfo");
    {
      // Cleared before the job is queued, so a "status" sent right after the start does not report
      // the previous run.
      std::lock_guard lock(s.mu);
      s.advertising = false;
      s.lastClientRequest.clear();
      s.clientRequests.Clear();
      s.connections.clear();
      s.error.clear();
      s.phase = "đang khởi động…";
    }
    s.Enqueue([hostInfo = std::move(hostInfo)](const std::shared_ptr<BleServiceState>& st) {
      CreateService(st, hostInfo);
    });
    return result->Success(EncodableValue(true));
  }
  if (call.method == "set_host_info") {
    const std::string hostInfo = StringArg(args, "hostInfo");
    // An empty or missing text keeps the host info already set.
    if (!hostInfo.empty()) {
      std::lock_guard lock(s.mu);
      s.hostInfo = hostInfo;
    }
    return result->Success(EncodableValue(true));
  }
  if (call.method == "set_state") {
    std::string text = StringArg(args, "state");
    {
      std::lock_guard lock(s.mu);
      s.state = std::move(text);
    }
    return result->Success(EncodableValue(true));
  }
  if (call.method == "status") return result->Success(StatusReply(s));
  if (call.method == "stop_advertise") {
    // Both change at once, ahead of the queued stop. A restart sleeping with generation 3 wakes to
    // find 4 and gives up, even if a stop job is still waiting behind others.
    s.wanted = false;
    ++s.generation;
    s.Enqueue([](const std::shared_ptr<BleServiceState>& st) { StopService(*st); });
    return result->Success();
  }
  result->NotImplemented();
}

}  // namespace host
