/*
 * Reads user and hash pairs from htpasswd text and checks passwords against them with crypt. load
 * reads the file and hands its text to parse, which keeps the entries whose hash kind is accepted
 * and fails unless at least one remains. verify relies on that: it needs a non-empty list to have
 * a hash to compute for an unknown user.
 */
#include "stream/htpasswd.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <sstream>

#include "text/fail.h"

namespace {

constexpr std::array<std::string_view, 4> kAcceptedPrefixes = {"$2y$", "$2b$", "$6$", "$5$"};

// Looks at the prefix only; a malformed remainder is still loaded and shows up in verify as a hash
// that does not match.
bool accepted_hash(std::string_view hash) {
    return std::any_of(kAcceptedPrefixes.begin(), kAcceptedPrefixes.end(),
                       [&](std::string_view prefix) { return hash.starts_with(prefix); });
}

}  // namespace

std::optional<Htpasswd> Htpasswd::load(const std::string& path, std::string* problem,
                                       std::vector<std::string>* refused) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    // An empty file ends here too, because inserting no characters sets the stream's fail bit.
    if (!file || !(text << file.rdbuf())) {
        fail(problem, path + ": cannot be read");
        return std::nullopt;
    }
    std::string why;
    std::vector<std::string> left_out;
    auto users = parse(text.str(), &why, &left_out);
    // Passed on even when parse failed, so a file with nothing but refused hashes still names its
    // lines.
    if (refused != nullptr) {
        for (const auto& line : left_out) refused->push_back(path + ": " + line);
    }
    if (!users) fail(problem, path + ": " + why);
    return users;
}

std::optional<Htpasswd> Htpasswd::parse(std::string_view text, std::string* problem,
                                        std::vector<std::string>* refused) {
    Htpasswd users;
    int number = 0;
    while (!text.empty()) {
        const size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        // The last line may lack a newline: for "a:b", end is 3 and the minimum removes 3
        // characters, not 4, which would run past the view.
        text.remove_prefix(std::min(end + 1, text.size()));
        // Counted before blank lines are skipped, so that messages match the numbers an editor
        // shows.
        ++number;
        // With CRLF line ends the '\r' would otherwise become part of the hash, which could then
        // never match.
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
        const size_t colon = line.find(':');
        const std::string where = "line " + std::to_string(number);
        if (colon == std::string_view::npos) {
            fail(problem, where + ": no ':' between user and password hash");
            return std::nullopt;
        }
        const std::string_view user = line.substr(0, colon);
        const std::string_view hash = line.substr(colon + 1);
        if (user.empty() || hash.empty()) {
            fail(problem, where + (user.empty() ? ": no user name" : ": no password hash"));
            return std::nullopt;
        }
        if (!accepted_hash(hash)) {
            if (refused != nullptr) {
                refused->push_back(where +
                                   ": hash kind not accepted (use bcrypt, htpasswd -B, or SHA-512-crypt, "
                                   "htpasswd -5); that user cannot log in");
            }
            // One unsupported hash costs only that user the login; a malformed line above rejects
            // the whole text.
            continue;
        }
        users.entries.push_back(Entry{std::string(user), std::string(hash)});
    }
    if (users.entries.empty()) {
        fail(problem, "no user with a bcrypt or SHA-crypt password hash");
        return std::nullopt;
    }
    return users;
}

bool Htpasswd::verify(std::string_view user, std::string_view password) const {
    // If a user is listed twice, the first entry counts.
    const auto entry = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.user == user; });
    const bool known = entry != entries.end();
    // crypt reads a C string: a password with a NUL byte in it cannot be the one hashed.
    const bool plain = password.find('\0') == std::string_view::npos;
    const std::string& hash = known ? entry->hash : entries.front().hash;
    // A password with a NUL byte is replaced by an empty phrase, so the hash is still computed,
    // and plain makes the result false.
    std::string phrase(plain ? password : std::string_view());
    // Large (tens of KiB), so not on the stack.
    const auto scratch = std::make_unique<crypt_data>();
    // The stored hash doubles as the setting: crypt takes method, cost and salt from its start and
    // returns a complete hash string, equal to the stored one for the right password.
    const char* const computed = crypt_rn(phrase.c_str(), hash.c_str(), scratch.get(), sizeof(crypt_data));
    OPENSSL_cleanse(phrase.data(), phrase.size());
    // This view points into scratch, so the comparison has to come before scratch is wiped. A
    // failed computation becomes an empty string, which differs in size from any stored hash.
    const std::string_view result(computed == nullptr ? "" : computed);
    const bool same = result.size() == hash.size() && CRYPTO_memcmp(result.data(), hash.data(), hash.size()) == 0;
    OPENSSL_cleanse(scratch.get(), sizeof(crypt_data));  // holds the password too
    // known is needed because an unknown user's password may happen to match the first entry's
    // hash.
    return known && plain && same;
}
