/*
 * Exercises a spool of JSON files through which requests (inbox) and tasks (outbox) pass between
 * processes. Records are posted as individual files under one process-wide root, then either
 * taken, which removes them, or listed as pending and removed one by one with finishRequest. The
 * tests also place files in the folders by hand to pin down which names, file kinds, sizes and
 * JSON shapes are accepted, dropped or left alone. Further tests hold the streaming link decoder
 * to the results of the document one, and check that a failed write leaves no file behind.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/intake/bridge.h"
#include "core/model/file_names.h"
#include "core/support/atomic_file.h"
#include "core/support/json.h"
#include "core/support/json_reader.h"
#include "core/support/json_writer.h"
#include "core/support/uuid.h"
#include "support/temp_dir.h"

namespace kesto {

namespace fs = std::filesystem;

namespace {

// The bridge root is static state shared by the whole process, so each test points it into its own
// temporary folder. SetUp only names "spool" and does not create it: folders appear with the first
// post, or when a test makes them itself. TearDown moves the root away so that nothing later works
// in a finished test's spool.
class BridgeTest : public ::testing::Test {
  protected:
    void SetUp() override { Bridge::setRoot(m_dir.path() / "spool"); }
    void TearDown() override { Bridge::setRoot(m_dir.path() / "gone"); }

    // Lists hidden files too, and sorts because directory iteration has no defined order. The sort
    // is by byte, so names starting with "." come before those starting with a digit. A missing
    // folder makes the iterator throw, so call this only once the folder exists.
    static std::vector<std::string> names(const fs::path& folder) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder))
            out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Writes directly under the final name, past the checks of Bridge::write, which is how the
    // tests plant malformed records. The folder must exist already, since a failed open goes
    // unreported here. The temporary stream is closed at the end of the statement, so the text is
    // on file when put returns.
    static void put(const fs::path& file, std::string_view text) {
        std::ofstream(file, std::ios::binary) << text;
    }

    test::TempDir m_dir;
};

Bridge::Request addRequest(std::string url) {
    Bridge::Request r;
    r.kind = "add";
    r.items = std::vector<Bridge::Link>{Bridge::Link{std::move(url), {}, {}, {}, {}}};
    return r;
}

// "<seconds>.<fraction>-<UUID>.json" with the fraction always written.
bool looksFinished(const std::string& name) {
    // The UUID has dashes of its own, so the first dash is the one that ends the time stamp.
    auto dash = name.find('-');
    if (dash == std::string::npos || !name.ends_with(".json"))
        return false;
    const std::string stamp = name.substr(0, dash);
    auto dot = stamp.find('.');
    // A dot is required with at least one digit on both sides: "12.5" passes, while "12", ".5" and
    // "12." do not.
    if (dot == std::string::npos || dot == 0 || dot + 1 == stamp.size())
        return false;
    // Only the first dot is exempt from the digit test, so a stamp with two dots is refused. The
    // cast matters because isdigit is undefined for negative values other than EOF.
    for (size_t i = 0; i < stamp.size(); ++i) {
        if (i != dot && !std::isdigit(static_cast<unsigned char>(stamp[i])))
            return false;
    }
    // The 5 is the length of ".json". With "12.5-" in front, a 36-character UUID gives a name of
    // 46 characters, and 46 - 4 - 1 - 5 is 36 again.
    auto uuid = name.substr(dash + 1, name.size() - dash - 1 - 5);
    auto parsed = Uuid::parse(uuid);
    // Comparing with the printed form also pins the spelling, so a UUID that parses but is written
    // differently, for example in the other letter case, does not count.
    return parsed && parsed->string() == uuid;
}

}  // namespace

TEST_F(BridgeTest, DrainingAMissingFolderCreatesNothing) {
    EXPECT_TRUE(Bridge::takeRequests().empty());
    EXPECT_TRUE(Bridge::takeTasks().empty());
    EXPECT_FALSE(fs::exists(Bridge::root()));
}

TEST_F(BridgeTest, WritesPrivateFinishedFilesAndDrainsThemInOrder) {
    Bridge::Request bare;
    bare.kind = "refreshed";
    ASSERT_TRUE(Bridge::post(bare));
    auto files = names(Bridge::inbox());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(looksFinished(files[0])) << files[0];
    // The exact text shows that unset optional fields are left out rather than written as null.
    EXPECT_EQ(*readFile(Bridge::inbox() / files[0]), R"({"kind":"refreshed"})");
    // Records can hold cookies and other request headers, so the modes must deny group and others
    // everything: 0600 on the file, 0700 on both folders.
    struct stat st {};
    ASSERT_EQ(::stat((Bridge::inbox() / files[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(Bridge::inbox().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(Bridge::root().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Many records within the same second keep the order they were written in.
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(Bridge::post(addRequest("https://x.org/" + std::to_string(i))));
    auto requests = Bridge::takeRequests();
    ASSERT_EQ(requests.size(), 51u);
    // The bare record was posted first and so leads the list, which shifts the numbered ones by
    // one: requests[1] holds link 0 and requests[50] holds link 49.
    EXPECT_EQ(requests[0], bare);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ((*requests[i + 1].items)[0].url, "https://x.org/" + std::to_string(i));
    }
    EXPECT_TRUE(names(Bridge::inbox()).empty());
    EXPECT_TRUE(Bridge::takeRequests().empty());
}

// The application reads requests without removing them, so a quit while their
// links are still being added loses nothing; each file goes once acted on.
TEST_F(BridgeTest, PendingRequestsStayUntilFinished) {
    ASSERT_TRUE(Bridge::post(addRequest("https://x.org/1")));
    ASSERT_TRUE(Bridge::post(addRequest("https://x.org/2")));
    put(Bridge::inbox() / "9999999999.5-broken.json", "{\"kind\":7}");
    auto pending = Bridge::pendingRequests();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ((*pending[0].request.items)[0].url, "https://x.org/1");
    EXPECT_EQ((*pending[1].request.items)[0].url, "https://x.org/2");
    // The undecodable record is gone; both requests are still there.
    EXPECT_EQ(names(Bridge::inbox()).size(), 2u);
    // Listing a second time gives the same two requests, so only finishRequest takes a valid one
    // out of the inbox.
    EXPECT_EQ(Bridge::pendingRequests().size(), 2u);

    Bridge::finishRequest(pending[0].file);
    // Paths outside the inbox's finished records are never removed.
    put(m_dir.path() / "other.json", "{}");
    Bridge::finishRequest(m_dir.path() / "other.json");
    Bridge::finishRequest(Bridge::inbox() / ".hidden.json");
    EXPECT_TRUE(fs::exists(m_dir.path() / "other.json"));
    pending = Bridge::pendingRequests();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ((*pending[0].request.items)[0].url, "https://x.org/2");
    Bridge::finishRequest(pending[0].file);
    EXPECT_TRUE(names(Bridge::inbox()).empty());
}

TEST_F(BridgeTest, RecordsRoundTripAndOmitMissingOptionals) {
    Bridge::Request full;
    full.kind = "add";
    full.items = std::vector<Bridge::Link>{
        {"https://a.org/f.zip", "https://a.org/", "f.zip",
         std::map<std::string, std::string>{{"Referer", "https://a.org/"}}, "file"},
        {"https://b.org/g", {}, {}, {}, {}}};
    full.silent = true;
    Bridge::Request refreshed{
        "refreshed", {}, "A-ID", Bridge::Link{"https://c.org/h", {}, {}, {}, {}}, {}};
    ASSERT_TRUE(Bridge::post(full));
    ASSERT_TRUE(Bridge::post(refreshed));
    EXPECT_EQ(Bridge::takeRequests(), (std::vector<Bridge::Request>{full, refreshed}));

    // The size is beyond 32 bits (4,294,967,295 at most), so a narrower type anywhere on the way
    // would break the comparison.
    Bridge::Task sized{"refresh", "ID", "https://p.org/", "f.bin", 1234567890123};
    Bridge::Task unsized{"refresh", "ID2", "https://p.org/", "g.bin", {}};
    EXPECT_FALSE(unsized.toJson().contains("size"));
    ASSERT_TRUE(Bridge::postTask(sized));
    ASSERT_TRUE(Bridge::postTask(unsized));
    EXPECT_EQ(Bridge::takeTasks(), (std::vector<Bridge::Task>{sized, unsized}));
}

TEST_F(BridgeTest, DecodesStrictlyAndDropsUnsafeHeaders) {
    struct Case {
        const char* json;
        bool decodes;
    };
    // For optional fields null means absent and unknown keys are ignored, but kind must be a
    // string. One wrong type anywhere, even in a single header value, refuses the whole request
    // instead of dropping that field.
    const std::vector<Case> requests = {
        {R"({"kind":"add"})", true},
        {R"({"kind":"add","items":null,"id":null,"link":null,"silent":null,"extra":[1]})", true},
        {R"({"items":[]})", false},
        {R"({"kind":null})", false},
        {R"({"kind":3})", false},
        {R"({"kind":"add","items":{}})", false},
        {R"({"kind":"add","items":[{"pageUrl":"x"}]})", false},
        {R"({"kind":"add","items":[{"url":"u","fileName":7}]})", false},
        {R"({"kind":"add","items":[{"url":"u","headers":{"A":1}}]})", false},
        {R"({"kind":"add","items":[{"url":"u","headers":[]}]})", false},
        {R"({"kind":"add","silent":1})", false},
        {R"({"kind":"refreshed","link":"u"})", false},
        {R"({"kind":"refreshed","id":5})", false},
    };
    for (const auto& c : requests) {
        EXPECT_EQ(Bridge::Request::fromJson(Json::parse(c.json)).has_value(), c.decodes) << c.json;
    }

    auto link = Bridge::Link::fromJson(Json::parse(R"({"url":"u","headers":{
        "Referer":"https://a.org/","Cookie":"a=b; c=d","Bad Name":"x","":"y","X-Inject":"a\r\nEvil: 1",
        "X-Nul":"a\u0000b","X-Lf":"a\nb","Accept":"*/*"}})"));
    ASSERT_TRUE(link);
    EXPECT_EQ(*link->headers,
              (std::map<std::string, std::string>{
                  {"Accept", "*/*"}, {"Cookie", "a=b; c=d"}, {"Referer", "https://a.org/"}}));

    // Suggested file names cannot reach outside the download folder.
    for (const char* name : {"../../.bashrc", "/etc/passwd", "a/b.zip", "..", "  x.zip  "}) {
        auto named = Bridge::Link::fromJson(Json{{"url", "u"}, {"fileName", name}});
        ASSERT_TRUE(named && named->fileName) << name;
        EXPECT_EQ(*named->fileName, FileNames::sanitize(name)) << name;
        EXPECT_EQ(named->fileName->find('/'), std::string::npos) << name;
        EXPECT_NE(*named->fileName, "..") << name;
        EXPECT_FALSE(named->fileName->starts_with(".")) << name;
    }

    // A size must be a whole number: null stands for unknown, while a numeric string or a fraction
    // refuses the task.
    const std::vector<Case> tasks = {
        {R"({"type":"refresh","id":"i","pageUrl":"p","fileName":"f"})", true},
        {R"({"type":"refresh","id":"i","pageUrl":"p","fileName":"f","size":null})", true},
        {R"({"type":"refresh","id":"i","pageUrl":"p"})", false},
        {R"({"type":"refresh","id":"i","pageUrl":"p","fileName":"f","size":"1"})", false},
        {R"({"type":"refresh","id":"i","pageUrl":"p","fileName":"f","size":1.5})", false},
    };
    for (const auto& c : tasks) {
        EXPECT_EQ(Bridge::Task::fromJson(Json::parse(c.json)).has_value(), c.decodes) << c.json;
    }
}

// The host reads large requests link by link, without a document tree: the
// streaming decoder must take and refuse exactly what the document one does,
// and write the same text.
TEST_F(BridgeTest, StreamedLinksDecodeAndWriteAsDocumentsDo) {
    // Repeated keys are where the two decoders could drift apart. A stream meets both values in
    // turn, so it must end with the one the document tree kept, and a wrong type in one of them
    // must count exactly as it does there.
    const std::vector<std::string> links = {
        R"({"url":"https://a.org/x"})",
        R"({"url":"https://a.org/x","pageUrl":"https://a.org/","fileName":"../f.zip","kind":"file"})",
        R"({"url":"u","pageUrl":null,"fileName":null,"kind":null,"headers":null,"extra":{"a":[1,{}]}})",
        R"({"url":"u","headers":{"Referer":"r","Bad Name":"x","X-Lf":"a\nb","":"y","Cookie":"c"}})",
        R"({"url":"u","headers":{"A":1,"A":"later"}})",
        R"({"url":"u","headers":{"A":"first","A":2}})",
        R"({"url":5,"url":"later"})",
        R"({"url":"first","url":null})",
        R"({"url":"u","headers":[],"headers":{"B":"b"}})",
        R"({"url":"u","fileName":"a","fileName":7})",
        R"({"url":"\u00e9\ud83d\ude00 \"q\" \\ / \t"})",
        R"({"pageUrl":"p"})",
        R"({"url":null})",
        R"({"url":"u","kind":1})",
        R"({"url":"u","headers":"h"})",
        R"(["url","u"])",
        R"("u")",
        R"(null)",
    };
    for (const std::string& text : links) {
        const auto expected = Bridge::Link::fromJson(Json::parse(text));
        JsonReader reader(text);
        const auto streamed = Bridge::Link::read(reader);
        EXPECT_EQ(streamed, expected) << text;
        // This holds for refused links too: the reader must consume the entire value even after
        // finding it unusable, or a caller going through an array would continue in the middle of
        // a link.
        EXPECT_TRUE(reader.atEnd()) << text;
        if (expected && streamed) {
            std::string written;
            JsonWriter writer(written);
            streamed->write(writer);
            EXPECT_EQ(written, dumpJson(expected->toJson())) << text;
        }
    }
    // A syntax error inside a link leaves the reader failed.
    JsonReader broken(R"({"url":"u","headers":{"A":tru}})");
    EXPECT_FALSE(Bridge::Link::read(broken));
    // An empty result also comes from well-formed links of the wrong shape, as in the list above.
    // The failed state is what sets broken text apart from those.
    EXPECT_TRUE(broken.failed());
}

TEST_F(BridgeTest, DrainTouchesOnlyFinishedRegularFiles) {
    const fs::path in = Bridge::inbox();
    // Posting first also creates the inbox, which the files written by hand below depend on.
    ASSERT_TRUE(Bridge::post(addRequest("https://ok.org/1")));
    put(in / "0-bad.json", "{not json");
    put(in / "1-nokind.json", R"({"items":[]})");
    put(in / ".hidden.json", R"({"kind":"add"})");
    put(in / "2-upper.JSON", R"({"kind":"add"})");
    put(in / ".x.tmp", R"({"kind":"add"})");
    put(in / "3-array.json", "[1,2]");
    // A directory with a record's name keeps its content.
    fs::create_directory(in / "4-dir.json");
    put(in / "4-dir.json" / "keep.txt", "keep");
    // A symbolic link is not followed; its target survives.
    put(m_dir.path() / "outside.json", R"({"kind":"add","items":[{"url":"https://evil/"}]})");
    fs::create_symlink(m_dir.path() / "outside.json", in / "5-link.json");
    // A FIFO must not block the drain.
    ASSERT_EQ(::mkfifo((in / "6-fifo.json").c_str(), 0600), 0);
    // An oversized file is refused without being read into memory.
    {
        int fd = ::open((in / "7-huge.json").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        // Extends the file to one byte over the limit without writing any data, so the test stays
        // cheap whatever the limit is.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(Bridge::maxRecordBytes + 1)), 0);
        ::close(fd);
    }
    ASSERT_TRUE(Bridge::post(addRequest("https://ok.org/2")));

    auto requests = Bridge::takeRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ((*requests[0].items)[0].url, "https://ok.org/1");
    EXPECT_EQ((*requests[1].items)[0].url, "https://ok.org/2");
    // What stays was never a candidate: hidden names, an extension in another case, and a
    // directory. The malformed records, the link itself, the FIFO and the oversized file are all
    // removed, so they cannot turn up again in the next drain.
    EXPECT_EQ(names(in),
              (std::vector<std::string>{".hidden.json", ".x.tmp", "2-upper.JSON", "4-dir.json"}));
    EXPECT_EQ(*readFile(in / "4-dir.json" / "keep.txt"), "keep");
    EXPECT_TRUE(fs::exists(m_dir.path() / "outside.json"));
}

TEST_F(BridgeTest, BoundedTakeLeavesTheRestForLater) {
    std::vector<Bridge::Task> written;
    for (int i = 0; i < 5; ++i) {
        // The names differ in their letter but not in length, so all five tasks take the same
        // number of bytes as JSON.
        Bridge::Task t{
            "refresh", "ID" + std::to_string(i), "https://p.org/", std::string(100, 'a' + i), {}};
        written.push_back(t);
        ASSERT_TRUE(Bridge::postTask(t));
    }
    // The budget counts the reply as a JSON array: 2 for the brackets, two tasks, one comma and
    // half a task to spare. With a task of about 170 bytes that is about 428, while three tasks
    // would need about 514.
    const size_t one = dumpJson(written[0].toJson()).size();
    // Room for two tasks and their comma, not for a third.
    const size_t budget = 2 + 2 * one + 1 + one / 2;
    EXPECT_EQ(Bridge::takeTasks(budget), (std::vector<Bridge::Task>{written[0], written[1]}));
    EXPECT_EQ(names(Bridge::outbox()).size(), 3u);
    EXPECT_EQ(Bridge::takeTasks(budget), (std::vector<Bridge::Task>{written[2], written[3]}));
    EXPECT_EQ(Bridge::takeTasks(budget), (std::vector<Bridge::Task>{written[4]}));
    EXPECT_TRUE(names(Bridge::outbox()).empty());

    // A task that no reply could carry is dropped rather than blocking the queue.
    ASSERT_TRUE(Bridge::postTask({"refresh", "BIG", "https://p.org/", std::string(1000, 'x'), {}}));
    ASSERT_TRUE(Bridge::postTask(written[0]));
    EXPECT_EQ(Bridge::takeTasks(budget), (std::vector<Bridge::Task>{written[0]}));
    EXPECT_TRUE(names(Bridge::outbox()).empty());
}

TEST_F(BridgeTest, FailedWritesReportAndLeaveNothing) {
    put(m_dir.path() / "plain", "file");
    // The parent of this root is a regular file, so the spool folders cannot be created.
    Bridge::setRoot(m_dir.path() / "plain" / "spool");
    auto result = Bridge::post(addRequest("https://x.org/"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::errc::not_a_directory);

    // A folder that cannot be written into: nothing, not even a temporary, stays.
    if (::geteuid() != 0) {
        Bridge::setRoot(m_dir.path() / "ro");
        fs::create_directories(Bridge::inbox());
        // Read and execute still let the folder be listed and entered, but no entry can be created
        // in it.
        fs::permissions(Bridge::inbox(), fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(Bridge::post(addRequest("https://x.org/")));
        fs::permissions(Bridge::inbox(), fs::perms::owner_all);
        EXPECT_TRUE(names(Bridge::inbox()).empty());
    }
    // Too large a record is refused before anything is written.
    Bridge::setRoot(m_dir.path() / "big");
    const Json big = addRequest(std::string(2000, 'u')).toJson();
    // The URL alone is 2000 characters, so the record is over 1000 bytes but, with its few keys,
    // under 3000. The same record is therefore refused here and accepted below, and the single
    // file found afterwards comes from the second call.
    auto tooBig = Bridge::write(big, Bridge::inbox(), 1000);
    ASSERT_FALSE(tooBig);
    EXPECT_EQ(tooBig.error(), std::errc::file_too_large);
    EXPECT_TRUE(Bridge::write(big, Bridge::inbox(), 3000));
    EXPECT_EQ(names(Bridge::inbox()).size(), 1u);
    EXPECT_EQ(Bridge::takeRequests().size(), 1u);
    EXPECT_TRUE(names(Bridge::inbox()).empty());
}

}  // namespace kesto
