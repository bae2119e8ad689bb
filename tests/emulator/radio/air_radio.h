#pragma once
// The tablet's Wi-Fi Direct radio on the simulated air (platform/radio/wifi_direct_air.h), shared
// with every process on the system root: its own group, or the PC's.
#include "tests/emulator/radio/tablet_links.h"

#include "platform/radio/wifi_direct_air.h"

namespace emu::radio {

class AirRadio : public TabletRadio {
 public:
  // Known to the air under that Wi-Fi Direct name from construction until destruction, and in
  // the PC's range only while it looks for a link: while its group runs or while it joins or
  // holds a link in the PC's group (a tablet is not discoverable otherwise).
  AirRadio(std::string deviceId, std::string wdName);

  void createGroup() override;
  void removeGroup() override;
  // A group not (yet) in range is looked for again until the time is up.
  Join joinPcGroup(const std::string& hostWdName, int timeoutMs) override;
  bool linkUp() const override;
  std::string localIp() const override;
  std::string peerIp() const override;
  void leave() override;

 private:
  platform::wfd::air::Tablet tablet_;
  bool group_ = false;
};

}  // namespace emu::radio
