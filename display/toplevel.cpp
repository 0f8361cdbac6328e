#include "display/toplevel.h"

#include "xdg-shell-client-protocol.h"

namespace display {

namespace {
constexpr const char* kWindowTitle = "visicam";
}  // namespace

Toplevel::~Toplevel() {
    destroy();
}

bool Toplevel::create(wl_display* display, const ShellGlobals& shells, wl_surface* surface) {
    if (shells.shell != nullptr) {
        shell_surface_ = wl_shell_get_shell_surface(shells.shell, surface);
        if (shell_surface_ == nullptr) return false;
        static const wl_shell_surface_listener listener = {shell_surface_ping, shell_surface_configure,
                                                           shell_surface_popup_done};
        wl_shell_surface_add_listener(shell_surface_, &listener, this);
        wl_shell_surface_set_toplevel(shell_surface_);
        wl_shell_surface_set_title(shell_surface_, kWindowTitle);
        return true;
    }
    if (shells.wm_base == nullptr) return false;

    // The ping listener lives on the global; adding it twice is a protocol misuse, so only the
    // first window of a binding installs it (one window per process in practice).
    if (wl_proxy_get_listener(reinterpret_cast<wl_proxy*>(shells.wm_base)) == nullptr) {
        static const xdg_wm_base_listener wm_listener = {wm_base_ping};
        xdg_wm_base_add_listener(shells.wm_base, &wm_listener, nullptr);
    }
    xdg_surface_ = xdg_wm_base_get_xdg_surface(shells.wm_base, surface);
    if (xdg_surface_ == nullptr) return false;
    static const xdg_surface_listener surface_listener = {surface_configure};
    xdg_surface_add_listener(xdg_surface_, &surface_listener, this);
    xdg_toplevel_ = xdg_surface_get_toplevel(xdg_surface_);
    if (xdg_toplevel_ == nullptr) return false;
    // Bound at version 1: the later events (configure bounds, capabilities) are never sent.
    static const xdg_toplevel_listener toplevel_listener = {toplevel_configure, toplevel_close, nullptr, nullptr};
    xdg_toplevel_add_listener(xdg_toplevel_, &toplevel_listener, this);
    xdg_toplevel_set_title(xdg_toplevel_, kWindowTitle);

    // An initial commit without a buffer asks the compositor for the first configure.
    wl_surface_commit(surface);
    while (!configured_) {
        if (wl_display_dispatch(display) < 0) return false;
    }
    return true;
}

void Toplevel::destroy() {
    if (xdg_toplevel_ != nullptr) xdg_toplevel_destroy(xdg_toplevel_);
    if (xdg_surface_ != nullptr) xdg_surface_destroy(xdg_surface_);
    if (shell_surface_ != nullptr) wl_shell_surface_destroy(shell_surface_);
    xdg_toplevel_ = nullptr;
    xdg_surface_ = nullptr;
    shell_surface_ = nullptr;
    configured_ = false;
}

void Toplevel::wm_base_ping(void*, xdg_wm_base* wm_base, uint32_t serial) {
    xdg_wm_base_pong(wm_base, serial);
}

void Toplevel::surface_configure(void* data, xdg_surface* surface, uint32_t serial) {
    // The window keeps the picture's size whatever the compositor suggests, so every configure
    // is simply acknowledged; the next buffer commit applies it.
    xdg_surface_ack_configure(surface, serial);
    static_cast<Toplevel*>(data)->configured_ = true;
}

void Toplevel::toplevel_configure(void*, xdg_toplevel*, int32_t, int32_t, wl_array*) {}

// The application ends by a key on its console, not by closing the window.
void Toplevel::toplevel_close(void*, xdg_toplevel*) {}

void Toplevel::shell_surface_ping(void*, wl_shell_surface* shell_surface, uint32_t serial) {
    wl_shell_surface_pong(shell_surface, serial);
}

void Toplevel::shell_surface_configure(void*, wl_shell_surface*, uint32_t, int32_t, int32_t) {}

void Toplevel::shell_surface_popup_done(void*, wl_shell_surface*) {}

}  // namespace display
