#pragma once
// The Wi-Fi station interfaces seen through the WLAN client: the frequency of the network the
// station is connected to (wlan_freq), and the two card settings the PC's own group wants while
// it runs (media streaming on, background scanning off).
#include <cstdint>
#include <string>

namespace host::wfd {

// MHz of the first connected station's network; 0 when there is none or nothing tells it.
// Opens and closes its own client handle; writes "[p2p …] wlan_freq: STA PC <n> MHz" unless the
// handle cannot be opened.
int32_t StationFrequencyMhz();

// The frequency of a channel number: 1-13, 14, 32-177 and the other numbers up to 233; 0 for
// any other.
int32_t ChannelFrequencyMhz(uint32_t channel);

// enable: media streaming on and background scanning off on every connected interface, each
// interface's note logged when it changed. disable: both back on every interface, the notes
// forgotten. Calls take turns (wlanLock). The card follows the group: enabling does nothing while
// keepTuned is clear and disabling nothing while it is set, so whichever call comes last after
// a start or a stop leaves the card as the group wants it.
void TuneWlan(bool enable);

}  // namespace host::wfd
