#include "app/model/diagnostic_log.h"

#include <cstdlib>

namespace kesto {

namespace {

Q_LOGGING_CATEGORY(netLog, "kesto.net", QtWarningMsg)
Q_LOGGING_CATEGORY(queueLog, "kesto.queue", QtWarningMsg)
Q_LOGGING_CATEGORY(storeLog, "kesto.store", QtWarningMsg)
Q_LOGGING_CATEGORY(intakeLog, "kesto.intake", QtWarningMsg)
Q_LOGGING_CATEGORY(desktopLog, "kesto.desktop", QtWarningMsg)

QtMsgType typeOf(Log::Level level) {
    switch (level) {
        case Log::Level::debug:
            return QtDebugMsg;
        case Log::Level::info:
            return QtInfoMsg;
        case Log::Level::warning:
            return QtWarningMsg;
        case Log::Level::error:
            return QtCriticalMsg;
    }
    return QtCriticalMsg;
}

// The core's log into the categories: asking a category whether it is on is
// an atomic read, so the core's messages are built only when wanted.
class CategorySink final : public Log::Sink {
  public:
    bool enabled(Log::Area area, Log::Level level) const override {
        return DiagnosticLog::category(area).isEnabled(typeOf(level));
    }

    void write(Log::Area area, Log::Level level, std::string_view message) override {
        const QLoggingCategory& category = DiagnosticLog::category(area);
        if (!category.isEnabled(typeOf(level)))
            return;
        // Through the installed handler and message pattern, as qCDebug() and
        // its siblings go.
        const QMessageLogContext context(nullptr, 0, nullptr, category.categoryName());
        qt_message_output(typeOf(level), context,
                          QString::fromUtf8(message.data(), qsizetype(message.size())));
    }
};

CategorySink& sink() {
    static CategorySink instance;
    return instance;
}

}  // namespace

namespace DiagnosticLog {

const QLoggingCategory& category(Log::Area area) {
    switch (area) {
        case Log::Area::net:
            return netLog();
        case Log::Area::queue:
            return queueLog();
        case Log::Area::store:
            return storeLog();
        case Log::Area::intake:
            return intakeLog();
        case Log::Area::desktop:
            return desktopLog();
    }
    return desktopLog();
}

QString rules(const Log::Selection& selection) {
    QStringList lines;
    for (Log::Area area : Log::areas) {
        const QString name = QStringLiteral("kesto.") + QString::fromLatin1(Log::areaName(area));
        switch (selection.least[static_cast<size_t>(area)]) {
            case Log::Level::debug:
                lines << name + QStringLiteral(".debug=true")
                      << name + QStringLiteral(".info=true");
                break;
            case Log::Level::info:
                lines << name + QStringLiteral(".info=true");
                break;
            case Log::Level::warning:
                break;
            case Log::Level::error:
                lines << name + QStringLiteral(".warning=false");
                break;
        }
    }
    return lines.join(QLatin1Char('\n'));
}

void install() {
    const char* asked = std::getenv("KESTO_LOG");
    const Log::Selection selection = Log::parseSelection(asked ? asked : "");
    QString all = rules(selection);
    // Qt reads QT_LOGGING_RULES itself once the application object exists
    // and puts it above these rules; said here as well, it also holds for
    // what is logged before (the command-line verbs run without one).
    if (const char* qt = std::getenv("QT_LOGGING_RULES"))
        all += QLatin1Char('\n') +
               QString::fromLocal8Bit(qt).replace(QLatin1Char(';'), QLatin1Char('\n'));
    QLoggingCategory::setFilterRules(all);
    Log::setSink(&sink());
    if (const std::string note = Log::unknownWordsNote(selection); !note.empty())
        KESTO_LOG(desktop, warning, note);
}

void uninstall() {
    Log::setSink(nullptr);
    QLoggingCategory::setFilterRules(QString());
}

}  // namespace DiagnosticLog

}  // namespace kesto
