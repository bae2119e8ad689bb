#pragma once
// A small driver for the framework's tests: records what the framework calls,
// answers a few control codes, and can run timers.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/wdf/iddcx.h"
#include "platform/wdf/wdf.h"

namespace test_driver {

// Control codes the driver answers.
inline constexpr ULONG kEcho = 0x220004;         // output = input; input >= 4 bytes, output >= input
inline constexpr ULONG kStatus = 0x220008;       // completes with the u32 status given as input
inline constexpr ULONG kNeverComplete = 0x22000C;
inline constexpr ULONG kOverInform = 0x220010;   // writes 4 bytes, reports 1000
inline constexpr ULONG kWarning = 0x220014;      // STATUS_BUFFER_OVERFLOW with 2 bytes of 0xAB
inline constexpr ULONG kKeep = 0x220018;         // kept, cancelable, until CompleteKept answers it

inline const GUID kInterface{0x1F2E3D4C, 0x5B6A, 0x4798, {0x86, 0x95, 0xA4, 0xB3, 0xC2, 0xD1, 0xE0, 0xF1}};
inline constexpr const char* kInterfaceText = "{1F2E3D4C-5B6A-4798-8695-A4B3C2D1E0F1}";

struct DeviceContext {
  uint64_t marker;
  int timerTicks;
};

struct Recorder {
  std::mutex mutex;
  std::vector<std::string> calls;
  void Add(const std::string& s) {
    std::lock_guard lock(mutex);
    calls.push_back(s);
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex);
    auto out = std::move(calls);
    calls.clear();
    return out;
  }
};
Recorder& Calls();

// Status the device add and D0 entry answer (tests change them).
extern std::atomic<NTSTATUS> g_deviceAddStatus;
extern std::atomic<NTSTATUS> g_d0EntryStatus;
extern std::atomic<WDFDEVICE> g_lastDevice;

NTSTATUS Entry(PDRIVER_OBJECT driver, const char* registryPath);

// Completes the oldest kept request (from the caller's thread) with its input as output; false
// when none is kept or its cancel is already under way. The cancel callback records "Cancel".
bool CompleteKept();
size_t KeptCount();

}  // namespace test_driver
