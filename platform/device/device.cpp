#include "platform/device/device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "apps/tarvoai_driver.h"
#include "platform/simaccel/sim_accel.h"
#include "platform/simcamera/sim_camera.h"
#include "platform/simcore/sim_device.h"

namespace device {
namespace {

// The simulated device for a path, or null with errno set when the path names a simulated node
// that does not exist. Sets *handled to false for paths the simulated board does not serve.
std::shared_ptr<sim::SimDevice> open_simulated(const char* path, bool* handled) {
    *handled = true;
    if (std::strcmp(path, TARVOAI_DEVICE_PATH) == 0) return sim::open_accelerator();
    int index = -1;
    char tail = 0;
    if (std::sscanf(path, "/dev/video%d%c", &index, &tail) == 1 && index >= 0) return sim::open_camera(index);
    *handled = false;
    return nullptr;
}

}  // namespace

int open(const char* path, int flags) {
    if (sim::enabled()) {
        bool handled = false;
        auto simulated = open_simulated(path, &handled);
        if (handled) {
            if (!simulated) return -1;
            return sim::install(std::move(simulated));
        }
    }
    return ::open(path, flags);
}

int close(int fd) {
    if (sim::lookup(fd)) return sim::uninstall(fd);
    return ::close(fd);
}

int ioctl(int fd, unsigned long request, void* arg) {
    if (auto simulated = sim::lookup(fd)) return simulated->ioctl(request, arg);
    return ::ioctl(fd, request, arg);
}

ssize_t read(int fd, void* buf, size_t n) {
    if (auto simulated = sim::lookup(fd)) return simulated->read(buf, n);
    return ::read(fd, buf, n);
}

ssize_t write(int fd, const void* buf, size_t n) {
    if (auto simulated = sim::lookup(fd)) return simulated->write(buf, n);
    return ::write(fd, buf, n);
}

}  // namespace device
