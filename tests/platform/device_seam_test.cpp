#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

#include "apps/tarvoai_driver.h"
#include "platform/device/device.h"

namespace {

class DeviceSeam : public ::testing::Test {
protected:
    void TearDown() override { unsetenv("VISICAM_SIM"); }
};

TEST_F(DeviceSeam, WithoutSimulationTheAcceleratorIsAbsent) {
    unsetenv("VISICAM_SIM");
    errno = 0;
    EXPECT_EQ(device::open(TARVOAI_DEVICE_PATH, O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(DeviceSeam, SimulationZeroMeansOff) {
    setenv("VISICAM_SIM", "0", 1);
    EXPECT_EQ(device::open(TARVOAI_DEVICE_PATH, O_RDWR), -1);
}

TEST_F(DeviceSeam, SimulatedAcceleratorReportsItsArea) {
    setenv("VISICAM_SIM", "1", 1);
    const int fd = device::open(TARVOAI_DEVICE_PATH, O_RDWR);
    ASSERT_GE(fd, 0);
    tarvoai_data area{};
    ASSERT_EQ(device::ioctl(fd, TARVOAI_GET_MEMORY_AREA, &area), 0);
    EXPECT_EQ(area.address, 0x180000000ULL);
    EXPECT_EQ(area.size, 0x20000000ULL);

    // A simulated descriptor is a real one: select works and reports nothing pending.
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval zero{};
    EXPECT_EQ(::select(fd + 1, &set, nullptr, nullptr, &zero), 0);

    // Once closed the descriptor is the kernel's again, which no longer knows it. (A read rather
    // than a request: user-mode emulators answer requests they do not know with ENOSYS.)
    EXPECT_EQ(device::close(fd), 0);
    errno = 0;
    char byte;
    EXPECT_EQ(device::read(fd, &byte, 1), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(DeviceSeam, OtherPathsStillGoToTheKernel) {
    setenv("VISICAM_SIM", "1", 1);
    const int fd = device::open("/dev/null", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(device::write(fd, "x", 1), 1);
    EXPECT_EQ(device::close(fd), 0);
}

TEST_F(DeviceSeam, UnknownRequestFailsLikeADriver) {
    setenv("VISICAM_SIM", "1", 1);
    const int fd = device::open(TARVOAI_DEVICE_PATH, O_RDWR);
    ASSERT_GE(fd, 0);
    uint32_t value = 0;
    errno = 0;
    EXPECT_EQ(device::ioctl(fd, 0x40042EFF, &value), -1);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(device::close(fd), 0);
}

}  // namespace
