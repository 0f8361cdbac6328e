// Reading the simulated accelerator's run record (platform/simaccel/run_record.h) in tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace simaccel_test {

struct RecordedRun {
    pid_t pid;
    int64_t monotonic_ns;
};

// Every well-formed line of the record. `whole` is false when any line is not exactly
// "<pid> <ns>", so torn or interleaved lines are caught.
struct RunRecord {
    std::vector<RecordedRun> runs;
    bool whole = true;
};

inline RunRecord read_run_record(const std::string& path) {
    static const std::regex form(R"(([0-9]+) ([0-9]+))");
    RunRecord record;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        std::smatch fields;
        if (!std::regex_match(line, fields, form)) {
            record.whole = false;
            continue;
        }
        record.runs.push_back({static_cast<pid_t>(std::stol(fields[1])), std::stoll(fields[2])});
    }
    return record;
}

}  // namespace simaccel_test
