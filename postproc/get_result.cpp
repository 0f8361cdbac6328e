/*
 * Binds the application's global runtime to the application's own six output buffers.
 */
#include "postproc/get_result.h"

#include "postproc/output_decode.h"

int get_result() {
    return collect_outputs(runtime, application_outputs());
}
