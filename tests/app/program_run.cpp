/*
 * Starts a program with fork and exec, feeds its standard input from a pipe and sends its standard
 * output and error to files in the test's directory. The wait functions poll by reading those
 * files again from the start, so no reader thread is needed and the text stays readable after the
 * program ends. The exit status is reaped once and kept in status_, which then decides whether the
 * process may still be signalled or waited for. The remaining helpers look for files and collect
 * what shell commands print.
 */
#include "tests/app/program_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/program_emulator.h"

namespace app_test {

namespace fs = std::filesystem;

// mkdtemp replaces the XXXXXX in the buffer it is given, so the pattern has to be a writable
// string and is the real path only after the call.
WorkDir::WorkDir() {
    std::string pattern = (fs::temp_directory_path() / "visicam_app_XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

WorkDir::~WorkDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

void WorkDir::add_reference_model() const {
    fs::copy(std::string(VISICAM_BUILD_DIR) + "/models/visicam", path_ + "/visicam", fs::copy_options::recursive);
}

// A file that cannot be opened gives an empty text, so a poll may start before the file exists.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

ProgramRun::ProgramRun(const std::string& program, const WorkDir& dir, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& environment, const std::string& name)
    : out_path_(dir.file(name + ".out")), err_path_(dir.file(name + ".err")) {
    // Close-on-exec keeps the pipe's own descriptors out of the program. If it inherited the write
    // end, closing the test's end would never give it an end of input.
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string path = std::string(VISICAM_BIN_DIR) + "/" + program;
    const std::vector<char*> argv = visicam_test::program_argv(path, args);

    pid_ = fork();
    if (pid_ == 0) {
        setenv("VISICAM_SIM", "1", 1);
        for (const auto& [key, value] : environment) {
            if (value.empty())
                unsetenv(key.c_str());
            else
                setenv(key.c_str(), value.c_str(), 1);
        }
        const int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // _exit ends the child without running the test program's exit handlers or flushing its
        // copied stdio buffers a second time.
        if (out < 0 || err < 0 || chdir(dir.path().c_str()) != 0) _exit(127);
        // The copies made by dup2 do not carry the close-on-exec flag, so these three stay open
        // across execv.
        dup2(input[0], STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    input_read_fd_ = input[0];  // kept: the program's standard input shares its file status flags
    stdin_fd_ = input[1];
    if (pid_ < 0) throw std::runtime_error("fork failed");
}

// A process already reaped is left alone, because its number may by then belong to another one.
// Otherwise it is killed and waited for, so that no zombie remains.
ProgramRun::~ProgramRun() {
    close_input();
    if (input_read_fd_ >= 0) close(input_read_fd_);
    if (!status_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::string ProgramRun::out() const {
    return read_file(out_path_);
}
std::string ProgramRun::err() const {
    return read_file(err_path_);
}

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // Asks once more after the deadline, so a condition that came true during the last sleep still
    // counts, and a patience of zero still asks once.
    return ready();
}

bool ProgramRun::wait_for_out(const std::string& text, std::chrono::milliseconds patience) const {
    return wait_until([&] { return out().find(text) != std::string::npos; }, patience);
}

bool ProgramRun::wait_for_err(const std::string& text, std::chrono::milliseconds patience) const {
    return wait_until([&] { return err().find(text) != std::string::npos; }, patience);
}

// Does nothing once the input is closed. Since this object keeps a read end open, a write after
// the program has ended raises no SIGPIPE.
void ProgramRun::type(const std::string& keys) {
    if (stdin_fd_ >= 0) [[maybe_unused]]
        ssize_t n = write(stdin_fd_, keys.data(), keys.size());
}

void ProgramRun::close_input() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    stdin_fd_ = -1;
}

// Descriptors made by dup2 share one open file description, so a flag such as O_NONBLOCK set by
// the program on its input shows up here.
int ProgramRun::input_status_flags() const {
    return fcntl(input_read_fd_, F_GETFL);
}

void ProgramRun::signal(int number) {
    if (!status_) kill(pid_, number);
}

std::optional<int> ProgramRun::wait_exit(std::chrono::milliseconds patience) {
    if (status_) return status_;
    wait_until(
        [&] {
            int raw = 0;
            // An exit code is kept as it is and a death by signal becomes 128 plus its number, as
            // in a shell: SIGTERM (15) gives 143.
            if (waitpid(pid_, &raw, WNOHANG) == pid_) status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return status_.has_value();
        },
        patience);
    return status_;
}

bool wait_for_file(const std::string& path, std::chrono::milliseconds patience) {
    return wait_until([&] { return fs::exists(path); }, patience);
}

// With the error code passed in, a missing logs directory gives an empty iteration instead of an
// exception.
std::string app_log(const WorkDir& dir) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(dir.file("logs"), ignored))
        if (entry.path().string().ends_with("_app_visicam.log")) return entry.path().string();
    return "";
}

std::string run_command(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    pclose(pipe);
    return output;
}

std::string stream_client_report(int port, double seconds, int clients, const std::string& protocols,
                                 const std::string& save_dir) {
    return run_command("/usr/bin/python3 " + std::string(VISICAM_SOURCE_DIR) + "/tests/app/stream_client.py " +
                       std::to_string(port) + " " + std::to_string(seconds) + " " + std::to_string(clients) + " " +
                       protocols + (save_dir.empty() ? "" : " '" + save_dir + "'"));
}

}  // namespace app_test
