#pragma once
// A hand-over between pipeline threads wakes the thread it hands to, instead of that thread looking
// at the hand-over flag every millisecond: a waiting thread costs nothing until its frame comes.
//
// The flag itself stays what it is (an atomic with its acquire/release protocol, app_state.h); the
// doorbell only wakes. The thread that sets a flag rings the flag's doorbell afterwards; the
// thread that waits passes a test of the flag. stop() wakes every waiter for good, for the
// shutdown. Any thread may ring or stop; one or more may wait.

#include <chrono>
#include <condition_variable>
#include <mutex>

class Doorbell {
public:
    // Returns once ready() holds, the doorbell was stopped, or `longest` has passed, whichever
    // comes first: the caller checks its own conditions again either way. ready() runs under the
    // doorbell's lock and must only read (an atomic load), never ring or stop.
    template <class Ready>
    void wait(Ready ready, std::chrono::milliseconds longest) {
        std::unique_lock lock(mutex_);
        woken_.wait_for(lock, longest, [&] { return stopped_ || ready(); });
    }

    // After the flag a waiter tests was set: wakes the waiters.
    void ring();

    // Wakes every waiter, and every later wait returns at once.
    void stop();

private:
    std::mutex mutex_;
    std::condition_variable woken_;
    bool stopped_ = false;  // under mutex_
};
