// kesto-host: started by a browser for the Kesto extension. Talks frames on
// stdin/stdout, never writes anything else there, and exits 0 when the
// browser closes the connection or sends something that is not a message.
//
// Its diagnostic log goes to standard error, which browsers pass on to
// their own: warnings and errors, more with KESTO_LOG as in the application.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "core/intake/app_wake.h"
#include "core/support/stream_sink.h"
#include "native_host.h"

int main() {
    // A browser that went away must end us quietly, not with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    const char* asked = std::getenv("KESTO_LOG");
    const kesto::Log::Selection selection = kesto::Log::parseSelection(asked ? asked : "");
    kesto::StreamSink log(stderr, selection, "kesto-host: ");
    kesto::Log::setSink(&log);
    if (const std::string note = kesto::Log::unknownWordsNote(selection); !note.empty())
        KESTO_LOG(intake, warning, note);

    kesto::NativeHost host(0, 1, [] { kesto::AppWake::wake("kesto://inbox"); });
    host.run();
    kesto::Log::setSink(nullptr);
    return 0;
}
