// The simulated accelerator refuses what a driver would refuse, and keeps descriptors apart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "apps/PreRuntimeHalvar.h"
#include "platform/device/device.h"
#include "platform/mmngr/mmngr.h"
#include "tests/preruntime/preruntime_fixture.h"

namespace {

using preruntime_test::kFrameBytes;

// How long a run may take before a test gives up on it. Generous, so that sanitizer builds on a
// loaded machine pass; nothing asserts on how fast a run is.
constexpr int kPatienceMs = 20'000;

// A descriptor with the bundle loaded (through PreRuntime) and a contiguous frame buffer.
class Loaded : public preruntime_test::BundleTest {
public:
    int fd() const { return fd_; }
    uint64_t phys() const { return phys_; }
    const tarvoai_data& area() const { return area_; }
    const PreRuntime& runtime() const { return runtime_; }

protected:
    void SetUp() override {
        BundleTest::SetUp();
        ASSERT_EQ(mmngr_alloc_in_user_ext(&id_, kFrameBytes, &phys_, &cpu_, 0, nullptr), R_MM_OK);
        ASSERT_EQ(runtime_.Load(bundle_, 0xFFFFFFFFul), 0);
        fd_ = runtime_.fd;
        area_ = runtime_.memory_area;
    }
    void TearDown() override {
        mmngr_free_in_user_ext(id_);
        BundleTest::TearDown();
    }

public:
    // The run table Pre would send for an input at `input`.
    void table(tarvoai_data* t, uint64_t input) const {
        auto at = [&](const tarvoai_data& r) { return tarvoai_data{r.address + runtime_.addr_offset, r.size}; };
        t[TARVOAI_RUN_DATA_IN] = {input, runtime_.data_in.size};
        t[TARVOAI_RUN_TARVO_DESC] = at(runtime_.tarvo_desc);
        t[TARVOAI_RUN_TARVO_CONFIG] = at(runtime_.tarvo_config);
        t[TARVOAI_RUN_TARVO_PARAM] = at(runtime_.tarvo_param);
        t[TARVOAI_RUN_AIMAC_DESC] = at(runtime_.aimac_desc);
        t[TARVOAI_RUN_WEIGHT] = at(runtime_.weight);
        t[TARVOAI_RUN_DATA_OUT] = at(runtime_.data_out);
        t[TARVOAI_RUN_AIMAC_PARAM_CMD] = at(runtime_.aimac_param_cmd);
        t[TARVOAI_RUN_AIMAC_PARAM_DESC] = at(runtime_.aimac_param_desc);
        t[TARVOAI_RUN_AIMAC_CMD] = at(runtime_.aimac_cmd);
    }
    // Sets the input-image window over the frame buffer, as Pre does.
    int input_window(uint64_t address) const {
        tarvoai_adrconv w{};
        w.org_address = 0xD0000000;
        w.size = 0x20000000;
        w.conv_address = address & 0xFFFFFF000000ULL;
        w.mode = 1;
        return device::ioctl(fd_, TARVOAI_SET_ADRCONV, &w);
    }
    int start(uint64_t input) const {
        tarvoai_data t[TARVOAI_RUN_ENTRIES];
        table(t, input);
        return device::ioctl(fd_, TARVOAI_START, t);
    }
    bool readable_within(int ms) const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    }

protected:
    PreRuntime runtime_;
    int fd_ = -1;
    tarvoai_data area_{};
    MMNGR_ID id_ = 0;
    unsigned int phys_ = 0;
    void* cpu_ = nullptr;
};

struct Refusal {
    const char* name;
    std::function<int(Loaded&)> request;  // returns the result of the refused call
    int expected_errno;
    bool runs_afterwards = true;  // false: the descriptor's accelerator is hung for good
};

class Refused : public Loaded, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refused, FailsWithErrno) {
    errno = 0;
    const int result = GetParam().request(*this);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(errno, GetParam().expected_errno) << std::strerror(errno);
    // The descriptor still works afterwards.
    ::unsetenv("VISICAM_SIM_FAULT");
    if (!GetParam().runs_afterwards) return;
    ASSERT_EQ(input_window(phys()), 0);
    EXPECT_EQ(start(phys()), 0) << std::strerror(errno);
    EXPECT_TRUE(readable_within(kPatienceMs));
}

int ioctl_on(Loaded& t, unsigned long code, auto value) {
    return device::ioctl(t.fd(), code, &value);
}

int assign_then_write(Loaded& t, tarvoai_data range, size_t n) {
    if (device::ioctl(t.fd(), TARVOAI_ASSIGN, &range) != 0) return 0;  // not the refusal under test
    std::vector<uint8_t> bytes(n, 0x5A);
    return static_cast<int>(device::write(t.fd(), bytes.data(), n));
}

int start_with(Loaded& t, const std::function<void(tarvoai_data*)>& change) {
    t.input_window(t.phys());
    tarvoai_data table[TARVOAI_RUN_ENTRIES];
    t.table(table, t.phys());
    change(table);
    return device::ioctl(t.fd(), TARVOAI_START, table);
}

tarvoai_adrconv window(uint32_t org, uint32_t size, uint64_t conv, uint8_t mode) {
    tarvoai_adrconv w{};
    w.org_address = org;
    w.size = size;
    w.conv_address = conv;
    w.mode = mode;
    return w;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refused,
    ::testing::Values(
        Refusal{"UnknownRequest", [](Loaded& t) { return ioctl_on(t, 0x40042EFFul, 0u); }, ENOTTY},
        Refusal{"NullArgument", [](Loaded& t) { return device::ioctl(t.fd(), TARVOAI_ASSIGN, nullptr); }, EFAULT},
        Refusal{"AssignOutsideMemory",
                [](Loaded& t) {
                    return ioctl_on(t, TARVOAI_ASSIGN, tarvoai_data{0x1000, 16});
                },
                EFAULT},
        Refusal{"AssignEmpty",
                [](Loaded& t) {
                    return ioctl_on(t, TARVOAI_ASSIGN, tarvoai_data{t.area().address, 0});
                },
                EINVAL},
        Refusal{"AssignPastAreaEnd",
                [](Loaded& t) {
                    return ioctl_on(t, TARVOAI_ASSIGN, tarvoai_data{t.area().address + t.area().size - 8, 16});
                },
                EFAULT},
        Refusal{"AssignWrapping",
                [](Loaded& t) {
                    return ioctl_on(t, TARVOAI_ASSIGN, tarvoai_data{~0ull - 4, 16});
                },
                EFAULT},
        Refusal{"AssignPastContiguousBuffer",
                [](Loaded& t) {
                    return ioctl_on(t, TARVOAI_ASSIGN, tarvoai_data{t.phys() + kFrameBytes - 8, 16});
                },
                EFAULT},
        Refusal{"WriteLongerThanAssigned",
                [](Loaded& t) {
                    return assign_then_write(t, tarvoai_data{t.area().address, 16}, 17);
                },
                EINVAL},
        Refusal{"ParamEmpty",
                [](Loaded& t) {
                    return ioctl_on(t, TARVOAI_ASSIGN_PARAM, tarvoai_assign_param{0, 0, {t.area().address, 16}});
                },
                EINVAL},
        Refusal{"ParamObjectOutsideArea",
                [](Loaded& t) {
                    return ioctl_on(t, TARVOAI_ASSIGN_PARAM, tarvoai_assign_param{10, 0, {0x1000, 16}});
                },
                EFAULT},
        Refusal{"ParamTextShorterThanAnnounced",
                [](Loaded& t) {
                    ioctl_on(t, TARVOAI_ASSIGN_PARAM, tarvoai_assign_param{10, 0, {t.area().address, 16}});
                    return static_cast<int>(device::write(t.fd(), "tarvo-pr", 8));
                },
                EINVAL},
        Refusal{
            "RunTableEntryMoved",
            [](Loaded& t) { return start_with(t, [](tarvoai_data* r) { r[TARVOAI_RUN_WEIGHT].address += 0x1000; }); },
            EINVAL},
        Refusal{"RunTableEntryResized",
                [](Loaded& t) { return start_with(t, [](tarvoai_data* r) { r[TARVOAI_RUN_TARVO_DESC].size -= 1; }); },
                EINVAL},
        Refusal{"InputOfWrongSize",
                [](Loaded& t) { return start_with(t, [](tarvoai_data* r) { r[TARVOAI_RUN_DATA_IN].size = 614400; }); },
                EINVAL},
        Refusal{"OutputElsewhere",
                [](Loaded& t) { return start_with(t, [](tarvoai_data* r) { r[TARVOAI_RUN_DATA_OUT].address += 4; }); },
                EINVAL},
        Refusal{"InputOutsideEveryWindow",
                [](Loaded& t) {
                    tarvoai_data table[TARVOAI_RUN_ENTRIES];
                    t.table(table, t.phys());  // no input-image window was set
                    return device::ioctl(t.fd(), TARVOAI_START, table);
                },
                EFAULT},
        Refusal{"InputWhereNoMemoryIs",
                [](Loaded& t) {
                    t.input_window(0xB0000000);
                    return start_with(t, [](tarvoai_data* r) { r[TARVOAI_RUN_DATA_IN].address = 0xB0000000; });
                },
                EFAULT},
        Refusal{"CorruptObject",
                [](Loaded& t) {
                    const auto& w = t.runtime().weight;
                    tarvoai_data byte{w.address + t.runtime().addr_offset + 100, 1};
                    uint8_t original = 0;
                    device::ioctl(t.fd(), TARVOAI_ASSIGN, &byte);
                    device::read(t.fd(), &original, 1);
                    const uint8_t flipped = original ^ 0x01;
                    device::write(t.fd(), &flipped, 1);
                    t.input_window(t.phys());
                    const int result = t.start(t.phys());
                    const int refusal = errno;
                    device::write(t.fd(), &original, 1);  // repaired: the descriptor runs again
                    errno = refusal;
                    return result;
                },
                EINVAL},
        Refusal{"StartWhileRunning",
                [](Loaded& t) {
                    ::setenv("VISICAM_SIM_FAULT", "hang", 1);
                    t.input_window(t.phys());
                    t.start(t.phys());
                    ::unsetenv("VISICAM_SIM_FAULT");
                    return t.start(t.phys());
                },
                EBUSY, false},
        Refusal{"StatusWithNothingToReport",
                [](Loaded& t) { return ioctl_on(t, TARVOAI_GET_STATUS, tarvoai_status{}); }, EAGAIN},
        Refusal{"WindowBadMode", [](Loaded& t) { return ioctl_on(t, TARVOAI_SET_ADRCONV, window(0, 16, 0, 2)); },
                EINVAL},
        Refusal{"WindowEmpty",
                [](Loaded& t) { return ioctl_on(t, TARVOAI_SET_ADRCONV, window(0, 0, t.area().address, 0)); }, EINVAL},
        Refusal{
            "WindowWrapsAccelerator",
            [](Loaded& t) { return ioctl_on(t, TARVOAI_SET_ADRCONV, window(0xFFFFF000, 0x2000, t.area().address, 0)); },
            EINVAL},
        Refusal{"ModelWindowOutsideArea",
                [](Loaded& t) { return ioctl_on(t, TARVOAI_SET_ADRCONV, window(0, 0x1000, 0x1000, 0)); }, EFAULT},
        Refusal{"FrequencyZero", [](Loaded& t) { return ioctl_on(t, TARVOAI_SET_MAX_FREQ, 0u); }, EINVAL},
        Refusal{"FrequencyTooHigh", [](Loaded& t) { return ioctl_on(t, TARVOAI_SET_MAX_FREQ, 17u); }, EINVAL},
        Refusal{"FrequencyFault",
                [](Loaded& t) {
                    ::setenv("VISICAM_SIM_FAULT", "freq", 1);
                    return ioctl_on(t, TARVOAI_SET_MAX_FREQ, 2u);
                },
                EINVAL},
        Refusal{"MemoryAreaFault",
                [](Loaded& t) {
                    ::setenv("VISICAM_SIM_FAULT", "area", 1);
                    return ioctl_on(t, TARVOAI_GET_MEMORY_AREA, tarvoai_data{});
                },
                EIO}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Loaded, CompletionMakesTheDescriptorReadableUntilStatusIsTaken) {
    ASSERT_EQ(input_window(phys_), 0);
    ASSERT_EQ(start(phys_), 0);
    ASSERT_TRUE(readable_within(kPatienceMs));
    tarvoai_status status{};
    errno = 0;
    EXPECT_EQ(device::ioctl(fd_, TARVOAI_GET_STATUS, &status), 0);
    EXPECT_EQ(errno, 0);  // a request that succeeds leaves errno alone
    EXPECT_FALSE(readable_within(0));
    EXPECT_EQ(device::ioctl(fd_, TARVOAI_GET_STATUS, &status), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(Loaded, DescriptorsAreIndependentAndShareTheMemory) {
    const int other = device::open(TARVOAI_DEVICE_PATH, O_RDWR);
    ASSERT_GE(other, 0);
    // The other descriptor has no program and no windows of its own.
    tarvoai_data t[TARVOAI_RUN_ENTRIES];
    table(t, phys_);
    EXPECT_EQ(device::ioctl(other, TARVOAI_START, t), -1);
    EXPECT_EQ(errno, EINVAL);
    // Bytes written through one are read through the other.
    const tarvoai_data scratch{area_.address + 0x100000, 8};
    ASSERT_EQ(device::ioctl(other, TARVOAI_ASSIGN, const_cast<tarvoai_data*>(&scratch)), 0);
    ASSERT_EQ(device::write(other, "visicam!", 8), 8);
    char back[8] = {};
    ASSERT_EQ(device::ioctl(fd_, TARVOAI_ASSIGN, const_cast<tarvoai_data*>(&scratch)), 0);
    ASSERT_EQ(device::read(fd_, back, 8), 8);
    EXPECT_EQ(std::string(back, 8), "visicam!");
    // And this descriptor still runs while the other one is open.
    ASSERT_EQ(input_window(phys_), 0);
    EXPECT_EQ(start(phys_), 0);
    EXPECT_TRUE(readable_within(kPatienceMs));
    EXPECT_EQ(device::close(other), 0);
}

}  // namespace
