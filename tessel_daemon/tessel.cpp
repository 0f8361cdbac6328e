#include "tessel_daemon/tessel.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "apps/tarvoai_driver.h"
#include "arbiter/tessel_protocol.h"
#include "platform/device/device.h"
#include "tessel_daemon/client_connection.h"
#include "tessel_daemon/daemon_log.h"
#include "tessel_daemon/region_map.h"

namespace tessel {
namespace {

constexpr auto kDoneDeadline = std::chrono::seconds(5);
constexpr int kListenBacklog = 10;

struct Region {
    uint64_t start;
    uint64_t size;
};

// What the daemon knows about one connected client. A client counts as connected exactly while
// its descriptor is a key of `connections`.
struct ConnectionEntry {
    std::shared_ptr<ClientConnection> client;
    std::vector<Region> regions;  // every region reserved on this connection, given back on leaving
};

// FIFO of descriptors, one entry per REQUEST received (a descriptor may stand in it twice).
using RequestQueue = std::deque<int>;
using Connections = std::unordered_map<int, ConnectionEntry>;

// The area, the reservation cursor and the released ranges. Guarded by reserved_memory_mutex.
RegionMap reserved_memory;
// Cleared by signal_handler and at shutdown; read by every thread.
std::atomic<int> running{1};
static_assert(std::atomic<int>::is_always_lock_free);
// Descriptor of the client holding the grant, -1 when nobody does. Guarded by
// current_candidate_mutex.
int64_t current_candidate = -1;
const std::string SOCKET_PATH = socket_path();

std::mutex queue_mutex;               // request_queue; the mutex of the wait on recieved_cv
std::mutex device_mutex;              // the grant decision and every release of the grant
std::mutex connections_mutex;         // connections (and the regions recorded in it)
std::mutex reserved_memory_mutex;     // reserved_memory
std::mutex current_candidate_mutex;   // current_candidate
std::mutex done_mutex;                // the mutex of the wait on done_cv
std::condition_variable recieved_cv;  // a request was queued, or the grant was released
std::condition_variable done_cv;      // the holder sent DONE or left

extern "C" void signal_handler(int) {
    running = 0;
}

bool is_connected(const Connections& connections, const std::shared_ptr<ClientConnection>& client) {
    const auto entry = connections.find(client->fd());
    return entry != connections.end() && entry->second.client == client;
}

// Forgets a client and gives its regions back. Exactly once per client, whichever of its handler
// and the coordinator sees its end first; the descriptor itself is closed by its last owner.
void clean_remove_client(const std::shared_ptr<ClientConnection>& client, RequestQueue& request_queue,
                         Connections& connections) {
    if (!client->claim_clean_up()) return;
    const int fd = client->fd();
    {
        // Logged under queue_mutex so that the log shows the queue's history in its true order.
        const std::lock_guard lock(queue_mutex);
        TESSEL_LOG("Cleaning up client FD ", fd);
        client->disconnect();
        std::erase(request_queue, fd);
    }
    {
        const std::scoped_lock lock(connections_mutex, reserved_memory_mutex);
        const auto entry = connections.find(fd);
        if (entry != connections.end() && entry->second.client == client) {
            for (const Region& region : entry->second.regions) reserved_memory.give_back(region.start, region.size);
            connections.erase(entry);
        }
        TESSEL_LOG("Reserved memory recalculated: address=", to_hex(reserved_memory.next_address()));
    }
    {
        const std::lock_guard lock(current_candidate_mutex);
        if (current_candidate == fd) current_candidate = -1;
    }
    // A holder that left passes the turn at once: the coordinator re-tests its wait condition.
    { const std::lock_guard lock(done_mutex); }
    done_cv.notify_one();
}

// Releases the grant (the coordinator's part of every way a turn ends).
void release_grant(std::atomic<bool>& device_busy) {
    const std::scoped_lock lock(device_mutex, current_candidate_mutex);
    device_busy = false;
    current_candidate = -1;
}

// STARTADDRESS: reserve a region and answer with it, or refuse with the all-zero record.
// Returns false when the answer could not be sent (the client has then been cleaned up).
bool reserve_region(const std::shared_ptr<ClientConnection>& client, const Message& message,
                    RequestQueue& request_queue, Connections& connections) {
    const int fd = client->fd();
    TESSEL_LOG("Client FD ", fd, " sent STARTADDRESS with size ", message.size, " preruntime ",
               message.preruntime_size);
    int send_error = 0;
    {
        // Both locks for the whole step, so a region is recorded for its client in the same step
        // that takes it: a clean-up can never miss a region and leak it.
        const std::scoped_lock lock(connections_mutex, reserved_memory_mutex);
        const auto entry = connections.find(fd);
        if (entry == connections.end() || entry->second.client != client) return false;  // already gone
        const auto start = reserved_memory.find(message.size);
        if (!start) {
            TESSEL_LOG("Client FD ", fd, " requested too much memory, rejecting");
            if (client->send_response(Response{0, 0, 0}) != 0) send_error = errno;
        } else {
            uint64_t pre = *start + message.size;
            if (message.preruntime_size != 0 && message.size >= message.preruntime_size)
                pre = *start + message.size - message.preruntime_size;
            if (client->send_response(Response{*start, pre, 1}) != 0) {
                send_error = errno;
            } else {
                // Taken only once the answer went out: a failed answer reserves nothing.
                reserved_memory.take(*start, message.size);
                entry->second.regions.push_back(Region{*start, message.size});
                TESSEL_LOG("Reserved memory updated: address=", to_hex(reserved_memory.next_address()));
            }
        }
    }
    if (send_error == 0) return true;
    TESSEL_LOG("Error sending response to client FD ", fd, ": ", std::strerror(send_error));
    clean_remove_client(client, request_queue, connections);
    return false;
}

void handle_client(const std::shared_ptr<ClientConnection>& client, RequestQueue& request_queue,
                   std::atomic<bool>& device_busy, Connections& connections) {
    const int fd = client->fd();
    TESSEL_LOG("Handling client FD ", fd);
    while (running) {
        Message message{};
        if (recv_record(fd, &message, sizeof message) != 0) {
            // At shutdown the connection is left for main to close.
            if (running) clean_remove_client(client, request_queue, connections);
            return;
        }
        switch (message.type) {
            case REQUEST: {
                const std::lock_guard lock(queue_mutex);
                TESSEL_LOG("Client FD ", fd, " sent REQUEST");
                // A client already cleaned up must not leave an entry that a later client with
                // the same descriptor number would inherit.
                if (!client->cleaned_up()) request_queue.push_back(fd);
                recieved_cv.notify_one();
                break;
            }
            case DONE: {
                TESSEL_LOG("Client FD ", fd, " sent DONE");
                const std::scoped_lock lock(device_mutex, current_candidate_mutex, done_mutex);
                if (current_candidate == fd) {
                    current_candidate = -1;
                    device_busy = false;
                    done_cv.notify_one();
                } else {
                    TESSEL_LOG("Warning: Client FD ", fd, " sent DONE but was not the current candidate");
                }
                break;
            }
            case STARTADDRESS:
                if (!reserve_region(client, message, request_queue, connections)) return;
                break;
            default:
                TESSEL_LOG("Client FD ", fd, " sent invalid message: ", message.type, message.size);
                break;
        }
    }
}

void coordinate_device_access(RequestQueue& request_queue, std::atomic<bool>& device_busy, Connections& connections) {
    while (running) {
        std::shared_ptr<ClientConnection> holder;  // keeps the descriptor ours while we serve it
        {
            std::unique_lock queue_lock(queue_mutex);
            recieved_cv.wait(queue_lock, [&] { return !running || (!device_busy && !request_queue.empty()); });
            if (!running) return;
            const std::lock_guard device_lock(device_mutex);
            const int fd = request_queue.front();
            request_queue.pop_front();
            {
                const std::lock_guard lock(connections_mutex);
                const auto entry = connections.find(fd);
                if (entry != connections.end()) holder = entry->second.client;
            }
            if (!holder) continue;
            device_busy = true;
            const std::lock_guard candidate_lock(current_candidate_mutex);
            current_candidate = fd;
        }
        const int fd = holder->fd();
        if (holder->send_response(Response{0, 0, 1}) != 0) {
            TESSEL_LOG("Error sending OK to client FD ", fd, ": ", std::strerror(errno));
            clean_remove_client(holder, request_queue, connections);
            release_grant(device_busy);
            recieved_cv.notify_one();
            continue;
        }
        TESSEL_LOG("Granted device access to client FD ", fd);

        const auto holder_connected = [&] {
            const std::lock_guard lock(connections_mutex);
            return is_connected(connections, holder);
        };
        bool released = false;
        {
            std::unique_lock done_lock(done_mutex);
            released = done_cv.wait_until(done_lock, std::chrono::steady_clock::now() + kDoneDeadline,
                                          [&] { return !running || !device_busy || !holder_connected(); });
        }
        if (released) {
            TESSEL_LOG("Client FD ", fd, " released device");
            if (running && !holder_connected()) release_grant(device_busy);  // left without DONE
            continue;
        }
        TESSEL_LOG("Timeout waiting for DONE from client FD ", fd);
        clean_remove_client(holder, request_queue, connections);
        release_grant(device_busy);
        recieved_cv.notify_one();
    }
}

struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
};

// Joins the handler threads whose clients have gone, so a long-running daemon does not keep
// every finished thread's stack until shutdown. Owned by the main thread.
void reap_finished(std::list<Worker>& workers) {
    std::erase_if(workers, [](Worker& worker) {
        if (!worker.finished->load()) return false;
        worker.thread.join();
        return true;
    });
}

// The listening socket, bound and listening; -1 after logging why not.
int open_listening_socket() {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) {
        TESSEL_LOG("Error creating socket: ", std::strerror(errno));
        return -1;
    }
    sockaddr_un address{};
    // An existing file at the path is not removed: a stale socket makes the bind fail.
    if (!make_address(SOCKET_PATH, address) ||
        ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        TESSEL_LOG("Error binding socket: ", std::strerror(errno));
        ::close(listener);
        return -1;
    }
    if (::listen(listener, kListenBacklog) != 0) {
        TESSEL_LOG("Error listening on socket: ", std::strerror(errno));
        ::close(listener);
        ::unlink(SOCKET_PATH.c_str());
        return -1;
    }
    return listener;
}

}  // namespace

std::string to_hex(uint64_t value) {
    char text[19];
    std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(value));
    return text;
}

int run_daemon() {
    struct sigaction action {};
    action.sa_handler = signal_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the wait for connections returns with EINTR
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // SIGINT and SIGTERM stay blocked everywhere except inside main's wait for connections
    // (ppoll unblocks them atomically), so a signal can neither hit another thread nor slip in
    // between the loop's test of `running` and the wait.
    sigset_t stop_signals, wait_mask;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stop_signals, &wait_mask);
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGTERM);

    const int device_fd = device::open(TARVOAI_DEVICE_PATH, O_RDWR);
    if (device_fd < 0) {
        TESSEL_LOG("Failed to open Tarvo-AI Driver : errno=", errno);
        return 1;
    }
    tarvoai_data area{};
    if (device::ioctl(device_fd, TARVOAI_GET_MEMORY_AREA, &area) == -1) {
        TESSEL_LOG("Failed to get Tarvo-AI Memory Area : errno=", errno);
        device::close(device_fd);
        return 1;
    }
    reserved_memory.reset(area);
    TESSEL_LOG("Tarvo-AI Memory Area: address=", to_hex(reserved_memory.next_address()), ", size=", to_hex(area.size));

    const int listener = open_listening_socket();
    if (listener < 0) {
        device::close(device_fd);
        return 1;
    }
    TESSEL_LOG("Tessel daemon started, listening on ", SOCKET_PATH);

    // Owned by this function; the coordinator and handlers use them by reference and are all
    // joined before they go. device_busy is set only by the coordinator, cleared under
    // device_mutex (and done_mutex by DONE); atomic because the wait conditions read it under
    // other locks.
    RequestQueue request_queue;
    std::atomic<bool> device_busy{false};
    Connections connections;
    std::thread coordinator(coordinate_device_access, std::ref(request_queue), std::ref(device_busy),
                            std::ref(connections));
    std::list<Worker> workers;

    while (running) {
        pollfd waiting{listener, POLLIN, 0};
        if (::ppoll(&waiting, 1, nullptr, &wait_mask) < 0) {
            if (errno != EINTR) TESSEL_LOG("Error accepting connection: ", std::strerror(errno));
            continue;
        }
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
                TESSEL_LOG("Error accepting connection: ", std::strerror(errno));
            continue;
        }
        auto client = std::make_shared<ClientConnection>(fd);
        {
            const std::lock_guard lock(connections_mutex);
            connections.emplace(fd, ConnectionEntry{client, {}});
            TESSEL_LOG("New client connected, FD ", fd);
        }
        reap_finished(workers);
        Worker& worker = workers.emplace_back();
        worker.thread = std::thread([client = std::move(client), finished = worker.finished, &request_queue,
                                     &device_busy, &connections]() mutable {
            handle_client(client, request_queue, device_busy, connections);
            client.reset();  // the descriptor closes here unless others still hold it
            finished->store(true);
        });
    }

    TESSEL_LOG("Shutting down tessel daemon");
    {
        const std::scoped_lock lock(queue_mutex, done_mutex);
        running = 0;
        recieved_cv.notify_all();
        done_cv.notify_all();
    }
    {
        // Wakes handlers blocked reading idle connections; the daemon does not wait for clients.
        const std::lock_guard lock(connections_mutex);
        for (auto& [fd, entry] : connections) entry.client->disconnect();
    }
    coordinator.join();
    for (Worker& worker : workers) worker.thread.join();
    // Every thread has ended: dropping the table closes each remaining connection exactly once.
    connections.clear();
    request_queue.clear();
    ::unlink(SOCKET_PATH.c_str());
    ::close(listener);
    device::close(device_fd);
    return 0;
}

}  // namespace tessel
