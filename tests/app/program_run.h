// Runs one of the real programs on the simulated board in a private working directory, with its
// standard input on a pipe the test holds and its output collected in files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace app_test {

using namespace std::chrono_literals;

// Generous, so that sanitizer builds on a loaded machine pass; nothing asserts on speed.
inline constexpr auto kPatience = 60s;

// A private temporary directory, removed with everything in it.
class WorkDir {
public:
    WorkDir();
    ~WorkDir();
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Copies the reference model directory in as "visicam".
    void add_reference_model() const;

private:
    std::string path_;
};

std::string read_file(const std::string& path);
// Polls `ready` every 20 ms until it holds or `patience` has passed; its last answer.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds patience = kPatience);
std::vector<std::string> lines_of(const std::string& text);

class ProgramRun {
public:
    // Starts VISICAM_BIN_DIR/program in `dir`. `environment` adds or replaces variables (an
    // empty value removes one); VISICAM_SIM=1 is set unless the environment says otherwise.
    ProgramRun(const std::string& program, const WorkDir& dir, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& environment, const std::string& name = "app");
    ~ProgramRun();  // kills the process if it still runs
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const;  // standard output so far
    std::string err() const;  // standard error so far
    // Waits until standard output (or error) holds `text`.
    bool wait_for_out(const std::string& text, std::chrono::milliseconds patience = kPatience) const;
    bool wait_for_err(const std::string& text, std::chrono::milliseconds patience = kPatience) const;
    void type(const std::string& keys);  // writes to standard input
    void close_input();
    void signal(int number);
    // The file status flags of the program's standard input (its open file description).
    int input_status_flags() const;
    std::optional<int> wait_exit(std::chrono::milliseconds patience = kPatience);

private:
    std::string out_path_, err_path_;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int input_read_fd_ = -1;
    std::optional<int> status_;
};

// Waits until a file exists at `path`.
bool wait_for_file(const std::string& path, std::chrono::milliseconds patience = kPatience);

// The application's log file in `dir` (the one file under logs/), or "" when none.
std::string app_log(const WorkDir& dir);

// What `command` prints on standard output, run by the shell.
std::string run_command(const std::string& command);

// Watches the program's WebSocket port like `clients` viewers of each of `protocols`
// (comma-separated, in the report's order) for `seconds` (tests/app/stream_client.py): its JSON
// report. With `save_dir`, the first mjpeg client's pictures are written there as picture-<n>.jpg.
std::string stream_client_report(int port, double seconds, int clients, const std::string& protocols = "json,mjpeg",
                                 const std::string& save_dir = "");

}  // namespace app_test
