#pragma once
// HTTP Basic logins against an htpasswd file, with a lock-out for addresses that guess: five
// failed logins from one address within a minute refuse that address for a minute, whatever it
// sends (one stderr line per lock-out, naming the address, never a user or password).
//
// Checking a bcrypt hash takes milliseconds to a tenth of a second and runs on the server's
// service thread, which then sends nothing to anyone. So an Authorization header that was
// accepted is remembered (as its SHA-256 digest, not in clear) for five minutes: a viewer's
// once-a-second polls and reconnections are not hashed again. Only new headers and failures
// cost a hash, and failures are bounded by the lock-out.
//
// One thread uses an object (the service thread); it takes the time from its caller.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "stream/htpasswd.h"

class Logins {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kFailuresBeforeLockOut = 5;
    static constexpr auto kFailureWindow = std::chrono::minutes(1);
    static constexpr auto kLockOut = std::chrono::minutes(1);
    static constexpr auto kRemembered = std::chrono::minutes(5);

    enum class Verdict {
        allowed,
        unauthorized,  // no credentials or wrong ones: 401, the client may ask its user
        locked_out,    // too many failures from this address: 429
    };

    explicit Logins(Htpasswd users) : users(std::move(users)) {}

    // A request from `address` with the Authorization header `authorization` ("" when absent).
    Verdict check(const std::string& address, std::string_view authorization, Clock::time_point now);
    // New users (a reloaded file): remembered logins are forgotten, lock-outs stay.
    void replaceUsers(Htpasswd replacement);

private:
    using Digest = std::array<unsigned char, 32>;
    struct Address {
        std::vector<Clock::time_point> failures;  // within the last window
        Clock::time_point locked_until{};
    };

    bool credentialsValid(std::string_view authorization) const;
    // Counts a failure; true when it starts a lock-out.
    bool recordFailure(const std::string& address, Clock::time_point now);
    // Drops what has expired, so hostile clients cannot grow the maps without bound.
    void forgetExpired(Clock::time_point now);

    Htpasswd users;
    std::map<Digest, Clock::time_point> accepted;  // digest of an accepted header -> until when
    std::map<std::string, Address> addresses;
};
