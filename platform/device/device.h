// The one seam through which the accelerator and camera device nodes are reached.
// The calls read as the plain system calls they are. In the board build (device_board.cpp) they
// are exactly those; otherwise (device.cpp), with VISICAM_SIM=1 on a PC, "/dev/tarvoai0" and
// "/dev/videoN" are served by the simulated board and every other path goes to the kernel.
#pragma once

#include <sys/types.h>

namespace device {

int open(const char* path, int flags);
int close(int fd);
int ioctl(int fd, unsigned long request, void* arg);
ssize_t read(int fd, void* buf, size_t n);
ssize_t write(int fd, const void* buf, size_t n);

}  // namespace device
