/*
 * Hashes bytes fed in pieces through one OpenSSL context, where a failed step or a finished digest
 * sets one flag that turns later add() calls into no-ops and makes finish() return an empty array.
 */
#include "net/module/impl.h"

#include <openssl/evp.h>

namespace velmorand::net::impl {
namespace {

class OpenSslSha256 final : public Digest {
public:
    OpenSslSha256() : context_(EVP_MD_CTX_new()) {
        failed_ = context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1;
    }
    ~OpenSslSha256() override { EVP_MD_CTX_free(context_); }

    void add(QByteArrayView data) override {
        // The flag is tested first, so a context that could not be allocated never reaches
        // OpenSSL.
        failed_ = failed_ || EVP_DigestUpdate(context_, data.data(), size_t(data.size())) != 1;
    }

    QByteArray finish() override {
        // Room for the longest digest OpenSSL makes; `length` then cuts it to SHA-256's 32 bytes.
        QByteArray digest(EVP_MAX_MD_SIZE, '\0');
        unsigned int length = 0;
        if (failed_ || EVP_DigestFinal_ex(context_, reinterpret_cast<unsigned char*>(digest.data()),
                                          &length) != 1) {
            failed_ = true;
            return {};
        }
        failed_ = true;  // spent
        digest.truncate(qsizetype(length));
        return digest;
    }

private:
    EVP_MD_CTX* context_;
    bool failed_ = false;
};

}  // namespace

std::unique_ptr<Digest> newSha256() {
    return std::make_unique<OpenSslSha256>();
}

}  // namespace velmorand::net::impl
