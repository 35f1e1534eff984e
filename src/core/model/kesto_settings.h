#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/proxy.h"
#include "core/support/json_fwd.h"

namespace kesto {

class UserDefaults;

// Every user setting, in one value record. Reading is lenient per key, so a
// record written by an older or newer version still loads.
struct KestoSettings {
    int64_t maxConcurrent = 3;
    int64_t connectionsPerFile = 8;
    bool connBumped = true;
    int64_t speedLimitKBps = 0;  // 0 = no limit
    bool pauseOnExpensiveNetwork = true;
    bool pauseOnLowBattery = true;
    int64_t lowBatteryPercent = 20;
    std::filesystem::path downloadFolder;  // the user's download folder
    bool sortIntoFolders = false;
    bool watchClipboard = true;
    bool skipDuplicates = true;
    bool yieldDuringCalls = true;
    int64_t callLimitKBps = 300;
    bool smartNames = true;
    bool autoExtract = false;
    bool notchProgress = true;
    bool scheduleOn = false;
    int64_t scheduleStart = 120;  // minutes after midnight
    bool scheduleStopOn = false;
    int64_t scheduleStop = 420;
    std::string whenDone = "none";  // "none", "sound", "sleep" or "quit"
    bool proxyOn = false;
    KestoNet::Proxy proxy;
    bool quarantineFiles = true;
    bool shareUsage = false;

    // The user-defaults key the record is stored under, as JSON text.
    static constexpr std::string_view defaultsKey = "KestoSettings";

    // All defaults.
    KestoSettings();

    // Each field that is missing, null or of another type keeps its default;
    // connBumped is always true afterwards. Only a value that is not a JSON
    // object fails.
    static std::optional<KestoSettings> fromJson(const Json& object);
    // Every key, in field order, compact.
    std::string jsonText() const;

    // The stored record, or the defaults when there is none or it is unreadable.
    static KestoSettings load();
    static KestoSettings load(const UserDefaults& defaults);
    void save() const;
    void save(UserDefaults& defaults) const;

    bool operator==(const KestoSettings&) const = default;
};

}  // namespace kesto
