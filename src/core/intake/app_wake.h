#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How other programs (the native-messaging host, a second "kesto" started by
// the desktop) reach the running application: a user-only Unix socket at
// $XDG_RUNTIME_DIR/Kesto/app.sock, spoken to in HandOver's messages; a URL
// goes as an "open" request, which the application answers.
namespace kesto::AppWake {

std::filesystem::path socketPath();

// The "kesto" program to start: the one beside the running executable, else
// the first executable "kesto" on PATH.
std::optional<std::filesystem::path> findApp();

// Starts `app --background url` fully detached: its own session, standard
// input and output on /dev/null and no inherited descriptors, so nothing it
// prints reaches the caller's pipes and it outlives the caller. True when the
// program could be started.
bool launchDetached(const std::filesystem::path& app, std::string_view url);
// The same with any arguments.
bool launchDetached(const std::filesystem::path& app, const std::vector<std::string>& arguments);

// Hands the URL to the running application, or starts one with it when none
// listens.
void wake(std::string_view url);

}  // namespace kesto::AppWake
