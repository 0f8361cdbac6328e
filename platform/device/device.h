// The one seam through which the accelerator and camera device nodes are reached.
// The calls read as the plain system calls they are. On the board they are exactly those; on a PC
// with VISICAM_SIM=1, "/dev/tarvoai0" and "/dev/videoN" are served by the simulated board.
#pragma once

#include <sys/types.h>

#ifdef VISICAM_BOARD
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace device {

#ifdef VISICAM_BOARD
inline int open(const char* path, int flags) {
    return ::open(path, flags);
}
inline int close(int fd) {
    return ::close(fd);
}
inline int ioctl(int fd, unsigned long request, void* arg) {
    return ::ioctl(fd, request, arg);
}
inline ssize_t read(int fd, void* buf, size_t n) {
    return ::read(fd, buf, n);
}
inline ssize_t write(int fd, const void* buf, size_t n) {
    return ::write(fd, buf, n);
}
#else
int open(const char* path, int flags);
int close(int fd);
int ioctl(int fd, unsigned long request, void* arg);
ssize_t read(int fd, void* buf, size_t n);
ssize_t write(int fd, const void* buf, size_t n);
#endif

}  // namespace device
