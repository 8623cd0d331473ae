#include "update/gpg.h"

#include "core/files.h"

#include <QFile>
#include <QProcess>

#include <fcntl.h>
#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace velmorand::update::gpg {
namespace {

// A fresh home per update: never autostart an agent (nothing secret is used, and a started
// agent would outlive the check).
// Failures are left to gpg, which then reports them.
void prepareHome(const QString& home) {
    ::mkdir(QFile::encodeName(home).constData(), 0700);
    const QString conf = home + u"/gpg.conf"_s;
    if (auto fd = core::files::openForWriting(-1, conf, conf, O_CREAT | O_EXCL, 0600)) {
        (void)core::files::writeAll(fd->get(), "no-autostart\n", conf);
    }
}

}  // namespace

Outcome run(const QString& home, const QStringList& args, std::chrono::milliseconds limit,
            bool mergeErrors) {
    prepareHome(home);
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"GNUPGHOME"_s, home);
    process.setProcessEnvironment(env);
    process.setStandardInputFile(QProcess::nullDevice());
    if (mergeErrors) {
        process.setProcessChannelMode(QProcess::MergedChannels);
    } else {
        process.setStandardErrorFile(QProcess::nullDevice());
    }
    process.start(u"gpg"_s, args, QIODevice::ReadOnly);

    Outcome outcome;
    if (!process.waitForStarted(-1)) {
        outcome.startError = process.errorString();
        return outcome;
    }
    outcome.started = true;
    if (!process.waitForFinished(static_cast<int>(limit.count()))) {
        outcome.timedOut = process.state() != QProcess::NotRunning;
        process.kill();
        process.waitForFinished(-1);
    }
    outcome.output = process.readAllStandardOutput();
    outcome.succeeded = !outcome.timedOut && process.exitStatus() == QProcess::NormalExit &&
                        process.exitCode() == 0;
    return outcome;
}

QStringList primaryFingerprints(const QByteArray& colonListing) {
    // One entry per "pub" record, filled from the first "fpr" record that follows it.
    QStringList fingerprints;
    bool awaitingPrimary = false;
    for (const QByteArray& line : colonListing.split('\n')) {
        const QList<QByteArray> fields = line.split(':');
        const QByteArray& type = fields.first();
        if (type == "pub") {
            fingerprints.append(QString());
            awaitingPrimary = true;
        } else if (type == "sub") {
            awaitingPrimary = false;
        } else if (type == "fpr" && awaitingPrimary && fields.size() > 9) {
            fingerprints.last() = QString::fromLatin1(fields[9]).toUpper();
            awaitingPrimary = false;
        }
    }
    return fingerprints;
}

QString normalizedFingerprint(const QString& fingerprint) {
    QString hex = fingerprint;
    hex.remove(u' ');
    return hex.toUpper();
}

}  // namespace velmorand::update::gpg
