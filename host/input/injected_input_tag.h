#pragma once
// The mark the input injector writes into the extra information of every positioned mouse input
// it synthesises; the cursor router passes such events by.
#include <cstdint>

namespace host {

inline constexpr uint64_t InjectedInputTag = 0x51454C49;  // "QELI"

}  // namespace host
