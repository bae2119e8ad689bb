#pragma once
// The few programs of this system that the system's runner can really run. PowerShell exists
// only for the scripts the application sends to re-enable device nodes: an elevating
// Start-Process of PowerShell whose encoded script runs "pnputil.exe /enable-device" for a list
// of instance ids. The elevation raises no prompt here (everything runs as one user); the
// device nodes are enabled in the system's device tree.
#include <optional>
#include <string>
#include <vector>

#include "platform/process/process_runner.h"

namespace platform {

// The result of a request this system can run; none for any other program or script.
std::optional<ProcessResult> RunSystemProgram(const ProcessRequest& request);

// The script of "-EncodedCommand <base64 of UTF-16LE>" as UTF-8; none when malformed.
std::optional<std::string> DecodeEncodedCommand(const std::string& base64);
// A PowerShell list of single-quoted strings ('a','b''c'); none when it is not one.
std::optional<std::vector<std::string>> ParseQuotedList(const std::string& text);

}  // namespace platform
