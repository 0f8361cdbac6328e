/*
 * Loads a compiled pre-processing program into accelerator memory and runs it on one image at a
 * time through the Tarvo-AI driver. Load reads the address map, chooses where the program goes,
 * sets the address conversion and writes the objects; Pre then starts a run, waits for the
 * descriptor to become readable and reads the result back. The map holds the program's own
 * addresses, and addr_offset turns them into real ones, so it must be set before anything is
 * transferred. Both stages share one descriptor, and Reset returns the object to its unloaded
 * state.
 */
#include "apps/PreRuntimeHalvar.h"

#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "platform/device/device.h"

namespace {

// Error lines go to standard error, one line each, flushed.
void error_line(const std::string& text) {
    std::cerr << text << std::endl;
}

// Where the caller cleared errno first, "errno=0" in a line means that the call failed without
// giving a cause.
std::string errno_text() {
    return "errno=" + std::to_string(errno);
}

// Hexadecimal text as a signed 64-bit number: optional "0x", stops at the first non-digit,
// no leading digits reads as 0.
uint64_t hex_value(const std::string& text) {
    // strtoll clamps: text above 7FFFFFFFFFFFFFFF reads as that value.
    return static_cast<uint64_t>(std::strtoll(text.c_str(), nullptr, 16));
}

// As a start address, this value asks Load to work out a place at the top of the memory area.
constexpr unsigned long kPlaceAtTop = 0xFFFFFFFF;
// Tells the two kinds of input address apart in Pre: 0xFFFF80001000 has bit 47 set and is taken as
// a host pointer, 0x240000000 has not and is taken as accelerator memory.
constexpr uint64_t kHostPointerBit = 1ULL << 47;
// The input window covers 512 MiB of the accelerator's 32-bit addresses, 0xD0000000 up to
// 0xEFFFFFFF.
constexpr uint32_t kInputWindowOrigin = 0xD0000000;
constexpr uint32_t kInputWindowSize = 0x20000000;
// Clears the low 24 bits, so a window starts on a 16 MiB boundary at or below the image:
// 0x241234567 becomes 0x241000000.
constexpr uint64_t kInputWindowAlignmentMask = 0xFFFFFF000000ULL;

// Wall-clock time, used for the printed durations only; the limit on a run is kept by pselect.
timespec now() {
    timespec t{};
    timespec_get(&t, TIME_UTC);
    return t;
}

// ASSIGN `target` and write its size in bytes from `bytes`, in one write. 0 when every byte
// arrived; otherwise 1 after one line naming `what`: the refused ASSIGN, the failed write, or
// how much of a short write arrived (the range is then incomplete and must not be run).
int write_range(int fd, tarvoai_data target, const void* bytes, const std::string& what) {
    errno = 0;
    if (device::ioctl(fd, TARVOAI_ASSIGN, &target) != 0) {
        error_line("[ERROR] Failed to run TARVOAI_ASSIGN for " + what + " : " + errno_text());
        return 1;
    }
    errno = 0;
    // The write goes to the range that the ASSIGN just named on this descriptor, so no other
    // ASSIGN may come between the two. `bytes` must hold at least target.size bytes.
    const ssize_t written = device::write(fd, bytes, target.size);
    if (written < 0) {
        error_line("[ERROR] Failed to write " + what + " to Tarvo-AI Driver : " + errno_text());
        return 1;
    }
    // The cast is sound because negative results have already returned.
    if (static_cast<uint64_t>(written) != target.size) {
        error_line("[ERROR] Short write of " + what + " to Tarvo-AI Driver : wrote " + std::to_string(written) +
                   " of " + std::to_string(target.size) + " bytes");
        return 1;
    }
    return 0;
}

}  // namespace

PreRuntime::PreRuntime() = default;

PreRuntime::~PreRuntime() {
    Reset();
}

// Frees the result buffer, so a pointer handed out by Pre is dead afterwards. Clearing the ranges
// matters for the next Load: the address map sets only the ranges it names, and an old one would
// otherwise survive. Calling it on an object that was never loaded does no harm.
void PreRuntime::Reset() {
    result_buffer.reset();
    if (fd >= 0) {
        errno = 0;
        // A failed close is reported but does not stop the reset; fd becomes -1 either way, so it
        // is not closed a second time.
        if (device::close(fd) != 0) error_line("[ERROR] Failed to close Tarvo-AI Driver : " + errno_text());
    }
    fd = -1;
    result_size = 0;
    adrconv_size = 0;
    addr_offset = 0;
    for (tarvoai_data* range : {&aimac_desc, &tarvo_desc, &tarvo_param, &data_in, &data, &work, &data_out,
                                &tarvo_config, &weight, &aimac_param_cmd, &aimac_param_desc, &aimac_cmd, &memory_area})
        *range = tarvoai_data{};
    start_address = 0;
    // With 0 remembered, the next accelerator address other than 0 makes Pre set the conversion
    // windows again.
    last_input_address = 0;
}

// The last argument is ignored. Widening keeps 0xFFFFFFFF equal to kPlaceAtTop, so the request for
// the top of memory works here too.
int PreRuntime::Load(std::string pre_dir, unsigned int start_addr, unsigned char) {
    return Load(std::move(pre_dir), static_cast<unsigned long>(start_addr));
}

// Returns 0 on success and 1 after an error line. The steps depend on each other: the map gives
// the sizes and addresses for the placement, the placement gives addr_offset, and the two writing
// steps use that offset. A failure part way leaves the descriptor open until the next Load, Reset
// or the destructor closes it.
int PreRuntime::Load(std::string pre_dir, unsigned long start_addr) {
    const std::string param_info_path = pre_dir + "/tarvo_param_info.txt";
    if (!pre_dir.empty() && pre_dir.back() == '/') pre_dir.pop_back();

    struct stat info {};
    if (::stat(pre_dir.c_str(), &info) != 0) {
        error_line("[ERROR] Directory " + pre_dir + " not found.");
        return 1;
    }

    // One descriptor per object: a repeated Load does not leak the previous one.
    if (fd >= 0) device::close(fd);
    errno = 0;
    fd = device::open(TARVOAI_DEVICE_PATH, O_RDWR);
    if (fd < 0) {
        error_line("[ERROR] Failed to open Tarvo-AI Driver : " + errno_text());
        return 1;
    }

    device::ioctl(fd, TARVOAI_GET_MEMORY_AREA, &memory_area);

    const std::string map_path = pre_dir + "/addr_map.txt";
    if (ReadAddrmapTxt(map_path) != 0) {
        error_line("[ERROR] Failed to read Address Map List " + map_path);
        return 1;
    }

    if (start_addr == kPlaceAtTop) {
        // The end of tarvo_desc rounded up to a multiple of 16 MiB, in 32 bits.
        adrconv_size = static_cast<uint32_t>(tarvo_desc.address + tarvo_desc.size + 0xFFFFFF) & 0xFF000000u;
        // If tarvo_desc ends at 0x2345000, adding 0xFFFFFF gives 0x3344FFF and the mask leaves
        // 0x3000000, so the program starts 48 MiB below the end of the area. An end that is
        // already a multiple of 16 MiB stays as it is.
        start_address = memory_area.address + memory_area.size - adrconv_size;
    } else {
        start_address = start_addr;
        // The window reaches from the given start to the end of the memory area. The start must
        // therefore lie inside the area, and less than 4 GiB from its end for the size to fit 32
        // bits.
        adrconv_size = static_cast<uint32_t>(memory_area.address + memory_area.size - start_addr);
    }

    // Maps the program's own addresses, counted from data_in, onto the chosen start. Pre sets the
    // same window again when the input address changes, so the two places must agree.
    tarvoai_adrconv model_window{};
    model_window.org_address = static_cast<uint32_t>(data_in.address);
    model_window.size = adrconv_size;
    model_window.conv_address = start_address;
    model_window.mode = 0;
    errno = 0;
    if (device::ioctl(fd, TARVOAI_SET_ADRCONV, &model_window) != 0) {
        error_line("[ERROR] Failed to run TARVOAI_SET_ADRCONV : " + errno_text());
        return 1;
    }

    // With data_in at 0x1000000 and a start of 0x240000000 the offset is 0x23F000000, and a range
    // mapped at 0x1200000 lands at 0x240200000. The arithmetic is unsigned, so a start below
    // data_in wraps and still adds up correctly.
    addr_offset = start_address - data_in.address;

    if (ParseParamInfo(param_info_path) != 0) {
        error_line("[ERROR] Failed to read param info file: " + param_info_path);
        return 1;
    }
    if (WritePrerunData(pre_dir) != 0) {
        error_line("[ERROR] Failed to write parameters. ");
        return 1;
    }
    return 0;
}

// Each line holds a name, an address and a size separated by blanks, both numbers in hexadecimal.
// Unknown names are skipped, the last line for a name wins, and a range the map does not name
// keeps its present value. Only a file that cannot be opened is an error.
int PreRuntime::ReadAddrmapTxt(std::string path) {
    std::ifstream file(path);
    if (!file) {
        error_line("[ERROR] Failed to open Address Map List " + path + ": " + errno_text());
        return 1;
    }
    // The two descriptor ranges are accepted under either word order, both spellings filling the
    // same member.
    const std::pair<const char*, tarvoai_data*> ranges[] = {
        {"tarvo_config", &tarvo_config},
        {"desc_aimac", &aimac_desc},
        {"aimac_desc", &aimac_desc},
        {"desc_tarvo", &tarvo_desc},
        {"tarvo_desc", &tarvo_desc},
        {"tarvo_param", &tarvo_param},
        {"weight", &weight},
        {"data_in", &data_in},
        {"data", &data},
        {"data_out", &data_out},
        {"work", &work},
        {"aimac_param_cmd", &aimac_param_cmd},
        {"aimac_param_desc", &aimac_param_desc},
        {"aimac_cmd", &aimac_cmd},
    };
    // The three texts persist from line to line: a line without a size keeps the previous
    // size text, an empty line repeats the previous entry.
    std::string key, address_text, size_text;
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        fields >> key >> address_text >> size_text;
        for (const auto& [name, range] : ranges) {
            if (key == name) {
                *range = tarvoai_data{hex_value(address_text), hex_value(size_text)};
                break;
            }
        }
    }
    return 0;
}

// Succeeds only when the file holds exactly `size` bytes; a shorter or longer one is refused. A
// size of 0 still needs the file to exist and be empty.
int PreRuntime::ReadFileData(std::vector<unsigned char>* data_out_bytes, std::string path, unsigned long size) {
    // A map may name any size: reserve only what a real object could need, the read decides.
    constexpr unsigned long kReserveLimit = 256UL << 20;
    data_out_bytes->clear();
    data_out_bytes->reserve(std::min(size, kReserveLimit));

    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error_line("[ERROR] Failed to open " + path + ": " + errno_text());
        return 1;
    }
    char chunk[65536];
    // A short last read sets the stream's fail state but still delivers bytes, which gcount
    // reports. A file of 70,000 bytes arrives as 65,536 and then 4,464; the next read delivers
    // none and ends the loop.
    while (file.read(chunk, sizeof chunk) || file.gcount() > 0)
        data_out_bytes->insert(data_out_bytes->end(), chunk, chunk + file.gcount());
    if (data_out_bytes->size() != size) {
        error_line("[ERROR] Failed to read " + path + ": " + errno_text());
        return 1;
    }
    return 0;
}

// The text is not interpreted here: its length and the relocated tarvo_param range are announced
// to the driver, and then the text itself is written.
int PreRuntime::ParseParamInfo(std::string path) {
    std::ifstream probe(path, std::ios::binary | std::ios::ate);
    if (!probe) return 1;
    const std::streamoff end = probe.tellg();
    probe.close();
    if (end < 0) return 1;  // not a regular file
    const uint32_t length = static_cast<uint32_t>(end);

    tarvoai_assign_param param{};
    param.info_size = length;
    param.obj = tarvoai_data{tarvo_param.address + addr_offset, tarvo_param.size};
    if (device::ioctl(fd, TARVOAI_ASSIGN_PARAM, &param) != 0) {
        error_line("[ERROR] Failed to run TARVOAI_ASSIGN_PARAM : " + errno_text() + __FILE__ +
                   std::to_string(__LINE__));
        return 1;
    }

    std::vector<unsigned char> text;
    // Reading against the announced length catches a file whose size changed after it was
    // measured.
    if (ReadFileData(&text, path, length) != 0) {
        error_line("[ERROR] Failed to read file " + path);
        return 1;
    }
    if (device::write(fd, text.data(), length) < 0) {
        error_line("[ERROR] Failed to write PARAM_INFO to Tarvo-AI Driver : " + errno_text());
        return 1;
    }
    return 0;
}

// Writes the objects that come from files; data_in, data, work and data_out have none, being
// filled at run time. The first failure ends the loop, leaving earlier objects already written.
int PreRuntime::WritePrerunData(std::string dir) {
    const std::pair<const char*, const tarvoai_data*> objects[] = {
        {"/tarvo_config.mem", &tarvo_config},
        {"/aimac_desc.bin", &aimac_desc},
        {"/tarvo_desc.bin", &tarvo_desc},
        {"/tarvo_param.bin", &tarvo_param},
        {"/weight.bin", &weight},
        {"/aimac_param_cmd.bin", &aimac_param_cmd},
        {"/aimac_param_desc.bin", &aimac_param_desc},
        {"/aimac_cmd.bin", &aimac_cmd},
    };
    for (const auto& [file_name, range] : objects) {
        std::vector<unsigned char> bytes;
        const std::string path = dir + file_name;
        // The file's length must equal the map's size, so a map and objects from different builds
        // are refused when their sizes differ. This check comes before the test for an empty
        // object, whose file must therefore exist too.
        if (ReadFileData(&bytes, path, range->size) != 0) {
            error_line("[ERROR] Failed to read file " + path);
            return 1;
        }
        // An empty object has nothing to transfer (and a driver refuses an empty range).
        if (range->size == 0) continue;
        if (write_range(fd, tarvoai_data{range->address + addr_offset, range->size}, bytes.data(), path) != 0) return 1;
    }
    return 0;
}

// Brings the image within the program's reach and then starts the run. A host image is copied into
// data_in, while an image already in accelerator memory is used in place through a second
// conversion window.
int PreRuntime::Pre(s_preproc_param_t* param, void** out, unsigned int* out_size) {
    uint64_t address = param->input_address;
    if (address & kHostPointerBit) {
        // A host copy of the image: write it into data_in and run on the relocated data_in.
        const tarvoai_data target{data_in.address + addr_offset, data_in.size};
        // Copies data_in.size bytes, so the caller's image must be at least that long.
        if (write_range(fd, target, reinterpret_cast<const void*>(address), "the input image") != 0) return 1;
        address = target.address;
    } else if (address != last_input_address) {
        // Reached only when the address differs from the last one, so repeated frames in the same
        // buffer skip both ioctls. The model window is set before the input window.
        tarvoai_adrconv model_window{};
        model_window.org_address = static_cast<uint32_t>(data_in.address);
        model_window.size = adrconv_size;
        model_window.conv_address = start_address;
        model_window.mode = 0;
        if (device::ioctl(fd, TARVOAI_SET_ADRCONV, &model_window) != 0) {
            error_line("[ERROR] Failed to run SET_ADRCONV(1) for Tarvo-AI input image : " + errno_text());
            return 1;
        }
        last_input_address = address;
        tarvoai_adrconv input_window{};
        input_window.org_address = kInputWindowOrigin;
        input_window.size = kInputWindowSize;
        // Only the window is rounded down; the run itself receives the full address.
        input_window.conv_address = address & kInputWindowAlignmentMask;
        input_window.mode = 1;
        if (device::ioctl(fd, TARVOAI_SET_ADRCONV, &input_window) != 0) {
            error_line("[ERROR] Failed to run SET_ADRCONV(2) for Tarvo-AI input image : " + errno_text());
            return 1;
        }
    }
    return Pre(out, out_size, address);
}

// `input_address` must already be a real accelerator address, since no offset is added to it. The
// outputs are set only on success. The buffer stays the object's own: the next run replaces it and
// Reset frees it, so the caller must neither free it nor keep it.
int PreRuntime::Pre(void** out, unsigned int* out_size, unsigned long input_address) {
    // The wait keeps SIGUSR1 blocked, and every signal the calling thread already blocks: the
    // application takes SIGINT and SIGTERM on its own thread, and unblocking them here would let
    // one end the process in the middle of a run.
    sigset_t wait_mask;
    // With a null set, this only reads the thread's current mask and changes nothing.
    pthread_sigmask(SIG_BLOCK, nullptr, &wait_mask);
    sigaddset(&wait_mask, SIGUSR1);

    tarvoai_data run_table[TARVOAI_RUN_ENTRIES];
    run_table[TARVOAI_RUN_DATA_IN] = {input_address, data_in.size};
    const auto relocated = [this](const tarvoai_data& r) { return tarvoai_data{r.address + addr_offset, r.size}; };
    run_table[TARVOAI_RUN_TARVO_DESC] = relocated(tarvo_desc);
    run_table[TARVOAI_RUN_TARVO_CONFIG] = relocated(tarvo_config);
    run_table[TARVOAI_RUN_TARVO_PARAM] = relocated(tarvo_param);
    run_table[TARVOAI_RUN_AIMAC_DESC] = relocated(aimac_desc);
    run_table[TARVOAI_RUN_WEIGHT] = relocated(weight);
    run_table[TARVOAI_RUN_DATA_OUT] = relocated(data_out);
    run_table[TARVOAI_RUN_AIMAC_PARAM_CMD] = relocated(aimac_param_cmd);
    run_table[TARVOAI_RUN_AIMAC_PARAM_DESC] = relocated(aimac_param_desc);
    run_table[TARVOAI_RUN_AIMAC_CMD] = relocated(aimac_cmd);

    timespec start = now();
    errno = 0;
    // START only sets the run going; its end is seen when the descriptor becomes readable.
    if (device::ioctl(fd, TARVOAI_START, run_table) != 0) {
        error_line("[ERROR] Failed to run TARVOAI_START : " + errno_text());
        return 1;
    }

    fd_set readable;
    FD_ZERO(&readable);
    int ready = -1;
    // FD_SET on a descriptor outside 0 to FD_SETSIZE - 1 would write outside the set. In that case
    // `ready` stays -1 and the error branch below reports it.
    if (fd >= 0 && fd < FD_SETSIZE) {
        FD_SET(fd, &readable);
        // Five seconds at most; pselect returns 0 when they pass without the descriptor becoming
        // readable.
        const timespec timeout{5, 0};
        ready = ::pselect(fd + 1, &readable, nullptr, nullptr, &timeout, &wait_mask);
    } else {
        errno = EBADF;  // a descriptor an fd_set cannot hold
    }
    if (ready == 0) {
        error_line("[ERROR] Tarvo-AI timed out : " + errno_text());
        return 1;
    }
    if (ready < 0) {
        error_line("[ERROR] Failed to run Tarvo-AI Driver pselect : " + errno_text());
        return 1;
    }
    if (FD_ISSET(fd, &readable)) {
        tarvoai_status status{};
        errno = 0;
        if (device::ioctl(fd, TARVOAI_GET_STATUS, &status) == -1) {
            error_line("[ERROR] Failed to run TARVOAI_GET_STATUS : " + errno_text());
            return 1;
        }
    }
    timespec end = now();
    std::cout << "[TIME] PreRuntime Tarvo-AI processing time : " << std::fixed << std::setprecision(2)
              << timedifference_msec(start, end) << " msec" << std::endl;

    start = now();
    if (GetResult(data_out.address + addr_offset, data_out.size) != 0) {
        error_line("[ERROR] Failed to get result.");
        return 1;
    }
    end = now();
    std::cout << "[TIME] GetResult() Processing Time : " << std::fixed << std::setprecision(2)
              << static_cast<float>(timedifference_msec(start, end)) << " msec" << std::endl;

    *out = result_buffer.get();
    *out_size = result_size;
    return 0;
}

// Replaces the buffer first, which frees the previous run's result even if this transfer then
// fails.
int PreRuntime::GetResult(unsigned long address, unsigned long size) {
    result_buffer.reset(static_cast<unsigned char*>(std::malloc(size)));
    if (!result_buffer) {
        error_line("[ERROR] Failed to malloc PreRuntime internal buffer.");
        return 1;
    }
    result_size = static_cast<uint32_t>(size);
    // A failed transfer leaves no buffer behind: its bytes were never (or only partly) filled.
    const auto fail = [this](const std::string& message) {
        error_line(message);
        result_buffer.reset();
        result_size = 0;
        return 1;
    };
    errno = 0;
    tarvoai_data range{address, size};
    // Names the range that the following read takes its bytes from, as write_range does for
    // writes.
    if (device::ioctl(fd, TARVOAI_ASSIGN, &range) == -1)
        return fail("[ERROR] Failed to run TARVOAI_ASSIGN: " + errno_text());
    errno = 0;
    const ssize_t got = device::read(fd, result_buffer.get(), size);
    if (got == -1) return fail("[ERROR] Failed to read via Tarvo-AI Driver: " + errno_text());
    if (static_cast<unsigned long>(got) != size)
        return fail("[ERROR] Short read via Tarvo-AI Driver: read " + std::to_string(got) + " of " +
                    std::to_string(size) + " bytes");
    return 0;
}

// The nanosecond part may be negative and corrects the seconds: from 1.9 s to 2.1 s is 1000 - 800
// = 200 ms.
double PreRuntime::timedifference_msec(struct timespec start, struct timespec end) {
    return (end.tv_sec - start.tv_sec) * 1000.0 + (end.tv_nsec - start.tv_nsec) * 1e-6;
}
