#include "update/sha256.h"

#include <openssl/evp.h>

namespace velmorand::update {

void Sha256::Free::operator()(evp_md_ctx_st* context) const {
    EVP_MD_CTX_free(context);
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
        context_.reset();
        fallback_.emplace(QCryptographicHash::Sha256);
    }
}

Sha256::~Sha256() = default;

void Sha256::addData(QByteArrayView data) {
    if (fallback_) {
        fallback_->addData(data);
    } else if (!failed_ && EVP_DigestUpdate(context_.get(), data.data(),
                                            static_cast<size_t>(data.size())) != 1) {
        failed_ = true;
    }
}

QByteArray Sha256::result() {
    if (fallback_) {
        return fallback_->result();
    }
    QByteArray digest(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int size = 0;
    if (failed_ ||
        EVP_DigestFinal_ex(context_.get(), reinterpret_cast<unsigned char*>(digest.data()),
                           &size) != 1) {
        return {};
    }
    digest.truncate(size);
    return digest;
}

}  // namespace velmorand::update
