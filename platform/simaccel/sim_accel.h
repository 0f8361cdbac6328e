// The simulated Tarvo-AI accelerator behind "/dev/tarvoai0".
//
// Every request of the driver interface, with the behaviour its callers rely on:
//   TARVOAI_ASSIGN          the range that following write()/read() calls move bytes into or out of:
//                           the memory area or a contiguous-memory buffer by physical address
//                           (EFAULT when the range is in neither, EINVAL when empty).
//   TARVOAI_ASSIGN_PARAM    the next write() must carry exactly info_size bytes of program text
//                           (syntax in tools/bundle/README.md); a text that does not parse is
//                           refused with EINVAL and the previous program stays.
//   TARVOAI_SET_ADRCONV     mode 0: the model window (its target must lie in the area; drops the
//                           input-image window); mode 1: the input-image window.
//   TARVOAI_START           checks the ten-entry run table against the program and the windows
//                           (EINVAL: no program, no model window, entry differs from the translated
//                           program address, object in memory not matching its fingerprint;
//                           EFAULT: input or output not reachable through a window or not in
//                           memory; EBUSY: a run is still going), then converts on a worker
//                           thread; completion makes the descriptor readable.
//   TARVOAI_GET_STATUS      reports the completed run and consumes it (descriptor no longer
//                           readable); EBUSY while running, EAGAIN when there is nothing to report.
//   TARVOAI_GET_MEMORY_AREA the area. TARVOAI_SET_MAX_FREQ: factor 1..16, else EINVAL.
//   anything else           ENOTTY; a null argument EFAULT.
// Descriptors are independent (own transfer range, program, windows, run) and share the memory.
//
// Fault injection, VISICAM_SIM_FAULT (comma-separated, see sim::fault):
//   hang          START succeeds but the run never completes (later STARTs: EBUSY)
//   start         START fails with EIO
//   status        GET_STATUS fails with EIO
//   freq          SET_MAX_FREQ fails with EINVAL
//   area          GET_MEMORY_AREA fails with EIO
//   adrconv[=M]   SET_ADRCONV fails with EIO (only for mode M when given)
//   assign        ASSIGN fails with EIO
//   param         ASSIGN_PARAM fails with EIO
//   readback      read() fails with EIO
//   shortread     read() copies only the first half of the bytes asked for and returns that count
//   write         write() after ASSIGN fails with EIO (the program text of ASSIGN_PARAM is not affected)
//   shortwrite    write() after ASSIGN copies only the first half of the bytes and returns that count
//
// Run record, VISICAM_SIM_RUN_LOG=PATH (off when unset or empty): every START that the
// accelerator accepts (also one that then hangs) appends the line
//     "<process id> <CLOCK_MONOTONIC time in ns>\n"
// to PATH, taken when the run starts; a refused START appends nothing. Each line is a single
// write() with O_APPEND, so the processes of one test can share one file and their lines never
// tear; compare the times with the same clock in other processes. The network's own runs
// (the graph runtime) are not part of it. Details in run_record.h.
#pragma once

#include <memory>

#include "platform/simcore/sim_device.h"

namespace sim {

// A new, independent descriptor on the accelerator; all share the simulated memory.
// Null with errno ENOMEM when the memory area could not be reserved.
std::shared_ptr<SimDevice> open_accelerator();

}  // namespace sim
