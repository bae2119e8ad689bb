#pragma once
// The report descriptor of the virtual HID device: a ten-finger touch screen
// (input 1, feature 1), a pen (input 2) and a keyboard (input 3).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qelhid {

inline constexpr size_t kReportDescriptorLength = 978;

const std::vector<uint8_t>& ReportDescriptor();

}  // namespace qelhid
