#include "tessel_daemon/turns.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tessel_daemon/daemon_log.h"

namespace tessel {

void Turns::request(const std::shared_ptr<ClientConnection>& client) {
    const std::lock_guard lock(mutex_);
    TESSEL_LOG("Client FD ", client->fd(), " sent REQUEST");
    // A client already forgotten must not be queued: nobody would take it out again.
    if (client->cleaned_up()) return;
    waiting_.push_back(client);
    if (!holder_) grant_next();
}

void Turns::done(const std::shared_ptr<ClientConnection>& client) {
    const int fd = client->fd();
    TESSEL_LOG("Client FD ", fd, " sent DONE");
    const std::lock_guard lock(mutex_);
    if (holder_ != client) {
        TESSEL_LOG("Warning: Client FD ", fd, " sent DONE but was not the current candidate");
        return;
    }
    TESSEL_LOG("Client FD ", fd, " released device");
    holder_.reset();
    grant_next();
}

void Turns::leave(const std::shared_ptr<ClientConnection>& client) {
    const std::lock_guard lock(mutex_);
    if (!forget(client) || holder_ != client) return;
    // A holder that left passes the turn at once.
    TESSEL_LOG("Client FD ", client->fd(), " released device");
    holder_.reset();
    grant_next();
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
            take_back_expired_turn();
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
bool Turns::forget(const std::shared_ptr<ClientConnection>& client) {
    if (!client->claim_clean_up()) return false;
    TESSEL_LOG("Cleaning up client FD ", client->fd());
    client->disconnect();
    std::erase(waiting_, client);
    forget_regions_(client);
    return true;
}

// Grants the turn, which nobody holds, to the first waiting client that can still be told.
void Turns::grant_next() {
    while (!stopping_ && !waiting_.empty()) {
        std::shared_ptr<ClientConnection> next = std::move(waiting_.front());
        waiting_.pop_front();
        if (next->send_response(Response{0, 0, 1}) == 0) {
            TESSEL_LOG("Granted device access to client FD ", next->fd());
            holder_ = std::move(next);
            deadline_ = Clock::now() + kDoneDeadline;
            if (watcher_idle_) watcher_wake_.notify_one();
            return;
        }
        const int error = errno;
        TESSEL_LOG("Error sending OK to client FD ", next->fd(), ": ", std::strerror(error));
        forget(next);
    }
}

void Turns::take_back_expired_turn() {
    const std::shared_ptr<ClientConnection> expired = std::move(holder_);
    holder_.reset();
    TESSEL_LOG("Timeout waiting for DONE from client FD ", expired->fd());
    forget(expired);
    grant_next();
}

}  // namespace tessel
