#pragma once
// Clean-up of the audio set-up that an earlier run may have left changed.
#include <string>
#include <utility>

namespace host {

// When the default output is the virtual speaker, makes the first other output the default for
// every role. Gives whether every role was set.
bool RestoreRealDefaultOutput();

// {ok, text} of the virtual audio driver's endpoint-visibility request.
std::pair<bool, std::string> SetSpeakerEndpointVisible(bool visible);
std::pair<bool, std::string> SetMicEndpointVisible(bool visible);

inline constexpr const char* kAudioControlDevice = "\\\\.\\QELAudioCtl";
inline constexpr unsigned kIoctlSetEndpointVisible = 0x22A000;

}  // namespace host
