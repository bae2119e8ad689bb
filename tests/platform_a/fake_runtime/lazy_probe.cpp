// A library the lazy-loading tests open on first use; nothing links it.
#include "tests/platform_a/fake_runtime/lazy_probe.h"

extern "C" __attribute__((visibility("default"))) int qel_lazy_probe_scale(int value, int factor) {
  return value * factor;
}
