/*
 * Plays the display driver from inside a device endpoint: the handler given to the endpoint
 * records each request, may hold it, may fail it, and otherwise answers from the scripted state.
 * Tests set that state before or between requests and read the log afterwards. One mutex guards
 * the state and the log, so the handler and the test's calls can run on different threads. The
 * requests are read as raw 32-bit words at fixed offsets, with the same helpers in the handler and
 * in the Last methods.
 */
#include "tests/support/scripted_display_driver.h"

#include <cstring>

#include "app/services/display/vdd_modes.h"
#include "platform/devices/vdd_interface.h"

namespace testing_support {

using namespace platform::vdd;
using app::ModeSet;
using app::VddMode;

uint32_t Word(const std::vector<uint8_t>& b, size_t offset) {
  // memcpy reads at any alignment, in the machine's own byte order. The caller must make sure that
  // four bytes exist at the offset.
  uint32_t v = 0;
  std::memcpy(&v, b.data() + offset, 4);
  return v;
}

QList<VddMode> ModesAt(const std::vector<uint8_t>& b, size_t first, uint32_t count) {
  QList<VddMode> out;
  for (uint32_t i = 0; i < count; ++i) {
    // A mode is three words, 12 bytes: with first at 12, the mode with index 2 starts at byte 36.
    const size_t o = first + 12 * i;
    out.append(VddMode{Word(b, o), Word(b, o + 4), Word(b, o + 8)});
  }
  return out;
}

bool DriverTakes(const QList<VddMode>& modes) {
  for (const VddMode& m : modes)
    if (!app::isDriverMode(m)) return false;
  return true;
}

bool ScriptedDisplayDriver::Publish(std::string* error) {
  endpoint_ = std::make_unique<platform::DeviceEndpoint>([this](const platform::IoRequest& r) {
    std::unique_lock lock(mutex_);
    // Recorded before the hold and the failure, so the log also shows requests that are still
    // waiting or were refused.
    requests_.push_back(r);
    if (held_.count(r.code)) {
      ++waiting_;
      // The wait gives up the mutex, so Waiting and Release can get in while the request hangs.
      released_.wait(lock, [&] { return !held_.count(r.code); });
      --waiting_;
    }
    platform::IoReply reply;
    // Checked after the hold: a code in both sets waits first and then fails. Returning here
    // leaves plugged_ as it was.
    if (failing_.count(r.code)) {
      reply.status = platform::STATUS_INVALID_PARAMETER;
      return reply;
    }
    switch (r.code) {
      case kIoctlGetState:
        reply.output.assign(sizeof(VddStateReply), 0);
        std::memcpy(reply.output.data(), &caps_, 4);
        reply.output[4] = plugged_ ? 1 : 0;
        break;
      case kIoctlGetDesktop:
        reply.output.assign(sizeof(VddDesktopReply), 0);
        if (!desktop_.empty()) {
          // The word 1, the name's length, then its bytes from offset 8 with no terminator copied.
          // Without a desktop the whole reply stays zero.
          const uint32_t one = 1, length = uint32_t(desktop_.size());
          std::memcpy(reply.output.data(), &one, 4);
          std::memcpy(reply.output.data() + 4, &length, 4);
          std::memcpy(reply.output.data() + 8, desktop_.data(), desktop_.size());
        }
        break;
      case kIoctlPlug: plugged_ = true; break;
      case kIoctlUnplug: plugged_ = false; break;
      case kIoctlSetModes:
        // The count is at byte 4 and the modes start at byte 12, after one more word that
        // LastModes reads. A catalog has no such word, so its modes start at byte 8.
        if (!DriverTakes(ModesAt(r.input, 12, Word(r.input, 4)))) reply.status = platform::STATUS_INVALID_PARAMETER;
        break;
      case kIoctlSetCatalog:
        if (!DriverTakes(ModesAt(r.input, 8, Word(r.input, 4)))) reply.status = platform::STATUS_INVALID_PARAMETER;
        break;
      default: break;
    }
    return reply;
  });
  return endpoint_->PublishInterface(kInterfaceGuid, error);
}

void ScriptedDisplayDriver::Script(uint32_t caps, bool plugged) {
  std::lock_guard lock(mutex_);
  caps_ = caps;
  plugged_ = plugged;
}

void ScriptedDisplayDriver::Desktop(std::string name) {
  std::lock_guard lock(mutex_);
  desktop_ = std::move(name);
}

void ScriptedDisplayDriver::Hold(std::set<uint32_t> codes) {
  std::lock_guard lock(mutex_);
  held_ = std::move(codes);
}

void ScriptedDisplayDriver::Release() {
  {
    // The inner block drops the lock before the notify, so a woken request can take the mutex at
    // once.
    std::lock_guard lock(mutex_);
    held_.clear();
  }
  released_.notify_all();
}

int ScriptedDisplayDriver::Waiting() {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void ScriptedDisplayDriver::Fail(std::set<uint32_t> codes) {
  std::lock_guard lock(mutex_);
  failing_ = std::move(codes);
}

bool ScriptedDisplayDriver::Plugged() {
  std::lock_guard lock(mutex_);
  return plugged_;
}

void ScriptedDisplayDriver::Mark() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

std::vector<uint32_t> ScriptedDisplayDriver::Codes() {
  std::lock_guard lock(mutex_);
  std::vector<uint32_t> out;
  for (const auto& r : requests_)
    if (r.code != kIoctlGetState && r.code != kIoctlGetDesktop) out.push_back(r.code);
  return out;
}

size_t ScriptedDisplayDriver::StateQueries() {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& r : requests_) n += r.code == kIoctlGetState;
  return n;
}

std::optional<platform::IoRequest> ScriptedDisplayDriver::LastOf(uint32_t code) {
  std::lock_guard lock(mutex_);
  // Searched from the newest back. The request is returned as a copy, so it stays valid after the
  // lock is gone and after Mark.
  for (auto it = requests_.rbegin(); it != requests_.rend(); ++it)
    if (it->code == code) return *it;
  return std::nullopt;
}

std::optional<ModeSet> ScriptedDisplayDriver::LastModes() {
  // LastOf takes the lock itself. Locking here as well would deadlock, as std::mutex is not
  // recursive.
  auto r = LastOf(kIoctlSetModes);
  if (!r) return std::nullopt;
  return ModeSet{ModesAt(r->input, 12, Word(r->input, 4)), int(Word(r->input, 8))};
}

QList<VddMode> ScriptedDisplayDriver::LastCatalog() {
  auto r = LastOf(kIoctlSetCatalog);
  // An empty list means either no catalog request since the mark or one with a count of zero.
  return r ? ModesAt(r->input, 8, Word(r->input, 4)) : QList<VddMode>{};
}

QByteArray ScriptedDisplayDriver::LastEdid() {
  auto r = LastOf(kIoctlSetEdid);
  if (!r) return {};
  return QByteArray(reinterpret_cast<const char*>(r->input.data()) + 8, int(Word(r->input, 4)));
}

}  // namespace testing_support
