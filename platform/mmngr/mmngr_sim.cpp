// Contiguous memory on a PC: each allocation is a memfd-backed shared mapping with a simulated
// 32-bit physical address from a pool that does not overlap the accelerator's memory area.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/mmngr/mmngr.h"
#include "platform/mmngr/mmngr_registry.h"
#include "platform/simcore/sim_device.h"

namespace mmngr_sim {

// Runs when the last holder lets go, which may be after the allocation was freed. The checks on
// cpu and memfd let it clean up a half-built Mapping from a failed allocation too.
Mapping::~Mapping() {
    if (cpu) ::munmap(cpu, size);
    if (memfd >= 0) ::close(memfd);
}

namespace {

constexpr uint32_t page = 4096;

struct Allocation {
    std::shared_ptr<Mapping> mapping;
    std::vector<int> exported;  // descriptors handed out by export, closed on free
};

// Both maps must change together under one lock: place(), by_phys() and the export look up an id
// from by_address with at(), which throws when by_id lacks it.
struct Registry {
    std::mutex lock;
    MMNGR_ID next_id = 1;                     // guarded by lock
    std::map<MMNGR_ID, Allocation> by_id;     // guarded by lock
    std::map<uint32_t, MMNGR_ID> by_address;  // start address -> id, guarded by lock
};

Registry& registry() {
    static Registry r;
    return r;
}

// Duplicated descriptors have different numbers but share device and inode. A closed or invalid
// descriptor fails fstat() and matches nothing.
bool same_file(int a, int b) {
    struct stat sa {
    }, sb{};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// First fit from the bottom of the pool; call with the lock held.
bool place(Registry& r, uint64_t size, uint32_t* phys) {
    uint64_t cursor = kPoolBase;
    for (const auto& [start, id] : r.by_address) {
        // The map is ordered by start address and the entries do not overlap, so start is never
        // below cursor and the gap cannot wrap.
        if (start - cursor >= size) break;
        // Rounds up to whole pages: 5000 bytes at 0x40000000 move the cursor to 0x40002000.
        cursor = start + ((r.by_id.at(id).mapping->size + page - 1) / page) * page;
    }
    // Summed in 64 bits, since a cursor near the pool's end plus a large size passes 32 bits.
    if (cursor + size > uint64_t(kPoolBase) + kPoolSize) return false;
    *phys = static_cast<uint32_t>(cursor);
    return true;
}

}  // namespace

std::shared_ptr<Mapping> by_phys(uint64_t phys, size_t length) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    // upper_bound finds the first start above phys, so the entry before it is the only one that
    // can cover the address.
    auto it = r.by_address.upper_bound(static_cast<uint32_t>(std::min<uint64_t>(phys, UINT32_MAX)));
    if (phys > UINT32_MAX || it == r.by_address.begin()) return nullptr;
    --it;
    const auto& mapping = r.by_id.at(it->second).mapping;
    if (phys + length > uint64_t(mapping->phys) + mapping->size) return nullptr;
    return mapping;
}

std::shared_ptr<Mapping> by_dmabuf(int fd) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    for (const auto& [id, allocation] : r.by_id)
        if (same_file(fd, allocation.mapping->memfd)) return allocation.mapping;
    return nullptr;
}

size_t live_count() {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.by_id.size();
}

}  // namespace mmngr_sim

using namespace mmngr_sim;

extern "C" int mmngr_alloc_in_user_ext(MMNGR_ID* id, size_t size, unsigned int* phys_addr, void** cpu_addr,
                                       unsigned int, void*) {
    if (cpu_addr) *cpu_addr = nullptr;
    if (!id || !phys_addr || !cpu_addr || size == 0 || size > kPoolSize) return R_MM_PARE;
    if (sim::fault("alloc")) return R_MM_NOMEM;

    auto mapping = std::make_shared<Mapping>();
    mapping->size = size;
    mapping->memfd = ::memfd_create("mmngr", MFD_CLOEXEC);
    // A new memfd is empty and must get its size before use; touching mapped pages past its end
    // would raise SIGBUS.
    if (mapping->memfd < 0 || ::ftruncate(mapping->memfd, static_cast<off_t>(size)) != 0) return R_MM_NOMEM;
    void* cpu = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, mapping->memfd, 0);
    if (cpu == MAP_FAILED) return R_MM_NOMEM;
    mapping->cpu = static_cast<uint8_t*>(cpu);

    Registry& r = registry();
    // Choosing the gap and entering it in both maps happen under one lock, or two callers could
    // get the same address.
    std::lock_guard<std::mutex> guard(r.lock);
    if (!place(r, size, &mapping->phys)) return R_MM_NOMEM;
    const MMNGR_ID new_id = r.next_id++;
    r.by_address[mapping->phys] = new_id;
    *id = new_id;
    *phys_addr = mapping->phys;
    *cpu_addr = mapping->cpu;
    // Comes last because it moves mapping away, and the lines above still read it.
    r.by_id[new_id] = Allocation{std::move(mapping), {}};
    return R_MM_OK;
}

extern "C" int mmngr_free_in_user_ext(MMNGR_ID id) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.by_id.find(id);
    if (it == r.by_id.end()) return R_MM_PARE;
    for (int fd : it->second.exported)
        if (same_file(fd, it->second.mapping->memfd)) ::close(fd);  // not if the caller reused the number
    // The address is read through the entry, so this must come before by_id drops it.
    r.by_address.erase(it->second.mapping->phys);
    r.by_id.erase(it);
    return R_MM_OK;
}

extern "C" int mmngr_export_start_in_user_ext(MMNGR_ID* id, size_t size, unsigned int phys_addr, int* dmabuf_fd,
                                              void*) {
    if (!id || !dmabuf_fd) return R_MM_PARE;
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    // Only the exact start address is accepted, not one inside the allocation.
    auto at = r.by_address.find(phys_addr);
    if (at == r.by_address.end()) return R_MM_PARE;
    Allocation& allocation = r.by_id.at(at->second);
    if (size == 0 || size > allocation.mapping->size) return R_MM_PARE;
    // The duplicate refers to the same memfd, which is how by_dmabuf() later recognises it.
    const int fd = ::fcntl(allocation.mapping->memfd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return R_MM_FATAL;
    allocation.exported.push_back(fd);
    *id = at->second;
    *dmabuf_fd = fd;
    return R_MM_OK;
}

extern "C" int mmngr_flush(MMNGR_ID id, unsigned long offset, unsigned long size) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.by_id.find(id);
    if (it == r.by_id.end()) return R_MM_PARE;
    // Subtracting avoids a wrapping sum: with 4096 bytes and offset 4000, up to 96 bytes pass.
    if (offset > it->second.mapping->size || size > it->second.mapping->size - offset) return R_MM_PARE;
    if (sim::fault("flush")) return R_MM_FATAL;
    // Shared mappings of one memfd are coherent on a PC: nothing to write back.
    return R_MM_OK;
}
