#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

// Throw-away OpenPGP keys made once per test run in a short private GNUPGHOME.
class GpgFixture {
public:
    GpgFixture() : home_(QStringLiteral("/tmp/vgXXXXXX")) {}
    ~GpgFixture() {
        run(QStringLiteral("gpgconf"), {QStringLiteral("--kill"), QStringLiteral("all")});
    }

    // A new signing key for `email`; returns its fingerprint.
    QString makeKey(const QString& email) {
        gpg({QStringLiteral("--passphrase"), QString(), QStringLiteral("--quick-gen-key"),
             QStringLiteral("Test <%1>").arg(email), QStringLiteral("ed25519"),
             QStringLiteral("sign"), QStringLiteral("never")});
        const QByteArray listing =
            gpg({QStringLiteral("--with-colons"), QStringLiteral("--list-keys"), email});
        for (const QByteArray& line : listing.split('\n')) {
            if (line.startsWith("fpr:")) {
                return QString::fromLatin1(line.split(':').value(9));
            }
        }
        return {};
    }
    QByteArray publicKeys(const QStringList& fingerprints) {
        return gpg(QStringList{QStringLiteral("--armor"), QStringLiteral("--export")} +
                   fingerprints);
    }
    QByteArray sign(const QString& fingerprint, const QByteArray& data) {
        const QString in = home_.filePath(QStringLiteral("data"));
        const QString out = home_.filePath(QStringLiteral("data.sig"));
        QFile file(in);
        file.open(QIODevice::WriteOnly);
        file.write(data);
        file.close();
        gpg({QStringLiteral("--yes"), QStringLiteral("--pinentry-mode"), QStringLiteral("loopback"),
             QStringLiteral("--passphrase"), QString(), QStringLiteral("-u"), fingerprint,
             QStringLiteral("--detach-sign"), QStringLiteral("-o"), out, in});
        QFile sig(out);
        sig.open(QIODevice::ReadOnly);
        return sig.readAll();
    }
    bool valid() const { return home_.isValid(); }

private:
    QByteArray gpg(const QStringList& args) {
        return run(QStringLiteral("gpg"), QStringList{QStringLiteral("--batch")} + args);
    }
    QByteArray run(const QString& program, const QStringList& args) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("GNUPGHOME"), home_.path());
        process.setProcessEnvironment(env);
        process.setStandardInputFile(QProcess::nullDevice());
        process.start(program, args);
        process.waitForFinished(60000);
        return process.readAllStandardOutput();
    }

    QTemporaryDir home_;
};
