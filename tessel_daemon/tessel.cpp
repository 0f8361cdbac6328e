#include "tessel_daemon/tessel.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "apps/tarvoai_driver.h"
#include "arbiter/tessel_protocol.h"
#include "platform/device/device.h"
#include "tessel_daemon/client_connection.h"
#include "tessel_daemon/daemon_log.h"
#include "tessel_daemon/region_map.h"
#include "tessel_daemon/turns.h"

namespace tessel {
namespace {

constexpr int kListenBacklog = 10;
// How long the accept loop waits before it tries again when accept failed for lack of
// descriptors or memory: the pending connection keeps the listener readable, so waiting for it
// would spin.
constexpr timespec kAcceptRetry{0, 200'000'000};

struct Region {
    uint64_t start;
    uint64_t size;
};

// What the daemon knows about one connected client. A client counts as connected exactly while
// its descriptor is a key of `connections`.
struct ConnectionEntry {
    std::shared_ptr<ClientConnection> client;
    std::optional<Region> region;  // the one region reserved on this connection, given back on leaving
    // Refusals a client can repeat at will are logged the first time only.
    bool repeat_refusal_logged = false;  // STARTADDRESS while holding a region
    bool empty_refusal_logged = false;   // STARTADDRESS of size 0
};

using Connections = std::unordered_map<int, ConnectionEntry>;

// Threads: main accepts connections (serving at most kMaxClients at once, closing the others at
// once) and shuts down; one handler thread per served client reads that client's records and,
// through Turns, grants and passes turns itself; the deadline thread takes back turns held too
// long. turns.h tells who owns the turn's state; the rest is here.
//
// The area, the reservation cursor and the released ranges. Guarded by reserved_memory_mutex.
RegionMap reserved_memory;
// Cleared by signal_handler; read by every thread.
std::atomic<int> running{1};
static_assert(std::atomic<int>::is_always_lock_free);
const std::string SOCKET_PATH = socket_path();

std::mutex connections_mutex;      // connections (and the regions recorded in it); after the turns' lock
std::mutex reserved_memory_mutex;  // reserved_memory; after connections_mutex

extern "C" void signal_handler(int) {
    running = 0;
}

// Gives back every region of a client that is being forgotten, and drops it from the table.
// Called by Turns under its lock, so that a clean-up is one step in the log's history.
void give_back_regions(const std::shared_ptr<ClientConnection>& client, Connections& connections) {
    const std::scoped_lock lock(connections_mutex, reserved_memory_mutex);
    const auto entry = connections.find(client->fd());
    if (entry != connections.end() && entry->second.client == client) {
        if (const auto& region = entry->second.region) reserved_memory.give_back(region->start, region->size);
        connections.erase(entry);
    }
    TESSEL_LOG("Reserved memory recalculated: address=", to_hex(reserved_memory.next_address()));
}

// STARTADDRESS: reserve a region and answer with it, or refuse with the all-zero record. A
// connection holds at most one region, and a region is never empty: STARTADDRESS while the
// connection holds one, or of size 0, is refused and reserves nothing.
// Returns false when the answer could not be sent (the client has then been cleaned up).
bool reserve_region(const std::shared_ptr<ClientConnection>& client, const Message& message, Turns& turns,
                    Connections& connections) {
    const int fd = client->fd();
    const auto log_message = [&] {
        TESSEL_LOG("Client FD ", fd, " sent STARTADDRESS with size ", message.size, " preruntime ",
                   message.preruntime_size);
    };
    int send_error = 0;
    {
        // Both locks for the whole step, so a region is recorded for its client in the same step
        // that takes it: a clean-up can never miss a region and leak it.
        const std::scoped_lock lock(connections_mutex, reserved_memory_mutex);
        const auto entry = connections.find(fd);
        if (entry == connections.end() || entry->second.client != client) return false;  // already gone
        ConnectionEntry& connection = entry->second;
        const auto refuse = [&](bool& logged, const char* reason) {
            if (!logged) {
                log_message();
                TESSEL_LOG("Warning: Client FD ", fd, reason, ", rejecting; further ones not logged");
                logged = true;
            }
            if (client->send_response(Response{0, 0, 0}) != 0) send_error = errno;
        };
        if (connection.region) {
            refuse(connection.repeat_refusal_logged, " sent STARTADDRESS while it holds a region");
        } else if (message.size == 0) {
            refuse(connection.empty_refusal_logged, " requested an empty region");
        } else if (const auto start = reserved_memory.find(message.size); !start) {
            log_message();
            TESSEL_LOG("Client FD ", fd, " requested too much memory, rejecting");
            if (client->send_response(Response{0, 0, 0}) != 0) send_error = errno;
        } else {
            log_message();
            uint64_t pre = *start + message.size;
            if (message.preruntime_size != 0 && message.size >= message.preruntime_size)
                pre = *start + message.size - message.preruntime_size;
            if (client->send_response(Response{*start, pre, 1}) != 0) {
                send_error = errno;
            } else {
                // Taken only once the answer went out: a failed answer reserves nothing.
                reserved_memory.take(*start, message.size);
                connection.region = Region{*start, message.size};
                TESSEL_LOG("Reserved memory updated: address=", to_hex(reserved_memory.next_address()));
            }
        }
    }
    if (send_error == 0) return true;
    TESSEL_LOG("Error sending response to client FD ", fd, ": ", std::strerror(send_error));
    turns.leave(client);
    return false;
}

void handle_client(const std::shared_ptr<ClientConnection>& client, Turns& turns, Connections& connections) {
    const int fd = client->fd();
    TESSEL_LOG("Handling client FD ", fd);
    while (running) {
        Message message{};
        if (recv_record(fd, &message, sizeof message) != 0) {
            // At shutdown the connection is left for main to close.
            if (running) turns.leave(client);
            return;
        }
        switch (message.type) {
            case REQUEST:
                turns.request(client);
                break;
            case DONE:
                turns.done(client);
                break;
            case STARTADDRESS:
                if (!reserve_region(client, message, turns, connections)) return;
                break;
            default:
                TESSEL_LOG("Client FD ", fd, " sent invalid message: ", message.type, message.size);
                break;
        }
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

// The group that may connect: TESSEL_SOCKET_GROUP's, or the process's own when it is unset or
// empty; nothing after logging why not.
std::optional<gid_t> socket_group() {
    const char* name = std::getenv("TESSEL_SOCKET_GROUP");
    if (!name || !*name) return ::getegid();
    std::vector<char> buffer(1024);
    group entry{};
    group* found = nullptr;
    int error;
    while ((error = ::getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (found) return entry.gr_gid;
    if (error != 0)
        TESSEL_LOG("Error looking up group ", name, " of TESSEL_SOCKET_GROUP: ", std::strerror(error));
    else
        TESSEL_LOG("Unknown group in TESSEL_SOCKET_GROUP: ", name);
    return std::nullopt;
}

// The listening socket, bound and listening, mode kSocketMode and owned by `group`; -1 after
// logging why not.
int open_listening_socket(gid_t group) {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) {
        TESSEL_LOG("Error creating socket: ", std::strerror(errno));
        return -1;
    }
    sockaddr_un address{};
    // An existing file at the path is not removed: a stale socket makes the bind fail.
    // The file is created for the owner alone, so nobody outside the group can connect before
    // its group and mode are set. (The umask is the process's; no other thread creates files yet.)
    const mode_t umask_before = ::umask(0177);
    const bool bound = make_address(SOCKET_PATH, address) &&
                       ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const int bind_error = errno;
    ::umask(umask_before);
    if (!bound) {
        TESSEL_LOG("Error binding socket: ", std::strerror(bind_error));
        ::close(listener);
        return -1;
    }
    if (::chown(SOCKET_PATH.c_str(), static_cast<uid_t>(-1), group) != 0 ||
        ::chmod(SOCKET_PATH.c_str(), kSocketMode) != 0) {
        TESSEL_LOG("Error setting the socket's group ", group, " and mode: ", std::strerror(errno));
        ::close(listener);
        ::unlink(SOCKET_PATH.c_str());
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

// accept() failing for lack of descriptors or memory: a lasting condition that clears when
// clients leave (or the system recovers), rather than a fault of one connection.
bool lacks_resources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// What the accept loop could not do, logged when it starts and when it ends rather than once per
// pass. Owned by the main thread.
class AcceptTrouble {
public:
    // Waiting for or accepting a connection failed for lack of resources.
    void failed(int error) {
        if (error == failing_) return;
        failing_ = error;
        TESSEL_LOG("Error accepting connection: ", std::strerror(error));
    }
    // A connection came over the limit and was closed.
    void refused() {
        if (refused_++ == 0)
            TESSEL_LOG("Too many clients (", kMaxClients, " connected): new connections are closed until one leaves");
    }
    // A connection was accepted and served.
    void admitted() {
        if (failing_ != 0) TESSEL_LOG("Accepting connections again");
        if (refused_ != 0) TESSEL_LOG("Serving new clients again; ", refused_, " connections were closed at the limit");
        failing_ = 0;
        refused_ = 0;
    }

private:
    int failing_ = 0;          // the errno accept fails with, 0 while it works
    std::size_t refused_ = 0;  // connections closed since the limit was reached
};

}  // namespace

// ---- Turns (turns.h): defined here, so that every line of the daemon's log names this one file.

// Each step below logs into a batch declared after its lock: the batch is written when the step
// ends, before the lock is let go (so the log keeps the true order) and after any grant went out
// (so the grantee does not wait for the daemon's log).

void Turns::request(const std::shared_ptr<ClientConnection>& client) {
    const int fd = client->fd();
    const std::lock_guard lock(mutex_);
    LogBatch log;
    // A client with a request pending is not queued again; only its first repeat in each state
    // is logged.
    bool* repeat_noted = holder_ == client ? &holder_repeat_noted_ : nullptr;
    const auto waiting = std::ranges::find(waiting_, client, &Waiting::client);
    if (waiting != waiting_.end()) repeat_noted = &waiting->repeat_noted;
    if (repeat_noted) {
        if (*repeat_noted) return;
        *repeat_noted = true;
        TESSEL_LOG_TO(log, "Client FD ", fd, " sent REQUEST");
        TESSEL_LOG_TO(log, "Warning: Client FD ", fd, " sent REQUEST while ",
                      holder_ == client ? "holding the device" : "waiting for the device",
                      "; not queued again, further repeats not logged");
        return;
    }
    TESSEL_LOG_TO(log, "Client FD ", fd, " sent REQUEST");
    // A client already forgotten must not be queued: nobody would take it out again.
    if (client->cleaned_up()) return;
    waiting_.push_back(Waiting{client});
    if (!holder_) grant_next(log);
}

void Turns::done(const std::shared_ptr<ClientConnection>& client) {
    const int fd = client->fd();
    const std::lock_guard lock(mutex_);
    LogBatch log;
    TESSEL_LOG_TO(log, "Client FD ", fd, " sent DONE");
    if (holder_ != client) {
        TESSEL_LOG_TO(log, "Warning: Client FD ", fd, " sent DONE but was not the current candidate");
        return;
    }
    TESSEL_LOG_TO(log, "Client FD ", fd, " released device");
    holder_.reset();
    grant_next(log);
}

void Turns::leave(const std::shared_ptr<ClientConnection>& client) {
    const std::lock_guard lock(mutex_);
    LogBatch log;
    if (!forget(client, log) || holder_ != client) return;
    // A holder that left passes the turn at once.
    TESSEL_LOG_TO(log, "Client FD ", client->fd(), " released device");
    holder_.reset();
    grant_next(log);
}

void Turns::watch_deadlines() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!holder_) {
            watcher_idle_ = true;
            watcher_wake_.wait(lock);
            watcher_idle_ = false;
        } else if (const auto deadline = deadline_; Clock::now() < deadline) {
            // A later turn only moves the deadline further away: it is looked at again on waking.
            watcher_wake_.wait_until(lock, deadline);
        } else {
            LogBatch log;
            take_back_expired_turn(log);
        }
    }
    if (holder_) TESSEL_LOG("Client FD ", holder_->fd(), " released device");
}

void Turns::stop() {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    watcher_wake_.notify_all();
}

// Forgets a client once, whoever notices first that it is gone. The descriptor itself is closed
// by its last owner, so no number is reused while anyone here still refers to it.
bool Turns::forget(const std::shared_ptr<ClientConnection>& client, LogBatch& log) {
    if (!client->claim_clean_up()) return false;
    TESSEL_LOG_TO(log, "Cleaning up client FD ", client->fd());
    client->disconnect();
    std::erase_if(waiting_, [&client](const Waiting& waiting) { return waiting.client == client; });
    log.write();  // forget_regions_ logs directly
    forget_regions_(client);
    return true;
}

// Grants the turn, which nobody holds, to the first waiting client that can still be told.
void Turns::grant_next(LogBatch& log) {
    while (!stopping_ && !waiting_.empty()) {
        std::shared_ptr<ClientConnection> next = std::move(waiting_.front().client);
        waiting_.pop_front();
        if (next->send_response(Response{0, 0, 1}) == 0) {
            TESSEL_LOG_TO(log, "Granted device access to client FD ", next->fd());
            holder_ = std::move(next);
            holder_repeat_noted_ = false;
            deadline_ = Clock::now() + kDoneDeadline;
            if (watcher_idle_) watcher_wake_.notify_one();
            return;
        }
        const int error = errno;
        TESSEL_LOG_TO(log, "Error sending OK to client FD ", next->fd(), ": ", std::strerror(error));
        forget(next, log);
    }
}

void Turns::take_back_expired_turn(LogBatch& log) {
    const std::shared_ptr<ClientConnection> expired = std::move(holder_);
    holder_.reset();
    TESSEL_LOG_TO(log, "Timeout waiting for DONE from client FD ", expired->fd());
    forget(expired, log);
    grant_next(log);
}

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

    const std::optional<gid_t> group = socket_group();
    if (!group) return 1;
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

    const int listener = open_listening_socket(*group);
    if (listener < 0) {
        device::close(device_fd);
        return 1;
    }
    TESSEL_LOG("Tessel daemon started, listening on ", SOCKET_PATH);

    // Owned by this function; the deadline thread and the handlers use them by reference and are
    // all joined before they go.
    Connections connections;
    Turns turns(
        [&connections](const std::shared_ptr<ClientConnection>& client) { give_back_regions(client, connections); });
    std::thread deadline_watcher(&Turns::watch_deadlines, &turns);
    std::list<Worker> workers;

    AcceptTrouble trouble;
    bool backing_off = false;
    while (running) {
        if (backing_off) {
            // A pause (or a signal) instead of the listener, which stays readable meanwhile.
            ::ppoll(nullptr, 0, &kAcceptRetry, &wait_mask);
            backing_off = false;
            continue;
        }
        pollfd waiting{listener, POLLIN, 0};
        if (::ppoll(&waiting, 1, nullptr, &wait_mask) < 0) {
            if (errno != EINTR) {
                trouble.failed(errno);
                backing_off = true;
            }
            continue;
        }
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (lacks_resources(error)) {
                trouble.failed(error);
                backing_off = true;
            } else if (error != EINTR && error != EAGAIN && error != EWOULDBLOCK) {
                TESSEL_LOG("Error accepting connection: ", std::strerror(error));
            }
            continue;
        }
        auto client = std::make_shared<ClientConnection>(fd);
        reap_finished(workers);
        {
            const std::lock_guard lock(connections_mutex);
            // Counted in the table, which a client leaves in the step that forgets it: its
            // handler thread ends right after, so threads and descriptors stay bounded too.
            if (connections.size() >= kMaxClients) {
                trouble.refused();
                continue;  // `client` closes the connection
            }
            trouble.admitted();
            connections.emplace(fd, ConnectionEntry{client, {}});
            TESSEL_LOG("New client connected, FD ", fd);
        }
        Worker& worker = workers.emplace_back();
        worker.thread =
            std::thread([client = std::move(client), finished = worker.finished, &turns, &connections]() mutable {
                handle_client(client, turns, connections);
                client.reset();  // the descriptor closes here unless others still hold it
                finished->store(true);
            });
    }

    TESSEL_LOG("Shutting down tessel daemon");
    turns.stop();
    {
        // Wakes handlers blocked reading idle connections; the daemon does not wait for clients.
        const std::lock_guard lock(connections_mutex);
        for (auto& [fd, entry] : connections) entry.client->disconnect();
    }
    deadline_watcher.join();
    for (Worker& worker : workers) worker.thread.join();
    // Every thread has ended: dropping the table (and, with `turns`, the waiting requests) closes
    // each remaining connection exactly once.
    connections.clear();
    ::unlink(SOCKET_PATH.c_str());
    ::close(listener);
    device::close(device_fd);
    return 0;
}

}  // namespace tessel
