// The board's contiguous-memory manager: physically contiguous, CPU-mapped allocations with
// 32-bit physical addresses, exported as dma-buf descriptors, with cache synchronisation.
#pragma once

#include <cstddef>

extern "C" {

typedef int MMNGR_ID;

enum {
    R_MM_OK = 0,
    R_MM_FATAL = -1,
    R_MM_SEQE = -2,
    R_MM_PARE = -3,
    R_MM_NOMEM = -4,
};

// Allocates size bytes; on success *phys_addr and *cpu_addr describe the buffer and *id names it.
// On failure returns non-zero and sets *cpu_addr to null.
int mmngr_alloc_in_user_ext(MMNGR_ID* id, size_t size, unsigned int* phys_addr, void** cpu_addr, unsigned int flag,
                            void* mem_param);
// Releases the allocation and every descriptor exported for it.
int mmngr_free_in_user_ext(MMNGR_ID id);
// Exports the allocation at phys_addr as a dma-buf descriptor in *dmabuf_fd; *id names the export.
int mmngr_export_start_in_user_ext(MMNGR_ID* id, size_t size, unsigned int phys_addr, int* dmabuf_fd, void* mem_param);
// Makes the CPU's and the devices' views of [offset, offset + size) agree.
int mmngr_flush(MMNGR_ID id, unsigned long offset, unsigned long size);
}
