#pragma once
// Shows the application's picture in a top-level window on the local Wayland compositor,
// drawn through EGL and OpenGL ES 2: every commit uploads the whole picture as a texture and
// draws it as one full-window quad.
//
// Threading: init makes the rendering context current on the calling thread; commit must run
// on that same thread. exit may run on any thread once that thread has stopped committing
// (the display build calls it from main after joining the display thread). The class takes
// no lock; its fields are owned by whichever thread is calling it under that rule.

#include <EGL/egl.h>
#include <GLES2/gl2.h>
#include <wayland-client.h>
#include <wayland-egl.h>

#include <cstdint>
#include <optional>
#include <string>

#include "display/frame_dump.h"
#include "display/toplevel.h"

class Wayland {
public:
    // The shader program record.
    struct _SShader {
        GLuint program = 0;
        GLint position_loc = -1;
        GLint texcoord_loc = -1;
    };

    Wayland() = default;
    ~Wayland() = default;
    Wayland(const Wayland&) = delete;
    Wayland& operator=(const Wayland&) = delete;

    // Opens a width x height window and its rendering context. The first argument is not used
    // (the display build passes its display buffer's allocation id). channels is kept for the
    // caller; pictures are always 4 bytes per pixel. overlay allows a second picture to be
    // blended over the first. Returns 0, or 255 on any failure (no message: the caller reports).
    int init(uint32_t ignored, uint32_t width, uint32_t height, uint32_t channels, bool overlay);

    // Shows one picture: width x height pixels of blue, green, red, alpha bytes, rows top to
    // bottom without gaps. overlay has the same form, or is null. Always returns 0.
    int commit(const void* image, const void* overlay);

    // Deletes the program (program 0, attribute locations -1), releases the window and the
    // rendering context and disconnects from the compositor. Safe without or after a failed
    // init, and when called twice. Returns 0.
    int exit();

    // Uploads width x height pixels from data into texture (the upload step of commit).
    void setupTexture(GLuint texture, const void* data);

    // Draws the full-window quad with texture (the drawing step of commit).
    void render(const _SShader& shader, GLuint texture);

    // Compiles and links the two shaders and fills shader; returns the program name, 0 on failure.
    GLuint initProgramObject(_SShader* shader);

    // Registry "global" event: binds wl_compositor, wl_shell and xdg_wm_base (version 1) into
    // the Globals record that data points to; every other interface is ignored.
    static void registry_global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                                uint32_t version);

    // The globals init looks for.
    struct Globals {
        wl_compositor* compositor = nullptr;
        display::ShellGlobals shells;
    };

    // Which shell role the window got (for tests and logs); false before init succeeded.
    bool uses_wl_shell() const { return toplevel.uses_wl_shell(); }

    const _SShader& program_record() const { return shader; }

private:
    void dispatch_pending_events();
    void release_window();

    uint32_t height = 0;
    uint32_t width = 0;
    uint32_t channels = 0;
    bool overlay_enabled = false;
    wl_display* display = nullptr;
    EGLDisplay egl_display = EGL_NO_DISPLAY;
    EGLSurface egl_surface = EGL_NO_SURFACE;
    _SShader shader;
    GLuint textures[2] = {0, 0};  // [0] the picture, [1] the overlay

    // Objects the window needs beyond the fields above; all released by exit.
    wl_registry* registry = nullptr;
    Globals globals;
    wl_surface* surface = nullptr;
    display::Toplevel toplevel;
    wl_egl_window* egl_window = nullptr;
    EGLContext egl_context = EGL_NO_CONTEXT;
    bool egl_initialized = false;

    std::optional<display::DumpSchedule> dump_schedule;  // debug hook, see display/frame_dump.h
};
