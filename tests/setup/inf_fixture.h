/*
 * Tests swap exact pieces of this text, so its spelling, spacing and line breaks are part of their
 * search patterns.
 */
#pragma once
// A display driver INF in the stand-in's subset, and a helper to write files.
#include <filesystem>
#include <fstream>
#include <string>

// The INF delimiter is needed: the Security value ends in )" and would close a plain raw string.
inline constexpr const char* kDisplayInf = R"INF(; QEL virtual display
[Version]
Signature="$Windows NT$"
Class=Display
ClassGuid={4d36e968-e325-11ce-bfc1-08002be10318}
Provider=%ManufacturerName%
DriverVer=12/17/2026,1.0.0.0

[Manufacturer]
%ManufacturerName%=Standard,NTamd64

[Standard.NTamd64]
%DeviceName%=QelVDD_Install, Root\QelVDD

[QelVDD_Install.NT]
; nothing to copy on this system

[QelVDD_Install.NT.HW]
AddReg=QelVDD_HW_AddReg

[QelVDD_HW_AddReg]
HKR,,Security,,"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)"

[QelVDD_Install.NT.Wdf]
UmdfService=QelVDD,QelVDD_Install_UmdfService
UmdfServiceOrder=QelVDD

[QelVDD_Install_UmdfService]
UmdfLibraryVersion=2.25.0
ServiceBinary=%13%\QelVDD.dll

[Strings]
ManufacturerName="QEL"
DeviceName="QEL Virtual Display"
)INF";

// Binary mode keeps CRLF and LF as given. An existing file is overwritten.
inline void WriteText(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}
