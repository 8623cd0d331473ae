// The client's end when its window is closed while its work is stalled: during the channel's TLS
// opening, a sign-in request and a download, against a server that takes the connection and never
// answers. Over many rounds at spread moments, the process ends by itself (never by a signal),
// with status 0 and soon after the close.
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

// Takes every connection and keeps it, reading and writing nothing.
class SilentServer : public QTcpServer {
public:
    SilentServer() {
        connect(this, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection()) {
                socket->setParent(this);
                socket->setReadBufferSize(1);  // so that nothing is even read
            }
        });
    }
};

// One run of the probe, in a home and runtime directory of its own (so that runs never meet as
// one user's two clients), with no session bus.
struct Round {
    QTemporaryDir home;
    QProcess process;
    QElapsedTimer sinceClose;
    QByteArray output;
    qint64 closeToEnd = -1;

    void start(const QStringList& args) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"HOME"_s, home.path());
        env.insert(u"XDG_RUNTIME_DIR"_s, home.path());
        env.remove(u"DBUS_SESSION_BUS_ADDRESS"_s);
        env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY"}) {
            env.remove(QString::fromLatin1(name));
        }
        process.setProcessEnvironment(env);
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [this] {
            output += process.readAllStandardOutput();
            if (!sinceClose.isValid() && output.contains("closing\n")) {
                sinceClose.start();
            }
        });
        QObject::connect(&process, &QProcess::finished, &process,
                         [this] { closeToEnd = sinceClose.isValid() ? sinceClose.elapsed() : -1; });
        process.start(QString::fromUtf8(QUIT_PROBE), args);
    }
};

}  // namespace

class TestCleanEnd final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void closeWhileStalled_data() {
        QTest::addColumn<QString>("mode");  // what the probe does besides the channel
        QTest::addColumn<int>("rounds");
        QTest::newRow("TLS opening") << QString() << 16;
        QTest::newRow("sign-in request") << u"signin"_s << 8;
        QTest::newRow("download") << u"download"_s << 4;
    }
    void closeWhileStalled() {
        QFETCH(QString, mode);
        QFETCH(int, rounds);
        SilentServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        const QString at = u"127.0.0.1:%1"_s.arg(server.serverPort());
        constexpr int together = 4;
        for (int first = 0; first < rounds; first += together) {
            std::vector<std::unique_ptr<Round>> batch;
            for (int i = first; i < std::min(rounds, first + together); ++i) {
                // Spread over the opening's first half second, where it loads the trust store.
                const int delay = 600 * i / rounds + QRandomGenerator::global()->bounded(40);
                QStringList args{u"http://"_s + at, u"wss://"_s + at + u"/ws"_s,
                                 QString::number(delay)};
                if (!mode.isEmpty()) {
                    args << mode;
                }
                batch.push_back(std::make_unique<Round>());
                QVERIFY(batch.back()->home.isValid());
                batch.back()->start(args);
            }
            for (const auto& round : batch) {
                QVERIFY(round->process.waitForFinished(20000) ||
                        round->process.state() == QProcess::NotRunning);
                QCOMPARE(round->process.exitStatus(), QProcess::NormalExit);
                QCOMPARE(round->process.exitCode(), 0);
            }
            for (const auto& round : batch) {
                QVERIFY2(round->output.contains("closing\n"), round->output);
                // The close comes mid-wait; the end follows within about a second.
                QTRY_VERIFY(round->closeToEnd >= 0);
                QVERIFY2(round->closeToEnd < 2500, QByteArray::number(round->closeToEnd));
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestCleanEnd)
#include "tst_cleanend.moc"
