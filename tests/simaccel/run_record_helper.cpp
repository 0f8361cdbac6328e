// A program that runs the pre-processing bundle in DIR COUNT times on the simulated board, for
// tests of the run record shared by several processes. Exit status 0 when every run succeeded.
#include <cstdlib>
#include <string>

#include "apps/PreRuntimeHalvar.h"
#include "platform/mmngr/mmngr.h"
#include "tests/preruntime/preproc_param.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string dir = argv[1];
    const int count = std::atoi(argv[2]);
    constexpr unsigned long kFrameBytes = 640 * 640 * 2;
    MMNGR_ID id = 0;
    unsigned int phys = 0;
    void* cpu = nullptr;
    if (mmngr_alloc_in_user_ext(&id, kFrameBytes, &phys, &cpu, 0, nullptr) != R_MM_OK) return 3;
    int failures = 0;
    {
        PreRuntime runtime;
        if (runtime.Load(dir, 0xFFFFFFFFul) != 0) return 4;
        s_preproc_param_t param = preruntime_test::param_for(phys);
        for (int i = 0; i < count; ++i) {
            void* out = nullptr;
            unsigned int size = 0;
            failures += runtime.Pre(&param, &out, &size);
        }
    }
    mmngr_free_in_user_ext(id);
    return failures == 0 ? 0 : 1;
}
