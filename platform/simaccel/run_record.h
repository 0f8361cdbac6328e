// The simulated accelerator's record of the runs it starts, for tests that check from the
// accelerator's side when it ran (for example: never while an application held no turn).
//
// With VISICAM_SIM_RUN_LOG=PATH set and non-empty, every accepted TARVOAI_START appends one line
//     "<process id> <CLOCK_MONOTONIC time in ns>\n"
// to PATH (created with mode 0644 when missing). Each line is one write() on a descriptor opened
// with O_APPEND, so several processes can share one file without tearing lines. A START that is
// refused appends nothing. When the file cannot be written, one line goes to standard error
// ("[SIM] Cannot append to the run record PATH: <reason>"), again only after it has worked.
#pragma once

namespace sim {

// Appends the line for a run starting now. Leaves errno as it was. Thread-safe.
void record_run();

}  // namespace sim
