#include "update/gpg.h"

#include "core/bounded.h"
#include "core/files.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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

// What a run keeps of its two streams, drained as gpg writes so that QProcess buffers no more
// than one read.
struct Captures {
    core::BoundedCapture output;
    core::BoundedCapture errors;

    void connect(QProcess& process) {
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process,
                         [this, &process] { output.append(process.readAllStandardOutput()); });
        QObject::connect(&process, &QProcess::readyReadStandardError, &process,
                         [this, &process] { errors.append(process.readAllStandardError()); });
    }
    void collect(QProcess& process, RunReport& report) {
        output.append(process.readAllStandardOutput());
        errors.append(process.readAllStandardError());
        report.outputDropped = output.dropped();
        report.output = output.whole() ? output.text() : QByteArray();
        report.errors = errors.text();
    }
};

namespace {

// gpg through PATH, in the private home, with its streams as asked; not started yet.
void configure(QProcess& process, const QString& home, Streams streams) {
    prepareHome(home);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"GNUPGHOME"_s, home);
    process.setProcessEnvironment(env);
    if (streams == Streams::Merged) {
        process.setProcessChannelMode(QProcess::MergedChannels);
    } else if (streams == Streams::OutputOnly) {
        process.setStandardErrorFile(QProcess::nullDevice());
    }
}

// Waits up to `limit` for a started gpg to end (killing it past that) and collects its report.
void await(QProcess& process, std::chrono::milliseconds limit, Captures& captures,
           RunReport& report) {
    if (!process.waitForFinished(static_cast<int>(limit.count()))) {
        report.timedOut = process.state() != QProcess::NotRunning;
        report.limit = limit;
        process.kill();
        process.waitForFinished(-1);
    }
    captures.collect(process, report);
    report.succeeded = !report.timedOut && process.exitStatus() == QProcess::NormalExit &&
                       process.exitCode() == 0 && report.outputDropped == 0;
}

}  // namespace

RunReport run(const QString& home, const QStringList& args, std::chrono::milliseconds limit,
              Streams streams) {
    Captures captures;  // outlives the process, which may report output as it goes
    QProcess process;
    configure(process, home, streams);
    captures.connect(process);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(u"gpg"_s, args, QIODevice::ReadOnly);

    RunReport report;
    if (!process.waitForStarted(-1)) {
        report.startError = process.errorString();
        return report;
    }
    report.started = true;
    await(process, limit, captures, report);
    return report;
}

Feed::Feed(const QString& home, const QStringList& args)
    : captures_(std::make_unique<Captures>()), process_(std::make_unique<QProcess>()) {
    // A socket, not a pipe: gpg reads 8 KiB at a time, and a pipe wakes the writer for each
    // read (gpg fed through one took three times as long as from a file); a socket wakes it
    // once most of its buffer has drained.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        report_.startError = QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    input_ = pair[0];
    const int child = pair[1];
    const int buffer = 1 << 20;
    ::setsockopt(input_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::fcntl(input_, F_SETFL, ::fcntl(input_, F_GETFL) | O_NONBLOCK);
    configure(*process_, home, Streams::Separate);
    captures_->connect(*process_);
    process_->setStandardInputFile(QProcess::nullDevice());
    process_->setChildProcessModifier([child] { ::dup2(child, STDIN_FILENO); });
    process_->start(u"gpg"_s, args, QIODevice::ReadOnly);
    ::close(child);
    if (!process_->waitForStarted(-1)) {
        report_.startError = process_->errorString();
        closeInput();
        return;
    }
    report_.started = true;
}

Feed::~Feed() {
    closeInput();
    if (process_->state() != QProcess::NotRunning) {
        process_->kill();
        process_->waitForFinished(-1);
    }
}

void Feed::closeInput() {
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
    }
}

bool Feed::feed(QByteArrayView data, std::chrono::milliseconds limit) {
    if (!report_.started || input_ < 0) {
        return false;
    }
    QElapsedTimer waited;
    waited.start();
    while (!data.isEmpty()) {
        const ssize_t sent = ::send(input_, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            data = data.sliced(sent);
            waited.restart();
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            closeInput();  // gpg ended early (EPIPE): the rest is not needed, its report says why
            return false;
        }
        if (waited.elapsed() >= limit.count()) {
            report_.timedOut = true;
            report_.limit = limit;
            closeInput();
            process_->kill();
            process_->waitForFinished(-1);
            return false;
        }
        // The socket is full: wait for gpg to read, taking in what it writes meanwhile so that
        // it never blocks on its own output.
        pollfd ready{input_, POLLOUT, 0};
        ::poll(&ready, 1, 100);
        process_->waitForFinished(0);
    }
    return true;
}

RunReport Feed::finish(std::chrono::milliseconds limit) {
    closeInput();
    if (!report_.started || report_.timedOut) {
        return report_;
    }
    await(*process_, limit, *captures_, report_);
    return report_;
}

QList<ListedKey> listedKeys(const QByteArray& colonListing) {
    // A "pub" or "sub" record gives the validity; the "fpr" record right after it, the
    // fingerprint.
    QList<ListedKey> keys;
    bool awaitingFingerprint = false;
    for (const QByteArray& line : colonListing.split('\n')) {
        const QList<QByteArray> fields = line.split(':');
        const QByteArray& type = fields.first();
        if (type == "pub" || type == "sub") {
            const QByteArray validity = fields.value(1);
            keys.append({QString(),
                         validity.isEmpty() ? QChar() : QChar::fromLatin1(validity.front()),
                         type == "pub"});
            awaitingFingerprint = true;
        } else if (type == "fpr" && awaitingFingerprint && fields.size() > 9) {
            keys.last().fingerprint = QString::fromLatin1(fields[9]).toUpper();
            awaitingFingerprint = false;
        } else if (type != "fpr") {
            awaitingFingerprint = false;
        }
    }
    return keys;
}

QStringList primaryFingerprints(const QByteArray& colonListing) {
    QStringList fingerprints;
    for (const ListedKey& key : listedKeys(colonListing)) {
        if (key.primary) {
            fingerprints.append(key.fingerprint);
        }
    }
    return fingerprints;
}

QString normalizedFingerprint(const QString& fingerprint) {
    QString hex = fingerprint;
    hex.remove(u' ');
    return hex.toUpper();
}

namespace {

// The status lines of a run, each as its keyword and its arguments.
struct StatusLine {
    QByteArray keyword;
    QList<QByteArray> args;
};
QList<StatusLine> statusLines(const QByteArray& text) {
    constexpr QByteArrayView prefix = "[GNUPG:] ";
    QList<StatusLine> lines;
    for (const QByteArray& line : text.split('\n')) {
        if (!line.startsWith(prefix)) {
            continue;
        }
        QList<QByteArray> words = line.sliced(prefix.size()).split(' ');
        const QByteArray keyword = words.takeFirst();
        lines.append({keyword, words});
    }
    return lines;
}

qsizetype countOf(const QList<StatusLine>& lines, std::initializer_list<QByteArrayView> keywords) {
    return std::ranges::count_if(lines, [keywords](const StatusLine& line) {
        return std::ranges::find(keywords, QByteArrayView(line.keyword)) != keywords.end();
    });
}

// OpenPGP hash algorithm numbers (RFC 4880, 9.4) as people know them.
QString hashName(int algorithm) {
    switch (algorithm) {
        case 1:
            return u"MD5"_s;
        case 2:
            return u"SHA-1"_s;
        case 3:
            return u"RIPEMD-160"_s;
        case 8:
            return u"SHA-256"_s;
        case 9:
            return u"SHA-384"_s;
        case 10:
            return u"SHA-512"_s;
        case 11:
            return u"SHA-224"_s;
        default:
            return u"algorithme %1"_s.arg(algorithm);
    }
}

bool strongHash(int algorithm) {
    return algorithm == 8 || algorithm == 9 || algorithm == 10;
}

core::Result<void> refused(const QString& why) {
    return core::fail(u"signature refusée : "_s + why);
}

// The signing key and its primary key as the keyring lists them: neither revoked nor expired.
core::Result<void> checkListedValidity(const QString& signingKey, const QString& primaryKey,
                                       const QList<ListedKey>& keyring) {
    for (const QString& wanted : {signingKey, primaryKey}) {
        const auto key = std::ranges::find(keyring, wanted, &ListedKey::fingerprint);
        if (key == keyring.end()) {
            return refused(u"la clé %1 n'est pas dans le trousseau"_s.arg(wanted));
        }
        if (key->validity == u'r') {
            return refused(u"la clé de signature %1 a été révoquée"_s.arg(wanted));
        }
        if (key->validity == u'e') {
            return refused(u"la clé de signature %1 a expiré"_s.arg(wanted));
        }
    }
    return {};
}

}  // namespace

QStringList importedFingerprints(const QByteArray& statusText) {
    QStringList fingerprints;
    for (const StatusLine& line : statusLines(statusText)) {
        if (line.keyword == "IMPORT_OK" && line.args.size() >= 2) {
            fingerprints.append(normalizedFingerprint(QString::fromLatin1(line.args[1])));
        }
    }
    return fingerprints;
}

core::Result<void> judgeSignature(const QByteArray& statusText, const QString& trusted,
                                  const QList<ListedKey>& keyring) {
    const QList<StatusLine> lines = statusLines(statusText);
    // One of GOODSIG, EXPSIG, EXPKEYSIG, REVKEYSIG, BADSIG, ERRSIG per signature. KEYEXPIRED
    // is not a verdict: gpg writes it for any expired subkey of the key, also one that signed
    // nothing here (an old subkey after a rotation); the signing key's own expiry is EXPKEYSIG
    // and the listing's validity.
    if (countOf(lines, {"REVKEYSIG", "KEYREVOKED"}) > 0) {
        return refused(u"la clé de signature a été révoquée"_s);
    }
    if (countOf(lines, {"EXPKEYSIG"}) > 0) {
        return refused(u"la clé de signature a expiré"_s);
    }
    if (countOf(lines, {"EXPSIG"}) > 0) {
        return refused(u"la signature a expiré"_s);
    }
    if (countOf(lines, {"BADSIG", "ERRSIG", "NO_PUBKEY"}) > 0) {
        return refused(u"gpg signale une signature mauvaise ou invérifiable"_s);
    }
    const qsizetype good = countOf(lines, {"GOODSIG"});
    const auto valid = std::ranges::find(lines, QByteArray("VALIDSIG"), &StatusLine::keyword);
    if (good != 1 || countOf(lines, {"VALIDSIG"}) != 1) {
        return refused(u"%1 signature(s) valide(s), une seule attendue"_s.arg(good));
    }
    // VALIDSIG fpr date timestamp expiry version reserved pubkey-algo hash-algo class primary
    const QList<QByteArray>& fields = valid->args;
    if (fields.size() < 10) {
        return refused(u"gpg n'a pas nommé la clé principale de la signature"_s);
    }
    const QString signingKey = normalizedFingerprint(QString::fromLatin1(fields[0]));
    const QString primaryKey = normalizedFingerprint(QString::fromLatin1(fields[9]));
    if (primaryKey.isEmpty() || primaryKey != normalizedFingerprint(trusted)) {
        return refused(u"signée par %1, qui n'est pas la clé de confiance"_s.arg(primaryKey));
    }
    if (const int hash = fields[7].toInt(); !strongHash(hash)) {
        return refused(u"condensé %1 trop faible, SHA-256 au moins attendu"_s.arg(hashName(hash)));
    }
    if (fields[8] != "00") {
        return refused(u"ce n'est pas la signature d'un fichier binaire (classe %1)"_s.arg(
            QString::fromLatin1(fields[8])));
    }
    return checkListedValidity(signingKey, primaryKey, keyring);
}

}  // namespace velmorand::update::gpg
