#pragma once
// The users of an Apache htpasswd file and their password hashes: "user:hash" a line. Accepted
// hashes are bcrypt ("$2y$", "$2b$": htpasswd -B) and SHA-512-crypt ("$6$": htpasswd -5,
// openssl passwd -6) or SHA-256-crypt ("$5$": htpasswd -2, openssl passwd -5), checked through
// libcrypt. Blank lines are skipped.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class Htpasswd {
public:
    // The file's usable entries. Nothing, with a one-line `problem`, when the file cannot be
    // read, a line has no user or no hash, or no line is usable. A line with another kind of
    // hash (MD5 "$apr1$", SHA-1 "{SHA}", DES, plain text) is left out with one line in
    // `refused` naming its number: that user cannot log in.
    static std::optional<Htpasswd> load(const std::string& path, std::string* problem,
                                        std::vector<std::string>* refused);
    static std::optional<Htpasswd> parse(std::string_view text, std::string* problem,
                                         std::vector<std::string>* refused);

    // True when `user` is listed and `password` matches its hash. An unknown user costs about
    // as much as a known one (a listed hash is computed all the same), and the comparison does
    // not stop at the first differing byte, so timing tells nothing about either.
    bool verify(std::string_view user, std::string_view password) const;
    std::size_t size() const { return entries.size(); }

private:
    struct Entry {
        std::string user;
        std::string hash;
    };
    std::vector<Entry> entries;
};
