#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>

#include "core/model/file_names.h"
#include "core/model/item_store.h"
#include "core/support/atomic_file.h"
#include "core/support/background_work.h"
#include "core/support/json.h"
#include "core/support/log.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kesto {

namespace fs = std::filesystem;

namespace {

DownloadItem makeItem(const std::string& name) {
    DownloadItem item(Uuid::make(), *Url::parse("https://example.com/" + name), name,
                      "/home/u/Downloads", {{"Referer", "https://example.com/"}});
    item.createdAt = Date{700000000.25};
    item.totalBytes = 100;
    item.segments = {{0, 99, 40}};
    item.state = DownloadState::paused;
    return item;
}

std::string encode(const std::vector<DownloadItem>& items) {
    return ItemStore::encode(items);
}

std::vector<std::string> names(const std::vector<DownloadItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items)
        out.push_back(item.fileName);
    return out;
}

void writeRaw(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::optional<std::string> readRaw(const fs::path& path) {
    auto data = readFile(path);
    if (!data)
        return std::nullopt;
    return *data;
}

}  // namespace

// Every pairing of what items.json holds with what items.json.bak holds: the
// list returned and exactly which side files were written.
TEST(ItemStore, LoadFallbackMatrix) {
    const std::string clean = encode({makeItem("a.zip"), makeItem("b.zip")});
    Json withBad = *parseJson(encode({makeItem("a.zip"), makeItem("x.zip"), makeItem("b.zip")}));
    withBad[1].erase("state");
    const std::string partlyBad = dumpJson(withBad);
    Json allBad = *parseJson(encode({makeItem("x.zip"), makeItem("y.zip")}));
    allBad[0].erase("state");
    allBad[1].erase("url");
    Json mostlyBad = *parseJson(
        encode({makeItem("x.zip"), makeItem("a.zip"), makeItem("y.zip"), makeItem("z.zip")}));
    mostlyBad[0].erase("state");
    mostlyBad[2].erase("state");
    mostlyBad[3].erase("state");

    struct MainFile {
        const char* label;
        std::optional<std::string> bytes;               // none: no file
        std::optional<std::vector<std::string>> items;  // none: falls back to the backup
        bool refreshesBackup;
        bool writesCorrupt;
        // How the list was read, alone and with something at the backup's path.
        ItemStore::Reading alone;
        ItemStore::Reading besideBackup;
        // Lost all or most entries: a backup with more items is loaded instead.
        bool mostlyLost = false;
    };
    using R = ItemStore::Reading;
    const MainFile mains[] = {
        {"missing", std::nullopt, std::nullopt, false, false, R::missing, R::missingBesideBackup},
        {"clean", clean, std::vector<std::string>{"a.zip", "b.zip"}, true, false, R::whole,
         R::whole},
        {"clean with BOM", "\xEF\xBB\xBF" + clean, std::vector<std::string>{"a.zip", "b.zip"}, true,
         false, R::whole, R::whole},
        {"empty array", "[]", std::vector<std::string>{}, false, false, R::whole,
         R::emptyBesideBackup},
        // Saves never leave a file of no bytes: something cut it.
        {"zero bytes", "", std::nullopt, false, true, R::damaged, R::fromBackup},
        {"truncated", clean.substr(0, clean.size() / 2), std::nullopt, false, true, R::damaged,
         R::fromBackup},
        {"an object", R"({"items":[]})", std::nullopt, false, true, R::damaged, R::fromBackup},
        {"one bad entry", partlyBad, std::vector<std::string>{"a.zip", "b.zip"}, false, true,
         R::damaged, R::damaged},
        {"every entry bad", dumpJson(allBad), std::vector<std::string>{}, false, true, R::damaged,
         R::damaged, true},
        {"three of four entries bad", dumpJson(mostlyBad), std::vector<std::string>{"a.zip"}, false,
         true, R::damaged, R::damaged, true},
    };

    const std::string backupItems = encode({makeItem("old.iso"), makeItem("old.img")});
    struct BackupFile {
        const char* label;
        std::optional<std::string> bytes;
        std::vector<std::string> fallback;  // what a fallback to it returns
    };
    const BackupFile backups[] = {
        {"missing", std::nullopt, {}},  {"valid", backupItems, {"old.iso", "old.img"}},
        {"damaged", "[{\"id\":", {}},   {"empty array", "[]", {}},
        {"a folder", std::nullopt, {}},
    };

    for (const auto& main : mains) {
        for (const auto& backup : backups) {
            SCOPED_TRACE(std::string("items.json ") + main.label + ", backup " + backup.label);
            test::TempDir dir;
            ItemStore store(dir.path() / "items.json");
            if (main.bytes)
                writeRaw(store.fileURL(), *main.bytes);
            if (backup.bytes)
                writeRaw(store.backupURL(), *backup.bytes);
            const bool backupIsFolder = std::string_view(backup.label) == "a folder";
            if (backupIsFolder)
                fs::create_directory(store.backupURL());

            const auto loaded = store.load();
            store.flush();

            const bool backupThere = backup.bytes.has_value() || backupIsFolder;
            ItemStore::Reading reading = backupThere ? main.besideBackup : main.alone;
            if (main.mostlyLost && backup.fallback.size() > main.items->size()) {
                // The damaged list's readable items, newer than the backup,
                // come along.
                std::vector<std::string> expected = backup.fallback;
                expected.insert(expected.end(), main.items->begin(), main.items->end());
                EXPECT_EQ(names(loaded), expected);
                reading = R::fromBackup;
            } else {
                EXPECT_EQ(names(loaded), main.items.value_or(backup.fallback));
            }
            EXPECT_EQ(store.reading(), reading);
            // The user hears of a damaged list (not of a missing or empty one).
            EXPECT_EQ(store.recovered(), main.writesCorrupt);
            // A list the file does not hold as loaded is written at the next save.
            EXPECT_EQ(store.rewriteDue(), main.writesCorrupt || reading == R::missingBesideBackup);
            // A folder in the backup's place cannot be replaced; the load
            // still succeeds.
            if (main.refreshesBackup && !backupIsFolder) {
                EXPECT_EQ(readRaw(store.backupURL()), main.bytes);
            } else {
                EXPECT_EQ(readRaw(store.backupURL()), backup.bytes);
            }
            if (main.writesCorrupt) {
                EXPECT_EQ(readRaw(store.corruptURL()), main.bytes);
            } else {
                EXPECT_FALSE(fs::exists(store.corruptURL()));
            }
            EXPECT_EQ(readRaw(store.fileURL()), main.bytes);  // load never rewrites the list
            size_t files = 0;
            for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path()))
                ++files;
            EXPECT_EQ(files, size_t(main.bytes.has_value()) +
                                 size_t(backup.bytes.has_value() || main.refreshesBackup ||
                                        backupIsFolder) +
                                 size_t(main.writesCorrupt))
                << "no temporary or other file is left behind";
        }
    }
}

// A list that lost most of its entries falls back to the backup, but what
// of it still reads is newer: items the backup lacks are kept, and where
// both hold an item the list's state wins.
TEST(ItemStore, AFallbackToTheBackupKeepsTheDamagedListsNewerItems) {
    std::vector<DownloadItem> older;
    for (const char* name : {"o1.iso", "o2.iso", "o3.iso", "o4.iso", "o5.iso"})
        older.push_back(makeItem(name));
    test::TempDir dir;
    ItemStore store(dir.path() / "items.json");
    writeRaw(store.backupURL(), encode(older));

    // Since the backup: o2 completed, two links added; then o1, o3, o4 and
    // o5 were damaged.
    std::vector<DownloadItem> newer = older;
    newer[1].state = DownloadState::completed;
    newer[1].segments = {{0, 99, 100}};
    newer.push_back(makeItem("n1.zip"));
    newer.push_back(makeItem("n2.zip"));
    Json list = *parseJson(encode(newer));
    for (size_t i : {0, 2, 3, 4})
        list[i].erase("state");
    writeRaw(store.fileURL(), dumpJson(list));

    const auto loaded = store.loadEncoded();
    EXPECT_TRUE(store.recovered());
    EXPECT_EQ(names(loaded.items), (std::vector<std::string>{"o1.iso", "o2.iso", "o3.iso", "o4.iso",
                                                             "o5.iso", "n1.zip", "n2.zip"}));
    ASSERT_EQ(loaded.items.size(), 7u);
    EXPECT_EQ(loaded.items[1].state, DownloadState::completed);
    EXPECT_EQ(loaded.items[1].downloadedBytes(), 100);
    EXPECT_EQ(loaded.items[0].state, DownloadState::paused);
    // Each item's stored text is its own.
    ASSERT_EQ(loaded.texts.size(), loaded.items.size());
    for (size_t i = 0; i < loaded.items.size(); ++i)
        EXPECT_EQ(loaded.texts[i].text(), ItemStore::encodeItem(loaded.items[i])) << i;
}

TEST(ItemStore, AnotherDamagedLoadReplacesTheDamagedCopy) {
    test::TempDir dir;
    ItemStore store(dir.path() / "items.json");
    writeRaw(store.corruptURL(), "older damage");
    writeRaw(store.fileURL(), "[1,2");
    EXPECT_TRUE(store.load().empty());
    store.flush();
    EXPECT_EQ(readRaw(store.corruptURL()), "[1,2");
}

// The backup is the last list that read cleanly. A start that finds it
// already holding the list's bytes leaves it as it is (the same file, not
// rewritten); whatever changed the list or the backup since, even at once
// and to the same length, the backup then holds the list as read.
TEST(ItemStore, ABackupThatHoldsTheListAlreadyIsNotWrittenAgain) {
    const std::vector<DownloadItem> first{makeItem("a.zip"), makeItem("b.zip")};
    auto renamed = first;
    renamed[1].fileName = "c.zip";  // the same size in text
    ASSERT_EQ(encode(renamed).size(), encode(first).size());
    auto inode = [](const fs::path& file) {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    struct Case {
        const char* label;
        std::function<void(ItemStore&)> since;  // between two starts
        std::vector<DownloadItem> listed;       // what the second start reads
        // None where the file system may hand the old number out again.
        std::optional<bool> sameBackupFile;
    };
    const Case cases[] = {
        {"nothing changed", [](ItemStore&) {}, first, true},
        {"a save",
         [&](ItemStore& store) {
             store.save(renamed);
             store.flush();
         },
         renamed, false},
        {"the list written over in place, as long as before",
         [&](ItemStore& store) {
             std::fstream(store.fileURL(), std::ios::in | std::ios::out | std::ios::binary)
                 << encode(renamed);
         },
         renamed, false},
        {"the backup damaged",
         [&](ItemStore& store) {
             std::fstream(store.backupURL(), std::ios::in | std::ios::out | std::ios::binary)
                 << "garbage";
         },
         first, false},
        {"the backup removed", [](ItemStore& store) { fs::remove(store.backupURL()); }, first,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempDir dir;
        const fs::path file = dir.path() / "items.json";
        writeRaw(file, encode(first));
        ino_t backup = 0;
        {
            ItemStore store(file);
            ASSERT_EQ(store.load(), first);
            store.flush();
            ASSERT_EQ(readRaw(store.backupURL()), encode(first));
            backup = inode(store.backupURL());
            c.since(store);
        }
        ItemStore store(file);
        EXPECT_EQ(store.load(), c.listed);
        store.flush();
        EXPECT_EQ(store.reading(), ItemStore::Reading::whole);
        EXPECT_EQ(readRaw(store.backupURL()), encode(c.listed));
        if (c.sameBackupFile) {
            EXPECT_EQ(inode(store.backupURL()) == backup, *c.sameBackupFile);
        }
    }
}

TEST(ItemStore, SavesRunInOrderAndFlushWaitsForTheLast) {
    test::TempDir dir;
    const fs::path file = dir.path() / "items.json";
    std::vector<DownloadItem> list;
    {
        ItemStore store(file);
        for (int i = 0; i < 20; ++i) {
            list.push_back(makeItem("f" + std::to_string(i) + ".bin"));
            store.save(list);
        }
        store.flush();
        EXPECT_EQ(readRaw(file), encode(list));
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "headers may carry cookies";

        list.pop_back();
        store.save(list);  // not flushed: the store finishes it when it goes away
    }
    ItemStore reopened(file);
    EXPECT_EQ(reopened.load(), list);
    reopened.flush();
    EXPECT_EQ(readRaw(reopened.backupURL()), encode(list));
}

TEST(ItemStore, PathComesFromTheArgumentThenTheEnvironmentThenTheDataFolder) {
    test::TempDir dir;
    const fs::path data = dir.path() / "data";
    test::ScopedEnv dataHome("XDG_DATA_HOME", data.string());
    {
        test::ScopedEnv items("KESTO_ITEMS", std::nullopt);
        ItemStore store;
        EXPECT_EQ(store.fileURL(), data / "Kesto" / "items.json");
        EXPECT_TRUE(fs::is_directory(data / "Kesto"));
        EXPECT_EQ(store.backupURL(), data / "Kesto" / "items.json.bak");
        EXPECT_EQ(store.corruptURL(), data / "Kesto" / "items.json.corrupt");
        EXPECT_EQ(ItemStore(dir.path() / "given.json").fileURL(), dir.path() / "given.json");
    }
    {
        // A folder that does not exist is not created: saves fail quietly and
        // the next start finds nothing.
        const fs::path missing = dir.path() / "nowhere" / "list.json";
        test::ScopedEnv items("KESTO_ITEMS", missing.string());
        ItemStore store;
        EXPECT_EQ(store.fileURL(), missing);
        store.save({makeItem("a.zip")});
        store.flush();
        EXPECT_FALSE(fs::exists(missing.parent_path()));
        EXPECT_TRUE(ItemStore().load().empty());
    }
}

TEST(ItemStore, DecodeAcceptsOnlyWellFormedArraysAndCountsBadEntries) {
    const std::string item = ItemStore::encodeItem(makeItem("a.zip"));
    // Keys this version does not know may repeat: they are skipped.
    const std::string unknownTwice = item.substr(0, item.size() - 1) + ",\"later\":1,\"later\":2}";
    struct Case {
        std::string text;
        std::optional<std::pair<size_t, size_t>> result;  // items, bad entries
    };
    const Case cases[] = {
        {"[]", std::pair<size_t, size_t>{0, 0}},
        {" \n[ \t]\r\n", std::pair<size_t, size_t>{0, 0}},
        {"\xEF\xBB\xBF[" + item + "]", std::pair<size_t, size_t>{1, 0}},
        {"[" + item + " , " + item + "]", std::pair<size_t, size_t>{2, 0}},
        {"[1, \"x\", null, {}, [], " + item + "]", std::pair<size_t, size_t>{1, 5}},
        {"[{\"nested\": [[[{\"a\": \"]}\\\"\"}]]]}, " + item + "]",
         std::pair<size_t, size_t>{1, 1}},
        // A key twice is a bad entry whatever its values, for every reader.
        {"[" + item.substr(0, item.size() - 1) + ",\"state\":\"paused\"}, " + item + "]",
         std::pair<size_t, size_t>{1, 1}},
        {"[" + item.substr(0, item.size() - 1) + ",\"etag\":null,\"etag\":\"x\"}]",
         std::pair<size_t, size_t>{0, 1}},
        {"[" + item + ", " + unknownTwice + "]", std::pair<size_t, size_t>{2, 0}},
        {"", std::nullopt},
        {"{}", std::nullopt},
        {"[", std::nullopt},
        {"[" + item, std::nullopt},
        {"[" + item + ",]", std::nullopt},
        {"[," + item + "]", std::nullopt},
        {"[" + item + ",," + item + "]", std::nullopt},
        {"[" + item + " " + item + "]", std::nullopt},
        {"[" + item + "] x", std::nullopt},
        {"[{]}", std::nullopt},
        {"[{\"a\":1,}]", std::nullopt},
        {"[{\"a\" 1}]", std::nullopt},
        {"[\"bad \xff byte\"]", std::nullopt},
        {"[\"lone \\ud800 surrogate\"]", std::nullopt},
        {"[\"raw\ttab\"]", std::nullopt},
        {"[01]", std::nullopt},
        {"[1e999]", std::nullopt},
        {"[tru]", std::nullopt},
        {"[" + std::string(70, '[') + std::string(70, ']') + "]", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        auto decoded = ItemStore::decode(c.text);
        ASSERT_EQ(decoded.has_value(), c.result.has_value());
        if (!decoded)
            continue;
        EXPECT_EQ(decoded->items.size(), c.result->first);
        EXPECT_EQ(decoded->badEntries, c.result->second);
    }
}

TEST(ItemStore, LongListsRoundTripInOrder) {
    std::vector<DownloadItem> items;
    for (int i = 0; i < 5000; ++i)
        items.push_back(makeItem(std::to_string(i) + ".bin"));
    // The text is the items in order, one after the other; decoding spreads
    // them over several threads and must keep that order.
    const std::string text = ItemStore::encode(items);
    // Read by another parser: an array of the items, in order.
    const auto parsed = parseJson(text);
    ASSERT_TRUE(parsed && parsed->is_array());
    ASSERT_EQ(parsed->size(), items.size());
    for (size_t i = 0; i < items.size(); i += 499) {
        EXPECT_EQ((*parsed)[i]["fileName"], items[i].fileName);
        EXPECT_EQ((*parsed)[i]["id"], items[i].id.string());
    }
    // Alone on this thread, and spread over a pool in runs that may end out
    // of order.
    BackgroundWork pool(4);
    for (const BackgroundWork::Spread& spread : {BackgroundWork::Spread{}, pool.spreader()}) {
        const char* how = spread ? "spread" : "alone";
        const auto whole = ItemStore::decode(text, nullptr, spread);
        ASSERT_TRUE(whole) << how;
        EXPECT_EQ(whole->items, items) << how;
        const auto each = ItemStore::encodeEach(items, spread);
        ASSERT_EQ(each.size(), items.size()) << how;
        for (size_t i = 0; i < items.size(); i += 499)
            EXPECT_EQ(each[i].text(), ItemStore::encodeItem(items[i])) << how;

        Json withBad = *parseJson(text);
        withBad[4321]["category"] = "movies";
        auto decoded = ItemStore::decode(dumpJson(withBad), nullptr, spread);
        ASSERT_TRUE(decoded) << how;
        EXPECT_EQ(decoded->badEntries, 1u) << how;
        auto kept = items;
        kept.erase(kept.begin() + 4321);
        EXPECT_EQ(decoded->items, kept) << how;

        // A syntax error deep in the last part still fails the whole list.
        std::string damaged = ItemStore::encode(kept);
        damaged.replace(damaged.size() - 100, 1, "\x01");
        EXPECT_FALSE(ItemStore::decode(damaged, nullptr, spread)) << how;
    }
}

// The store's saves run on the program's pool, never on a thread of the
// store's own; a save asked for after the pool has shut down (a quit) is
// still written when the store goes, before a flush returns.
TEST(ItemStore, SavesRunOnThePoolAndTheLastIsWrittenAfterItsShutdown) {
    test::TempDir dir;
    const fs::path file = dir.path() / "items.json";
    const fs::path part = dir.path() / "a.zip.part";
    writeRaw(part, "bytes");
    auto threadName = [] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        return std::string(name);
    };
    const std::string self = threadName();
    BackgroundWork pool(2);
    std::vector<DownloadItem> list{makeItem("a.zip")};
    {
        ItemStore store(file, &pool);
        std::mutex mutex;
        std::vector<std::string> threads;
        store.setDataSync([&](const fs::path&) {
            std::lock_guard lock(mutex);
            threads.push_back(threadName());
        });
        store.saveEncoded({std::make_shared<const std::vector<ItemStore::EncodedItem>>(
                              ItemStore::encodeEach(list))},
                          {}, {part});
        store.flush();
        EXPECT_EQ(readRaw(file), encode(list));
        // Flush may take the write over when the pool has not started it yet.
        ASSERT_EQ(threads.size(), 1u);
        EXPECT_TRUE(threads[0] == "kesto-wait" || threads[0] == self) << threads[0];

        EXPECT_TRUE(pool.shutdown(std::chrono::seconds(5)));
        list.push_back(makeItem("b.zip"));
        store.save(list);
    }
    EXPECT_EQ(readRaw(file), encode(list));
    EXPECT_EQ(pool.running(), 0u);
}

// Each loaded item comes with its text as encodeItem() writes it, in step
// with the items when bad entries drop out and whether the file held it that
// way or not: saving the texts back gives the list as encode() writes it.
TEST(ItemStore, LoadedTextsAreTheItemsAsEncoded) {
    test::TempDir dir;
    std::vector<DownloadItem> items;
    for (int i = 0; i < 3000; ++i)
        items.push_back(makeItem(std::to_string(i) + ".bin"));
    std::string text = encode(items);
    // Item 1500 written by another hand (with spaces), and a bad entry ahead
    // of it.
    const std::string own = ItemStore::encodeItem(items[1500]);
    const std::string other = "{ " + own.substr(1, own.size() - 2) + " }";
    Json bad = (*parseJson(text))[10];
    bad["category"] = "movies";
    std::string rewritten = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i == 1000)
            rewritten += dumpJson(bad) + ",";
        rewritten += (i == 1500 ? other : ItemStore::encodeItem(items[i])) + ",";
    }
    rewritten.back() = ']';

    for (const std::string& file : {text, rewritten}) {
        writeRaw(dir.path() / "items.json", file);
        ItemStore store(dir.path() / "items.json");
        ItemStore::Loaded loaded = store.loadEncoded();
        ASSERT_TRUE(loaded.items == items);
        ASSERT_EQ(loaded.texts.size(), items.size());
        for (size_t i = 0; i < items.size(); ++i)
            ASSERT_EQ(loaded.texts[i].text(), ItemStore::encodeItem(items[i])) << i;
        store.saveEncoded(
            {std::make_shared<const std::vector<ItemStore::EncodedItem>>(loaded.texts)});
        store.flush();
        EXPECT_EQ(readRaw(store.fileURL()), text);
    }
}

// A list whose stored names are not plain (written by a build that let a
// link's control bytes into a name) loses no item: each is kept under its
// cleaned name, in its place, the log names it, and the list is written anew
// at the next save. The list is not damaged: nothing is put aside.
TEST(ItemStore, AnItemWithANameThatIsNotPlainIsKeptCleanedAndLogged) {
    struct Recorder : Log::Sink {
        bool enabled(Log::Area area, Log::Level) const override { return area == Log::Area::store; }
        void write(Log::Area, Log::Level level, std::string_view message) override {
            std::lock_guard lock(mutex);
            lines.emplace_back(level, std::string(message));
        }
        std::mutex mutex;
        std::vector<std::pair<Log::Level, std::string>> lines;
    } recorder;
    struct Detach {
        ~Detach() { Log::setSink(nullptr); }
    } detach;
    Log::setSink(&recorder);

    const std::vector<DownloadItem> items = {makeItem("a.zip"), makeItem("evil.zip"),
                                             makeItem("report.zip"), makeItem("b.zip")};
    Json list = *parseJson(encode(items));
    list[1]["fileName"] = "evil.\nevil";
    list[2]["fileName"] = "report.\x1b[31mred";
    test::TempDir dir;
    ItemStore store(dir.path() / "items.json");
    writeRaw(store.fileURL(), dumpJson(list));

    const ItemStore::Loaded loaded = store.loadEncoded();
    store.flush();
    EXPECT_EQ(names(loaded.items),
              (std::vector<std::string>{"a.zip", "evil.-evil", "report.-[31mred", "b.zip"}));
    ASSERT_EQ(loaded.items.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(loaded.items[i].id, items[i].id);
        EXPECT_EQ(loaded.items[i].segments, items[i].segments);
    }
    EXPECT_FALSE(loaded.asStored) << "the cleaned names are saved";
    EXPECT_FALSE(store.recovered());
    EXPECT_FALSE(fs::exists(store.corruptURL()));
    std::vector<std::string> warnings;
    for (const auto& [level, line] : recorder.lines) {
        if (level == Log::Level::warning)
            warnings.push_back(line);
    }
    EXPECT_EQ(warnings.size(), 2u);
    for (const auto& [item, name] :
         {std::pair{items[1], "\"evil.-evil\""}, std::pair{items[2], "\"report.-[31mred\""}}) {
        EXPECT_EQ(std::ranges::count_if(warnings,
                                        [&](const std::string& line) {
                                            return line.find(item.id.string()) !=
                                                       std::string::npos &&
                                                   line.find(name) != std::string::npos;
                                        }),
                  1)
            << name;
    }
}

// The files of an item whose name was cleaned still carry the stored name:
// the load hands each such name on with its item, whichever file the item
// came from and however long the list (a long one is read on several
// threads).
TEST(ItemStore, TheStoredNamesCleanedAtLoadAreHandedOn) {
    using Renamed = ItemStore::Renamed;
    enum class Damage { none, oneBadEntry, garbageBesideBackup, mostlyBadBesideBackup };
    struct Case {
        const char* what;
        Damage damage;
        size_t length;
        ItemStore::Reading reading;
    };
    const Case cases[] = {
        {"read whole", Damage::none, 4, ItemStore::Reading::whole},
        {"read whole, a long list", Damage::none, 20'000, ItemStore::Reading::whole},
        {"an entry lost", Damage::oneBadEntry, 4, ItemStore::Reading::damaged},
        {"the backup standing in", Damage::garbageBesideBackup, 4, ItemStore::Reading::fromBackup},
        {"the backup with the damaged list's newer items", Damage::mostlyBadBesideBackup, 4,
         ItemStore::Reading::fromBackup},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<DownloadItem> items;
        for (size_t i = 0; i < c.length; ++i)
            items.push_back(makeItem("f" + std::to_string(i) + ".zip"));
        // Spread over the list, so that a long one has them on different
        // threads.
        const std::vector<std::pair<size_t, std::string>> unplain = {
            {1, "evil.\nevil"}, {c.length / 2, "a\x7f.bin"}, {c.length - 1, "r\x1b[31m.bin"}};
        Json list = *parseJson(encode(items));
        std::set<std::pair<Uuid, std::string>> expected;
        for (const auto& [at, name] : unplain) {
            list[at]["fileName"] = name;
            expected.insert({items[at].id, name});
        }
        test::TempDir dir;
        ItemStore store(dir.path() / "items.json");
        switch (c.damage) {
            case Damage::none:
                break;
            case Damage::oneBadEntry:
                list[0].erase("state");
                break;
            case Damage::garbageBesideBackup:
                writeRaw(store.backupURL(), dumpJson(list));
                list = Json::array();
                break;
            case Damage::mostlyBadBesideBackup:
                // The backup knows the first two; the damaged list keeps
                // only its last item, which the backup never had.
                writeRaw(store.backupURL(), dumpJson(Json::array({list[0], list[1]})));
                for (size_t i = 0; i + 1 < c.length; ++i)
                    list[i].erase("state");
                expected.erase({items[c.length / 2].id, "a\x7f.bin"});
                break;
        }
        writeRaw(store.fileURL(),
                 c.damage == Damage::garbageBesideBackup ? "{[garbage" : dumpJson(list));

        const ItemStore::Loaded loaded = store.loadEncoded();
        store.flush();
        EXPECT_EQ(loaded.reading, c.reading);
        std::set<std::pair<Uuid, std::string>> handedOn;
        for (const Renamed& renamed : loaded.renamed)
            handedOn.insert({renamed.item, renamed.storedName});
        EXPECT_EQ(handedOn, expected);
        EXPECT_EQ(loaded.renamed.size(), expected.size()) << "each once";
        for (const Renamed& renamed : loaded.renamed) {
            const auto item = std::ranges::find(loaded.items, renamed.item, &DownloadItem::id);
            ASSERT_NE(item, loaded.items.end());
            EXPECT_EQ(item->fileName, FileNames::sanitize(renamed.storedName));
        }
    }
}

}  // namespace kesto
