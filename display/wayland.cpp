/*
 * Connects to the Wayland compositor, gives a surface a shell role, attaches an OpenGL ES 2
 * context through EGL and draws pictures as textured quads. init builds the chain in dependency
 * order and stores each object in a field as it is created, so release_window can undo a chain
 * that stopped halfway. commit handles waiting compositor events, uploads, draws and swaps,
 * relying on the program, attribute arrays and blend state that init left set in the context. exit
 * deletes the GL objects while the context can still be made current, then calls release_window.
 */
#include "display/wayland.h"

#include <EGL/eglext.h>
#include <poll.h>

#include <cstring>

#include "display/frame_dump.h"
#include "xdg-shell-client-protocol.h"

namespace {

constexpr int kInitFailed = 255;

const EGLint window_config_attribs[] = {
    EGL_SURFACE_TYPE,    EGL_WINDOW_BIT,     EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8,
    EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};

const EGLint context_attribs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};

// One triangle strip covering the window; texture row 0 (the picture's first row) at the top.
const GLfloat quad_positions[] = {-1.0f, 1.0f, 0.0f, -1.0f, -1.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f, -1.0f, 0.0f};
// Each pair belongs to the position at the same index: the top left corner (-1, 1) takes (0, 0)
// and the bottom left (-1, -1) takes (0, 1), which keeps the picture upright.
const GLfloat quad_texcoords[] = {0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f, 1.0f};

const char* const vertex_shader_source =
    "attribute vec4 position;\n"
    "attribute vec2 texcoord;\n"
    "varying vec2 texcoordVarying;\n"
    "void main() {\n"
    "gl_Position = position;\n"
    "texcoordVarying = texcoord;\n"
    "}\n";

// The picture's bytes are blue, green, red, alpha while the texture is read as RGBA, so the
// shader swaps red and blue back.
const char* const fragment_shader_source =
    "precision mediump float;\n"
    "uniform sampler2D texture;\n"
    "varying vec2 texcoordVarying;\n"
    "void main() {\n"
    "highp float r = texture2D(texture, texcoordVarying).b;\n"
    "highp float g = texture2D(texture, texcoordVarying).g;\n"
    "highp float b = texture2D(texture, texcoordVarying).r;\n"
    "highp float a = texture2D(texture, texcoordVarying).a;\n"
    "gl_FragColor = vec4(r,g,b,a);\n"
    "}\n";

// libwayland aborts when an event arrives for a null listener entry, so removals need a handler
// although nothing here reacts to them.
void registry_global_remove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener registry_listener = {Wayland::registry_global, registry_global_remove};

// The compile status is not read here: a shader that failed to compile, or a 0 returned for it,
// makes the later link fail, and initProgramObject checks that.
GLuint compile_shader(GLenum type, const char* source) {
    const GLuint shader = glCreateShader(type);
    if (shader == 0) return 0;
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    return shader;
}

// A thread that made the rendering context current keeps it bound until it releases it, even
// after it ended; exit() on another thread then could not free the GL objects. This releases
// the binding when the thread that called init ends.
struct ContextReleaseAtThreadEnd {
    bool armed = false;
    ~ContextReleaseAtThreadEnd() {
        if (armed) eglReleaseThread();
    }
};

void release_context_when_thread_ends() {
    thread_local ContextReleaseAtThreadEnd guard;
    guard.armed = true;
}

}  // namespace

void Wayland::registry_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    auto* found = static_cast<Globals*>(data);
    // Only the first announcement of each global is bound, so none is leaked.
    if (std::strcmp(interface, wl_compositor_interface.name) == 0 && found->compositor == nullptr) {
        found->compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 1));
    } else if (std::strcmp(interface, wl_shell_interface.name) == 0 && found->shells.shell == nullptr) {
        found->shells.shell = static_cast<wl_shell*>(wl_registry_bind(registry, name, &wl_shell_interface, 1));
    } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0 && found->shells.wm_base == nullptr) {
        found->shells.wm_base = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
    }
}

// A failure returns at once and leaves what was already created in the fields for exit to release.
// Once the connection is open, display stays set, so another init returns 255 until exit has run.
int Wayland::init(uint32_t, uint32_t width, uint32_t height, uint32_t channels, bool overlay) {
    if (display != nullptr) return kInitFailed;  // one window per object
    this->width = width;
    this->height = height;
    this->channels = channels;
    overlay_enabled = overlay;

    display = wl_display_connect(nullptr);
    if (display == nullptr) return kInitFailed;

    registry = wl_display_get_registry(display);
    if (registry == nullptr) return kInitFailed;
    // Added before the first dispatch, because events that arrive for a proxy without a listener
    // are dropped.
    wl_registry_add_listener(registry, &registry_listener, &globals);
    wl_display_dispatch(display);
    // The roundtrip returns after the compositor has handled the registry request and its replies
    // were dispatched, so the initial announcements have been seen by now.
    if (wl_display_roundtrip(display) < 0) return kInitFailed;
    if (globals.compositor == nullptr || !globals.shells.any()) return kInitFailed;

    surface = wl_compositor_create_surface(globals.compositor);
    if (surface == nullptr) return kInitFailed;
    // The role has to be in place before the first eglSwapBuffers, which attaches a buffer to the
    // surface; with xdg-shell that is a protocol error until the first configure event is
    // acknowledged.
    if (!toplevel.create(display, globals.shells, surface)) return kInitFailed;

    egl_window = wl_egl_window_create(surface, static_cast<int>(width), static_cast<int>(height));
    if (egl_window == nullptr) return kInitFailed;

    egl_display = eglGetPlatformDisplay(EGL_PLATFORM_WAYLAND_KHR, display, nullptr);
    if (egl_display == EGL_NO_DISPLAY) return kInitFailed;
    if (eglInitialize(egl_display, nullptr, nullptr) != EGL_TRUE) return kInitFailed;
    egl_initialized = true;
    EGLConfig config = nullptr;
    EGLint config_count = 0;
    // eglChooseConfig also returns EGL_TRUE when no config matches, so the count has to be checked
    // as well.
    if (eglChooseConfig(egl_display, window_config_attribs, &config, 1, &config_count) != EGL_TRUE ||
        config_count < 1) {
        return kInitFailed;
    }
    egl_context = eglCreateContext(egl_display, config, EGL_NO_CONTEXT, context_attribs);
    if (egl_context == EGL_NO_CONTEXT) return kInitFailed;
    egl_surface =
        eglCreateWindowSurface(egl_display, config, reinterpret_cast<EGLNativeWindowType>(egl_window), nullptr);
    if (egl_surface == EGL_NO_SURFACE) return kInitFailed;
    if (eglMakeCurrent(egl_display, egl_surface, egl_surface, egl_context) != EGL_TRUE) {
        return kInitFailed;
    }
    release_context_when_thread_ends();

    if (initProgramObject(&shader) == 0) return kInitFailed;
    glUseProgram(shader.program);
    glGenTextures(2, textures);
    glEnableVertexAttribArray(static_cast<GLuint>(shader.position_loc));
    glEnableVertexAttribArray(static_cast<GLuint>(shader.texcoord_loc));
    if (overlay_enabled) {
        glEnable(GL_BLEND);
        // Color becomes source * a + destination * (1 - a): an overlay value of 200 at alpha 0.25
        // over 100 gives 125. Alpha uses the source factor GL_ONE, so over the opaque clear color
        // it stays a + 1 * (1 - a) = 1 and the window does not turn see-through.
        glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    }
    // Sampler value 0 means texture unit 0, the unit render activates. glUniform1i acts on the
    // program in use, so this has to follow glUseProgram.
    glUniform1i(glGetUniformLocation(shader.program, "texture"), 0);

    dump_schedule = display::DumpSchedule::from_environment();
    return 0;
}

GLuint Wayland::initProgramObject(_SShader* shader) {
    const GLuint vertex_shader = compile_shader(GL_VERTEX_SHADER, vertex_shader_source);
    const GLuint fragment_shader = compile_shader(GL_FRAGMENT_SHADER, fragment_shader_source);
    const GLuint program = glCreateProgram();
    if (program != 0) {
        glAttachShader(program, vertex_shader);
        glAttachShader(program, fragment_shader);
        glLinkProgram(program);
    }
    glDeleteShader(vertex_shader);
    glDeleteShader(fragment_shader);
    shader->program = program;
    if (program == 0) return 0;

    // A program that failed to link has no attributes; it is refused here because drawing with
    // it would draw nothing while reporting success.
    GLint linked = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    shader->position_loc = glGetAttribLocation(program, "position");
    shader->texcoord_loc = glGetAttribLocation(program, "texcoord");
    if (linked != GL_TRUE || shader->position_loc < 0 || shader->texcoord_loc < 0) {
        glDeleteProgram(program);
        *shader = _SShader{};
        return 0;
    }
    return program;
}

void Wayland::setupTexture(GLuint texture, const void* data) {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glBindTexture(GL_TEXTURE_2D, texture);
    // Reads width * height * 4 bytes from data and copies them before returning, so the caller may
    // reuse its buffer afterwards.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, data);
    // The default minifying filter needs mipmaps, which are not uploaded, and core OpenGL ES 2
    // samples sizes that are not powers of two only with clamp to edge; without these settings the
    // texture would read as black.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

void Wayland::render(const _SShader& shader, GLuint texture) {
    // With no buffer object bound, these are plain memory addresses that glDrawArrays reads during
    // its call, so the arrays must still exist then.
    glVertexAttribPointer(static_cast<GLuint>(shader.texcoord_loc), 2, GL_FLOAT, GL_FALSE, 0, quad_texcoords);
    glVertexAttribPointer(static_cast<GLuint>(shader.position_loc), 3, GL_FLOAT, GL_FALSE, 0, quad_positions);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

int Wayland::commit(const void* image, const void* overlay) {
    // Nothing to draw into before a successful init, and nothing to draw without a picture.
    if (egl_surface == EGL_NO_SURFACE || shader.program == 0 || image == nullptr) return 0;
    // Without overlay mode blending is off and a second quad would simply cover the picture, so
    // the overlay is ignored.
    const bool draw_overlay = overlay != nullptr && overlay_enabled;

    dispatch_pending_events();
    setupTexture(textures[0], image);
    if (draw_overlay) setupTexture(textures[1], overlay);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    render(shader, textures[0]);
    if (draw_overlay) render(shader, textures[1]);

    if (dump_schedule) {
        // Must happen before the swap, since the back buffer's contents are undefined after
        // eglSwapBuffers.
        if (const auto path = dump_schedule->next_commit()) {
            display::write_drawn_frame_png(*path, width, height);
        }
        // The hook is for looking at a few frames, not for recording.
        if (dump_schedule->finished()) dump_schedule.reset();
    }
    eglSwapBuffers(egl_display, egl_surface);
    return 0;
}

void Wayland::dispatch_pending_events() {
    // The compositor's pings and configure events arrive on the default queue, which nothing else
    // reads; handle what has arrived without waiting for more.
    while (wl_display_prepare_read(display) != 0) {
        // wl_display_prepare_read refuses while the queue holds undispatched events, so these are
        // handled first and the call is tried again.
        if (wl_display_dispatch_pending(display) < 0) return;
    }
    wl_display_flush(display);
    pollfd socket{wl_display_get_fd(display), POLLIN, 0};
    // Timeout 0 makes this a check, not a wait. A successful prepare must be followed by either a
    // read or a cancel, or other threads reading the connection would block.
    if (poll(&socket, 1, 0) > 0) {
        wl_display_read_events(display);
    } else {
        wl_display_cancel_read(display);
    }
    wl_display_dispatch_pending(display);
}

int Wayland::exit() {
    // Deleting GL names needs the context current on this thread, and eglMakeCurrent fails while
    // another thread still has it bound; the deletion is then skipped. glDeleteTextures ignores
    // the name 0, so textures that were never generated need no check.
    if (egl_context != EGL_NO_CONTEXT &&
        eglMakeCurrent(egl_display, egl_surface, egl_surface, egl_context) == EGL_TRUE) {
        if (shader.program != 0) glDeleteProgram(shader.program);
        glDeleteTextures(2, textures);
    }
    shader = _SShader{};
    textures[0] = textures[1] = 0;
    release_window();
    return 0;
}

void Wayland::release_window() {
    // EGL first (it holds proxies of the connection), then the Wayland objects, children before
    // their parents, and the connection last.
    if (egl_initialized) {
        // EGL postpones destroying a context or surface that is current, so the binding is dropped
        // first.
        eglMakeCurrent(egl_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (egl_surface != EGL_NO_SURFACE) eglDestroySurface(egl_display, egl_surface);
        if (egl_context != EGL_NO_CONTEXT) eglDestroyContext(egl_display, egl_context);
        eglTerminate(egl_display);
        eglReleaseThread();
    }
    egl_surface = EGL_NO_SURFACE;
    egl_context = EGL_NO_CONTEXT;
    egl_display = EGL_NO_DISPLAY;
    egl_initialized = false;
    if (egl_window != nullptr) wl_egl_window_destroy(egl_window);
    egl_window = nullptr;
    toplevel.destroy();
    if (surface != nullptr) wl_surface_destroy(surface);
    surface = nullptr;
    if (globals.shells.wm_base != nullptr) xdg_wm_base_destroy(globals.shells.wm_base);
    if (globals.shells.shell != nullptr) wl_shell_destroy(globals.shells.shell);
    if (globals.compositor != nullptr) wl_compositor_destroy(globals.compositor);
    globals = Globals{};
    if (registry != nullptr) wl_registry_destroy(registry);
    registry = nullptr;
    if (display != nullptr) wl_display_disconnect(display);
    display = nullptr;
    dump_schedule.reset();
}
