/*
 * Serves Wayland clients on a background thread and notes the requests they send on the announced
 * objects. The constructor opens the socket and announces the globals before the loop thread
 * starts. A client's bind then reaches `accept`, which gives the new object the shared `dispatch`
 * function, and `dispatch` passes objects created by later requests to `accept` in turn. The set
 * of request names is shared with the test's thread, so both sides take the mutex.
 */
#include "tests/display/fake_compositor.h"

#include <wayland-server-protocol.h>

#include <cctype>

// The xdg-shell interface description comes with the display library's generated code; its
// client header cannot be included next to the server headers.
extern "C" const wl_interface xdg_wm_base_interface;

namespace display_test {

namespace {

const wl_interface* interface_named(const std::string& name) {
    if (name == wl_compositor_interface.name) return &wl_compositor_interface;
    if (name == wl_shell_interface.name) return &wl_shell_interface;
    if (name == xdg_wm_base_interface.name) return &xdg_wm_base_interface;
    return nullptr;
}

}  // namespace

FakeCompositor::FakeCompositor(const std::filesystem::path& runtime_dir, const std::string& socket_name,
                               const std::vector<std::string>& globals) {
    display_ = wl_display_create();
    if (display_ == nullptr) return;
    const std::string socket = (runtime_dir / socket_name).string();
    if (wl_display_add_socket(display_, socket.c_str()) != 0) {
        wl_display_destroy(display_);
        // A null display makes `ready` false and stops the destructor from joining a thread that
        // never started.
        display_ = nullptr;
        return;
    }
    for (const auto& name : globals) {
        const wl_interface* interface = interface_named(name);
        if (interface != nullptr) {
            // libwayland keeps the raw pointer passed below, so each Global has its own
            // allocation, which does not move when the vector grows.
            globals_.push_back(std::make_unique<Global>(Global{this, interface}));
            wl_global_create(display_, interface, 1, globals_.back().get(), bind);
        }
    }
    loop_ = std::thread([display = display_] { wl_display_run(display); });
}

FakeCompositor::~FakeCompositor() {
    if (display_ == nullptr) return;
    // The loop must end and be joined first, so that no callback is running while the clients and
    // the display are destroyed here.
    wl_display_terminate(display_);
    loop_.join();
    wl_display_destroy_clients(display_);
    wl_display_destroy(display_);
}

std::set<std::string> FakeCompositor::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakeCompositor::bind(wl_client* client, void* data, uint32_t version, uint32_t id) {
    const auto* global = static_cast<const Global*>(data);
    global->server->accept(client, global->interface, static_cast<int>(version), id);
}

void FakeCompositor::accept(wl_client* client, const wl_interface* interface, int version, uint32_t id) {
    wl_resource* resource = wl_resource_create(client, interface, version, id);
    if (resource == nullptr) {
        wl_client_post_no_memory(client);
        return;
    }
    wl_resource_set_dispatcher(resource, dispatch, nullptr, this, nullptr);
}

int FakeCompositor::dispatch(const void*, void* target, uint32_t, const wl_message* message, wl_argument* args) {
    auto* resource = static_cast<wl_resource*>(target);
    auto* self = static_cast<FakeCompositor*>(wl_resource_get_user_data(resource));
    const std::string interface = wl_resource_get_class(resource);
    // Recorded before the refusal below, so a refused request still counts as asked for.
    self->record(interface + "." + message->name);
    if (interface == xdg_wm_base_interface.name) {
        wl_resource_post_error(resource, 0, "this compositor configures no xdg surface");
        return 0;
    }
    // Accept every new object, so that later requests naming it are valid.
    int index = 0;
    for (const char* type = message->signature; *type != '\0'; ++type) {
        // Markers for nullable arguments and minimum versions take no slot in `args`. With "?oii",
        // the '?' is skipped and o, i, i get indexes 0, 1, 2.
        if (*type == '?' || std::isdigit(static_cast<unsigned char>(*type))) continue;
        if (*type == 'n' && message->types[index] != nullptr) {
            self->accept(wl_resource_get_client(resource), message->types[index], wl_resource_get_version(resource),
                         args[index].n);
        }
        ++index;
    }
    return 0;
}

void FakeCompositor::record(const std::string& request) {
    std::lock_guard lock(mutex_);
    requests_.insert(request);
}

}  // namespace display_test
