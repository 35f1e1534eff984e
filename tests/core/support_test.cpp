/*
 * Checks the support layer piece by piece: the two loops, UUIDs, URLs, JSON, Unicode text, atomic
 * file writes, the defaults store and the choice of runtime folder. Loop tests drive either a
 * hand-advanced clock, where results are exact, or a real loop bounded by a timeout. URL tests use
 * tables of inputs and compare the fast reader with the libcurl one part by part. Tests that touch
 * the disk work in a temporary folder and usually read back through a second object or a plain
 * file read, so that what is checked is the disk and not memory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <tuple>

#include "core/support/atomic_file.h"
#include "core/support/event_loop.h"
#include "core/support/json.h"
#include "core/support/manual_loop.h"
#include "core/support/paths.h"
#include "core/support/unicode.h"
#include "core/support/url.h"
#include "core/support/user_defaults.h"
#include "core/support/uuid.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace kesto {

TEST(ManualLoop, RunsPostedTasksInOrderAndTimersInTimeOrder) {
    ManualLoop loop;
    std::vector<std::string> log;
    // The handles must be kept in variables: a timer whose handle is destroyed never fires, so
    // dropping the result would leave the log without its entry.
    auto late = loop.after(3s, [&] { log.push_back("3s"); });
    auto early = loop.after(1s, [&] { log.push_back("1s"); });
    auto tie = loop.after(1s, [&] { log.push_back("1s-second"); });
    loop.post([&] { log.push_back("a"); });
    loop.post([&] { log.push_back("b"); });
    // Half a second is enough for posted tasks, which have no due time, but short of the first
    // timer at 1s.
    loop.advance(500ms);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
    // The clock now reaches 5.5s, past all three timers. They fire by due time and not by
    // creation, so "3s" comes last although it was made first; the two due at 1s keep the order
    // they were made in.
    loop.advance(5s);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "1s", "1s-second", "3s"}));
}

TEST(ManualLoop, TimerSeesItsOwnDueTimeAndRepeats) {
    ManualLoop loop;
    const auto start = loop.now();
    std::vector<Duration> seen;
    // The clock has to stop at each due time on its way. Were it moved to the end first, the
    // callback would record 3.5s three times instead of 1s, 2s and 3s.
    auto tick = loop.every(1s, [&] { seen.push_back(loop.now() - start); });
    loop.advance(3500ms);
    EXPECT_EQ(seen, (std::vector<Duration>{1s, 2s, 3s}));
    // After the last tick at 3s the clock still goes on to the full time asked for.
    EXPECT_EQ(loop.now() - start, Duration(3500ms));
}

TEST(ManualLoop, CancelledAndDestroyedHandlesNeverFire) {
    ManualLoop loop;
    int fired = 0;
    auto a = loop.after(1s, [&] { ++fired; });
    a.cancel();
    {
        // This handle dies at the closing brace, before the clock moves, which must count as a
        // cancel.
        auto b = loop.after(1s, [&] { ++fired; });
    }
    TimerHandle c;
    // Moving a live handle into an empty one hands the timer over; the temporary's end must not
    // cancel it. By 1.5s it has ticked once, and that is the single count expected below.
    c = loop.every(1s, [&] { ++fired; });
    loop.advance(1500ms);
    EXPECT_EQ(fired, 1);
    c = TimerHandle();  // assigning over a live handle cancels it
    loop.advance(5s);
    EXPECT_EQ(fired, 1);
    auto d = loop.after(1s, [&] { ++fired; });
    // Detaching gives the timer up without cancelling it, so it still fires a second later and
    // brings the count to 2.
    d.detach();
    loop.advance(2s);
    EXPECT_EQ(fired, 2);
}

TEST(ManualLoop, TimerScheduledByATimerRunsLaterInTheSameAdvance) {
    ManualLoop loop;
    std::vector<int> order;
    // Declared outside the callback so that the inner handle outlives it. A handle local to the
    // callback would be destroyed on return and cancel the second timer.
    TimerHandle inner;
    auto outer = loop.after(1s, [&] {
        order.push_back(1);
        inner = loop.after(1s, [&] { order.push_back(2); });
    });
    // The outer timer fires at 1s and the inner one is due a second after that, at 2s. If the
    // callback saw the end of the advance as the current time, the inner timer would be due at 11s
    // and be missed.
    loop.advance(10s);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(EventLoop, RunsTasksPostedFromOtherThreadsAndTimers) {
    EventLoop loop;
    // Atomic, and declared before the worker starts, because the tasks it posts hold a reference
    // to it.
    std::atomic<int> count{0};
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i)
            loop.post([&] { ++count; });
    });
    bool timerFired = false;
    auto t = loop.after(20ms, [&] { timerFired = true; });
    // The five seconds are a ceiling, not a wait: the run ends with true as soon as all 100 tasks
    // and the timer have been seen.
    EXPECT_TRUE(loop.runUntil([&] { return count == 100 && timerFired; }, 5s));
    // The worker uses the loop by reference, so it must be finished before the loop goes out of
    // scope; destroying a thread that is still joinable would also end the program.
    worker.join();
}

TEST(EventLoop, StopEndsRunAndCancelledTimerIsSkipped) {
    EventLoop loop;
    bool cancelledRan = false;
    // Due 40ms before the stop below, so it would have run within this run had the cancel not
    // taken effect.
    auto c = loop.after(10ms, [&] { cancelledRan = true; });
    c.cancel();
    auto stopper = loop.after(50ms, [&] { loop.stop(); });
    // True stands for a run ended by stop() and not by the five seconds running out.
    EXPECT_TRUE(loop.runFor(5s));
    EXPECT_FALSE(cancelledRan);
}

TEST(EventLoop, TasksBehindAStopRunOnTheNextRun) {
    EventLoop loop;
    std::vector<int> order;
    loop.post([&] { order.push_back(1); });
    // The stop comes from inside a task while a third is already queued. The current task
    // finishes, but the one behind it must stay in the queue and not be run or lost.
    loop.post([&] {
        order.push_back(2);
        loop.stop();
    });
    loop.post([&] { order.push_back(3); });
    EXPECT_TRUE(loop.runFor(5s));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    loop.post([&] { order.push_back(4); });
    // The earlier stop must not carry over and end this run at once. Task 3 was waiting since the
    // first run, so it goes before the newly posted 4.
    EXPECT_TRUE(loop.runUntil([&] { return order.size() == 4; }, 5s));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(Uuid, UpperCaseRoundTripAndParsing) {
    Uuid id = Uuid::make();
    std::string text = id.string();
    // Asserted, not just expected, because a fixed position in the text is read further down.
    ASSERT_EQ(text.size(), 36u);
    for (char c : text)
        EXPECT_FALSE(c >= 'a' && c <= 'f');
    // Eight digits, a hyphen, four digits and a hyphen come before index 14, which makes it the
    // first digit of the third group: the UUID version, 4 for random ones.
    EXPECT_EQ(text[14], '4');
    EXPECT_EQ(Uuid::parse(text), id);
    std::string lower = text;
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(Uuid::parse(lower), id);
    // Beside the empty and the plainly wrong text, these are near misses: one digit short at 35
    // characters, the right 36 characters with the hyphens misplaced, and a G that is no hex
    // digit.
    for (const char* bad :
         {"", "not-a-uuid", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
          "E621E1F8C36C-495A-93FC-0C247A3E6E5F0", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F"}) {
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
    }
    EXPECT_NE(Uuid::make(), Uuid::make());
}

TEST(Url, ParsesLikeTheTransferLibrary) {
    // The full text is expected in escaped form, while the last path component is expected
    // decoded: "file%20name.zip" in the one is "file name.zip" in the other.
    struct Case {
        const char* in;
        const char* out;  // nullptr: refused
        const char* host;
        const char* last;
    };
    // Accepted links come out normalised: outer spaces go, a missing path becomes "/", characters
    // outside ASCII are percent-encoded and the scheme is lower-cased. The case of the host is
    // kept, and an address without a scheme is refused rather than completed.
    const Case cases[] = {
        {"http://example.com", "http://example.com/", "example.com", ""},
        {"  https://a.b/c/file%20name.zip  ", "https://a.b/c/file%20name.zip", "a.b",
         "file name.zip"},
        {"https://a.b/thư mục/tệp.mp4", "https://a.b/th%C6%B0%20m%E1%BB%A5c/t%E1%BB%87p.mp4", "a.b",
         "tệp.mp4"},
        {"ftp://host/x.iso", "ftp://host/x.iso", "host", "x.iso"},
        {"HTTP://Host:8080/p?q=1#frag", "http://Host:8080/p?q=1#frag", "Host", "p"},
        {"http://[::1]:80/x", "http://[::1]:80/x", "[::1]", "x"},
        {"example.com/file.zip", nullptr, "", ""},
        {"http://", nullptr, "", ""},
        // No host: the parser would take the path's first part for one.
        {"http:///a.zip", nullptr, "", ""},
        {"https:////a.zip", nullptr, "", ""},
        {"http://?q=1", nullptr, "", ""},
        {"", nullptr, "", ""},
    };
    for (const auto& c : cases) {
        auto url = Url::parse(c.in);
        if (c.out == nullptr) {
            EXPECT_FALSE(url) << c.in;
            // A refused link has no value, so the checks below must not be reached.
            continue;
        }
        ASSERT_TRUE(url) << c.in;
        EXPECT_EQ(url->string(), c.out) << c.in;
        EXPECT_EQ(url->host(), c.host) << c.in;
        EXPECT_EQ(url->lastPathComponent(), c.last) << c.in;
    }
    auto ftp = Url::parse("FTP://host/x");
    ASSERT_TRUE(ftp);
    EXPECT_EQ(ftp->scheme(), "ftp");
    // ftp links are parsed like the others, so callers that need http have to ask for it; parsing
    // alone does not tell.
    EXPECT_FALSE(ftp->isHttp());
}

// The parts few links have are kept apart from the rest; copies and
// assignments carry them, or drop them, with the rest.
// Links of the saved list are read without libcurl when they are in the
// form libcurl writes; every part must come out as libcurl gives it, and
// anything unusual must go to libcurl.
TEST(Url, ReadsCanonicalLinksAsTheTransferLibraryDoes) {
    struct Case {
        const char* in;
        bool quick;  // read without libcurl
    };
    // Beside the groups noted below, some pairs show where the line runs. An empty query or
    // fragment ("f?", "f#") goes to libcurl, a filled one does not. "..." before a letter is no
    // dot segment. A host whose last label is a number, such as example.123 or 127.1, is left to
    // libcurl, while 1.example is not.
    const Case cases[] = {
        {"https://cdn0.example.com/releases/2024/build-0/B%E1%BA%A3n%20ph%C3%A1t%20h%C3%A0nh.zip"
         "?token=9f8e&expires=1735689600",
         true},
        {"http://a.b/", true},
        {"https://x-y.z9.example/a/b//c/?q=1&r=a/b?c#frag/ment?x", true},
        {"https://h.test/p;v=1/!$&'()*+,;=:@~_.-/f", true},
        {"https://h.test/f.zip#top", true},
        {"https://h.test/f.zip?q=1", true},
        {"https://h.test/f#", false},
        {"https://h.test/f?", false},
        {"https://h.test/f?#x", false},
        {"https://h.test/f?q#", false},
        {"https://h.test", false},
        {"https://h.test?q=1", false},
        // Dot segments, also escaped, are removed by libcurl.
        {"https://h.test/a/./b", false},
        {"https://h.test/a/../b", false},
        {"https://h.test/a/%2E%2E/b", false},
        {"https://h.test/a/%2e%2e/b", false},
        {"https://h.test/a/..", false},
        {"https://h.test/a/...b/c.", true},
        // Escapes: lower-case or broken ones are left to libcurl.
        {"https://h.test/a%c3%a0", false},
        {"https://h.test/a%C3%A0", true},
        {"https://h.test/a%", false},
        {"https://h.test/a%4", false},
        {"https://h.test/a%G1", false},
        {"https://h.test/a?b=%zz", false},
        // Hosts libcurl rewrites or treats apart.
        {"https://H.test/f", false},
        {"https://127.0.0.1/f", false},
        {"https://127.1/f", false},
        {"https://0x7f.1/f", false},
        {"https://1.example/f", true},
        {"https://example.123/f", false},
        {"https://[::1]/f", false},
        {"https://[fe80::1%25eth0]:8080/f", false},
        {"https://xn--bcher-kva.example/f", true},
        {"https://bücher.example/f", false},
        {"https://h..test/f", false},
        {"https://.h.test/f", false},
        {"https://h.test./f", false},
        {"https://h.test:8443/f", false},
        {"https://h.test:443/f", false},
        {"https://ann:pw@h.test/f", false},
        {"https://ann@h.test/f", false},
        // Other schemes, cases and characters libcurl would encode or refuse.
        {"HTTPS://h.test/f", false},
        {"ftp://h.test/f", false},
        {"https://h.test/a b", false},
        {"https://h.test/tệp", false},
        {"https://h.test/a\\b", false},
        {"https://h.test/a\"b", false},
        {"https://h.test/a{b}", false},
        {"https://h.test/a[b]", false},
        {"https://h.test/f#a#b", false},
        {"  https://h.test/f  ", false},
    };
    // Comparing the parts as well as the text catches two readers that agree on the whole link but
    // split it differently.
    auto parts = [](const Url& u) {
        return std::make_tuple(u.string(), u.scheme(), u.host(), u.port(), u.path(), u.query(),
                               u.fragment(), u.user(), u.password());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        // This result is the reference; the table says only which reader takes the link, not
        // whether the link is valid.
        const auto full = Url::parseWithCurl(c.in);
        const auto quick = Url::parseCanonical(c.in);
        EXPECT_EQ(quick.has_value(), c.quick);
        if (quick) {
            // The quick reader must not accept a link libcurl refuses; without this the comparison
            // below would also read an empty value.
            ASSERT_TRUE(full);
            EXPECT_EQ(parts(*quick), parts(*full));
            // What the list wrote reads back the same way.
            EXPECT_EQ(quick->string(), c.in);
        }
        const auto parsed = Url::parse(c.in);
        // The public entry point has to agree with libcurl on acceptance too, whichever reader
        // served the link.
        ASSERT_EQ(parsed.has_value(), full.has_value());
        if (parsed) {
            EXPECT_EQ(parts(*parsed), parts(*full));
        }
    }
}

TEST(Url, CopiesCarryEveryPart) {
    // One link with every optional part and one with none of them, so that assigning between the
    // two has to add the parts and later take them away.
    const auto full = Url::parse("https://ann:pw@h.test:8443/p/f.zip?q=1#top");
    const auto plain = Url::parse("https://h.test/f.zip");
    ASSERT_TRUE(full && plain);
    auto parts = [](const Url& u) {
        return std::tuple(u.string(), u.scheme(), u.host(), u.port(), u.path(), u.query(),
                          u.fragment(), u.user(), u.password());
    };
    const auto expected =
        std::tuple(std::string("https://ann:pw@h.test:8443/p/f.zip?q=1#top"), std::string("https"),
                   std::string("h.test"), std::optional<int>(8443), std::string("/p/f.zip"),
                   std::optional<std::string>("q=1"), std::optional<std::string>("top"),
                   std::string("ann"), std::string("pw"));
    EXPECT_EQ(parts(*full), expected);
    Url copy = *full;
    EXPECT_EQ(parts(copy), expected);
    Url assigned = *plain;
    assigned = copy;
    EXPECT_EQ(parts(assigned), expected);
    const Url& same = assigned;
    // Assigning an object to itself must not release the parts before they are copied.
    assigned = same;
    EXPECT_EQ(parts(assigned), expected);
    // Going from the full link to the plain one must clear the port, query, fragment and login,
    // not merely leave them unwritten.
    assigned = *plain;
    EXPECT_EQ(parts(assigned), parts(*plain));
    EXPECT_FALSE(assigned.port() || assigned.query() || assigned.fragment());
    EXPECT_TRUE(assigned.user().empty() && assigned.password().empty());
    Url moved = std::move(copy);
    EXPECT_EQ(parts(moved), expected);
    // What is left behind reads as a URL never set, whichever way it was kept.
    for (Url* from : {&moved, &assigned}) {
        Url taken = std::move(*from);
        EXPECT_EQ(parts(*from), parts(Url())) << taken.string();
        EXPECT_TRUE(from->host().empty() && from->path().empty() && !from->query());
        *from = std::move(taken);
        EXPECT_FALSE(from->string().empty());
    }
}

TEST(Url, ResolvesReferencesAndStripsCredentials) {
    auto base = Url::parse("https://user:pw@site.test/a/b/page.html?x=1");
    ASSERT_TRUE(base);
    EXPECT_EQ(base->user(), "user");
    EXPECT_EQ(base->withoutCredentials()->string(), "https://site.test/a/b/page.html?x=1");
    // A relative reference replaces what follows the last slash of the base path and drops the
    // base's query. The login is stripped before comparing, so the expected text shows just how
    // the path resolves.
    EXPECT_EQ(base->resolve("f.zip")->withoutCredentials()->string(),
              "https://site.test/a/b/f.zip");
    // From /a/b/ one step up leads to /a/, hence /a/up.zip.
    EXPECT_EQ(base->resolve("../up.zip")->withoutCredentials()->string(),
              "https://site.test/a/up.zip");
    EXPECT_EQ(base->resolve("/root.zip")->withoutCredentials()->string(),
              "https://site.test/root.zip");
    // Compared without stripping, unlike the lines above: the base's user and password must not
    // follow a reference to another host.
    EXPECT_EQ(base->resolve("//other.test/x")->string(), "https://other.test/x");
    EXPECT_EQ(base->resolve("http://abs.test/y")->string(), "http://abs.test/y");
    EXPECT_EQ(Url::parse("http://h/x.tar.gz#top")->withoutFragment()->string(),
              "http://h/x.tar.gz");
    // A host byte the URL parser decodes and would refuse as input: the login
    // still goes, or nothing comes back at all.
    for (const char* text : {"https://alice:s3cret@h%7Fst.test/r.pdf#frag",
                             "https://alice:s3cret@h%7fst.test:8443/r.pdf?q=%7F#frag"}) {
        const auto odd = Url::parse(text);
        ASSERT_TRUE(odd) << text;
        // Makes sure the login was really read; otherwise its absence after stripping would prove
        // nothing.
        ASSERT_EQ(odd->password(), "s3cret");
        const auto stripped = odd->withoutCredentials();
        // Either outcome is accepted, no URL or one without the login. What must not happen is the
        // old text coming back unchanged because rebuilding it failed.
        EXPECT_TRUE(!stripped || (stripped->string().find("s3cret") == std::string::npos &&
                                  stripped->string().find("alice") == std::string::npos &&
                                  stripped->user().empty()))
            << stripped->string();
        const auto plain = odd->withoutFragment();
        EXPECT_TRUE(!plain || !plain->fragment()) << plain->string();
    }
    EXPECT_EQ(Url::parse("http://h/x.tar.gz")->pathExtension(), "gz");
    // A dot that begins the name marks a hidden file and starts no extension.
    EXPECT_EQ(Url::parse("http://h/.hidden")->pathExtension(), "");
    // Broken escapes stay as they are: %2F becomes a slash, while %zz has no hex digits and %4
    // ends too early.
    EXPECT_EQ(percentDecode("a%2Fb%zz%4"), "a/b%zz%4");
    // The slash is encoded as well, so the result fits inside a single path segment; the accented
    // letter becomes its three UTF-8 bytes.
    EXPECT_EQ(percentEncode("a b/ệ"), "a%20b%2F%E1%BB%87");
}

TEST(Json, RefusesDeepNestingAndBadTextWithoutThrowing) {
    // A parser that goes one call deeper for each bracket could run out of stack here, so depth
    // has to be limited before that, and the answer is an empty result.
    EXPECT_FALSE(parseJson(std::string(100000, '[')));
    using namespace std::string_view_literals;
    EXPECT_TRUE(parseJson("{\"type\":\"ping\"}"sv));
    // The sv suffix keeps the NUL bytes, since the length comes from the literal. As plain C
    // strings the first two would end at the NUL and look like the valid text just above.
    for (const auto text : {"{\"type\":\"ping\"}\0garbage"sv, "{\"type\":\"ping\"}\0"sv, "\0{}"sv,
                            "{\"a\":\"b\0c\"}"sv}) {
        EXPECT_FALSE(parseJson(text)) << text.size();
    }
    EXPECT_FALSE(parseJson("{\"a\":"));
    EXPECT_FALSE(parseJson("\xff\xfe"));
    EXPECT_TRUE(parseJson("[[[\"]]]]]]]]\"]]]"));  // brackets inside strings do not count
    auto ok = parseJson(R"({"s":"x","i":5,"f":2.5,"big":1e300,"b":true,"n":null})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(jsonString(*ok, "s"), "x");
    EXPECT_EQ(jsonInt(*ok, "i"), 5);
    // A fraction is not cut to 2, and a number far outside the 64-bit range is not forced into an
    // integer: both give nothing.
    EXPECT_FALSE(jsonInt(*ok, "f"));
    EXPECT_FALSE(jsonInt(*ok, "big"));
    // Widening is the one conversion allowed in these checks: an integer may be read as a double,
    // but not as a string.
    EXPECT_EQ(jsonDouble(*ok, "i"), 5.0);
    EXPECT_FALSE(jsonString(*ok, "i"));
    EXPECT_EQ(jsonBool(*ok, "b"), true);
    // Null and absent count as the same thing, so a caller needs one test for both.
    EXPECT_TRUE(jsonMissing(*ok, "n"));
    EXPECT_TRUE(jsonMissing(*ok, "absent"));
    EXPECT_FALSE(jsonMissing(*ok, "s"));
}

TEST(Unicode, GraphemesNormalisationAndClasses) {
    const std::string decomposed = "e\xCC\xA3\xCC\x82";  // e + dot below + circumflex
    EXPECT_EQ(unicode::graphemeCount(decomposed), 1u);
    EXPECT_EQ(unicode::nfc(decomposed), "ệ");
    // Five letters, a space, four letters, a space and the flag make 12; the flag is two code
    // points but one grapheme.
    EXPECT_EQ(unicode::graphemeCount("Tiếng Việt 🇻🇳"), 12u);
    // The third grapheme is the whole flag. Cutting by code points would keep half of it.
    EXPECT_EQ(unicode::prefixGraphemes("ab🇻🇳cd", 3), "ab🇻🇳");
    EXPECT_EQ(unicode::prefixGraphemes("ab", 5), "ab");
    // Trimming covers Unicode spaces such as the no-break and the ideographic one, and leaves the
    // space between x and y.
    EXPECT_EQ(unicode::trimWhitespace("\u00A0\u2003 x y\n\u3000"), "x y");
    EXPECT_TRUE(unicode::isLetter(U'ệ'));
    EXPECT_FALSE(unicode::isLetter(U'5'));
    EXPECT_TRUE(unicode::isNumber(U'5'));
    EXPECT_TRUE(unicode::isWhitespace(U'\u2028'));
    EXPECT_EQ(unicode::lowercased("ĐÂY"), "đây");
    // An invalid byte turns into one replacement character, and its neighbours survive.
    EXPECT_EQ(unicode::toUtf8(unicode::toUtf32("a\xffz")), "a\uFFFDz");
}

TEST(AtomicFile, ReplacesWholeFilesAndLeavesNoTemporaries) {
    test::TempDir dir;
    auto file = dir.path() / "data.json";
    ASSERT_TRUE(writeFileAtomically(file, "first"));
    ASSERT_TRUE(writeFileAtomically(file, "second", 0600));
    EXPECT_EQ(readFile(file).value(), "second");
    // The mode given with the second write must apply although the file already existed.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    // One entry means that neither write left its temporary file behind.
    EXPECT_EQ(entries, 1u);
    // A missing parent folder is a failure; it is not created here.
    EXPECT_FALSE(writeFileAtomically(dir.path() / "missing" / "x", "y"));
    // The file holds six bytes, over the limit of three, and is refused whole rather than cut
    // short.
    EXPECT_FALSE(readFile(file, 3));
    EXPECT_FALSE(readFile(dir.path()));
}

// Large reads make their room ahead, touched by several threads for files of
// a megabyte and more, on huge pages from a few megabytes: every size reads
// back byte for byte.
TEST(AtomicFile, LargeReadsReturnTheWholeFileAtEverySize) {
    test::TempDir dir;
    const auto file = dir.path() / "large.json";
    // The sizes sit at or just beside round ones, so that a last piece smaller than a page, or of
    // a single byte, is read too. An empty file must still give a result.
    for (const size_t size : {size_t(0), size_t(1), size_t(65537), size_t(1) << 20,
                              (size_t(3) << 20) + 4095, (size_t(9) << 20) + 1}) {
        std::string text(size, '\0');
        // The i / 4096 term helps shift the pattern from page to page: byte 0 is 'a' and byte 4096
        // is 'v'. Pages that are swapped, repeated or left zero therefore show up in the
        // comparison.
        for (size_t i = 0; i < size; ++i)
            text[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
        ASSERT_TRUE(writeFileAtomically(file, text));
        auto read = readLargeFile(file);
        ASSERT_TRUE(read) << size;
        EXPECT_EQ(read->size(), size);
        EXPECT_TRUE(read->view() == text) << size;
    }
}

TEST(UserDefaults, WritesThroughAndSurvivesDamage) {
    test::TempDir dir;
    // The "sub" folder does not exist yet, so the store has to create it before its first write.
    auto file = dir.path() / "sub" / "defaults.json";
    {
        UserDefaults d(file);
        d.set("QKRunActive", true);
        d.set("count", 3);
        d.set("name", "x");
        d.remove("name");
    }
    UserDefaults reread(file);
    EXPECT_EQ(reread.boolean("QKRunActive"), true);
    EXPECT_EQ(reread.integer("count"), 3);
    EXPECT_FALSE(reread.string("name"));
    // The value is there but is a number; a typed read gives nothing instead of converting it.
    EXPECT_FALSE(reread.string("count"));

    using namespace std::string_view_literals;
    // Four kinds of damage: text cut short, valid JSON that is not an object, bytes after a
    // complete object, and bytes that are not UTF-8.
    for (const auto damage : {"{\"a\":"sv, "[1,2]"sv, "{}\0\x01garbage"sv, "\xff\xfe"sv}) {
        SCOPED_TRACE(damage.size());
        ASSERT_TRUE(writeFileAtomically(file, damage));
        // Clears the copy kept in the round before, so each round has to make its own.
        std::filesystem::remove(file.string() + ".corrupt");
        UserDefaults damaged(file);
        EXPECT_FALSE(damaged.value("count"));
        damaged.set("k", 1);
        // A second store reads the file itself, which shows that the damaged one was replaced and
        // is usable again.
        EXPECT_EQ(UserDefaults(file).integer("k"), 1);
        // What was there is kept, byte for byte, before anything replaced it.
        EXPECT_EQ(readFile(damaged.corruptFile()).value_or("<none>"), damage);
        EXPECT_FALSE(damaged.lastWriteError());
    }
    // An empty file is no damage: nothing to keep.
    ASSERT_TRUE(writeFileAtomically(file, ""));
    std::filesystem::remove(file.string() + ".corrupt");
    UserDefaults(file).set("k", 2);
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".corrupt"));
}

TEST(UserDefaults, DeferredWritesLandOffTheCallerAndFailuresAreToldAndRetried) {
    test::TempDir dir;
    const auto file = dir.path() / "defaults.json";
    {
        UserDefaults d(file);
        for (int i = 1; i <= 500; ++i)
            d.setDeferred("QKBytesToday", i);
        // Deferred values may still be on their way; after the flush the file must hold the last
        // of them, 500.
        d.flush();
        EXPECT_EQ(UserDefaults(file).integer("QKBytesToday"), 500);

        // A folder where the file should be: every write fails.
        std::filesystem::remove(file);
        // Creates the path of the file as a folder with something in it, which a file cannot be
        // renamed over.
        std::filesystem::create_directories(file / "blocker");
        d.setDeferred("QKBytesToday", 501);
        d.flush();
        EXPECT_TRUE(d.lastWriteError());
        d.set("other", true);
        EXPECT_TRUE(d.lastWriteError());
        EXPECT_EQ(d.integer("QKBytesToday"), 501);  // kept in memory

        std::filesystem::remove_all(file);
        // No new value is set, so the retry alone has to bring 501, held in memory since the
        // failure, to the disk.
        d.retryWrite();
        d.flush();
        EXPECT_FALSE(d.lastWriteError());
        EXPECT_EQ(UserDefaults(file).integer("QKBytesToday"), 501);
        // Left without a flush on purpose of the check after the scope: the destructor has to
        // write it.
        d.setDeferred("QKBytesToday", 502);
    }
    // Going away finishes the write still pending.
    EXPECT_EQ(UserDefaults(file).integer("QKBytesToday"), 502);
}

TEST(UserDefaults, ConcurrentWritersLoseNothing) {
    test::TempDir dir;
    UserDefaults d(dir.path() / "defaults.json");
    std::vector<std::thread> threads;
    // Four threads write 25 keys each, 100 distinct ones, the even threads directly and the odd
    // ones deferred. Both kinds end in the same file, so a write made from an older state would
    // lose another thread's keys.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&d, t] {
            for (int i = 0; i < 25; ++i) {
                const std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
                if (t % 2 == 0) {
                    d.set(key, i);
                } else {
                    d.setDeferred(key, i);
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    // Must come after the joins: a flush made earlier would not cover values deferred after it.
    d.flush();
    UserDefaults reread(dir.path() / "defaults.json");
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 25; ++i)
            EXPECT_EQ(reread.integer("k" + std::to_string(t) + "_" + std::to_string(i)), i);
    }
}

TEST(Paths, TheFallbackRuntimeFolderIsUsedOnlyWhenItIsTheUsersAlone) {
    test::TempDir dir;
    // Without a runtime folder from the environment the fallback is used. The other two variables
    // point into the temporary folder, which keeps the user's real folders out of the test.
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    test::ScopedEnv temporary("TMPDIR", dir.path().string());
    test::ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").string());
    const auto shared = dir.path() / ("kesto-runtime-" + std::to_string(::getuid()));
    const auto own = dir.path() / "data" / "Kesto" / shared.filename();
    // lstat does not follow links, so a link to a private folder does not pass as a folder. The
    // mode must be exactly 0700 and the owner the current user.
    auto isPrivate = [](const std::filesystem::path& folder) {
        struct stat info {};
        return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
               info.st_uid == ::getuid() && (info.st_mode & 0777) == 0700;
    };

    EXPECT_EQ(paths::runtimeDir(), shared);  // made private when missing
    EXPECT_TRUE(isPrivate(shared));

    struct Case {
        const char* name;
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"open to others",
         [&] {
             std::filesystem::create_directory(shared);
             std::filesystem::permissions(shared, std::filesystem::perms::all);
         }},
        {"a link to a folder of the user's",
         [&] {
             std::filesystem::create_directories(dir.path() / "elsewhere");
             std::filesystem::create_symlink(dir.path() / "elsewhere", shared);
         }},
        {"a file", [&] { std::ofstream(shared) << "x"; }},
        {"another owner",
         [&] {
             std::filesystem::create_directory(shared);
             std::filesystem::permissions(shared, std::filesystem::perms::owner_all);
             // Giving a folder away normally needs privileges. Where that fails, the folder is
             // opened to others instead, so there is still a reason to refuse it.
             if (::chown(shared.c_str(), ::getuid() + 1, ::getgid()) != 0)
                 std::filesystem::permissions(shared, std::filesystem::perms::all);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the case before left, including a link itself but not the folder it points
        // to.
        std::filesystem::remove_all(shared);
        c.prepare();
        // An unsuitable folder is passed over, not repaired, in favour of one below the data
        // folder. That one is not removed between cases, so later rounds find it already there.
        EXPECT_EQ(paths::runtimeDir(), own);
        EXPECT_TRUE(isPrivate(own));
    }
}

}  // namespace kesto
