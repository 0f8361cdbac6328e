/*
 * Runs the shared output collection on this application's runtime and table.
 */
#include "app/get_result.h"

#include "app/app_state.h"
#include "postproc/output_decode.h"

int get_result() {
    return collect_outputs_into_table(runtime, application_outputs(), tarvoai_output_buf);
}
