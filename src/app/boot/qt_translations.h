#pragma once

#include <QHash>
#include <QString>
#include <vector>

#include "core/model/localization.h"

class QTranslator;

namespace kesto {

// Qt's own texts (the file dialogs, the standard buttons, the edit menu of
// text fields) in the interface language. Qt's catalogues come from the
// system (Debian's qt6-translations-l10n); as Qt has none in Vietnamese, the
// program carries Vietnamese texts for what it shows of Qt
// (resources/vi.lproj/QtDialogs.strings), under Qt's own where that has one.
// Main thread, once the QApplication exists.
class QtTranslations {
  public:
    // Installs the translators for `language` into the application, which
    // owns them; none for English, Qt's own language. Returns them, newest
    // (first asked) last.
    static std::vector<QTranslator*> install(Language language);
    // The program's Vietnamese texts keyed by Qt's context, "|" and Qt's
    // source text.
    static const QHash<QString, QString>& vietnameseTexts();
};

}  // namespace kesto
