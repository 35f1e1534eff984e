#pragma once

#include <QLoggingCategory>
#include <QString>

#include "core/support/log.h"

namespace kesto {

// The diagnostic log of the application: one Qt logging category per area
// ("kesto.net", "kesto.queue", "kesto.store", "kesto.intake",
// "kesto.desktop"), each writing warnings and errors unless rules say more.
// The core's log is routed into them, so a line of the engine and one of the
// window land in the same place: standard error through Qt's message
// handler, which the desktop's journal keeps.
//
// Turned up with KESTO_LOG (see Log::parseSelection: "KESTO_LOG=net,queue",
// "KESTO_LOG=all") or with Qt's own QT_LOGGING_RULES
// ("QT_LOGGING_RULES=kesto.*.debug=true"), which wins where both speak.
//
// Threads: install() and uninstall() on the main thread at start-up and at
// the end of tests; the categories and the routed sink from any thread.
namespace DiagnosticLog {

const QLoggingCategory& category(Log::Area area);

// The filter rules a selection stands for, in Qt's syntax, one a line.
QString rules(const Log::Selection& selection);

// Reads KESTO_LOG and QT_LOGGING_RULES, sets the categories' rules and
// routes the core's log into them. Words of KESTO_LOG that name nothing are
// reported once.
void install();
// Stops routing and forgets the rules (tests).
void uninstall();

}  // namespace DiagnosticLog

}  // namespace kesto
