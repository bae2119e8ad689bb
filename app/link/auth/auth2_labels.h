#pragma once
// Labels of the AUTH2 key schedule. A key's HKDF info is kAuth2InfoPrefix
// followed by its label. The companion app uses the same texts: never change them.
namespace app {

inline constexpr const char kAuth2InfoPrefix[] = "QEL2 ";

inline constexpr const char kAuth2LabelControlHostToTablet[] = "control host->tablet";
inline constexpr const char kAuth2LabelControlTabletToHost[] = "control tablet->host";
inline constexpr const char kAuth2LabelScreen[] = "media screen";
inline constexpr const char kAuth2LabelCursor[] = "media cursor";
inline constexpr const char kAuth2LabelCamera[] = "media camera";
inline constexpr const char kAuth2LabelAudio[] = "media audio";
inline constexpr const char kAuth2LabelMic[] = "media mic";
inline constexpr const char kAuth2LabelFinishedHost[] = "finished H";
inline constexpr const char kAuth2LabelFinishedTablet[] = "finished T";

}  // namespace app
