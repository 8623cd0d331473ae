#include "core/error.h"
#include "core/files.h"

#include <QTest>

#include <cerrno>

using namespace Qt::StringLiterals;
using namespace velmorand;
using core::Error;
using core::ErrorKind;

Q_DECLARE_METATYPE(core::ErrorKind)

class TestError : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Context added around a cause keeps the cause's kind, at any depth, unless the wrapper
    // names a kind of its own; the cause stays reachable.
    void wrappedKeepsKind() {
        const Error timeout(ErrorKind::TimedOut, u"délai dépassé (20 min)"_s);
        const Error once(u"Erreur d'installation : "_s + timeout.message(), timeout);
        const Error twice(u"mise à jour : "_s + once.message(), once);
        QVERIFY(once.is(ErrorKind::TimedOut));
        QVERIFY(twice.is(ErrorKind::TimedOut));
        QVERIFY(twice.cause() && twice.cause()->cause());
        QCOMPARE(twice.cause()->cause()->message(), timeout.message());
        const Error named(ErrorKind::Busy, u"occupé"_s, timeout);
        QVERIFY(named.is(ErrorKind::Busy));
        QVERIFY(named.cause()->is(ErrorKind::TimedOut));
    }

    // A failure made without a kind says only that it failed, whatever its words.
    void textAloneIsNoKind() {
        QVERIFY(Error(u"délai dépassé (300 ms), commande arrêtée"_s).is(ErrorKind::Failed));
        const auto failed = [] { return core::Result<void>(core::fail(u"verrouillé"_s)); }();
        QVERIFY(failed.error().is(ErrorKind::Failed));
        const auto refused = [] {
            return core::Result<void>(core::fail(ErrorKind::Refused, u"non"_s));
        }();
        QVERIFY(refused.error().is(ErrorKind::Refused));
    }

    // A file's failure takes its kind from the code, not from the French reason.
    void fileFailureKinds_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<ErrorKind>("kind");
        QTest::newRow("missing") << ENOENT << ErrorKind::Absent;
        QTest::newRow("permission") << EACCES << ErrorKind::Refused;
        QTest::newRow("another user's") << int(core::files::OtherOwner) << ErrorKind::Refused;
        QTest::newRow("a link") << int(core::files::SymbolicLink) << ErrorKind::Refused;
        QTest::newRow("held") << EWOULDBLOCK << ErrorKind::Busy;
        QTest::newRow("a FIFO") << int(core::files::NotRegularFile) << ErrorKind::Invalid;
        QTest::newRow("too large") << int(core::files::TooLarge) << ErrorKind::Invalid;
        QTest::newRow("disk full") << ENOSPC << ErrorKind::Failed;
    }
    void fileFailureKinds() {
        QFETCH(int, code);
        QFETCH(ErrorKind, kind);
        const core::files::Failure failure{u"lecture de"_s, u"/tmp/x"_s, code};
        QCOMPARE(failure.error().kind(), kind);
        QCOMPARE(failure.error().message(), failure.message());
    }
};

QTEST_GUILESS_MAIN(TestError)
#include "tst_error.moc"
