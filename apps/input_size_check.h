// The start-up check that the pre-processing output can be the network's input: both come from
// separate files of the model directory (the bundle's address map and the compiled network), so
// a model directory put together from mismatched parts is caught before the first frame instead
// of feeding the network too few bytes or cutting its input short.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

// Compares `output_bytes` (the pre-processing output, PreRuntime's data_out size) with the
// network input tensor: the product of `extents` times `element_bytes` (the bytes per element the
// application feeds, 4 for float). Pure: no I/O, no state.
// Returns nothing when the two are equal. Otherwise one line, without a newline, for standard
// error, naming both sizes in bytes and the tensor's shape, for example
//   "[ERROR] Pre-processing output is 2457600 bytes but the network input 1x3x640x640 x 4 bytes
//    is 4915200 bytes"
// or saying why the tensor has no size (an extent below 1, element size 0, more than 2^64 bytes).
std::optional<std::string> check_preprocess_output_size(uint64_t output_bytes, std::span<const int64_t> extents,
                                                        uint64_t element_bytes);
