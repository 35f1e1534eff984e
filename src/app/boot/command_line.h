#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace kesto {

// What a start of "kesto" is asked to do, and the client side of a start that
// hands its work to the running application: the verbs (add, pause-all,
// resume-all, status), answered by the application, and the links and files
// to open. Exit statuses follow the BSD convention for usage errors (64) and
// refused input (65). Runs on the starting process's only thread, before any
// application object exists.
namespace CommandLine {

enum Exit : int {
    done = 0,
    // The application could not do it, or did not answer.
    failed = 1,
    // "add": the link is in the list already.
    duplicate = 2,
    usage = 64,
    // A link or request refused as it was given; nothing was done.
    refused = 65,
};

struct Arguments {
    bool background = false;
    // Also show the answer as a desktop notification: the desktop entry's
    // shortcuts run without a terminal, where printing reaches nobody.
    bool notify = false;
    bool help = false;
    // "add", "pause-all", "resume-all" or "status", with the link of "add".
    std::optional<std::string> verb;
    std::string verbArgument;
    // Links and files to hand to the application, in the order given.
    std::vector<std::string> urls;
    // Why the words cannot be run; printed with the usage.
    std::optional<std::string> usageError;
    // A link refused before it is handed to anyone, and why.
    std::optional<std::string> refusal;
};

Arguments parse(int argc, char** argv);
void printUsage(std::FILE* to);

// Tells the outcome of a start that ends here: `text` on standard output
// (or, for an error, on standard error after "kesto: "), and as a
// notification titled `title` when asked to.
void report(const Arguments& arguments, const std::string& title, const std::string& text,
            bool error);

// Runs the verb through the running application, starting one in the
// background when none runs. The exit status.
int runVerb(const Arguments& arguments);

// Hands the links and files (or a request to show the window) to the
// application holding the lock. It may still be starting up, so a refused
// connection is retried for a few seconds. The exit status.
int forward(const Arguments& arguments);

}  // namespace CommandLine

}  // namespace kesto
