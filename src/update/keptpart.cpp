#include "update/keptpart.h"

#include "debug/log.h"

#include <QDir>

namespace velmorand::update {

void discard(KeptPart& part) {
    if (!part.dir.isEmpty()) {
        debug::Log("removing the kept part of an update download in %s", part.dir);
        QDir(part.dir).removeRecursively();
    }
    part.lock.reset();
    part.dir.clear();
}

QByteArray validatorOf(const QByteArray& etag, const QByteArray& lastModified) {
    if (etag.size() >= 2 && etag.startsWith('"') && etag.endsWith('"')) {
        return etag;
    }
    return etag.isEmpty() || etag.startsWith("W/") ? lastModified : QByteArray();
}

KeptParts::~KeptParts() {
    // The process keeps its service to the end; a test's service takes its part with it.
    if (part_) {
        discard(*part_);
    }
}

std::optional<KeptPart> KeptParts::take(const OfferKey& offer) {
    const std::lock_guard lock(mutex_);
    if (!part_) {
        return std::nullopt;
    }
    std::optional<KeptPart> taken = std::move(part_);
    part_.reset();
    if (taken->offer != offer) {
        discard(*taken);
        return std::nullopt;
    }
    return taken;
}

void KeptParts::keep(KeptPart part) {
    const std::lock_guard lock(mutex_);
    if (part_) {
        discard(*part_);
    }
    part_ = std::move(part);
}

void KeptParts::forgetUnless(const OfferKey& offer) {
    const std::lock_guard lock(mutex_);
    if (part_ && part_->offer != offer) {
        discard(*part_);
        part_.reset();
    }
}

}  // namespace velmorand::update
