#include "core/intake/app_wake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/intake/hand_over.h"
#include "core/support/paths.h"

namespace kesto::AppWake {

namespace fs = std::filesystem;

namespace {

// A wedged application must not hold the browser's request for long.
constexpr auto kAnswerTimeout = std::chrono::seconds(2);

bool isExecutableFile(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

fs::path socketPath() {
    return paths::runtimeDir() / "Kesto" / "app.sock";
}

std::optional<fs::path> findApp() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        fs::path beside = self.parent_path() / "kesto";
        if (isExecutableFile(beside))
            return beside;
    }
    const char* pathEnv = std::getenv("PATH");
    std::string_view rest = pathEnv ? pathEnv : "";
    while (!rest.empty()) {
        size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        // A relative entry would depend on whatever folder the browser started us in.
        if (dir.empty() || dir.front() != '/')
            continue;
        fs::path candidate = fs::path(dir) / "kesto";
        if (isExecutableFile(candidate))
            return candidate;
    }
    return std::nullopt;
}

bool launchDetached(const fs::path& app, std::string_view url) {
    return launchDetached(app, std::vector<std::string>{"--background", std::string(url)});
}

bool launchDetached(const fs::path& app, const std::vector<std::string>& arguments) {
    const std::string program = app.string();
    // Built before fork: the child may only call async-signal-safe functions.
    std::vector<const char*> argv{program.c_str()};
    for (const auto& argument : arguments)
        argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        // Intermediate child: a new session, then a grandchild that the
        // session leader's exit hands over to init, so no zombie is left.
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild != 0)
            ::_exit(grandchild < 0 ? 1 : 0);
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        if (::close_range(3, ~0U, 0) != 0) {
            for (int fd = 3; fd < 65536; ++fd)
                ::close(fd);
        }
        ::execv(program.c_str(), const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void wake(std::string_view url) {
    const auto answers =
        HandOver::exchange(socketPath(), {{"open", std::string(url)}}, kAnswerTimeout);
    // An application that heard the URL, whatever it answered, is running: a
    // second start would only hand the same URL to it again.
    if (answers || answers.error() != HandOver::Failure::noListener)
        return;
    if (auto app = findApp())
        launchDetached(*app, url);
}

}  // namespace kesto::AppWake
