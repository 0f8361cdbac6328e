/*
 * Computes detections from the six raw output buffers with plain scalar loops. DFL_Proc has
 * split_dfl turn each scale's edge distances into boxes in pixels, then lays the scales side by
 * side in one 84 x 8400 table. R_Post_Proc transposes that table, picks the best class per anchor,
 * suppresses overlaps in place and publishes the list. The grouping of the float operations is
 * part of the result, because comparisons against it are bit for bit.
 */
#include "postproc/reference_postproc.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include <spdlog/spdlog.h>

namespace reference {
inline namespace VISICAM_REFERENCE_BUILD {

float float16_to_float32(uint16_t h) {
    const uint32_t sign = (uint32_t{h} & 0x8000u) << 16;
    const uint32_t m = h & 0x7FFFu;
    uint32_t bits = 0;
    if (m >= 0x0400u && m <= 0x7BFFu) {
        // Normal halves: adding 112 << 23 moves the exponent bias from 15 to 127. For 0x3C00 this
        // gives 0x07800000 + 0x38000000 = 0x3F800000, which is 1.0.
        bits = sign | ((m << 13) + 0x38000000u);
    } else if (m > 0x7BFFu) {
        // Infinity and NaN: the payload moves up unchanged, so the signalling 0x7C01 becomes
        // 0x7F802000 and stays signalling.
        bits = sign | 0x7F800000u | ((m & 0x3FFu) << 13);
    } else if (m == 0) {
        bits = sign;
    } else {
        // Subnormals: n is the position of the highest set bit, which becomes the implicit leading
        // one. For m = 3, n is 1, the exponent field 104 and the mantissa 0x400000, giving 1.5 *
        // 2^-23 = 3 * 2^-24.
        const uint32_t n = 31 - static_cast<uint32_t>(std::countl_zero(m));
        bits = sign | ((n + 103) << 23) | ((m << (23 - n)) & 0x7FFFFFu);
    }
    return std::bit_cast<float>(bits);
}

std::vector<float> split_dfl(const float* src, int n) {
    int g = 0;
    if (n == 25600)
        g = 80;
    else if (n == 6400)
        g = 40;
    else if (n == 1600)
        g = 20;
    else
        return {};
    const int s = 640 / g;
    std::vector<float> out(static_cast<std::size_t>(n));
    const float* L = src;
    const float* T = src + g * g;
    const float* R = src + 2 * g * g;
    const float* B = src + 3 * g * g;
    for (int r = 0; r < g; ++r) {
        for (int c = 0; c < g; ++c) {
            const int k = r * g + c;
            // Distances count in cells from the cell's centre. With g = 80, c = 10, L = 2 and R =
            // 3, x1 is 8.5 and x2 is 13.5, so the stride of 8 gives a centre of 88 and a width of
            // 40 pixels.
            const float x1 = (c + 0.5f) - L[k];
            const float y1 = (r + 0.5f) - T[k];
            const float x2 = (c + 0.5f) + R[k];
            const float y2 = (r + 0.5f) + B[k];
            out[k] = ((x2 + x1) * 0.5f) * s;
            out[g * g + k] = ((y2 + y1) * 0.5f) * s;
            out[2 * g * g + k] = (x2 - x1) * s;
            out[3 * g * g + k] = (y2 - y1) * s;
        }
    }
    return out;
}

void DFL_Proc(const float* dfl80, const float* dfl40, const float* dfl20, const float* cls80, const float* cls40,
              const float* cls20, float* out) {
    const std::vector<float> b80 = split_dfl(dfl80, 25600);
    const std::vector<float> b40 = split_dfl(dfl40, 6400);
    const std::vector<float> b20 = split_dfl(dfl20, 1600);
    for (int k = 0; k < 4; ++k) {
        float* row = out + k * 8400;
        for (int i = 0; i < 6400; ++i) row[i] = b80[k * 6400 + i];
        for (int i = 0; i < 1600; ++i) row[6400 + i] = b40[k * 1600 + i];
        for (int i = 0; i < 400; ++i) row[8000 + i] = b20[k * 400 + i];
    }
    for (int c = 0; c < 80; ++c) {
        float* row = out + (4 + c) * 8400;
        for (int i = 0; i < 6400; ++i) row[i] = cls80[c * 6400 + i];
        for (int i = 0; i < 1600; ++i) row[6400 + i] = cls40[c * 1600 + i];
        for (int i = 0; i < 400; ++i) row[8000 + i] = cls20[c * 400 + i];
    }
}

float overlap(float x1, float w1, float x2, float w2) {
    return std::min(x1 + w1 * 0.5f, x2 + w2 * 0.5f) - std::max(x1 - w1 * 0.5f, x2 - w2 * 0.5f);
}

float box_intersection(Box a, Box b) {
    const float ow = reference::overlap(a.x, a.w, b.x, b.w);
    const float oh = reference::overlap(a.y, a.h, b.y, b.h);
    // Boxes apart on both axes have two negative overlaps, whose product would look like a real
    // area.
    if (ow < 0 || oh < 0) return 0;
    return ow * oh;
}

void filter_boxes_nms(std::vector<detection>& list, int size, float th_nms) {
    if (size < 1) return;
    for (int i = 0; i < size; ++i) {
        if (list[i].prob == 0) continue;
        for (int j = i + 1; j < size; ++j) {
            if (list[j].prob == 0 || list[j].c != list[i].c) continue;
            const float inter = reference::box_intersection(list[i].bbox, list[j].bbox);
            const float area_i = list[i].bbox.w * list[i].bbox.h;
            const float area_j = list[j].bbox.w * list[j].bbox.h;
            // Two boxes of zero area give 0 / 0, a NaN, which compares false and suppresses
            // nothing.
            const bool iou_above = inter / (area_i + area_j - inter) > th_nms;
            // Containment counts only for boxes that share some area: a box under one square
            // pixel would otherwise lie "inside" every box of its class, wherever it is.
            const bool contained = inter > 0 && (inter >= area_i - 1 || inter >= area_j - 1);
            if (iou_above || contained) {
                // The less probable box loses, and on equal probabilities the earlier one does.
                // Once entry i is dropped it must not suppress others, hence the break. Losers
                // keep their place with prob 0, so indices stay valid.
                if (list[j].prob < list[i].prob) {
                    list[j].prob = 0;
                } else {
                    list[i].prob = 0;
                    break;
                }
            }
        }
    }
}

namespace {
float working[8400][84];  // the transposed table, rebuilt on every call
}

void R_Post_Proc(const float* data) {
    for (int a = 0; a < 8400; ++a) {
        for (int k = 0; k < 84; ++k) working[a][k] = data[k * 8400 + a];
    }
    std::vector<detection> candidates;
    for (int a = 0; a < 8400; ++a) {
        float best = 0;
        int best_class = 0;
        for (int c = 0; c < 80; ++c) {
            // Starting from 0 with a strict comparison, NaN and negative scores are passed over
            // and the lowest class id wins a tie.
            if (working[a][4 + c] > best) {
                best = working[a][4 + c];
                best_class = c;
            }
        }
        if (best > 0.5f) {
            candidates.push_back({{working[a][0], working[a][1], working[a][2], working[a][3]}, best_class, best});
        }
    }
    reference::filter_boxes_nms(candidates, static_cast<int>(candidates.size()), 0.5f);
    int count = 0;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        const detection& d = candidates[k];
        if (d.prob == 0) continue;
        spdlog::info(" Bounding Box Number : {}", k + 1);
        spdlog::info(" Bounding Box        : (X, Y, W, H) = ({}, {}, {}, {})", truncate_to_int(d.bbox.x),
                     truncate_to_int(d.bbox.y), truncate_to_int(d.bbox.w), truncate_to_int(d.bbox.h));
        spdlog::info(" Detected Class      : {} (Class {})", label_file_map[d.c], d.c);
        spdlog::info(" Probability         : {} %", roundf(d.prob * 1000) / 10.0f);
        ++count;
    }
    spdlog::info(" Bounding Box Count  : {}", count);
    // Taken only after decoding and logging, so readers of det wait just for the copy.
    std::lock_guard<std::mutex> lock(mtx);
    det.clear();
    for (const detection& d : candidates) det.push_back(d);
}

}  // namespace VISICAM_REFERENCE_BUILD
}  // namespace reference
