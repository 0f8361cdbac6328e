/*
 * Reads a certificate, its chain and its private key from PEM files and installs them in an
 * OpenSSL context. load fills a local object and hands it out only once the key matches the
 * certificate, which applyTo and subject rely on; the chain may be empty. Early returns release
 * whatever was read through the owning pointers. OpenSSL's error queue belongs to the thread, so
 * it is emptied after failures and expected errors, lest later TLS calls on that thread take old
 * entries for their own.
 */
#include "stream/tls_credentials.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <utility>

#include "text/fail.h"

namespace {

// Freeing a file BIO also closes its file.
struct FreeBio {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, FreeBio>;

bool fail_clearing_errors(std::string* problem, std::string text) {
    ERR_clear_error();  // what OpenSSL queued is said in `text`
    return fail(problem, std::move(text));
}

}  // namespace

void TlsCredentials::Free::operator()(x509_st* c) const {
    X509_free(c);
}
void TlsCredentials::Free::operator()(evp_pkey_st* k) const {
    EVP_PKEY_free(k);
}
// Frees the certificates in the stack along with it; sk_X509_free would release only the stack.
void TlsCredentials::Free::operator()(stack_st_X509* s) const {
    sk_X509_pop_free(s, X509_free);
}

std::optional<TlsCredentials> TlsCredentials::load(const std::string& certificate_path, const std::string& key_path,
                                                   std::string* problem) {
    TlsCredentials loaded;
    const Bio certificates(BIO_new_file(certificate_path.c_str(), "r"));
    if (!certificates) {
        fail_clearing_errors(problem, certificate_path + ": cannot be read");
        return std::nullopt;
    }
    // The first certificate in the file is taken as the server's own, so it must precede its
    // chain. The read leaves the BIO just after it, where the loop below continues.
    loaded.certificate.reset(PEM_read_bio_X509(certificates.get(), nullptr, nullptr, nullptr));
    if (!loaded.certificate) {
        fail_clearing_errors(problem, certificate_path + ": no PEM certificate in it");
        return std::nullopt;
    }
    // The rest of the file is the chain up to the authority, as servers send it.
    loaded.chain.reset(sk_X509_new_null());
    while (X509* const next = PEM_read_bio_X509(certificates.get(), nullptr, nullptr, nullptr)) {
        // From here the stack owns the certificate, and Free releases it.
        sk_X509_push(loaded.chain.get(), next);
    }
    ERR_clear_error();  // the end of the file
    const Bio key_file(BIO_new_file(key_path.c_str(), "r"));
    if (!key_file) {
        fail_clearing_errors(problem, key_path + ": cannot be read");
        return std::nullopt;
    }
    // PEM blocks of other kinds are skipped, so both paths may name one file holding certificates
    // and key.
    loaded.key.reset(PEM_read_bio_PrivateKey(key_file.get(), nullptr, nullptr, nullptr));
    if (!loaded.key) {
        fail_clearing_errors(problem, key_path + ": no unencrypted PEM private key in it");
        return std::nullopt;
    }
    // Compares the key with the public key in the first certificate; neither validity dates nor
    // the chain are examined.
    if (X509_check_private_key(loaded.certificate.get(), loaded.key.get()) != 1) {
        fail_clearing_errors(problem, key_path + ": not the private key of the certificate in " + certificate_path);
        return std::nullopt;
    }
    return loaded;
}

// The final argument 1 permits replacing a certificate the context already has; with 0 a reload
// would be refused. The context takes its own references, so this object may be destroyed
// afterwards.
bool TlsCredentials::applyTo(ssl_ctx_st* context) const {
    // Certificate, key and chain in one call, which checks them together and replaces the old
    // ones only when all are accepted.
    const bool applied = SSL_CTX_use_cert_and_key(context, certificate.get(), key.get(), chain.get(), 1) == 1;
    ERR_clear_error();
    return applied;
}

std::string TlsCredentials::subject() const {
    const Bio text(BIO_new(BIO_s_mem()));
    X509_NAME_print_ex(text.get(), X509_get_subject_name(certificate.get()), 0, XN_FLAG_ONELINE);
    char* data = nullptr;
    // `data` points into the BIO's own buffer, which has no terminating zero, so the text is
    // copied by length before `text` is freed.
    const long size = BIO_get_mem_data(text.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}
