#pragma once
// Output collection from the application's model runtime.

// Copies the network's outputs from the application's `runtime` (app_state.h) into the six
// output buffers of postproc/output_decode.h (see collect_outputs). 0 on success, -1 when an
// output is not 32-bit or 16-bit float. Inference thread only: it owns runtime and the buffers.
int get_result();
