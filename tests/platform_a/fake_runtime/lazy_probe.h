#pragma once
// The probe library's one function, as a library's header declares it.
extern "C" {
int qel_lazy_probe_scale(int value, int factor);
}
