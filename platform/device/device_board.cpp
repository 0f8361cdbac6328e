/*
 * Forwards each call unchanged to the system call of the same name; without the leading :: each
 * wrapper would call itself.
 */
#include "platform/device/device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace device {

int open(const char* path, int flags) {
    return ::open(path, flags);
}
int close(int fd) {
    return ::close(fd);
}
int ioctl(int fd, unsigned long request, void* arg) {
    return ::ioctl(fd, request, arg);
}
ssize_t read(int fd, void* buf, size_t n) {
    return ::read(fd, buf, n);
}
ssize_t write(int fd, const void* buf, size_t n) {
    return ::write(fd, buf, n);
}

}  // namespace device
