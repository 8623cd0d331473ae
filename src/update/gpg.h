#pragma once

#include "core/error.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>

namespace velmorand::update::gpg {

// How one gpg run ended.
struct Outcome {
    bool started = false;
    bool succeeded = false;  // started, ended by itself with status 0
    QString startError;      // why it could not start
    QByteArray output;       // standard output, with standard error when merged
    bool timedOut = false;
};

// Runs gpg (through PATH) with `args` in batch mode against the private home `home`, which is
// made (mode 0700) when missing; the user's own keyrings and agent are never touched.
Outcome run(const QString& home, const QStringList& args, std::chrono::milliseconds limit,
            bool mergeErrors);

// Primary-key fingerprints listed by `gpg --with-colons --list-keys` (upper-case hex).
QStringList primaryFingerprints(const QByteArray& colonListing);

// Upper-case hex with the blanks people write between groups removed.
QString normalizedFingerprint(const QString& fingerprint);

}  // namespace velmorand::update::gpg
