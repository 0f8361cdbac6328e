/*
 * Decides whether a request's Basic credentials are let in, and limits how often an address may
 * fail. check goes from cheap to costly: lock-out, missing header, remembered digest, and only
 * then the password hash. A success feeds the accepted map, a failure the address's record, and
 * both maps are swept at the start of check. Times given to check must not run backwards.
 */
#include "stream/logins.h"

#include <libwebsockets.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <strings.h>

namespace {

// More entries than this trigger a sweep of expired ones.
constexpr std::size_t kSweepAbove = 1024;

std::array<unsigned char, 32> digest_of(std::string_view text) {
    std::array<unsigned char, 32> digest{};
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
    return digest;
}

}  // namespace

Logins::Verdict Logins::check(const std::string& address, std::string_view authorization, Clock::time_point now) {
    forgetExpired(now);
    // Tested before the remembered logins, so a lock-out also holds for a header that was accepted
    // earlier.
    if (const auto known = addresses.find(address); known != addresses.end() && known->second.locked_until > now) {
        return Verdict::locked_out;
    }
    if (authorization.empty()) return Verdict::unauthorized;  // a first request: not a guess
    const Digest digest = digest_of(authorization);
    // A hit does not extend the time: a header accepted at minute 0 is hashed again from minute 5
    // on, however often it was used.
    if (const auto remembered = accepted.find(digest); remembered != accepted.end() && remembered->second > now) {
        return Verdict::allowed;
    }
    if (credentialsValid(authorization)) {
        // Assignment also renews an expired entry that no sweep has removed yet.
        accepted[digest] = now + kRemembered;
        return Verdict::allowed;
    }
    // The failure that completes the count is itself answered with locked_out.
    if (recordFailure(address, now)) {
        std::fprintf(stderr, "[WARN] %s locked out for %lld s after %d failed logins\n", address.c_str(),
                     static_cast<long long>(std::chrono::seconds(kLockOut).count()), kFailuresBeforeLockOut);
        return Verdict::locked_out;
    }
    return Verdict::unauthorized;
}

void Logins::replaceUsers(Htpasswd replacement) {
    users = std::move(replacement);
    // Without this, a removed user or an old password would still be let in until its digest
    // expired.
    accepted.clear();
}

bool Logins::credentialsValid(std::string_view authorization) const {
    constexpr std::string_view kScheme = "Basic ";
    // The size test comes first because strncasecmp reads six characters and the view need not end
    // in a NUL. The scheme name matches in either case.
    if (authorization.size() <= kScheme.size() ||
        strncasecmp(authorization.data(), kScheme.data(), kScheme.size()) != 0) {
        return false;
    }
    std::string_view encoded = authorization.substr(kScheme.size());
    while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
    // Base64 turns four characters into at most three bytes, so the encoded length is room enough.
    std::string decoded(encoded.size(), '\0');
    const int size = lws_b64_decode_string_len(encoded.data(), static_cast<int>(encoded.size()), decoded.data(),
                                               static_cast<int>(decoded.size()));
    if (size <= 0) return false;
    decoded.resize(static_cast<std::size_t>(size));
    // The first colon separates: "bob:a:b" is user "bob" with password "a:b".
    const std::size_t colon = decoded.find(':');
    if (colon == std::string::npos) return false;
    const bool valid =
        users.verify(std::string_view(decoded).substr(0, colon), std::string_view(decoded).substr(colon + 1));
    OPENSSL_cleanse(decoded.data(), decoded.size());  // the password in clear goes no further
    return valid;
}

bool Logins::recordFailure(const std::string& address, Clock::time_point now) {
    Address& record = addresses[address];
    // Failures at 0, 10, 20 and 30 s followed by one at 65 s leave four, as the first is over a
    // minute old; a fifth at 40 s would have locked the address until 100 s.
    std::erase_if(record.failures, [&](Clock::time_point at) { return at <= now - kFailureWindow; });
    record.failures.push_back(now);
    if (static_cast<int>(record.failures.size()) < kFailuresBeforeLockOut) return false;
    record.failures.clear();
    record.locked_until = now + kLockOut;
    return true;
}

void Logins::forgetExpired(Clock::time_point now) {
    // Small maps keep their expired entries, which is why check compares the times itself.
    if (accepted.size() > kSweepAbove) std::erase_if(accepted, [&](const auto& entry) { return entry.second <= now; });
    if (addresses.size() > kSweepAbove) {
        std::erase_if(addresses, [&](const auto& entry) {
            const Address& a = entry.second;
            // Failures are appended in time order, so the last is the newest, and the record goes
            // only once that one and the lock-out have both run out.
            return a.locked_until <= now && (a.failures.empty() || a.failures.back() <= now - kFailureWindow);
        });
    }
}
