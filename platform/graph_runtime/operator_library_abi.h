/* The boundary between the graph runtime and an operator library (deploy.so). The library
 * exports one C function, visicam_operator_library(), returning a table of plain C functions, so
 * that no C++ object or exception crosses the shared-object boundary: failures come back as -1 or
 * a null executor, with the message handed to the caller's error sink during that same call.
 *
 * The library has no thread-local variables: it is opened at run time, so each would be a heap
 * block that the loader makes for a thread at its first use and frees only when that thread ends,
 * and a failed load (the only user of a per-thread message) would leave one behind on the loading
 * thread that a good load never makes. GCC 12's leak checker crashed at exit on such a block: its
 * __tls_get_addr hook takes a block that starts 16 bytes into a page for an old glibc block, reads
 * the allocator's chunk header in front of it as that block's extent and scans a made-up range. */
#ifndef VISICAM_OPERATOR_LIBRARY_ABI_H
#define VISICAM_OPERATOR_LIBRARY_ABI_H

#include <dlpack/dlpack.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VISICAM_OPERATOR_LIBRARY_ABI_VERSION 2
#define VISICAM_OPERATOR_LIBRARY_SYMBOL "visicam_operator_library"

typedef enum {
    VC_VALUE_NONE = 0,
    VC_VALUE_INT = 1,
    VC_VALUE_STR = 2,
    VC_VALUE_BYTES = 3,
    VC_VALUE_TENSOR = 4
} VcValueKind;

/* One argument or result. Strings, bytes and tensors passed as arguments are borrowed for the
 * call; a tensor returned belongs to the executor (valid until its next run or its destruction). */
typedef struct {
    VcValueKind kind;
    int64_t v_int;
    const char* v_str;
    const char* v_bytes;
    size_t v_bytes_size;
    DLTensor* v_tensor;
} VcValue;

typedef struct VcExecutor VcExecutor;

/* Where a failing function puts its message, before it returns: report(context, message) once;
 * the message is borrowed for the duration of report. */
typedef struct {
    void* context;
    void (*report)(void* context, const char* message);
} VcErrorSink;

typedef struct {
    int abi_version;
    /* A new executor for the graph text, or NULL after reporting why to `error`. */
    VcExecutor* (*create)(const char* graph_json, int32_t device_type, int32_t device_id, const VcErrorSink* error);
    void (*destroy)(VcExecutor* executor);
    /* 1 when the executor offers the named function. */
    int (*has_function)(const VcExecutor* executor, const char* name);
    /* 0 on success, -1 after reporting the failure to `error`. */
    int (*call)(VcExecutor* executor, const char* name, const VcValue* args, int num_args, VcValue* result,
                const VcErrorSink* error);
} VcOperatorLibrary;

typedef const VcOperatorLibrary* (*VcOperatorLibraryEntry)(void);

#ifdef __cplusplus
}
#endif

#endif
