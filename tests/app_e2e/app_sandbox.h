#pragma once

// The real kesto program in a sandbox: a temporary HOME with its own XDG
// folders and runtime folder, the offscreen platform, no session bus, and
// Vietnamese texts. Instances it starts are stopped when it goes.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kesto::test {

class AppSandbox {
  public:
    AppSandbox();
    ~AppSandbox();

    const std::filesystem::path& root() const { return m_dir.path(); }
    std::filesystem::path runtime() const { return root() / "run"; }
    std::filesystem::path socket() const { return runtime() / "Kesto" / "app.sock"; }
    std::filesystem::path data() const { return root() / "home/.local/share/Kesto"; }
    std::filesystem::path itemsFile() const { return data() / "items.json"; }
    std::filesystem::path downloads() const { return root() / "home/Downloads"; }
    std::map<std::string, std::string> environment() const;
    // Sets (or replaces) one variable of the environment the program runs in.
    void setEnvironment(const std::string& name, const std::string& value) {
        m_environment[name] = value;
    }

    // Starts `kesto ARGS` and waits (bounded) until it answers on its socket.
    ChildProcess& start(std::vector<std::string> arguments = {"--background"});
    // The instance started last by start().
    ChildProcess& app() { return *m_apps.back(); }

    struct Result {
        std::optional<int> status;
        std::string output;  // standard output
        std::string errors;  // standard error
    };
    // Runs `kesto ARGS` to its end (bounded) and returns its exit status and
    // what it printed, each without trailing line feeds.
    Result run(std::vector<std::string> arguments,
               std::chrono::milliseconds timeout = std::chrono::seconds(90));

    // Whether something accepts connections on the app's socket.
    bool answers() const;
    // The process holding the instance lock, if any process holds it.
    std::optional<int> lockHolder() const;
    // Stops whatever instance holds the lock (one started in the background
    // by a verb is not a child of the test) and waits for it to end.
    void stopRunningInstance();

    // The stored list (empty when there is none yet).
    nlohmann::json items() const;
    // The stored item with this link, waiting until `ready` holds for it.
    std::optional<nlohmann::json> waitForItem(
        const std::string& url, const std::function<bool(const nlohmann::json&)>& ready,
        std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    // The finished file's path of a stored item.
    static std::filesystem::path fileOf(const nlohmann::json& item);

  private:
    TempDir m_dir;
    std::vector<std::unique_ptr<ChildProcess>> m_apps;
    int m_runs = 0;
    std::map<std::string, std::string> m_environment;
};

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace kesto::test
