#pragma once
// An in-process Wayland server that announces a chosen set of globals and records the requests
// a client sends on them. It draws nothing: it accepts every new object, answers no event, and
// refuses xdg-shell surfaces with a protocol error (it could never configure them). That is
// enough to see which globals a client chooses and that it fails cleanly.

#include <wayland-server-core.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace display_test {

class FakeCompositor {
public:
    // `globals` are interface names among "wl_compositor", "wl_shell", "xdg_wm_base".
    FakeCompositor(const std::filesystem::path& runtime_dir, const std::string& socket_name,
                   const std::vector<std::string>& globals);
    ~FakeCompositor();
    FakeCompositor(const FakeCompositor&) = delete;
    FakeCompositor& operator=(const FakeCompositor&) = delete;

    bool ready() const { return display_ != nullptr; }

    // Requests received so far, as "interface.request".
    std::set<std::string> requests() const;

private:
    static void bind(wl_client* client, void* data, uint32_t version, uint32_t id);
    static int dispatch(const void* implementation, void* target, uint32_t opcode, const wl_message* message,
                        wl_argument* args);
    void accept(wl_client* client, const wl_interface* interface, int version, uint32_t id);
    void record(const std::string& request);

    struct Global {
        FakeCompositor* server;
        const wl_interface* interface;
    };

    wl_display* display_ = nullptr;
    std::vector<std::unique_ptr<Global>> globals_;  // the data of each announced global
    std::thread loop_;                              // runs the server; every callback below runs on it
    mutable std::mutex mutex_;
    std::set<std::string> requests_;  // guarded by mutex_
};

}  // namespace display_test
