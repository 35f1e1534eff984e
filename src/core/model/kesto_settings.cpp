/*
 * Turns the program's settings into one JSON text kept in the user defaults, and back. Loading
 * starts from a default-built object and overwrites a field only when its key yields a usable
 * value, so a missing or odd entry costs that one setting and not the rest. Text that is absent,
 * does not parse or is not an object gives plain defaults, so loading reports no error to its
 * caller. Saving writes the whole object again under a single key. The reader and the writer share
 * nothing but the key names, which have to agree.
 */
#include "core/model/kesto_settings.h"

#include <algorithm>
#include <limits>

#include "core/support/file_url.h"
#include "core/support/json_writer.h"
#include "core/support/paths.h"
#include "core/support/user_defaults.h"

namespace kesto {

namespace {

// Leaves `field` as it was when no integer comes back, which is how defaults survive; a value that
// is found is stored with no range applied.
void readInt(const Json& object, std::string_view key, int64_t& field) {
    if (auto value = jsonInt(object, key))
        field = *value;
}

// A hand-edited file may hold anything; each number is brought into the range
// its control in the settings window offers.
void readClamped(const Json& object, std::string_view key, int64_t& field, int64_t low,
                 int64_t high) {
    // Only a value that was read is clamped: with the range 1 to 10, a stored 50 becomes 10 and a
    // stored 0 becomes 1, while a missing key keeps the default untouched.
    if (auto value = jsonInt(object, key))
        field = std::clamp(*value, low, high);
}

void readBool(const Json& object, std::string_view key, bool& field) {
    if (auto value = jsonBool(object, key))
        field = *value;
}

// For settings with a lower limit only: clamping against the type's largest value never lowers a
// number.
constexpr int64_t kNoUpperBound = std::numeric_limits<int64_t>::max();

}  // namespace

KestoSettings::KestoSettings() : downloadFolder(paths::downloads()) {}

// Gives none only when `object` is not a JSON object; a bad member inside one never fails the
// whole read.
std::optional<KestoSettings> KestoSettings::fromJson(const Json& object) {
    if (!object.is_object())
        return std::nullopt;
    KestoSettings s;
    readClamped(object, "maxConcurrent", s.maxConcurrent, 1, 10);
    readClamped(object, "connectionsPerFile", s.connectionsPerFile, 1, 32);
    // Whatever was stored: the one-time raise of connections is done.
    s.connBumped = true;
    // A negative number becomes 0; large ones stay as stored.
    readClamped(object, "speedLimitKBps", s.speedLimitKBps, 0, kNoUpperBound);
    readBool(object, "pauseOnExpensiveNetwork", s.pauseOnExpensiveNetwork);
    readBool(object, "pauseOnLowBattery", s.pauseOnLowBattery);
    readClamped(object, "lowBatteryPercent", s.lowBatteryPercent, 5, 50);
    if (auto text = jsonString(object, "downloadFolder")) {
        // Text that does not convert to a path leaves the default folder from the constructor in
        // place.
        if (auto folder = pathFromFileUrl(*text))
            s.downloadFolder = std::move(*folder);
    }
    readBool(object, "sortIntoFolders", s.sortIntoFolders);
    readBool(object, "watchClipboard", s.watchClipboard);
    readBool(object, "skipDuplicates", s.skipDuplicates);
    readBool(object, "yieldDuringCalls", s.yieldDuringCalls);
    readClamped(object, "callLimitKBps", s.callLimitKBps, 100, 5000);
    readBool(object, "smartNames", s.smartNames);
    readBool(object, "autoExtract", s.autoExtract);
    readBool(object, "notchProgress", s.notchProgress);
    readBool(object, "scheduleOn", s.scheduleOn);
    readInt(object, "scheduleStart", s.scheduleStart);
    readBool(object, "scheduleStopOn", s.scheduleStopOn);
    readInt(object, "scheduleStop", s.scheduleStop);
    if (auto text = jsonString(object, "whenDone"))
        s.whenDone = std::move(*text);
    readBool(object, "proxyOn", s.proxyOn);
    // The proxy is replaced as a whole or not at all: when its own reader gives none, the default
    // one stays.
    if (auto it = object.find("proxy"); it != object.end()) {
        if (auto proxy = KestoNet::Proxy::fromJson(*it))
            s.proxy = std::move(*proxy);
    }
    readBool(object, "quarantineFiles", s.quarantineFiles);
    readBool(object, "shareUsage", s.shareUsage);
    return s;
}

// Each key here must be spelled as in fromJson(): a mismatch raises no error, and the setting
// silently returns to its default at the next load.
std::string KestoSettings::jsonText() const {
    std::string out;
    JsonWriter w(out);
    auto integer = [&](std::string_view key, int64_t value) {
        w.key(key);
        w.integer(value);
    };
    auto boolean = [&](std::string_view key, bool value) {
        w.key(key);
        w.boolean(value);
    };
    w.beginObject();
    integer("maxConcurrent", maxConcurrent);
    integer("connectionsPerFile", connectionsPerFile);
    boolean("connBumped", connBumped);
    integer("speedLimitKBps", speedLimitKBps);
    boolean("pauseOnExpensiveNetwork", pauseOnExpensiveNetwork);
    boolean("pauseOnLowBattery", pauseOnLowBattery);
    integer("lowBatteryPercent", lowBatteryPercent);
    w.key("downloadFolder");
    // Stored as a file URL string, the form fromJson() turns back into a path.
    w.string(fileUrlString(downloadFolder, true));
    boolean("sortIntoFolders", sortIntoFolders);
    boolean("watchClipboard", watchClipboard);
    boolean("skipDuplicates", skipDuplicates);
    boolean("yieldDuringCalls", yieldDuringCalls);
    integer("callLimitKBps", callLimitKBps);
    boolean("smartNames", smartNames);
    boolean("autoExtract", autoExtract);
    boolean("notchProgress", notchProgress);
    boolean("scheduleOn", scheduleOn);
    integer("scheduleStart", scheduleStart);
    boolean("scheduleStopOn", scheduleStopOn);
    integer("scheduleStop", scheduleStop);
    w.key("whenDone");
    w.string(whenDone);
    boolean("proxyOn", proxyOn);
    w.key("proxy");
    proxy.write(w);
    boolean("quarantineFiles", quarantineFiles);
    boolean("shareUsage", shareUsage);
    w.endObject();
    return out;
}

KestoSettings KestoSettings::load() {
    return load(UserDefaults::standard());
}

KestoSettings KestoSettings::load(const UserDefaults& defaults) {
    // Stored as JSON text; a value of any other kind counts as never saved.
    auto text = defaults.string(std::string(defaultsKey));
    if (!text)
        return KestoSettings();
    auto parsed = parseJson(*text);
    if (!parsed)
        return KestoSettings();
    // Text can parse and still be no object, such as `[1]`; that too ends in the defaults.
    return fromJson(*parsed).value_or(KestoSettings());
}

void KestoSettings::save() const {
    save(UserDefaults::standard());
}

// Replaces the stored text entirely, so keys that fromJson() does not know are lost once loaded
// settings are saved again.
void KestoSettings::save(UserDefaults& defaults) const {
    defaults.set(std::string(defaultsKey), jsonText());
}

}  // namespace kesto
