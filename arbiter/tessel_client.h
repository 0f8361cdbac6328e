// The application's side of the arbitration protocol: one connection to tessel_daemon, through
// which the application obtains its accelerator memory region and takes its turns.
//
// One instance is shared by the application's threads, but the protocol allows one outstanding
// request per connection, so callers use it from one thread at a time; the class takes no lock.
//
// Losing the daemon. The connection counts as lost when a send or a receive on it fails or the
// daemon ends the stream (the daemon ended, crashed, or took back a turn that was held for more
// than 5 s without DONE, which it does by closing the connection). At that moment, and only then,
// the client prints the failing call's usual message(s) and the one line
//     "[TesselClient] Lost the connection to the daemon at <socket path>"
// on standard error, closes the descriptor and sets `sock` to -1; daemon_lost() turns true.
// From then on every call fails at once and prints nothing (connectToDaemon excepted: it still
// reports why it fails, see there), until try_reconnect() succeeds.
//
// Rejoining, for the application (about once a second while daemon_lost()):
//     if (client.try_reconnect()) {
//         auto [runtime, pre] = client.requestStartAndPreAddress(size, pre_size);  // a fresh region
//         ... reload the model and the pre-processing bundle there, under a granted turn ...
//     }
// A new daemon knows nothing of the old region or turn: the application must not touch the
// accelerator again before it has a new region and a granted turn. (A daemon that crashed leaves
// its socket file behind and a new one cannot bind over it: whoever restarts it removes it.)
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "arbiter/tessel_protocol.h"

// How a request for the accelerator ended (what sendRequest reports).
enum class TurnOutcome {
    kGranted,       // the caller holds the accelerator and must send DONE within 5 s
    kRefused,       // the daemon answered without a grant; the connection stays
    kLost,          // the connection ended during this request (now disconnected, see above)
    kNotConnected,  // there was no connection, nothing was sent
};

// The answer to sendRequest. Converts to true only for a granted turn: the accelerator may be
// used, and DONE is owed, exactly then.
struct TurnResult {
    TurnOutcome outcome;
    bool granted() const { return outcome == TurnOutcome::kGranted; }
    explicit operator bool() const { return granted(); }
};

class TesselClient {
public:
    explicit TesselClient(const std::string& socket_path = tessel::socket_path());
    ~TesselClient();
    TesselClient(const TesselClient&) = delete;
    TesselClient& operator=(const TesselClient&) = delete;

    // Connects to the daemon's socket; callers call it only while sock is -1. Reports one line per
    // change of state on standard error, not one per attempt, so that it may be retried every
    // frame: a failure prints "[TesselClient] <call>: <strerror>" (plus "[TesselClient] Socket
    // not found: <path>" when the call is stat) unless the previous attempt failed the same way;
    // a success after failures prints "[TesselClient] Connected to the daemon at <path>" on
    // standard output. A first attempt that succeeds prints nothing.
    bool connectToDaemon();
    // Reserves a region: (runtime address, pre-runtime address), or (0, 0) on any failure (a
    // refusal keeps the connection; a failed send or receive loses it).
    std::pair<uint64_t, uint64_t> requestStartAndPreAddress(uint64_t size, uint64_t preruntime_size);
    // Blocks until the daemon grants the accelerator or the connection ends. Prints, as before:
    // with no connection ever made "[TesselClient] Failed to send request access"; on a refusal
    // "[TesselClient] Failed to receive response for request access"; nothing after a loss.
    TurnResult sendRequest();
    // Sends one record (the application's DONE) and reads nothing back; false when not connected
    // (silently) or when the send failed (the connection is then lost).
    bool sendMessage(const Message& message);

    // True after a connection was lost, until try_reconnect succeeds (a client that never had a
    // daemon is not "lost").
    bool daemon_lost() const { return lost_; }
    // One quiet attempt to connect while sock is -1: never blocks (a daemon that cannot accept
    // now counts as not there) and prints nothing when it fails. On success prints
    // "[TesselClient] Connected to the daemon at <socket path>" on standard output, sets
    // `connected`, clears daemon_lost() and returns true; the caller then asks for a fresh region
    // with requestStartAndPreAddress. Returns true at once when already connected. Meant to be
    // called about once a second; each call costs one socket and one connect.
    bool try_reconnect();

    std::string socket_path;
    int sock;        // -1 while not connected; the application tests it directly
    bool connected;  // set by every successful connection, never cleared

private:
    // The connection ended: prints the lost line once, closes the descriptor, sock = -1.
    void lose_connection();
    // connectToDaemon's failure lines, printed only when `failed_call` and `error` differ from the
    // last failure printed.
    void report_connect_failure(const char* failed_call, int error);
    // State of a connection just made.
    void joined();
    void announce_connection() const;

    bool lost_ = false;
    // "<call>: <strerror>" of the last connectToDaemon failure printed; empty after a connection.
    std::string last_failure_;
};
