#pragma once
// The shell role of the display window: the old wl_shell when the compositor still offers it,
// otherwise the stable xdg-shell. Either way the window is a plain top-level window, and the
// compositor's pings and configure events are answered so that it never considers the window
// unresponsive or unconfigured.

#include <wayland-client.h>

struct xdg_wm_base;
struct xdg_surface;
struct xdg_toplevel;

namespace display {

// The shell globals the compositor announced; whichever is present is bound.
struct ShellGlobals {
    wl_shell* shell = nullptr;
    xdg_wm_base* wm_base = nullptr;

    bool any() const { return shell != nullptr || wm_base != nullptr; }
};

// Owns the shell objects of one surface. Used from the display thread only.
class Toplevel {
public:
    Toplevel() = default;
    ~Toplevel();
    Toplevel(const Toplevel&) = delete;
    Toplevel& operator=(const Toplevel&) = delete;

    // Gives `surface` the top-level role, preferring wl_shell. With xdg-shell this waits for the
    // first configure event (the protocol forbids drawing before it is acknowledged).
    // Returns false when neither shell is present or the compositor fails to answer.
    bool create(wl_display* display, const ShellGlobals& shells, wl_surface* surface);

    // Destroys the role objects (not the surface or the shell globals). Safe to call twice.
    void destroy();

    bool uses_wl_shell() const { return shell_surface_ != nullptr; }

private:
    static void wm_base_ping(void* data, xdg_wm_base* wm_base, uint32_t serial);
    static void surface_configure(void* data, xdg_surface* surface, uint32_t serial);
    static void toplevel_configure(void* data, xdg_toplevel* toplevel, int32_t width, int32_t height, wl_array* states);
    static void toplevel_close(void* data, xdg_toplevel* toplevel);
    static void shell_surface_ping(void* data, wl_shell_surface* shell_surface, uint32_t serial);
    static void shell_surface_configure(void* data, wl_shell_surface* shell_surface, uint32_t edges, int32_t width,
                                        int32_t height);
    static void shell_surface_popup_done(void* data, wl_shell_surface* shell_surface);

    wl_shell_surface* shell_surface_ = nullptr;
    xdg_surface* xdg_surface_ = nullptr;
    xdg_toplevel* xdg_toplevel_ = nullptr;
    bool configured_ = false;  // set by the first xdg configure event
};

}  // namespace display
