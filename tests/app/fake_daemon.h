// A stand-in for tessel_daemon that records what one application sends and answers as told,
// so that tests can see the application's side of the conversation record by record.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace app_test {

struct Record {
    uint64_t type, size, preruntime_size;
};

class FakeDaemon {
public:
    // Listens on `socket_path`. A STARTADDRESS is answered with {runtime, pre, ok}; every
    // REQUEST is granted at once.
    FakeDaemon(const std::string& socket_path, uint64_t runtime, uint64_t pre, bool ok);
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

    // Everything received until the client closed its connection (waits for that).
    std::vector<Record> conversation();

private:
    void serve(uint64_t runtime, uint64_t pre, bool ok);

    int listener_ = -1;
    std::mutex lock_;  // guards records_ and ended_
    std::vector<Record> records_;
    bool ended_ = false;
    std::thread server_;
};

}  // namespace app_test
