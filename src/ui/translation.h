#pragma once

class QCoreApplication;

namespace velmorand::ui {

// Puts Qt's own texts (an entry's context menu, standard buttons) in French, as the program's
// own texts are, whatever the user's locale. Uses Qt's French catalogue when it is installed;
// returns false, changing nothing, when it is not.
bool installFrenchTranslation(QCoreApplication& app);

}  // namespace velmorand::ui
