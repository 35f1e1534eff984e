#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/sheets/network_settings.h"

namespace kesto::test {

// Site logins kept in memory, with a switch that makes saving fail as a
// locked keyring does.
struct FakeKeyring {
    std::map<std::string, std::pair<std::string, std::string>> logins;  // server → user, password
    bool refuseSaves = false;
    // Saves wait here for the test to answer them, as a keyring that is
    // asking the user to unlock it does.
    bool holdSaves = false;
    std::vector<std::function<void(bool)>> heldSaves;
    std::vector<std::string> removed;

    // Answers at once, as a keyring that is open does, unless told to hold.
    NetworkSettings::Keyring keyring() {
        NetworkSettings::Keyring k;
        k.entries = [this](std::function<void(NetworkSettings::Keyring::Entries)> done) {
            NetworkSettings::Keyring::Entries list;
            for (const auto& [server, login] : logins)
                list.emplace_back(server, login.first);
            done(list);
        };
        k.save = [this](const std::string& server, const std::string& user,
                        const std::string& password, std::function<void(bool)> done) {
            if (holdSaves) {
                heldSaves.push_back(std::move(done));
                return;
            }
            if (refuseSaves) {
                done(false);
                return;
            }
            logins[server] = {user, password};
            done(true);
        };
        k.remove = [this](const std::string& server, std::function<void(bool)> done) {
            removed.push_back(server);
            done(logins.erase(server) > 0);
        };
        return k;
    }
};

}  // namespace kesto::test
