// Records and request codes of the Tarvo-AI accelerator's kernel driver ("/dev/tarvoai0").
// All requests are ioctl calls of type '.'; errors come back as -1 with errno.
#pragma once

#include <linux/ioctl.h>
#include <cstddef>
#include <cstdint>

inline constexpr const char* TARVOAI_DEVICE_PATH = "/dev/tarvoai0";

// An accelerator-memory range.
struct tarvoai_data {
    uint64_t address;
    uint64_t size;
};

// Redirects accelerator addresses [org_address, org_address + size) to conv_address.
// mode 0: the model window; mode 1: the input-image window set right after it.
struct tarvoai_adrconv {
    uint32_t org_address;
    uint32_t size;
    uint64_t conv_address;
    uint8_t mode;
    uint8_t reserved[7];
};

// info_size bytes of parameter-information text follow by write(); obj is the object they describe.
struct tarvoai_assign_param {
    uint32_t info_size;
    uint32_t reserved;
    tarvoai_data obj;
};

// Filled by the driver after a run; callers do not interpret it.
struct tarvoai_status {
    uint8_t raw[136];
};

// The run table of TARVOAI_START: ten ranges in this order.
enum tarvoai_run_entry : int {
    TARVOAI_RUN_DATA_IN = 0,
    TARVOAI_RUN_TARVO_DESC,
    TARVOAI_RUN_TARVO_CONFIG,
    TARVOAI_RUN_TARVO_PARAM,
    TARVOAI_RUN_AIMAC_DESC,
    TARVOAI_RUN_WEIGHT,
    TARVOAI_RUN_DATA_OUT,
    TARVOAI_RUN_AIMAC_PARAM_CMD,
    TARVOAI_RUN_AIMAC_PARAM_DESC,
    TARVOAI_RUN_AIMAC_CMD,
    TARVOAI_RUN_ENTRIES
};

inline constexpr unsigned long TARVOAI_ASSIGN = _IOW('.', 0x00, tarvoai_data);
// The argument is the ten-entry run table although the code's size field names one entry.
inline constexpr unsigned long TARVOAI_START = _IOW('.', 0x01, tarvoai_data);
inline constexpr unsigned long TARVOAI_GET_STATUS = _IOR('.', 0x03, tarvoai_status);
inline constexpr unsigned long TARVOAI_ASSIGN_PARAM = _IOW('.', 0x06, tarvoai_assign_param);
inline constexpr unsigned long TARVOAI_GET_MEMORY_AREA = _IOR('.', 0x0B, tarvoai_data);
inline constexpr unsigned long TARVOAI_SET_MAX_FREQ = _IOW('.', 0x0C, uint32_t);
inline constexpr unsigned long TARVOAI_SET_ADRCONV = _IOW('.', 0x0E, tarvoai_adrconv);

static_assert(sizeof(tarvoai_data) == 16);
static_assert(sizeof(tarvoai_adrconv) == 24);
static_assert(offsetof(tarvoai_adrconv, conv_address) == 8 && offsetof(tarvoai_adrconv, mode) == 16);
static_assert(sizeof(tarvoai_assign_param) == 24);
static_assert(offsetof(tarvoai_assign_param, obj) == 8);
static_assert(sizeof(tarvoai_status) == 136);
static_assert(sizeof(tarvoai_data[TARVOAI_RUN_ENTRIES]) == 160);

static_assert(TARVOAI_ASSIGN == 0x40102E00);
static_assert(TARVOAI_START == 0x40102E01);
static_assert(TARVOAI_GET_STATUS == 0x80882E03);
static_assert(TARVOAI_ASSIGN_PARAM == 0x40182E06);
static_assert(TARVOAI_GET_MEMORY_AREA == 0x80102E0B);
static_assert(TARVOAI_SET_MAX_FREQ == 0x40042E0C);
static_assert(TARVOAI_SET_ADRCONV == 0x40182E0E);
