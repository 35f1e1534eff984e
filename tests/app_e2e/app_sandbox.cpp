#include "app_sandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/support/url.h"

namespace kesto::test {

namespace fs = std::filesystem;

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

AppSandbox::AppSandbox() {
    for (const char* folder :
         {"home/.local/share", "home/.config", "home/.cache", "home/Downloads"})
        fs::create_directories(root() / folder);
    fs::create_directories(runtime());
    ::chmod(runtime().c_str(), 0700);
}

AppSandbox::~AppSandbox() {
    for (auto& app : m_apps)
        app->stop();
    stopRunningInstance();
}

std::map<std::string, std::string> AppSandbox::environment() const {
    const fs::path home = root() / "home";
    std::map<std::string, std::string> variables = {
        {"HOME", home.string()},
        {"XDG_DATA_HOME", (home / ".local/share").string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_CACHE_HOME", (home / ".cache").string()},
        {"XDG_RUNTIME_DIR", runtime().string()},
        {"XDG_DOWNLOAD_DIR", downloads().string()},
        {"QT_QPA_PLATFORM", "offscreen"},
        {"DISPLAY", ""},
        {"WAYLAND_DISPLAY", ""},
        // No desktop services: nothing of the test's session is touched.
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root() / "no-bus").string()},
        {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (root() / "no-bus").string()},
        {"LANG", "C.UTF-8"},
        {"LANGUAGE", "vi"},
        {"LC_ALL", ""},
        {"LC_MESSAGES", ""},
        {"KESTO_TEST", "1"},
        // The diagnostic log as it is by default, whatever the test's own says.
        {"KESTO_LOG", ""},
        {"QT_LOGGING_RULES", ""},
    };
    for (const auto& [name, value] : m_environment)
        variables[name] = value;
    return variables;
}

ChildProcess& AppSandbox::start(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), KESTO_APP_PATH);
    m_apps.push_back(std::make_unique<ChildProcess>(
        arguments, environment(), root() / ("app-" + std::to_string(m_apps.size()) + ".log")));
    ChildProcess& app = *m_apps.back();
    if (!waitFor([&] { return answers() || !app.running(); }, std::chrono::seconds(20)) ||
        !answers())
        throw std::runtime_error("kesto did not start listening:\n" + app.logText());
    return app;
}

AppSandbox::Result AppSandbox::run(std::vector<std::string> arguments,
                                   std::chrono::milliseconds timeout) {
    const std::string run = "run-" + std::to_string(m_runs++);
    const fs::path log = root() / (run + ".log");
    const fs::path errors = root() / (run + ".err");
    // Standard error to a file of its own, through a shell that passes every
    // argument on unchanged.
    arguments.insert(arguments.begin(), {"/bin/sh", "-c", "e=$1; shift; exec \"$@\" 2>\"$e\"", "sh",
                                         errors.string(), KESTO_APP_PATH});
    ChildProcess process(arguments, environment(), log);
    Result result;
    result.status = process.waitForExit(timeout);
    result.output = process.logText();
    std::ifstream in(errors);
    result.errors.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    for (std::string* text : {&result.output, &result.errors}) {
        while (!text->empty() && text->back() == '\n')
            text->pop_back();
    }
    return result;
}

bool AppSandbox::answers() const {
    const std::string path = socket().string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

std::optional<int> AppSandbox::lockHolder() const {
    // The process id in the file counts only while the lock is held: once
    // the instance has gone, the id may be another program's.
    const fs::path file = runtime() / "Kesto" / "app.lock";
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
    ::close(fd);
    std::ifstream in(file);
    int pid = 0;
    if (!held || !(in >> pid) || pid <= 0 || ::kill(pid, 0) != 0)
        return std::nullopt;
    return pid;
}

void AppSandbox::stopRunningInstance() {
    auto pid = lockHolder();
    if (!pid)
        return;
    ::kill(*pid, SIGTERM);
    if (!waitFor([&] { return ::kill(*pid, 0) != 0; }, std::chrono::seconds(15)))
        ::kill(*pid, SIGKILL);
}

nlohmann::json AppSandbox::items() const {
    std::ifstream in(itemsFile());
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
    return parsed.is_array() ? parsed : nlohmann::json::array();
}

std::optional<nlohmann::json> AppSandbox::waitForItem(
    const std::string& url, const std::function<bool(const nlohmann::json&)>& ready,
    std::chrono::milliseconds timeout) const {
    std::optional<nlohmann::json> found;
    waitFor(
        [&] {
            for (const auto& item : items()) {
                if (item.value("url", "") == url && ready(item)) {
                    found = item;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

fs::path AppSandbox::fileOf(const nlohmann::json& item) {
    std::string directory = item.value("directory", "");
    if (directory.starts_with("file://"))
        directory = percentDecode(directory.substr(7));
    return fs::path(directory) / item.value("fileName", "");
}

}  // namespace kesto::test
