// Text from the server is drawn as the characters it holds, never as markup: in the status line
// (a "profile" message), the error line (an "auth_error" reason), the update window's title (the
// offered version) and the sign-in error dialog (the server's "error" text). Each is compared,
// pixel for pixel, with a label of the same look, size and text taken as plain text.
#include "app/mainwindow.h"
#include "devserver/channel.h"
#include "devserver/server.h"
#include "ui/theme.h"
#include "ui/updatewindow.h"
#include "update/logger.h"
#include "update/service.h"

#include <QApplication>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include "support.h"

using namespace Qt::StringLiterals;
using namespace velmorand;

namespace {

// What a label draws, on white, without any background of its own or its parent's.
QImage drawn(QLabel& label) {
    QImage image(label.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    label.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// True when `label` draws exactly what a label of the same look draws for its text as plain text.
bool drawnAsPlainText(QLabel& label) {
    QLabel plain;
    plain.setTextFormat(Qt::PlainText);
    plain.setText(label.text());
    plain.setFont(label.font());
    plain.setPalette(label.palette());
    plain.setAlignment(label.alignment());
    plain.setWordWrap(label.wordWrap());
    plain.setIndent(label.indent());
    plain.setMargin(label.margin());
    plain.setContentsMargins(label.contentsMargins());
    plain.resize(label.size());
    return drawn(plain) == drawn(label);
}

QByteArray json(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

struct Shown {
    QString text;
    bool plain = false;
};

}  // namespace

class TestPlainText final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { ui::installTheme(*qApp, ui::LightTheme()); }

    void serverTextIsPlainText_data() {
        QTest::addColumn<QString>("place");
        QTest::addColumn<QString>("markup");
        const QStringList places = {u"status line"_s, u"error line"_s, u"update window title"_s,
                                    u"sign-in error dialog"_s};
        const QList<QPair<const char*, QString>> markups = {
            {"green", u"<font color=\"#00ff00\">Mise à jour réussie</font>"_s},
            {"bold", u"<b>x</b>"_s},
            {"image", u"<img src=\"/etc/passwd\">"_s},
        };
        for (const QString& place : places) {
            for (const auto& [name, markup] : markups) {
                QTest::addRow("%s, %s", qPrintable(place), name) << place << markup;
            }
        }
    }
    void serverTextIsPlainText() {
        QFETCH(QString, place);
        QFETCH(QString, markup);
        const Shown shown = place == u"update window title"_s    ? updateTitle(markup)
                            : place == u"sign-in error dialog"_s ? signInError(markup)
                                                                 : mainWindowLine(place, markup);
        QVERIFY2(shown.text.contains(markup), qPrintable(shown.text));
        QVERIFY(shown.plain);
    }

private:
    // The status line or the error line after the channel brought `markup`.
    static Shown mainWindowLine(const QString& place, const QString& markup) {
        testsupport::TempHome home;
        devserver::Server server;
        devserver::Channel* channel = devserver::installChannel(server);
        channel->setLogging(false);
        channel->setGreetingReply({});
        if (server.listenLocal() == 0) {
            return {};
        }
        QMainWindow window;
        app::buildUI(*qApp, window, {server.baseUrl(), server.wsUrl()});
        window.show();
        QLabel* status = window.findChild<QLabel*>(u"statusLbl"_s);
        QLabel* err = window.findChild<QLabel*>(u"errLbl"_s);
        if (!QTest::qWaitFor([&] { return status->text() == u"Connecté"_s; }, 20000)) {
            return {};
        }
        QLabel* line = place == u"status line"_s ? status : err;
        if (line == status) {
            channel->broadcast(json(
                {{u"type"_s, u"profile"_s},
                 {u"profile"_s, QJsonObject{{u"role"_s, markup}, {u"etablissement"_s, markup}}}}));
        } else {
            channel->broadcast(json({{u"type"_s, u"auth_error"_s}, {u"reason"_s, markup}}));
        }
        if (!QTest::qWaitFor([&] { return line->text().contains(markup); }, 20000)) {
            return {line->text()};
        }
        return {line->text(), drawnAsPlainText(*line)};
    }

    static Shown updateTitle(const QString& markup) {
        QTemporaryDir logDir;
        update::Meta meta;
        meta.Version = markup;
        QWidget* window = ui::UpdateWindow(*qApp,
                                           update::NewService(testsupport::unreachableBaseUrl(),
                                                              update::NewLoggerIn(logDir.path())),
                                           meta);
        window->show();
        QLabel* title = window->findChild<QLabel*>(u"titleLbl"_s);
        const Shown shown{title->text(), drawnAsPlainText(*title)};
        window->close();
        return shown;
    }

    // The error dialog of a sign-in that the server refuses with `markup` as its error text.
    static Shown signInError(const QString& markup) {
        testsupport::TempHome home;
        devserver::Server server;
        server.routeReply("POST", u"/api/login"_s,
                          devserver::jsonReply(401, json({{u"error"_s, markup}})));
        if (server.listenLocal() == 0) {
            return {};
        }
        QMainWindow window;
        const QString noChannel = testsupport::unreachableBaseUrl().replace(u"http:"_s, u"ws:"_s);
        app::buildUI(*qApp, window, {server.baseUrl(), noChannel});
        window.show();
        window.findChild<QLineEdit*>(u"loginEntry"_s)->setText(u"demo"_s);
        window.findChild<QLineEdit*>(u"passEntry"_s)->setText(u"nope"_s);
        Shown shown;
        testsupport::answerNextMessageBox([&shown](QMessageBox* box) {
            if (auto* label = box->findChild<QLabel*>(u"qt_msgbox_label"_s)) {
                shown = {label->text(), drawnAsPlainText(*label)};
            }
            box->button(QMessageBox::Ok)->click();
        });
        window.findChild<QPushButton*>(u"connBtn"_s)->click();
        return shown;
    }
};

QTEST_MAIN(TestPlainText)
#include "tst_plaintext.moc"
