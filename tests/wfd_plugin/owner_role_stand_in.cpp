// Stand-ins for the group-owner role's entry points, used only while that role's files are not
// in the build: weak, so the role's own definitions take their place once they are.
#include "host/links/wifi_direct/wifi_direct_plugin.h"

namespace host {

__attribute__((weak)) bool WifiDirectPlugin::HandleOwnerMethod(const std::string&, const engine::EncodableValue&,
                                                                engine::MethodResult&) {
  return false;
}

__attribute__((weak)) bool WifiDirectPlugin::RefuseWhileGroupOwner(const std::string& method) {
  auto& s = State();
  bool running;
  {
    std::lock_guard lock(s.ownerLock);
    running = s.owner.running;
  }
  if (running) LogLine(method + " bi tu choi: PC dang lam GO (vai wgo)");
  return running;
}

}  // namespace host
