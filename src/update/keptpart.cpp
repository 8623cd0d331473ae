#include "update/keptpart.h"

#include "debug/log.h"

#include <QDir>

#include <algorithm>

namespace velmorand::update {

void discard(KeptPart& part) {
    if (!part.dir.isEmpty()) {
        debug::Log("removing the kept part of an update download in %s", part.dir);
        QDir(part.dir).removeRecursively();
    }
    part.lock.reset();
    part.dir.clear();
}

namespace {

// The server's text goes back to it in a request header: visible ASCII and spaces only.
bool plainFieldValue(const QByteArray& value) {
    return std::ranges::all_of(value, [](char c) { return c >= 0x20 && c < 0x7f; });
}

}  // namespace

QByteArray validatorOf(const QByteArray& etag, const QByteArray& lastModified) {
    if (etag.size() >= 2 && etag.startsWith('"') && etag.endsWith('"')) {
        return plainFieldValue(etag) ? etag : QByteArray();
    }
    if (!etag.isEmpty() && !etag.startsWith("W/")) {
        return {};
    }
    return plainFieldValue(lastModified) ? lastModified : QByteArray();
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
