#pragma once
// The decoding core: the 84 x 8400 candidate table to one frame's detections, in a list the
// caller owns. No logging, no shared state; R_Post_Proc (output_decode.h) wraps it for the
// application.

#include <vector>

#include "postproc/box.h"
#include "postproc/candidates.h"

// Holds suppression scratch, so one instance serves one thread at a time (give each decoding
// thread its own, or serialise the calls). It reads nothing but the table it is given and
// writes nothing but the caller's list and its own scratch.
class detection_decoder {
public:
    // Reserves the scratch for every anchor.
    detection_decoder();

    // `table` holds the 84 x 8400 floats laid out as tarvoai_output_buf (output_decode.h).
    // Replaces the contents of `out` with the table's detections: per anchor, in anchor order,
    // the best class score (first class wins ties, NaN never wins) when it is above `threshold`
    // (the decode's 0.5 unless the caller lowers or raises it), with
    // the anchor's box; then class-aware suppression at IoU 0.5 sets the losers' prob to 0
    // (they stay in the list). The table is only read. The first call on a list reserves room
    // for all 8400 anchors; after that, calls with the same list allocate nothing.
    void decode(const float* table, std::vector<detection>& out, float threshold = kDecodeThreshold);

private:
    std::vector<int> next_of_class_;
};
