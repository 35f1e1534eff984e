/*
 * Follows the settings between the object, its JSON text and the defaults store, and checks the
 * proxy's validity, URL and JSON form. Damage is handled at two levels: a bad field falls back to
 * its own default while the others are read, and a record that is not a text holding a JSON object
 * gives way to the defaults as a whole. Numbers of the right type but outside their range are
 * moved to the nearest limit instead. The default download folder comes from the environment, so
 * tests that expect a fixed folder set it before they build any settings.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "core/model/kesto_settings.h"
#include "core/model/proxy.h"
#include "core/support/user_defaults.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kesto {

namespace {

// Points the user's download folder somewhere known for one test.
struct DownloadFolderEnv : test::ScopedEnv {
    // Create it before the settings under test, because a new KestoSettings takes its default
    // folder from this variable.
    explicit DownloadFolderEnv(const std::filesystem::path& folder)
        : test::ScopedEnv("XDG_DOWNLOAD_DIR", folder.string()) {}
};

}  // namespace

TEST(KestoSettings, DefaultsMatchAFreshInstall) {
    DownloadFolderEnv env("/srv/người dùng/Tải về");
    KestoSettings s;
    EXPECT_EQ(s.maxConcurrent, 3);
    EXPECT_EQ(s.connectionsPerFile, 8);
    EXPECT_TRUE(s.connBumped);
    EXPECT_EQ(s.speedLimitKBps, 0);
    EXPECT_TRUE(s.pauseOnExpensiveNetwork);
    EXPECT_TRUE(s.pauseOnLowBattery);
    EXPECT_EQ(s.lowBatteryPercent, 20);
    EXPECT_EQ(s.downloadFolder, "/srv/người dùng/Tải về");
    EXPECT_FALSE(s.sortIntoFolders);
    EXPECT_TRUE(s.watchClipboard);
    EXPECT_TRUE(s.skipDuplicates);
    EXPECT_TRUE(s.yieldDuringCalls);
    EXPECT_EQ(s.callLimitKBps, 300);
    EXPECT_TRUE(s.smartNames);
    EXPECT_FALSE(s.autoExtract);
    EXPECT_TRUE(s.notchProgress);
    EXPECT_FALSE(s.scheduleOn);
    EXPECT_EQ(s.scheduleStart, 120);
    EXPECT_FALSE(s.scheduleStopOn);
    EXPECT_EQ(s.scheduleStop, 420);
    EXPECT_EQ(s.whenDone, "none");
    EXPECT_FALSE(s.proxyOn);
    // The default proxy is not a usable one: isValid() refuses its empty host until the user fills
    // it in.
    EXPECT_EQ(s.proxy, (KestoNet::Proxy{"http", "", 8080}));
    EXPECT_TRUE(s.quarantineFiles);
    EXPECT_FALSE(s.shareUsage);
}

TEST(KestoSettings, EachFieldKeepsItsDefaultWhenMissingNullOrOfAnotherType) {
    DownloadFolderEnv env("/home/u/Downloads");
    using Check = std::function<bool(const KestoSettings&)>;
    struct Field {
        const char* key;
        Json good;  // differs from the default
        // Has to be false for the default value, or the check would pass without the field having
        // been read.
        Check hasGood;
    };
    // The folder is stored as a file URL: reading it decodes %E1%BA%A3 to one letter and drops the
    // trailing slash. whenDone keeps any string, even one like dance. connBumped has no row, since
    // a stored false still reads as true, as the next test shows.
    const Field fields[] = {
        {"maxConcurrent", 5, [](auto& s) { return s.maxConcurrent == 5; }},
        {"connectionsPerFile", 16, [](auto& s) { return s.connectionsPerFile == 16; }},
        {"speedLimitKBps", 40, [](auto& s) { return s.speedLimitKBps == 40; }},
        {"pauseOnExpensiveNetwork", false, [](auto& s) { return !s.pauseOnExpensiveNetwork; }},
        {"pauseOnLowBattery", false, [](auto& s) { return !s.pauseOnLowBattery; }},
        {"lowBatteryPercent", 7, [](auto& s) { return s.lowBatteryPercent == 7; }},
        {"downloadFolder", "file:///mnt/t%E1%BA%A3i/",
         [](auto& s) { return s.downloadFolder == "/mnt/tải"; }},
        {"sortIntoFolders", true, [](auto& s) { return s.sortIntoFolders; }},
        {"watchClipboard", false, [](auto& s) { return !s.watchClipboard; }},
        {"skipDuplicates", false, [](auto& s) { return !s.skipDuplicates; }},
        {"yieldDuringCalls", false, [](auto& s) { return !s.yieldDuringCalls; }},
        {"callLimitKBps", 150, [](auto& s) { return s.callLimitKBps == 150; }},
        {"smartNames", false, [](auto& s) { return !s.smartNames; }},
        {"autoExtract", true, [](auto& s) { return s.autoExtract; }},
        {"notchProgress", false, [](auto& s) { return !s.notchProgress; }},
        {"scheduleOn", true, [](auto& s) { return s.scheduleOn; }},
        {"scheduleStart", 90, [](auto& s) { return s.scheduleStart == 90; }},
        {"scheduleStopOn", true, [](auto& s) { return s.scheduleStopOn; }},
        {"scheduleStop", 600, [](auto& s) { return s.scheduleStop == 600; }},
        {"whenDone", "dance", [](auto& s) { return s.whenDone == "dance"; }},
        {"proxyOn", true, [](auto& s) { return s.proxyOn; }},
        {"proxy", Json::parse(R"({"kind":"socks","host":"127.0.0.1","port":1080})"),
         [](auto& s) {
             return s.proxy == KestoNet::Proxy{"socks", "127.0.0.1", 1080};
         }},
        {"quarantineFiles", false, [](auto& s) { return !s.quarantineFiles; }},
        {"shareUsage", true, [](auto& s) { return s.shareUsage; }},
    };
    // Built under the same environment as the settings it is compared with, so the folders agree
    // whenever the stored one is absent or refused.
    const KestoSettings defaults;
    for (const auto& field : fields) {
        SCOPED_TRACE(field.key);
        // Reads a record that holds just this one key. A discarded value stands for a missing key
        // and is left out, which gives an empty object.
        auto read = [&](const Json& value) {
            Json object = Json::object();
            if (!value.is_discarded())
                object[field.key] = value;
            return KestoSettings::fromJson(object);
        };
        auto good = read(field.good);
        ASSERT_TRUE(good);
        EXPECT_TRUE(field.hasGood(*good));

        // A string field gets a number and the others get the string "5", so a number written as
        // text must not be converted.
        Json wrongType = field.good.is_string() ? Json(5) : Json("5");
        const Json bad[] = {Json(Json::value_t::discarded), nullptr, wrongType, Json::array(),
                            Json::object()};
        for (const auto& value : bad) {
            auto s = read(value);
            ASSERT_TRUE(s) << value.dump();
            // Compares the whole object, so a bad value must neither change its own field nor
            // disturb another.
            EXPECT_EQ(*s, defaults) << value.dump();
        }
    }
}

TEST(KestoSettings, DamagedFieldsKeepTheirDefaultWhileTheOthersAreRead) {
    // 2.0 has no fraction and is read as 2, while 1.5 counts as damage and gives the default 20.
    // It is not rounded and then raised to the lower limit of 5.
    const Json stored = Json::parse(R"({
        "maxConcurrent": "5", "connBumped": false, "connectionsPerFile": 2.0,
        "proxy": {"kind": "http", "host": "proxy.local"},
        "downloadFolder": "not a url", "lowBatteryPercent": 1.5,
        "whenDone": "quit", "shareUsage": true, "unknownKey": [1, 2]})");
    auto s = KestoSettings::fromJson(stored);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->maxConcurrent, 3);
    // The stored false is a proper boolean, yet the result is true: this field does not follow the
    // record.
    EXPECT_TRUE(s->connBumped);
    EXPECT_EQ(s->connectionsPerFile, 2);
    // The proxy is taken whole or not at all. Its port is missing, so the stored host proxy.local
    // is dropped as well.
    EXPECT_EQ(s->proxy, KestoNet::Proxy());
    EXPECT_EQ(s->downloadFolder, KestoSettings().downloadFolder);
    EXPECT_EQ(s->lowBatteryPercent, 20);
    EXPECT_EQ(s->whenDone, "quit");
    EXPECT_TRUE(s->shareUsage);
    // Without an object at the top there is nothing to read field by field, so the answer is no
    // settings rather than defaults.
    EXPECT_FALSE(KestoSettings::fromJson(Json::array()));
    EXPECT_FALSE(KestoSettings::fromJson(Json("text")));
}

TEST(KestoSettings, NumbersFromDiskAreBroughtIntoTheirControlsRange) {
    struct Case {
        const char* key;
        int64_t stored;
        int64_t read;
        // A pointer to member lets each row name the field that its key must fill.
        int64_t KestoSettings::*field;
    };
    // 4294967297 is 2^32 + 1. Cut to 32 bits it would become 1, a valid count, so the expected 32
    // demands that the range is applied to the full 64-bit number. speedLimitKBps has a lower
    // limit of 0, and a value as large as 123456789 is kept.
    const Case cases[] = {
        {"maxConcurrent", 0, 1, &KestoSettings::maxConcurrent},
        {"maxConcurrent", 10, 10, &KestoSettings::maxConcurrent},
        {"maxConcurrent", 11, 10, &KestoSettings::maxConcurrent},
        {"connectionsPerFile", 100'000, 32, &KestoSettings::connectionsPerFile},
        {"connectionsPerFile", 4'294'967'297, 32, &KestoSettings::connectionsPerFile},
        {"connectionsPerFile", -3, 1, &KestoSettings::connectionsPerFile},
        {"connectionsPerFile", 1, 1, &KestoSettings::connectionsPerFile},
        {"lowBatteryPercent", 4, 5, &KestoSettings::lowBatteryPercent},
        {"lowBatteryPercent", 50, 50, &KestoSettings::lowBatteryPercent},
        {"lowBatteryPercent", 90, 50, &KestoSettings::lowBatteryPercent},
        {"callLimitKBps", 0, 100, &KestoSettings::callLimitKBps},
        {"callLimitKBps", 5000, 5000, &KestoSettings::callLimitKBps},
        {"callLimitKBps", 1'000'000, 5000, &KestoSettings::callLimitKBps},
        {"speedLimitKBps", -1, 0, &KestoSettings::speedLimitKBps},
        {"speedLimitKBps", 123'456'789, 123'456'789, &KestoSettings::speedLimitKBps},
    };
    for (const auto& c : cases) {
        auto s = KestoSettings::fromJson(Json{{c.key, c.stored}});
        ASSERT_TRUE(s);
        EXPECT_EQ((*s).*c.field, c.read) << c.key << " " << c.stored;
    }
}

TEST(KestoSettings, WritesEveryKeyInFieldOrder) {
    DownloadFolderEnv env("/home/u/Downloads");
    KestoSettings s;
    s.proxy = {"socks", "::1", 9050};
    // An exact comparison, so adding, renaming or moving a key changes the expected text. The
    // folder goes out as a file URL with a trailing slash, the form that fromJson turns back into
    // a path. The proxy is written even while proxyOn is false.
    EXPECT_EQ(s.jsonText(),
              "{\"maxConcurrent\":3,\"connectionsPerFile\":8,\"connBumped\":true,"
              "\"speedLimitKBps\":0,\"pauseOnExpensiveNetwork\":true,\"pauseOnLowBattery\":true,"
              "\"lowBatteryPercent\":20,\"downloadFolder\":\"file:///home/u/Downloads/\","
              "\"sortIntoFolders\":false,\"watchClipboard\":true,\"skipDuplicates\":true,"
              "\"yieldDuringCalls\":true,\"callLimitKBps\":300,\"smartNames\":true,"
              "\"autoExtract\":false,\"notchProgress\":true,\"scheduleOn\":false,"
              "\"scheduleStart\":120,\"scheduleStopOn\":false,\"scheduleStop\":420,"
              "\"whenDone\":\"none\",\"proxyOn\":false,"
              "\"proxy\":{\"kind\":\"socks\",\"host\":\"::1\",\"port\":9050},"
              "\"quarantineFiles\":true,\"shareUsage\":false}");
}

TEST(KestoSettings, LoadFallsBackToDefaultsAndSaveReplacesTheStoredRecord) {
    test::TempDir dir;
    UserDefaults defaults(dir.path() / "defaults.json");
    const KestoSettings fresh;
    EXPECT_EQ(KestoSettings::load(defaults), fresh);

    // The store holds the record as a string of JSON text. The last value is therefore refused
    // although its content would be valid: it is an object put in directly, and its 5 must not
    // come through. "[1,2]" parses but is no object.
    for (const Json& damaged : {Json("[1,2]"), Json("{not json"), Json(""), Json(42),
                                Json::parse(R"({"maxConcurrent":5})")}) {
        defaults.set("KestoSettings", damaged);
        EXPECT_EQ(KestoSettings::load(defaults), fresh) << damaged.dump();
    }

    fresh.save(defaults);
    EXPECT_EQ(KestoSettings::load(defaults), fresh);

    // Holds one known and one unknown key. The fields left out take their defaults on loading.
    defaults.set("KestoSettings", R"({"maxConcurrent":6,"futureKey":"x"})");
    KestoSettings loaded = KestoSettings::load(defaults);
    EXPECT_EQ(loaded.maxConcurrent, 6);
    loaded.whenDone = "sleep";
    loaded.downloadFolder = "/data/tải về";
    loaded.save(defaults);

    // A second store on the same file sees what was written to disk.
    UserDefaults reopened(dir.path() / "defaults.json");
    auto text = reopened.string("KestoSettings");
    ASSERT_TRUE(text);
    // Saving writes the known fields only, so a key that load did not understand is gone from the
    // record afterwards.
    EXPECT_EQ(text->find("futureKey"), std::string::npos);
    EXPECT_EQ(KestoSettings::load(reopened), loaded);
}

TEST(Proxy, ValidityTrimsBlanksAndChecksHostCharactersAndPort) {
    struct Case {
        const char* host;
        int64_t port;
        bool valid;
    };
    // The trimmed blanks include the no-break space U+00A0 and the ideographic space U+3000, but
    // not the newline, which makes the host invalid.
    const Case cases[] = {
        {"  proxy.local\t", 3128, true},
        {"\u00A0proxy.local\u3000", 3128, true},
        {"[::1]", 1, true},
        {"máy-chủ_1.vn", 65535, true},
        {"proxy local", 3128, false},
        {"", 3128, false},
        {" \t ", 3128, false},
        {"proxy.local", 0, false},
        {"proxy.local", 65536, false},
        {"proxy.local", -1, false},
        {"proxy/local", 80, false},
        {"proxy.local\n", 80, false},
        {"user@proxy", 80, false},
    };
    for (const auto& c : cases) {
        // The extra parentheses keep the commas inside the braces from being taken as separators
        // of macro arguments.
        EXPECT_EQ((KestoNet::Proxy{"http", c.host, c.port}.isValid()), c.valid)
            << "'" << c.host << "' " << c.port;
    }
}

TEST(Proxy, UrlAndJsonForm) {
    // url() uses the host as it stands, blanks included, and writes socks5.
    // KestoNet::proxyAddress, which builds the address for libcurl, trims the host and writes
    // socks5h instead.
    EXPECT_EQ((KestoNet::Proxy{"socks", " h ", 1080}.url()), "socks5:// h :1080");
    EXPECT_EQ((KestoNet::Proxy{"SOCKS", "h", 1080}.url()), "http://h:1080");
    const KestoNet::Proxy proxy{"socks", "127.0.0.1", 1080};
    EXPECT_EQ(KestoNet::Proxy::fromJson(proxy.toJson()), proxy);
    // Kind, host and port must all be present with their own type: one missing member, a numeric
    // kind or a port given as "1" yields no proxy, never a partly filled one.
    for (const char* text : {R"({"kind":"http","host":"h"})", R"({"kind":"http","port":1})",
                             R"({"host":"h","port":1})", R"({"kind":1,"host":"h","port":1})",
                             R"({"kind":"http","host":"h","port":"1"})", R"([])"}) {
        EXPECT_FALSE(KestoNet::Proxy::fromJson(Json::parse(text))) << text;
    }
}

}  // namespace kesto
