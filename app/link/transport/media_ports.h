#pragma once
// The host's media ports: defaults, the ports in use and their probing.
// The functions live with the link basics; this header gathers them for callers
// that only need the ports.
#include "app/link/transport/transport.h"
