#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QCryptographicHash>

#include <memory>
#include <optional>

struct evp_md_ctx_st;

namespace velmorand::update {

// SHA-256 fed in pieces. It goes through OpenSSL's libcrypto, which uses the processor's SHA
// instructions where there are some: Qt 6.4's own SHA-256 is portable C, about eight times
// slower, and made the digest of a package the slowest step of its download. Should libcrypto
// refuse the algorithm (a crippled build), Qt's implementation takes over.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void addData(QByteArrayView data);
    // The 32 bytes of the digest, or nothing when libcrypto failed on the way; the object is
    // spent afterwards.
    QByteArray result();
    // The digest as 64 lower-case hexadecimal digits (empty after a failure).
    QByteArray hexResult() { return result().toHex(); }

private:
    struct Free {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> context_;
    std::optional<QCryptographicHash> fallback_;
    bool failed_ = false;
};

}  // namespace velmorand::update
