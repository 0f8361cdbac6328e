/* The boundary between the graph runtime and an operator library (deploy.so). The library
 * exports one C function, visicam_operator_library(), returning a table of plain C functions, so
 * that no C++ object or exception crosses the shared-object boundary: failures come back as -1 or
 * a null executor, with the message in last_error(). */
#ifndef VISICAM_OPERATOR_LIBRARY_ABI_H
#define VISICAM_OPERATOR_LIBRARY_ABI_H

#include <dlpack/dlpack.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VISICAM_OPERATOR_LIBRARY_ABI_VERSION 1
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

typedef struct {
    int abi_version;
    /* A new executor for the graph text, or NULL (see last_error). */
    VcExecutor* (*create)(const char* graph_json, int32_t device_type, int32_t device_id);
    void (*destroy)(VcExecutor* executor);
    /* 1 when the executor offers the named function. */
    int (*has_function)(const VcExecutor* executor, const char* name);
    /* 0 on success, -1 on failure (see last_error). */
    int (*call)(VcExecutor* executor, const char* name, const VcValue* args, int num_args, VcValue* result);
    /* The calling thread's message of its last failure. */
    const char* (*last_error)(void);
} VcOperatorLibrary;

typedef const VcOperatorLibrary* (*VcOperatorLibraryEntry)(void);

#ifdef __cplusplus
}
#endif

#endif
