#pragma once

#include "core/error.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>

class QProcess;

namespace velmorand::update::gpg {

struct Captures;

// Where a gpg run's two output streams go.
enum class Streams {
    OutputOnly,  // standard output kept, standard error dropped
    Merged,      // both in `output`, in the order gpg wrote them
    Separate,    // standard output in `output`, standard error in `errors`
};

// How one gpg run ended. Both streams are read through a bound (core::BoundedCapture), whatever
// gpg writes. Standard output carries what the verdicts read (status lines, listings): one that
// overflowed its bound is not kept at all, since what was left out could change the verdict,
// and the run does not count as a success.
struct RunReport {
    bool started = false;
    bool succeeded = false;       // started, ended by itself with status 0, its output whole
    QString startError;           // why it could not start
    QByteArray output;            // standard output, with standard error when merged; empty when it
                                  // overflowed
    qsizetype outputDropped = 0;  // bytes of standard output past its bound
    QByteArray errors;            // standard error, when kept apart: its head and tail
    bool timedOut = false;
    std::chrono::milliseconds limit{0};  // the limit it ran past, when it timed out
};

// Runs gpg (through PATH) with `args` in batch mode against the private home `home`, which is
// made (mode 0700) when missing; the user's own keyrings and agent are never touched.
RunReport run(const QString& home, const QStringList& args, std::chrono::milliseconds limit,
              Streams streams);

// A gpg run whose standard input is handed over piece by piece, as it arrives (`--verify SIG -`);
// standard output and standard error are kept apart. Started at construction; killed if it still
// runs when destroyed.
class Feed {
public:
    Feed(const QString& home, const QStringList& args);
    ~Feed();
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;

    // Hands `data` to gpg, waiting while its input (a socket of at most a few MiB) is full:
    // memory stays bounded whatever gpg's pace, and a slow gpg slows the caller down. Waits at
    // most `limit` without progress. False once gpg has ended (the rest is not needed) or did
    // not read within `limit` (then it is killed and its report is a time-out).
    bool feed(QByteArrayView data, std::chrono::milliseconds limit);
    // Ends the input and waits for gpg, at most `limit`.
    RunReport finish(std::chrono::milliseconds limit);

private:
    void closeInput();

    // Before the process, which may still report output while it is destroyed.
    std::unique_ptr<Captures> captures_;
    std::unique_ptr<QProcess> process_;
    RunReport report_;
    int input_ = -1;  // our end of gpg's standard input
};

// One key as `gpg --with-colons --list-keys` lists it.
struct ListedKey {
    QString fingerprint;  // upper-case hex
    QChar validity;       // 'e' expired, 'r' revoked, others as gpg writes them
    bool primary = false;
};
QList<ListedKey> listedKeys(const QByteArray& colonListing);

// Primary-key fingerprints listed by `gpg --with-colons --list-keys` (upper-case hex).
QStringList primaryFingerprints(const QByteArray& colonListing);

// Upper-case hex with the blanks people write between groups removed.
QString normalizedFingerprint(const QString& fingerprint);

// Primary keys that an import (`--status-fd`) took or found unchanged: its IMPORT_OK lines.
QStringList importedFingerprints(const QByteArray& statusLines);

// The verdict on a detached signature that gpg verified with status 0, from the status lines
// it wrote (`--status-fd`) and the listing of the keyring it used. gpg's exit status alone
// passes a revoked or expired signing key and a SHA-1 digest: succeeds only for exactly one good
// signature, over a binary file, with SHA-256 or stronger, by a key or subkey of `trusted` that
// is neither revoked nor expired. Each refusal names its cause in French.
core::Result<void> judgeSignature(const QByteArray& statusLines, const QString& trusted,
                                  const QList<ListedKey>& keyring);

}  // namespace velmorand::update::gpg
