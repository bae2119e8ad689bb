#pragma once
// The stand-in engine's endpoint table (SystemRoot()/audio/endpoints.json) and its injected
// failures (faults.json). The table is read afresh by every call; writers hold the folder's
// lock for their read-modify-write.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/standin_controls.h"
#include "platform/base/state_file.h"

namespace platform::audio::standin {

inline constexpr const char* kSpeakersId = "{0.0.0.00000000}.{6F1B2C3D-0001-4A5B-9C8D-000000000001}";
inline constexpr const char* kVirtualSpeakerId = "{0.0.0.00000000}.{6F1B2C3D-0002-4A5B-9C8D-000000000002}";
inline constexpr const char* kVirtualMicId = "{0.0.1.00000000}.{6F1B2C3D-0003-4A5B-9C8D-000000000003}";
inline constexpr const char* kMicrophoneId = "{0.0.1.00000000}.{6F1B2C3D-0004-4A5B-9C8D-000000000004}";

struct Entry {
  StandInEndpoint e;
  int64_t arrivesAtNs = 0;  // listed once the monotonic clock has passed it
  int64_t instance = 0;     // changes when the endpoint restarts: held volume controls go stale
  // A taken format whose mix follows at pendingAtNs.
  std::optional<WaveFormat> pendingMix;
  int64_t pendingAtNs = 0;

  bool Arrived(int64_t now) const { return now >= arrivesAtNs; }
  // The mix format at `now`.
  WaveFormat MixAt(int64_t now) const { return pendingMix && now >= pendingAtNs ? *pendingMix : e.mix; }
  // The time until which streams opened now keep their format (0: no change pending).
  int64_t ValidUntil(int64_t now) const { return pendingMix && now < pendingAtNs ? pendingAtNs : 0; }
};

struct Table {
  std::vector<Entry> entries;
  std::array<std::array<std::string, 3>, 2> defaults;  // [flow][role]
  int arrivalDelayMs = 150;
  int rateDelayMs = 100;

  Entry* Find(const std::string& id);
  // An endpoint that has arrived.
  Entry* FindActive(const std::string& id, int64_t now);
};

// CLOCK_MONOTONIC in nanoseconds (the same in every process).
int64_t MonoNs();

Table LoadTable();
void SaveTable(const Table& t);
// The default table: "Speakers (stand-in)" and "Microphone (stand-in)", each its flow's default.
Table DefaultTable();
bool ValidMix(const WaveFormat& mix);

// Exclusive lock of the audio state folder (table, faults, ring files).
class StateLock {
 public:
  StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  DirLock lock_;
};

// The failure injected into a step for the endpoint; S_OK when none. A failure with a count
// uses one of them.
HResult InjectedFailure(AudioStep step, const std::string& endpointId);
void InjectFault(AudioStep step, HResult hr, const std::string& endpointId, int times);
void ClearFaults();

}  // namespace platform::audio::standin
