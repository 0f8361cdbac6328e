/*
 * Backs each simulated device with an eventfd and keeps open devices in one mutex-guarded map
 * keyed by descriptor. A device enters through install, is found by lookup and leaves through
 * uninstall, which unmaps it before shutting it down. Separate helpers read the environment to
 * tell whether simulation is on and which faults are requested.
 */
#include "platform/simcore/sim_device.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>

namespace sim {

SimDevice::SimDevice() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) throw std::runtime_error("simulated board: eventfd failed");
}

SimDevice::~SimDevice() {
    ::close(fd_);
}

ssize_t SimDevice::read(void*, size_t) {
    errno = EINVAL;
    return -1;
}

ssize_t SimDevice::write(const void*, size_t) {
    errno = EINVAL;
    return -1;
}

// Adds one to the eventfd counter; the descriptor polls readable while that is nonzero, so
// repeated calls leave it readable.
void SimDevice::set_readable() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

void SimDevice::clear_readable() {
    uint64_t value = 0;
    // One read resets the whole counter however many writes came before; at zero, EFD_NONBLOCK
    // makes it fail at once instead of hanging.
    [[maybe_unused]] ssize_t n = ::read(fd_, &value, sizeof value);
}

namespace {

struct Table {
    std::mutex lock;
    std::map<int, std::shared_ptr<SimDevice>> devices;  // guarded by lock
};

Table& table() {
    // Never destroyed: other globals close their descriptors from their own destructors at exit,
    // after function-local statics created later than them are gone.
    static union Immortal {
        Table table;
        Immortal() : table() {}
        ~Immortal() {}
    } holder;
    return holder.table;
}

}  // namespace

int install(std::shared_ptr<SimDevice> device) {
    const int fd = device->fd();
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    t.devices[fd] = std::move(device);
    return fd;
}

std::shared_ptr<SimDevice> lookup(int fd) {
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.devices.find(fd);
    // The copied shared_ptr keeps the device alive for the caller even if another thread
    // uninstalls it meanwhile.
    return it == t.devices.end() ? nullptr : it->second;
}

int uninstall(int fd) {
    std::shared_ptr<SimDevice> device;
    {
        Table& t = table();
        std::lock_guard<std::mutex> guard(t.lock);
        auto it = t.devices.find(fd);
        if (it == t.devices.end()) {
            errno = EBADF;
            return -1;
        }
        device = std::move(it->second);
        // The destructor closes the descriptor, and it runs after this erase, so a reused number
        // cannot meet the stale entry.
        t.devices.erase(it);
    }
    // Outside the table lock: shutting down may join a worker that looks up descriptors.
    device->shutdown();
    return 0;
}

bool enabled() {
    const char* value = std::getenv("VISICAM_SIM");
    return value && *value && std::string_view(value) != "0";
}

std::optional<std::string> fault_value(std::string_view name) {
    const char* env = std::getenv("VISICAM_SIM_FAULT");
    if (!env) return std::nullopt;
    std::string_view rest(env);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const size_t eq = item.find('=');
        // With "a,b=3", name "b" skips the first item and yields "3"; name "a" yields an empty
        // string, which still counts as present.
        if (item.substr(0, eq) == name)
            return std::string(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
    }
    return std::nullopt;
}

bool fault(std::string_view name) {
    return fault_value(name).has_value();
}

}  // namespace sim
