// Devices of the simulated board, served in-process behind the device seam.
// Each open simulated device is a real descriptor (an eventfd) so that select, pselect and poll
// work on it unchanged; the device makes it readable while it has something to report.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

class SimDevice {
public:
    SimDevice();
    virtual ~SimDevice();
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    // The descriptor handed to the caller.
    int fd() const { return fd_; }

    // Each returns what the kernel call would: -1 with errno set on failure.
    virtual int ioctl(unsigned long request, void* arg) = 0;
    virtual ssize_t read(void* buf, size_t n);
    virtual ssize_t write(const void* buf, size_t n);

    // Called once when the descriptor is closed: stop workers, release resources.
    virtual void shutdown() {}

protected:
    void set_readable();
    void clear_readable();

private:
    int fd_;
};

// The process-wide table of open simulated descriptors. Guarded by its own lock.
int install(std::shared_ptr<SimDevice> device);  // returns the descriptor
std::shared_ptr<SimDevice> lookup(int fd);       // null when fd is not simulated
int uninstall(int fd);                           // shutdown + release; -1/EBADF if unknown

// True when VISICAM_SIM asks for the simulated board (set, non-empty, not "0").
bool enabled();

// VISICAM_SIM_FAULT is a comma-separated list of "name" or "name=value" items.
bool fault(std::string_view name);
std::optional<std::string> fault_value(std::string_view name);

}  // namespace sim
