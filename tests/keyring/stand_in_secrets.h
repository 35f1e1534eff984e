#pragma once

// A Secret Service that asks to unlock and never hears back
// (tests/keyring/prompting_secrets.py), on the bare bus of a test run.

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kesto::test {

// One for the whole test run (the client keeps its first connection to the
// service), switched between modes.
class StandInSecrets {
  public:
    // Prompts: storing asks for an unlock prompt that never completes.
    // Hangs: no call is ever answered.
    enum class Mode { prompts, hangs };
    static StandInSecrets& shared(Mode mode) {
        static StandInSecrets secrets;
        secrets.setMode(mode);
        return secrets;
    }
    void setMode(Mode mode) {
        std::ofstream(m_dir.path() / "mode", std::ios::trunc)
            << (mode == Mode::hangs ? "hang" : "prompt");
    }
    // How many calls of this name it has taken.
    size_t calls(const std::string& name) const {
        std::ifstream in(m_dir.path() / "calls.jsonl");
        size_t count = 0;
        for (std::string line; std::getline(in, line);)
            count += line.find("\"call\": \"" + name + "\"") != std::string::npos ? 1 : 0;
        return count;
    }
    std::string record() const {
        std::ifstream in(m_dir.path() / "calls.jsonl");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    StandInSecrets()
        : m_process({"/usr/bin/python3", KESTO_SOURCE_DIR "/tests/keyring/prompting_secrets.py",
                     (m_dir.path() / "calls.jsonl").string(), (m_dir.path() / "mode").string()},
                    {}, m_dir.path() / "secrets.log") {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (calls("ready") == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (calls("ready") == 0)
            throw std::runtime_error("stand-in did not start: " + m_process.logText());
    }

    TempDir m_dir;
    ChildProcess m_process;
};

}  // namespace kesto::test
