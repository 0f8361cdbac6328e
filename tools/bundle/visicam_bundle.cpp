// visicam_bundle <dir>: writes the pre-processing bundle into <dir>.
#include <cstdio>
#include <string>

#include "tools/bundle/preprocess_bundle.h"

// The exit status is 2 for a wrong argument count, before anything is written, 1 when the writer
// fails and leaves its reason in error, and 0 on success.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
        return 2;
    }
    std::string error;
    if (!write_preprocess_bundle(argv[1], &error)) {
        std::fprintf(stderr, "[ERROR] %s\n", error.c_str());
        return 1;
    }
    std::printf("[INFO] Wrote pre-processing bundle to %s\n", argv[1]);
    return 0;
}
