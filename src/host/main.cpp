// kesto-host: started by a browser for the Kesto extension. Talks frames on
// stdin/stdout, never writes anything else there, and exits 0 when the
// browser closes the connection or sends something that is not a message.
#include <csignal>

#include "core/intake/app_wake.h"
#include "native_host.h"

int main() {
    // A browser that went away must end us quietly, not with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    kesto::NativeHost host(0, 1, [] { kesto::AppWake::wake("kesto://inbox"); });
    host.run();
    return 0;
}
