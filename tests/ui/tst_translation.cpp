/*
 * Installs Qt's French catalogue under a German default locale, then reads the labels of a line
 * edit's standard context menu, whose texts come from Qt itself.
 */
#include "ui/translation.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QtTest>

#include <memory>

using namespace Qt::StringLiterals;

class TestTranslation final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt's own texts follow the program's language, not the user's locale.
    void entryContextMenuIsFrench() {
        // Set before the installation, so a catalogue chosen by locale would give German labels
        // and fail.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        QVERIFY2(velmorand::ui::installFrenchTranslation(*qApp),
                 "Qt's French catalogue (qtbase_fr.qm, qt6-translations-l10n) is not installed");
        QLineEdit entry;
        entry.setText(u"texte"_s);
        entry.selectAll();
        // The caller owns the menu that createStandardContextMenu() returns.
        const std::unique_ptr<QMenu> menu(entry.createStandardContextMenu());
        QStringList texts;
        for (const QAction* action : menu->actions()) {
            // Drops the mnemonic mark and the shortcut after the tab: "&Copier\tCtrl+C" becomes
            // "Copier".
            texts.append(action->text().remove(u'&').section(u'\t', 0, 0));
        }
        for (const QString& expected : {u"Copier"_s, u"Coller"_s, u"Annuler"_s}) {
            QVERIFY2(texts.contains(expected), qPrintable(texts.join(u" | "_s)));
        }
        QVERIFY(!texts.contains(u"Copy"_s));
    }
};

QTEST_MAIN(TestTranslation)
#include "tst_translation.moc"
