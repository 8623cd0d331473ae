#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QCryptographicHash>

#include <optional>

namespace velmorand::update {

// SHA-256 fed in pieces. It goes through OpenSSL's libcrypto where the system has it, which uses
// the processor's SHA instructions: Qt 6.4's own SHA-256 is portable C, about eight times
// slower, and made the digest the slowest step of a package's download. libcrypto is loaded on
// first use rather than linked, so that it costs nothing at start-up; without it (or should it
// fail), Qt's implementation does the work.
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

    // Whether libcrypto does the work (tests).
    bool usesLibcrypto() const { return context_ != nullptr; }

private:
    void* context_ = nullptr;  // libcrypto's EVP_MD_CTX
    std::optional<QCryptographicHash> fallback_;
    bool failed_ = false;
};

}  // namespace velmorand::update
