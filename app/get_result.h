#pragma once
// Output collection from the application's model runtime.

// Copies the network's outputs from the application's `runtime` (app_state.h): the distances into
// the three distance buffers of postproc/output_decode.h, the class scores straight into their
// rows of tarvoai_output_buf (see collect_outputs_into_table); DFL::place_boxes then completes the
// table. 0 on success, -1 when an output is not 32-bit or 16-bit float. Inference thread only: it
// owns runtime, the buffers and the table.
int get_result();
