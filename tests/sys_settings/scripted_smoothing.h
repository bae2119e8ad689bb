#pragma once
// Font smoothing settings a test scripts: what they answer, and every type set.
#include "app/services/settings/font_smoothing_guard.h"

#include <functional>
#include <optional>
#include <vector>

namespace sys_test {

struct ScriptedSmoothing : app::Win32FontSmoothingApi {
  bool on = true;
  std::optional<int> current = kClearType;
  bool failSets = false;
  std::vector<int> sets;
  // Runs inside each read of the type (once set).
  std::function<void()> duringRead;

  bool smoothingOn() override { return on; }
  std::optional<int> type() override {
    if (duringRead) duringRead();
    return current;
  }
  bool setType(int type) override {
    sets.push_back(type);
    if (failSets) return false;
    current = type;
    return true;
  }
};

}  // namespace sys_test
