// The configuration a program runs with, and its reload without a restart.
//
// Threads (the app's instance is declared in app/app_state.h):
//  - load(): main, once, before the pipeline threads start.
//  - request_reload(): any thread, also a signal handler (one lock-free atomic store); the key-hit
//    thread calls it on SIGHUP.
//  - at_decode(): the inference thread alone, before each decode: a pending reload reads the file
//    there, so a new configuration applies from the next decoded frame and never halfway through
//    one. The camera, the accelerator and every connection are left alone.
//  - current(): any thread (the image thread draws the zones); the pointer is swapped under a
//    mutex, and a holder keeps the configuration it got alive and unchanged.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/camera_config.h"

namespace config {

class ActiveConfig {
public:
    using LineSink = std::function<void(const std::string&)>;

    // From `path` (VISICAM_CONFIG), or the defaults when it is empty. nullopt on success, else the
    // error line ("FILE:LINE:COLUMN: ..."); the configuration then stays the defaults. `labels`
    // are the program's class names (kept by copy for reloads).
    std::optional<std::string> load(std::string path, std::span<const std::string> labels);

    // Asks for the file to be read again at the next decode. Async-signal-safe.
    void request_reload() noexcept { reload_requested_.store(true, std::memory_order_release); }

    // The configuration for this decode, after a requested reload: a valid file replaces it and
    // `print` gets "[CONFIG] reloaded PATH: 2 zones, 1 mask, filters for person"; an invalid one
    // leaves it and `print` gets "[CONFIG] PATH:LINE:COLUMN: ...; keeping the running
    // configuration". Without a file a reload prints that there is nothing to reload.
    std::shared_ptr<const CameraConfig> at_decode(const LineSink& print);

    std::shared_ptr<const CameraConfig> current() const;

private:
    static_assert(std::atomic<bool>::is_always_lock_free);

    std::string path_;                 // main's load, then read-only
    std::vector<std::string> labels_;  // likewise
    std::atomic<bool> reload_requested_{false};
    mutable std::mutex mutex_;
    std::shared_ptr<const CameraConfig> config_;  // under mutex_
};

}  // namespace config
