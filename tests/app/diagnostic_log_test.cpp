/*
 * Checks which log levels each area writes for given values of two environment variables, and the
 * exact lines that reach Qt's message handler. ScopedEnv changes one variable for a scope;
 * InstalledLog sets both, puts in a recording handler and installs the log, then undoes this in
 * reverse. The handler is a plain function, so it finds the live InstalledLog's vector through one
 * global pointer, and only one InstalledLog may exist at a time.
 */
#include "app/model/diagnostic_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace kesto {
namespace {

using Log::Area;
using Log::Level;

// What reached Qt's message handler while the test ran.
std::vector<std::string>* g_messages = nullptr;

void record(QtMsgType, const QMessageLogContext& context, const QString& message) {
    // The pointer is null outside an InstalledLog, and the message is then dropped.
    if (g_messages)
        g_messages->push_back(std::string(context.category ? context.category : "") + ": " +
                              message.toStdString());
}

// Sets or clears an environment variable for one scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : m_name(name) {
        // Copied before the variable changes, since setenv and unsetenv may invalidate the pointer
        // that getenv returned.
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

  private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// Installs the log with the two variables as given and records what Qt
// writes; uninstalls and restores everything when it goes.
class InstalledLog {
  public:
    InstalledLog(std::optional<std::string> kestoLog, std::optional<std::string> qtRules)
        : m_kesto("KESTO_LOG", std::move(kestoLog)), m_qt("QT_LOGGING_RULES", std::move(qtRules)) {
        // Set before install(), which can itself write a line: its complaint about ignored words
        // is recorded this way.
        g_messages = &messages;
        m_previous = qInstallMessageHandler(record);
        DiagnosticLog::install();
    }
    ~InstalledLog() {
        DiagnosticLog::uninstall();
        qInstallMessageHandler(m_previous);
        g_messages = nullptr;
    }

    std::vector<std::string> messages;

  private:
    // Members are built before the constructor's body and destroyed after the destructor's, so
    // both variables hold from before install() until after uninstall().
    ScopedEnv m_kesto;
    ScopedEnv m_qt;
    QtMessageHandler m_previous = nullptr;
};

TEST(DiagnosticLog, WarningsByDefaultAndMoreThroughEitherVariable) {
    struct Case {
        const char* what;
        std::optional<std::string> kestoLog;
        std::optional<std::string> qtRules;
        // The least level each area writes: net, queue, store, intake, desktop.
        std::array<Level, 5> least;
    };
    const Level w = Level::warning, d = Level::debug, i = Level::info, e = Level::error;
    const Case cases[] = {
        {"neither", std::nullopt, std::nullopt, {w, w, w, w, w}},
        {"KESTO_LOG areas", "net,queue:info", std::nullopt, {d, i, w, w, w}},
        {"KESTO_LOG all", "all", std::nullopt, {d, d, d, d, d}},
        {"KESTO_LOG quieter", "desktop:error", std::nullopt, {w, w, w, w, e}},
        {"QT_LOGGING_RULES",
         std::nullopt,
         "kesto.store.debug=true;kesto.store.info=true",
         {w, w, d, w, w}},
        {"QT_LOGGING_RULES wildcard", std::nullopt, "kesto.*=true", {d, d, d, d, d}},
        // Qt's own variable wins where both speak.
        {"both", "all", "kesto.net.debug=false;kesto.net.info=false", {w, d, d, d, d}},
    };
    for (const Case& c : cases) {
        InstalledLog log(c.kestoLog, c.qtRules);
        for (Area area : Log::areas) {
            for (Level level : {Level::debug, Level::info, Level::warning, Level::error}) {
                // Relies on the values of Level rising from debug to error and on those of Area
                // indexing `least` in its listed order. For "queue:info", debug is expected off
                // and the other three levels on.
                const bool expected =
                    static_cast<int>(level) >= static_cast<int>(c.least[size_t(area)]);
                EXPECT_EQ(Log::enabled(area, level), expected)
                    << c.what << ": " << Log::areaName(area) << " at level "
                    << static_cast<int>(level);
            }
        }
    }
}

TEST(DiagnosticLog, TheCoresLinesLandInTheirCategory) {
    InstalledLog log("intake", std::nullopt);
    // Counts the texts built: KESTO_LOG must not evaluate its message when the level is off, so
    // three calls build two.
    int built = 0;
    auto text = [&](std::string value) {
        ++built;
        return value;
    };
    KESTO_LOG(intake, debug, text("refused " + Log::redactUrl("https://me:pw@127.0.0.1/x?k=1")));
    KESTO_LOG(net, debug, text("not asked for"));
    KESTO_LOG(store, error, text("cannot save items.json"));
    EXPECT_EQ(log.messages, (std::vector<std::string>{"kesto.intake: refused https://127.0.0.1/x?…",
                                                      "kesto.store: cannot save items.json"}));
    EXPECT_EQ(built, 2);
}

TEST(DiagnosticLog, WordsThatNameNothingAreToldOnce) {
    InstalledLog log("net,sotre", std::nullopt);
    ASSERT_EQ(log.messages.size(), 1u);
    // rfind from position 0 tries index 0 alone, which makes this a test of how the line starts.
    EXPECT_EQ(log.messages.front().rfind("kesto.desktop: KESTO_LOG: ignored sotre (areas:", 0), 0u)
        << log.messages.front();
    EXPECT_TRUE(Log::enabled(Area::net, Level::debug));
}

}  // namespace
}  // namespace kesto
