#pragma once
// Script and record of the fake AMF runtime, shared by the fake library and the
// tests that load it (same library instance: the tests open it by its path).
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/cast/encode/amf/amf_interfaces.h"

namespace fake_amf {

inline constexpr amf::AmfResult kFail = 1;
inline constexpr amf::AmfResult kNotSupported = 7;  // its text holds a non-ASCII character

struct Script {
  amf::AmfResult initResult = amf::AMF_OK;
  bool versionFails = false;
  uint64_t version = amf::AmfMakeVersion(1, 4, 36, 2);
  amf::AmfResult createContextResult = amf::AMF_OK;
  amf::AmfResult initDx11_1Result = amf::AMF_OK;
  amf::AmfResult initDx11_0Result = amf::AMF_OK;
  amf::AmfResult createComponentResult = amf::AMF_OK;
  amf::AmfResult componentInitResult = amf::AMF_OK;
  amf::AmfResult createSurfaceResult = amf::AMF_OK;
  std::vector<std::string> refusedProperties;  // refused with kFail, on components and surfaces
  bool noExtraData = false;
  bool noOutputType = false;
  int inputFullAnswers = 0;   // the next so many submissions answer INPUT_FULL
  amf::AmfResult submitResult = amf::AMF_OK;  // other than OK: every submission answers it
  int repeatAnswers = 0;      // REPEAT answers before each output; -1: never an output
  amf::AmfResult queryResult = amf::AMF_OK;   // other than OK: every query answers it
  int withheldReleases = 0;   // surfaces kept after encoding until ReleaseHeld/Terminate; -1: all
};

struct Record {
  int initCalls = 0;
  uint64_t requestedVersion = 0;
  std::vector<std::string> writers;  // "Console=0"
  std::vector<std::string> componentIds;
  std::vector<int> dxVersions;
  std::vector<std::pair<std::string, std::string>> componentProperties;  // in order set
  std::vector<std::vector<std::pair<std::string, std::string>>> surfaceProperties;  // per accepted submission
  std::vector<int64_t> pts;  // per accepted submission
  int submits = 0;
  int queries = 0;
  int componentTerminates = 0;
  int contextTerminates = 0;
  int heldSurfaceReused = 0;  // a surface made over a texture the runtime still holds
  std::vector<uint8_t> extraData;
};

struct Control {
  std::mutex mu;
  Script script;
  Record record;
};

}  // namespace fake_amf

extern "C" {
fake_amf::Control* QelFakeAmfControl();
// Lets go of every withheld surface, calling the observers on this thread.
void QelFakeAmfReleaseHeld();
using QelFakeAmfControlFn = fake_amf::Control* (*)();
using QelFakeAmfReleaseHeldFn = void (*)();
// Tells the leak checker that the runtime objects alive now were abandoned on purpose.
void QelFakeAmfIgnoreLiveObjects();
using QelFakeAmfIgnoreLiveObjectsFn = void (*)();
}
