#pragma once
// What the last decode published for the other threads, read under its lock.

#include <mutex>
#include <vector>

#include "postproc/output_decode.h"

inline std::vector<detection> published() {
    const std::lock_guard lock(mtx);
    return det;
}
