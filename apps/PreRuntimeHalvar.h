// PreRuntime: loads the accelerator's pre-processing bundle (address map, program text, eight
// object images) into accelerator memory and runs it on each camera frame.
#pragma once

#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "apps/tarvoai_driver.h"

// Per-call settings of the pre-processing program. The caller fills one record with the
// not-given values (every integer all bits set, every float the lowest finite float,
// -3.4028235e38) and overwrites input_address before each call; only input_address is read.
struct s_preproc_param_t {
    uint64_t input_address;  // physical address of the image, or a host pointer with bit 47 set
    uint16_t shape_in_w;
    uint16_t shape_in_h;
    uint8_t format_in;
    uint8_t format_out;
    uint16_t shape_out_w;
    uint16_t shape_out_h;
    uint8_t resize_alg;
    uint8_t reserved;
    uint32_t crop_x;
    uint32_t crop_y;
    float cof_add[3];
    float cof_mul[3];
};

class PreRuntime {
public:
    PreRuntime();
    ~PreRuntime();
    PreRuntime(const PreRuntime&) = delete;
    PreRuntime& operator=(const PreRuntime&) = delete;

    // Closes the descriptor and returns to the constructed state, so that the bundle can be
    // loaded again at another place (an application that moves into a daemon's region).
    void Reset();

    // Places the bundle of `pre_dir` at start_addr (0xFFFFFFFF: at the top of the memory area).
    // 0 on success, 1 on failure (with its message on standard error).
    int Load(std::string pre_dir, unsigned long start_addr);
    // The 32-bit form: start_addr is zero-extended; the byte is ignored.
    int Load(std::string pre_dir, unsigned int start_addr, unsigned char);

    int ReadAddrmapTxt(std::string path);
    int ReadFileData(std::vector<unsigned char>* data, std::string path, unsigned long size);
    int ParseParamInfo(std::string path);
    // Writes the eight object images. Every transfer is checked: a refused ASSIGN, a failed write
    // or a write that moved fewer bytes than the object holds prints one line naming the file
    //   "[ERROR] Failed to run TARVOAI_ASSIGN for <path> : errno=N"
    //   "[ERROR] Failed to write <path> to Tarvo-AI Driver : errno=N"
    //   "[ERROR] Short write of <path> to Tarvo-AI Driver : wrote W of S bytes"
    // and returns 1 (Load then adds "[ERROR] Failed to write parameters. "). Empty objects are
    // not transferred.
    int WritePrerunData(std::string dir);

    // Runs the program on param->input_address; on success *out/*out_size describe the output,
    // owned by this object and valid until the next Pre or GetResult. 0 or 1. A host copy of the
    // image (bit 47) is written like an object, with "the input image" in place of the path.
    int Pre(s_preproc_param_t* param, void** out, unsigned int* out_size);
    // The run itself, with input_address already an accelerator address.
    int Pre(void** out, unsigned int* out_size, unsigned long input_address);
    // Reads `size` bytes at `address` into a fresh result_buffer; 0 or 1. A read that fails or
    // returns fewer bytes ("[ERROR] Short read via Tarvo-AI Driver: read R of S bytes") leaves no
    // buffer (result_buffer empty, result_size 0), so unfilled bytes never reach the network.
    int GetResult(unsigned long address, unsigned long size);
    // Bytes of one run's output (the address map's data_out size); 0 before Load.
    uint64_t OutputBytes() const { return data_out.size; }
    double timedifference_msec(struct timespec start, struct timespec end);

    struct FreeDeleter {
        void operator()(void* p) const { std::free(p); }
    };

    // In declared order. Every member except result_* and last_input_address keeps what Load
    // gave it. Used from one thread only (the inference thread); no lock.
    uint32_t adrconv_size = 0;
    std::unique_ptr<unsigned char, FreeDeleter> result_buffer;
    uint32_t result_size = 0;
    int32_t fd = -1;
    uint64_t addr_offset = 0;
    tarvoai_data aimac_desc{};
    tarvoai_data tarvo_desc{};
    tarvoai_data tarvo_param{};
    tarvoai_data data_in{};
    tarvoai_data data{};
    tarvoai_data work{};
    tarvoai_data data_out{};
    tarvoai_data tarvo_config{};
    tarvoai_data weight{};
    tarvoai_data aimac_param_cmd{};
    tarvoai_data aimac_param_desc{};
    tarvoai_data aimac_cmd{};
    tarvoai_data memory_area{};
    uint64_t start_address = 0;
    uint64_t last_input_address = 0;
};
