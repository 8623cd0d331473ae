#include "ui/translation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

using namespace Qt::StringLiterals;

namespace velmorand::ui {

bool installFrenchTranslation(QCoreApplication& app) {
    auto* translator = new QTranslator(&app);
    // qtbase alone holds the widgets' texts: one small catalogue, mapped rather than read.
    if (!translator->load(QLocale(QLocale::French, QLocale::France), u"qtbase"_s, u"_"_s,
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

}  // namespace velmorand::ui
