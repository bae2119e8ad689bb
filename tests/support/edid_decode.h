#pragma once
// The system's EDID decoder (edid-decode) as an independent reader of EDID bytes.
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// What edid-decode prints for the bytes; empty when it could not run.
std::string DecodeWithEdidDecode(const std::vector<uint8_t>& edid);
// What edid-decode --check finds: one line per warning or failure ("Failures Block 0, Base EDID:
// <finding>"), then its verdict line ("EDID conformity: PASS"). Empty when it could not run.
std::vector<std::string> EdidConformityFindings(const std::vector<uint8_t>& edid);
// The findings expected of an EDID with the project's CTA extension block: that block (EDID 1.4
// with the HDMI block, no VIC 1, no VCDB) is not strict HDMI. The base block's own warnings and
// failures, and failures listed after the blocks', come in between; anything else is a fault.
std::vector<std::string> CtaEdidConformity(const std::vector<std::string>& baseWarnings = {},
                                           const std::vector<std::string>& baseFailures = {},
                                           const std::vector<std::string>& lastFailures = {});

}  // namespace testing_support
