#pragma once
// A server certificate (with its chain) and its private key, read from PEM files and checked to
// belong together before anything uses them: a renewal that went wrong must not replace a
// working certificate.

#include <memory>
#include <optional>
#include <string>

struct ssl_ctx_st;
struct x509_st;
struct evp_pkey_st;
struct stack_st_X509;

class TlsCredentials {
public:
    // Nothing, with a one-line `problem` naming the file, when a file cannot be read, holds no
    // certificate or key, or the key is not the certificate's.
    static std::optional<TlsCredentials> load(const std::string& certificate_path, const std::string& key_path,
                                              std::string* problem);

    // Makes them the certificate and key of new connections on `context`; connections already
    // open keep theirs. False when OpenSSL refuses (`context` is then unchanged).
    bool applyTo(ssl_ctx_st* context) const;
    // The certificate's subject, one line ("CN = board.example").
    std::string subject() const;

private:
    struct Free {
        void operator()(x509_st* certificate) const;
        void operator()(evp_pkey_st* key) const;
        void operator()(stack_st_X509* chain) const;
    };
    std::unique_ptr<x509_st, Free> certificate;
    std::unique_ptr<stack_st_X509, Free> chain;
    std::unique_ptr<evp_pkey_st, Free> key;
};
