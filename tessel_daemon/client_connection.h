// One accepted client connection of the daemon.
//
// The object owns the descriptor and closes it when the last owner lets go: the connections
// table, the client's handler thread, and the turns (each waiting request, and the turn while
// the client holds it) each hold a reference. So no thread ever reads from, sends to or cleans
// up a descriptor number that a later accept has already reused for another client.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "arbiter/record_io.h"
#include "arbiter/tessel_protocol.h"

namespace tessel {

class ClientConnection {
public:
    explicit ClientConnection(int fd) : fd_(fd) {}
    ~ClientConnection() { ::close(fd_); }
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    int fd() const { return fd_; }

    // Sends one whole Response; 0, or -1 with errno. The client's own handler (region answers,
    // grants on a free accelerator) and whichever thread passes the turn on to it (another
    // client's handler, the deadline thread) may both send to one client, so records are
    // serialised by send_mutex_. MSG_DONTWAIT: a client that does not read its answers fails the send instead
    // of blocking the daemon with a lock held; a client that follows the protocol always has room.
    int send_response(const Response& response) {
        const std::lock_guard lock(send_mutex_);
        return send_record(fd_, &response, sizeof response, MSG_DONTWAIT);
    }

    // Ends the conversation without releasing the descriptor: a read blocked in the handler
    // returns, the peer sees the end, and the number stays ours until the last owner closes it.
    void disconnect() { ::shutdown(fd_, SHUT_RDWR); }

    // True for the first caller only: the one that cleans the client up. Claimed under the turns'
    // lock, so a client that was claimed is never queued or granted afterwards.
    bool claim_clean_up() { return !cleaned_.exchange(true); }
    bool cleaned_up() const { return cleaned_.load(); }

private:
    const int fd_;
    std::mutex send_mutex_;  // guards writes of whole records to fd_
    std::atomic<bool> cleaned_{false};
};

}  // namespace tessel
