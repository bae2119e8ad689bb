#pragma once
// How long a virtual monitor may stay after its controller stopped renewing the display lease:
// the lease (15 s from the last renewal), the driver's once-a-second look at it, and the unplug
// reaching the desktop on a busy machine.
namespace testing_support {

inline constexpr int kLeaseLapseMs = 15'000 + 1'000 + 3'000;

}  // namespace testing_support
