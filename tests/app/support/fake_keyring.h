#pragma once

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
    std::vector<std::string> removed;

    NetworkSettings::Keyring keyring() {
        NetworkSettings::Keyring k;
        k.entries = [this] {
            std::vector<std::pair<std::string, std::string>> list;
            for (const auto& [server, login] : logins)
                list.emplace_back(server, login.first);
            return list;
        };
        k.save = [this](const std::string& server, const std::string& user,
                        const std::string& password) {
            if (refuseSaves)
                return false;
            logins[server] = {user, password};
            return true;
        };
        k.remove = [this](const std::string& server) {
            removed.push_back(server);
            return logins.erase(server) > 0;
        };
        return k;
    }
};

}  // namespace kesto::test
