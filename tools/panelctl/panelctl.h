#pragma once
// Operations shared by the panelctl commands.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/devices/device_io.h"
#include "platform/devices/vdd_interface.h"

namespace panelctl {

using platform::vdd::VddCaptureInfo;
using platform::vdd::VddMode;

// The system error of the last request or open, as GetLastError would give it.
int LastError();
void SetLastError(int error);

// Path of the first present control interface of the driver; false after
// printing why there is none.
bool FindControlInterface(std::string* path);
// Finds and opens the control device; nullptr after printing the failure.
std::unique_ptr<platform::DeviceHandle> OpenControlDevice();
// One synchronous request; on failure LastError() holds the system error.
bool Ioctl(platform::DeviceHandle& dev, uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outCap);

// "WxH@R" with three non-zero numbers.
bool ParseMode(const char* text, VddMode* mode);
void PrintCaptureInfo(const VddCaptureInfo& info);
void PrintUsage();

// A zero-terminated UTF-16 field of at most n units, as UTF-8.
std::string Utf16Field(const char16_t* field, size_t n);
// Sets byte 127 of every 128-byte block so that the block sums to 0 modulo 256.
void FixEdidChecksums(uint8_t* edid, size_t size);
// Milliseconds of a monotonic clock.
uint64_t TickMs();
// A seconds argument: decimal integer, text that is not a number reads as 0.
long SecondsArg(const char* text);

// Commands: argc/argv are the arguments after the command word; each returns the exit code.
int CmdPlug(bool plug);
int CmdGetState();
int CmdSetModes(int argc, char** argv);
int CmdSetCatalog(int argc, char** argv);
int CmdSetEdid(int argc, char** argv);
int CmdSetColor(int argc, char** argv);
int CmdSetRender(int argc, char** argv);
int CmdInfo();
int CmdAdapters();
int CmdCapture(bool start);
int CmdCaptureInfo();
int CmdCaptureTest(int argc, char** argv);
int CmdCursorInfo(int argc, char** argv);
int CmdSelfTest();

}  // namespace panelctl
