#pragma once

// The tests' own Notifications, FileManager1 and login1 on the private
// session bus of the suite (desktop_stand_ins.py), and a bounded wait that
// keeps the Qt event loop turning.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/time_scale.h"

namespace kesto {

// Real time: the bus and the stand-ins are other processes. Bounded.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = test::scaled(std::chrono::seconds(10))) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents();
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// The tests' own Notifications, FileManager1 and login1 on the private bus.
class StandIns {
  public:
    // A silent notification server and login1 take calls and never answer.
    enum class Answers { always, never };
    explicit StandIns(Answers answers = Answers::always)
        : m_process({"/usr/bin/python3", KESTO_SOURCE_DIR "/tests/app_dbus/desktop_stand_ins.py",
                     (m_dir.path() / "calls.jsonl").string(),
                     answers == Answers::never ? "--silent" : "--answer"},
                    {}, m_dir.path() / "stand-ins.log") {
        auto* bus = QDBusConnection::sessionBus().interface();
        if (!waitUntil([&] { return bus->isServiceRegistered("org.kesto.TestControl").value(); }))
            throw std::runtime_error("stand-ins did not start: " + m_process.logText());
    }
    ~StandIns() {
        QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
            "org.kesto.TestControl", "/", "org.kesto.TestControl", "Quit"));
    }

    std::vector<nlohmann::json> calls(const std::string& name) const {
        std::vector<nlohmann::json> found;
        std::ifstream in(m_dir.path() / "calls.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto entry = nlohmann::json::parse(line, nullptr, false);
            if (!entry.is_discarded() && entry.value("call", "") == name)
                found.push_back(entry);
        }
        return found;
    }
    // Waits until `count` calls of `name` were made.
    std::vector<nlohmann::json> await(const std::string& name, size_t count = 1) const {
        waitUntil([&] { return calls(name).size() >= count; });
        return calls(name);
    }
    void invoke(uint32_t id, const std::string& action) {
        auto call = QDBusMessage::createMethodCall("org.kesto.TestControl", "/",
                                                   "org.kesto.TestControl", "InvokeAction");
        call << id << QString::fromStdString(action);
        QDBusConnection::sessionBus().call(call);
    }

  private:
    test::TempDir m_dir;
    test::ChildProcess m_process;
};

}  // namespace kesto
