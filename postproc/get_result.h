#pragma once
// Output collection from the application's model runtime.

#include "apps/LumoTarvoRuntimeWrapper.h"

// The application's model runtime; defined by the application, not by this library.
extern LumoTarvoRuntimeWrapper runtime;

// Copies the network's outputs from `runtime` into the six output buffers (see
// collect_outputs). 0 on success, -1 when an output is not 32-bit or 16-bit float.
int get_result();
