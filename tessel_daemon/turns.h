// The accelerator's turns: one holder at a time, granted in the order of the requests, taken
// back on DONE, when the holder leaves, or 5 seconds after the grant.
//
// Who grants. There is no coordinator thread between a client and its grant: whichever thread
// ends a turn, or finds the accelerator free, makes the next grant itself, under `mutex_`:
//  - a client's handler thread, on its REQUEST while nobody holds the turn: the grant goes out
//    on that same thread, so a turn on a free accelerator crosses threads no more often than a
//    plain socket ping-pong (client -> handler -> client -> handler);
//  - a client's handler thread, on its DONE or when it finds its client gone: the next waiting
//    client is granted from there, without waking anyone else on the daemon's side;
//  - the deadline thread (watch_deadlines), when a holder has let 5 s pass without DONE.
// The deadline thread wakes only at a deadline, when a turn starts after an idle spell, and at
// shutdown; never once per turn.
//
// Who owns what:
//  - waiting_, holder_, holder_repeat_noted_, deadline_, watcher_idle_ and stopping_ are guarded
//    by mutex_;
//  - a client has at most one pending request: while it waits or holds the turn, a further
//    REQUEST is not queued (a flooding client would otherwise fill memory and hold the
//    accelerator once per record). The first such REQUEST in each state, waiting or holding, is
//    logged with a warning; the rest are not, so a flood costs the log two lines per turn;
//  - a client is forgotten (its clean-up claimed, its conversation ended, its waiting requests
//    dropped, its regions given back) under mutex_, exactly once, by whichever of its handler,
//    a failed grant and the deadline thread sees its end first;
//  - every log line that tells the history of the queue and of the turn (REQUEST, DONE, grant,
//    failed grant, release, time-out, clean-up) is written under mutex_, so the log shows that
//    history in its true order; a step's lines go out together once its grant has gone out.
// Lock order: mutex_ first, then whatever forget_regions takes, then a connection's send lock.
//
// Defined in tessel.cpp, as the rest of the daemon: every line of its log names that one file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "tessel_daemon/client_connection.h"
#include "tessel_daemon/daemon_log.h"

namespace tessel {

class Turns {
public:
    // Gives back the regions of a client that is being forgotten; called under mutex_.
    using ForgetRegions = std::function<void(const std::shared_ptr<ClientConnection>&)>;

    static constexpr auto kDoneDeadline = std::chrono::seconds(5);

    explicit Turns(ForgetRegions forget_regions) : forget_regions_(std::move(forget_regions)) {}

    // The client asks for the accelerator: it waits behind the earlier requests, and is granted
    // at once, on the calling thread, when nobody holds the turn. Ignored while the client
    // already waits or holds the turn.
    void request(const std::shared_ptr<ClientConnection>& client);
    // The client gives the accelerator back; the next waiting client is granted on this thread.
    void done(const std::shared_ptr<ClientConnection>& client);
    // The client has gone (or could not be answered): forgets it, and passes its turn on if it
    // held one.
    void leave(const std::shared_ptr<ClientConnection>& client);

    // The deadline thread's whole life: takes back turns held for more than kDoneDeadline,
    // until stop().
    void watch_deadlines();
    // No grant after this; the deadline thread returns.
    void stop();

private:
    using Clock = std::chrono::steady_clock;

    // All under mutex_, logging into the caller's batch.
    bool forget(const std::shared_ptr<ClientConnection>& client, LogBatch& log);
    void grant_next(LogBatch& log);
    void take_back_expired_turn(LogBatch& log);

    const ForgetRegions forget_regions_;
    std::mutex mutex_;
    std::condition_variable watcher_wake_;  // a turn started while the deadline thread was idle, or stop()
    struct Waiting {
        std::shared_ptr<ClientConnection> client;
        bool repeat_noted = false;  // a repeated REQUEST has been logged while it waits
    };
    // At most one entry per client not forgotten yet, never the holder; nobody waits while the
    // turn is free, except after stop().
    std::deque<Waiting> waiting_;
    std::shared_ptr<ClientConnection> holder_;  // the client whose grant went out; empty when free
    bool holder_repeat_noted_ = false;          // a repeated REQUEST has been logged while it holds
    Clock::time_point deadline_;                // when holder_'s turn is taken back
    bool watcher_idle_ = false;                 // the deadline thread waits for a turn to start
    bool stopping_ = false;
};

}  // namespace tessel
