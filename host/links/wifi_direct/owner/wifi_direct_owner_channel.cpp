// The channel methods of the PC's own group, the legacy group and the WLAN controls.
#include "host/links/wifi_direct/owner/wifi_direct_admission.h"
#include "host/links/wifi_direct/owner/wifi_direct_legacy.h"
#include "host/links/wifi_direct/owner/wifi_direct_owner.h"
#include "host/links/wifi_direct/wifi_direct_plugin.h"
#include "host/links/wifi_direct/wlan/wlan_tuning.h"

namespace host {

namespace {

std::string NameArgument(const engine::EncodableValue& args) {
  // Without an argument map or a name the result is an empty string; wgo_forget and wgo_drop pass
  // that on, while wgo_expect answers with an error if WgoExpect gives false.
  const engine::EncodableMap* map = engine::AsMap(args);
  if (!map) return {};
  return engine::GetString(*map, "name").value_or("");
}

}  // namespace

bool WifiDirectPlugin::HandleOwnerMethod(const std::string& method, const engine::EncodableValue& args,
                                         engine::MethodResult& result) {
  if (method == "wgo_start") {
    // False means the group was already running or starting; true means only that a start was
    // begun, and whether it came up is read through wgo_status.
    result.Success(wfd::WgoStart());
  } else if (method == "wgo_stop") {
    wfd::WgoStop();
    result.Success();
  } else if (method == "wgo_status") {
    result.Success(wfd::OwnerStatusReply());
  } else if (method == "wgo_expect") {
    if (wfd::WgoExpect(NameArgument(args))) {
      result.Success();
    } else {
      result.Error("noname", "thiếu tên");
    }
  } else if (method == "wgo_forget") {
    wfd::WgoForget(NameArgument(args));
    result.Success();
  } else if (method == "wgo_drop") {
    result.Success(wfd::WgoDrop(NameArgument(args)));
  } else if (method == "create_group") {
    wfd::CreateGroup();
    result.Success(true);
  } else if (method == "status") {
    result.Success(wfd::GroupStatusReply());
  } else if (method == "remove_group") {
    wfd::RemoveGroup();
    result.Success();
  } else if (method == "wlan_freq") {
    result.Success(wfd::StationFrequencyMhz());
  } else {
    return false;
  }
  return true;
}

bool WifiDirectPlugin::RefuseWhileGroupOwner(const std::string& method) {
  auto& s = State();
  {
    std::lock_guard lock(s.ownerLock);
    // WgoStart sets running itself, so the client role is refused while the advertisement is still
    // coming up, and is allowed again once a stop or a lost publisher has cleared the flag. The
    // log line is written after the lock is released.
    if (!s.owner.running) return false;
  }
  LogLine(method + " bi tu choi: PC dang lam GO (vai wgo)");
  return true;
}

}  // namespace host
