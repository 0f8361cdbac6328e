#include "tessel_daemon/turns.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tessel_daemon/daemon_log.h"

namespace tessel {

// Each step below logs into a batch declared after its lock: the batch is written when the step
// ends, before the lock is let go (so the log keeps the true order) and after any grant went out
// (so the grantee does not wait for the daemon's log).

void Turns::request(const std::shared_ptr<ClientConnection>& client) {
    const std::lock_guard lock(mutex_);
    LogBatch log;
    TESSEL_LOG_TO(log, "Client FD ", client->fd(), " sent REQUEST");
    // A client already forgotten must not be queued: nobody would take it out again.
    if (client->cleaned_up()) return;
    waiting_.push_back(client);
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
    std::erase(waiting_, client);
    log.write();  // forget_regions_ logs directly
    forget_regions_(client);
    return true;
}

// Grants the turn, which nobody holds, to the first waiting client that can still be told.
void Turns::grant_next(LogBatch& log) {
    while (!stopping_ && !waiting_.empty()) {
        std::shared_ptr<ClientConnection> next = std::move(waiting_.front());
        waiting_.pop_front();
        if (next->send_response(Response{0, 0, 1}) == 0) {
            TESSEL_LOG_TO(log, "Granted device access to client FD ", next->fd());
            holder_ = std::move(next);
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

}  // namespace tessel
