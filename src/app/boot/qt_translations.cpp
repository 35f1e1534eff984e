/*
 * Gives Qt's built-in texts a Vietnamese wording and installs nothing for any other language. A
 * bundled strings resource is parsed into a process-wide hash, which a small translator reads by
 * reference. Qt's own catalogue, if one loads, goes on top. A resource that cannot be opened or
 * parsed leaves the hash empty, so lookups fall through to Qt.
 */
#include "app/boot/qt_translations.h"

#include <QCoreApplication>
#include <QFile>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "core/support/log.h"

namespace kesto {

namespace {

// Answers from a table; Qt asks every installed translator for every text
// it shows, so the lookup is one hash probe.
class TableTranslator : public QTranslator {
  public:
    TableTranslator(const QHash<QString, QString>& texts, QObject* parent)
        : QTranslator(parent), m_texts(texts) {}

    // The disambiguation and the plural count are ignored, so texts that differ only there share
    // one entry.
    QString translate(const char* context, const char* sourceText, const char*,
                      int) const override {
        if (context == nullptr || sourceText == nullptr) {
            return {};
        }
        // Context "QDialog" with text "Open" looks up "QDialog|Open". A missing key yields a null
        // string, on which Qt asks the next translator.
        return m_texts.value(QLatin1String(context) + QLatin1Char('|') +
                             QString::fromUtf8(sourceText));
    }
    // The base class would report empty, having loaded no file, and Qt would then send no language
    // change event on installing.
    bool isEmpty() const override { return m_texts.isEmpty(); }

  private:
    // Not a copy: the table must outlive the translator, as the static one does.
    const QHash<QString, QString>& m_texts;
};

}  // namespace

const QHash<QString, QString>& QtTranslations::vietnameseTexts() {
    // Filled on the first call only; a failed load is kept as an empty table and not tried again.
    static const QHash<QString, QString> texts = [] {
        QHash<QString, QString> table;
        QFile file(QStringLiteral(":/vi.lproj/QtDialogs.strings"));
        if (!file.open(QIODevice::ReadOnly)) {
            KESTO_LOG(desktop, warning, "the Vietnamese texts of Qt's dialogs are missing");
            return table;
        }
        const QByteArray bytes = file.readAll();
        auto entries = parseStringsFile(std::string_view(bytes.constData(), bytes.size()));
        if (!entries) {
            KESTO_LOG(desktop, warning,
                      "the Vietnamese texts of Qt's dialogs do not parse: " + entries.error());
            return table;
        }
        for (const auto& [key, value] : *entries) {
            table.insert(QString::fromStdString(key), QString::fromStdString(value));
        }
        return table;
    }();
    return texts;
}

std::vector<QTranslator*> QtTranslations::install(Language language) {
    std::vector<QTranslator*> installed;
    if (language != Language::vietnamese) {
        return installed;
    }
    QCoreApplication* app = QCoreApplication::instance();
    // Installed first, so asked last: Qt's own catalogue, when the system
    // has one, wins where both have a text.
    auto* own = new TableTranslator(vietnameseTexts(), app);
    QCoreApplication::installTranslator(own);
    installed.push_back(own);
    const QLocale vietnamese(QLocale::Vietnamese, QLocale::Vietnam);
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    for (const QString& catalogue : {QStringLiteral("qt"), QStringLiteral("qtbase")}) {
        auto* qt = new QTranslator(app);
        if (qt->load(vietnamese, catalogue, QStringLiteral("_"), folder)) {
            QCoreApplication::installTranslator(qt);
            installed.push_back(qt);
            break;
        }
        delete qt;
    }
    return installed;
}

}  // namespace kesto
