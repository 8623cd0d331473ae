#pragma once

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

// Throw-away OpenPGP keys made once per test run in a short private GNUPGHOME.
class GpgFixture {
public:
    // A time in gpg's --faked-system-time form, for keys and signatures that have expired since.
    static constexpr auto longAgo = "20200101T000000";

    GpgFixture() : home_(QStringLiteral("/tmp/vgXXXXXX")) {}
    ~GpgFixture() {
        run(QStringLiteral("gpgconf"), {QStringLiteral("--kill"), QStringLiteral("all")});
    }

    // A new signing key for `email`; returns its fingerprint.
    QString makeKey(const QString& email) { return makePrimary(email, QStringLiteral("sign")); }

    // A new primary key for `email` with `usage` ("sign", "cert"), expiring after `expire`
    // ("never", "1d"), made at the faked time `at` when given. Returns its fingerprint.
    QString makePrimary(const QString& email, const QString& usage,
                        const QString& expire = QStringLiteral("never"), const QString& at = {}) {
        gpg(faked(at) + QStringList{QStringLiteral("--passphrase"), QString(),
                                    QStringLiteral("--quick-gen-key"),
                                    QStringLiteral("Test <%1>").arg(email),
                                    QStringLiteral("ed25519"), usage, expire});
        return fingerprints(email).value(0);
    }

    // A new signing subkey of `primary`, expiring after `expire`, made at `at` when given.
    // Returns the subkey's fingerprint.
    QString addSigningSubkey(const QString& primary, const QString& expire,
                             const QString& at = {}) {
        const QStringList before = fingerprints(primary);
        gpg(faked(at) + QStringList{QStringLiteral("--passphrase"), QString(),
                                    QStringLiteral("--quick-add-key"), primary,
                                    QStringLiteral("ed25519"), QStringLiteral("sign"), expire});
        for (const QString& fpr : fingerprints(primary)) {
            if (!before.contains(fpr)) {
                return fpr;
            }
        }
        return {};
    }

    // Revokes the subkey `subkey` of `primary`, as its owner does with --edit-key.
    void revokeSubkey(const QString& primary, const QString& subkey) {
        const QByteArray answers = "key " + subkey.toLatin1() + "\nrevkey\ny\n0\n\ny\nsave\n";
        run(QStringLiteral("gpg"),
            {QStringLiteral("--batch"), QStringLiteral("--pinentry-mode"),
             QStringLiteral("loopback"), QStringLiteral("--passphrase"), QString(),
             QStringLiteral("--command-fd"), QStringLiteral("0"), QStringLiteral("--edit-key"),
             primary},
            answers);
    }

    QByteArray publicKeys(const QStringList& fingerprints) {
        return gpg(QStringList{QStringLiteral("--armor"), QStringLiteral("--export")} +
                   fingerprints);
    }
    // A detached signature of `data` by exactly the key or subkey `fingerprint`; `extra` adds
    // options ("--digest-algo", "SHA1"), `at` fakes the time of signing.
    QByteArray sign(const QString& fingerprint, const QByteArray& data,
                    const QStringList& extra = {}, const QString& at = {}) {
        return signAs(fingerprint, data, QStringLiteral("--detach-sign"), extra, at);
    }
    // `data` as a clear-signed text.
    QByteArray clearSign(const QString& fingerprint, const QByteArray& data) {
        return signAs(fingerprint, data, QStringLiteral("--clearsign"), {}, {});
    }
    // Writes `bytes` to a file of the fixture named `name`; returns its path.
    QString writeFile(const QString& name, const QByteArray& bytes) {
        const QString path = home_.filePath(name);
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(bytes);
        return path;
    }
    bool valid() const { return home_.isValid(); }

private:
    QByteArray signAs(const QString& fingerprint, const QByteArray& data, const QString& mode,
                      const QStringList& extra, const QString& at) {
        const QString in = writeFile(QStringLiteral("data"), data);
        const QString out = home_.filePath(QStringLiteral("data.sig"));
        QFile::remove(out);
        gpg(faked(at) + extra +
            QStringList{QStringLiteral("--yes"), QStringLiteral("--pinentry-mode"),
                        QStringLiteral("loopback"), QStringLiteral("--passphrase"), QString(),
                        QStringLiteral("-u"), fingerprint + u'!', mode, QStringLiteral("-o"), out,
                        in});
        QFile sig(out);
        sig.open(QIODevice::ReadOnly);
        return sig.readAll();
    }
    static QStringList faked(const QString& at) {
        return at.isEmpty() ? QStringList()
                            : QStringList{QStringLiteral("--faked-system-time"), at};
    }
    // The fingerprints of the key that `who` names: the primary key's first, then its subkeys'.
    QStringList fingerprints(const QString& who) {
        QStringList found;
        const QByteArray listing =
            gpg({QStringLiteral("--with-colons"), QStringLiteral("--list-keys"), who});
        for (const QByteArray& line : listing.split('\n')) {
            if (line.startsWith("fpr:")) {
                found.append(QString::fromLatin1(line.split(':').value(9)));
            }
        }
        return found;
    }
    QByteArray gpg(const QStringList& args) {
        return run(QStringLiteral("gpg"), QStringList{QStringLiteral("--batch")} + args);
    }
    QByteArray run(const QString& program, const QStringList& args, const QByteArray& input = {}) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("GNUPGHOME"), home_.path());
        process.setProcessEnvironment(env);
        if (input.isEmpty()) {
            process.setStandardInputFile(QProcess::nullDevice());
        }
        process.start(program, args);
        if (!input.isEmpty()) {
            process.write(input);
            process.closeWriteChannel();
        }
        process.waitForFinished(60000);
        return process.readAllStandardOutput();
    }

    QTemporaryDir home_;
};
