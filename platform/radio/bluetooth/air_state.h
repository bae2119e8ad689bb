#pragma once
// The simulated air's shared state: one JSON file below SystemRoot()/ble (the radio, the
// endpoints with their services, the scripts) read and changed under the folder's lock, and
// the journal, a text file of lines appended beside it.
//
//   {"radio": {"present": bool, "state": n, "access": n, "otherFirst": bool},
//    "hosts": {"<pid>": {"start": n, "endpoint": text, "services": {"<id>": {"uuid": text, "adv": bool}}}},
//    "script": {"providerErrors": [n..], "charErrors": {"<uuid>": [n..]},
//               "throws": {"<call>": [{"hr": n, "message": text}..]}, "advertise": [[step..]..],
//               "deviceIdUnreadable": bool, "nullRequests": n}}
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/radio/bluetooth_air.h"

namespace platform::ble::airstate {

using nlohmann::json;

// The state as it stands ({} when there is none).
json Read();
// fn changes the state under the lock; it is written back when fn returns true.
void Update(const std::function<bool(json&)>& fn);

air::RadioSpec RadioOf(const json& state);
void PutRadio(json& state, const air::RadioSpec& radio);

// The name of a call in "throws".
const char* CallName(air::Call call);

// The script entry of a call ("providerCreate", ...): takes the next throw, if any.
struct Throw {
  int32_t hr = 0;
  std::string message;
};
std::optional<Throw> TakeThrow(const std::string& call);
// The next integer of a list below "script" (none when empty).
std::optional<int> TakeInt(const std::string& list);
std::optional<int> TakeCharError(const std::string& uuid);
std::optional<std::vector<air::AdvertiseStep>> TakeAdvertise();
// Counts one null request down; true when the request is to be null.
bool TakeNullRequest();
bool DeviceIdUnreadable(const json& state);

// Live endpoints other than those of this process (pid, endpoint name).
std::vector<std::pair<int, std::string>> LiveEndpoints(const json& state, bool includeSelf);
// Drops the entries of processes that are gone.
void PruneDead(json& state);

void AppendJournal(const std::string& line);
std::vector<std::string> ReadJournal();
void ClearJournal();

}  // namespace platform::ble::airstate
