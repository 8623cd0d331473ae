/*
 * Hashes through one of two engines, chosen in the constructor and kept for the object's life:
 * either context_ is set or fallback_ holds a value, never both. addData and result test fallback_
 * to follow that choice. A libcrypto error after construction can't switch to Qt, because the
 * earlier pieces aren't kept; it stays in failed_ and comes out as an empty digest.
 */
#include "update/sha256.h"

#include <QLibrary>

#include <cstddef>

using namespace Qt::StringLiterals;

namespace velmorand::update {
namespace {

// The few functions of libcrypto's EVP interface that a digest needs, found at run time. Their
// signatures are those of OpenSSL 3 (libcrypto.so.3); the types are opaque here.
struct Libcrypto {
    void* (*newContext)() = nullptr;                                // EVP_MD_CTX_new
    void (*freeContext)(void*) = nullptr;                           // EVP_MD_CTX_free
    const void* (*sha256)() = nullptr;                              // EVP_sha256
    int (*init)(void*, const void*, void*) = nullptr;               // EVP_DigestInit_ex
    int (*update)(void*, const void*, size_t) = nullptr;            // EVP_DigestUpdate
    int (*finish)(void*, unsigned char*, unsigned int*) = nullptr;  // EVP_DigestFinal_ex

    // One missing symbol rules out the whole set, so the code past this test calls the pointers
    // without null checks.
    bool usable() const { return newContext && freeContext && sha256 && init && update && finish; }
};

template <class F>
void resolve(QLibrary& library, const char* name, F& function) {
    function = reinterpret_cast<F>(library.resolve(name));
}

// Loaded once, on the first digest, and kept for the life of the process.
const Libcrypto& libcrypto() {
    static const Libcrypto loaded = [] {
        Libcrypto functions;
        static QLibrary library(u"crypto"_s, 3);
        if (!library.load()) {
            // Every pointer is still null here, so usable() is false and the constructor picks Qt.
            return functions;
        }
        resolve(library, "EVP_MD_CTX_new", functions.newContext);
        resolve(library, "EVP_MD_CTX_free", functions.freeContext);
        resolve(library, "EVP_sha256", functions.sha256);
        resolve(library, "EVP_DigestInit_ex", functions.init);
        resolve(library, "EVP_DigestUpdate", functions.update);
        resolve(library, "EVP_DigestFinal_ex", functions.finish);
        return functions;
    }();
    return loaded;
}

constexpr int digestSize = 32;

}  // namespace

Sha256::Sha256() {
    const Libcrypto& crypto = libcrypto();
    if (crypto.usable()) {
        context_ = crypto.newContext();
        // EVP calls return 1 on success. A context that can't be initialised is freed and nulled,
        // which brings in the fallback and keeps the destructor from freeing it twice.
        if (context_ && crypto.init(context_, crypto.sha256(), nullptr) != 1) {
            crypto.freeContext(context_);
            context_ = nullptr;
        }
    }
    if (!context_) {
        fallback_.emplace(QCryptographicHash::Sha256);
    }
}

Sha256::~Sha256() {
    if (context_) {
        libcrypto().freeContext(context_);
    }
}

void Sha256::addData(QByteArrayView data) {
    if (fallback_) {
        fallback_->addData(data);
    } else if (!failed_ &&
               libcrypto().update(context_, data.data(), static_cast<size_t>(data.size())) != 1) {
        failed_ = true;
    }
}

QByteArray Sha256::result() {
    if (fallback_) {
        return fallback_->result();
    }
    QByteArray digest(digestSize, Qt::Uninitialized);
    unsigned int size = 0;
    // The buffer starts uninitialised, so it is returned only once finish has succeeded and
    // reported exactly 32 bytes; failed_ comes first to skip finish after a lost piece.
    if (failed_ ||
        libcrypto().finish(context_, reinterpret_cast<unsigned char*>(digest.data()), &size) != 1 ||
        size != digestSize) {
        return {};
    }
    return digest;
}

}  // namespace velmorand::update
