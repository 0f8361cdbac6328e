/*
 * Decodes every frame into one static set of buffers, so calls must not overlap.
 */
#include "bench/postproc/fastest_reference.h"

#include "postproc/reference_postproc.h"

namespace fastest_reference {

int decode_frame(synthetic::fake_model& model) {
    static reference::frame_buffers buffers;
    return reference::decode_frame(model, buffers);
}

}  // namespace fastest_reference
