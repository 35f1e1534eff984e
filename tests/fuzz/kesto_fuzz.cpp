// A mutation fuzzer for the parsers that read outside input: batch patterns,
// link lists, the site grabber's scanner, header numbers and
// Content-Disposition, stored items and settings, URLs and spool records.
// Built with AddressSanitizer and UndefinedBehaviorSanitizer by
// scripts/fuzz.sh; not part of the test suite.
//
//   kesto_fuzz [--seconds N] [--target NAME] [--out DIR] [--seed N] [--slow MS]
//
// Each target gets an equal share of the time. Inputs start from seeds taken
// from the tests and are mutated (bytes flipped, inserted, removed, copied,
// repeated, tokens of the format spliced in). Besides crashes and undefined
// behaviour, which stop the run with the input saved, a finding is an input
// slower than --slow milliseconds or one that breaks a property the parser
// promises (bounds, idempotence, round trips): these are saved and counted.
#include <sanitizer/common_interface_defs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/prober.h"
#include "core/engine/response_rules.h"
#include "core/intake/batch_pattern.h"
#include "core/intake/bridge.h"
#include "core/intake/link_list.h"
#include "core/intake/site_grabber.h"
#include "core/model/download_item.h"
#include "core/model/file_names.h"
#include "core/model/item_store.h"
#include "core/model/kesto_settings.h"
#include "core/support/json.h"
#include "core/support/json_reader.h"
#include "core/support/url.h"

namespace kesto::fuzz {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A broken promise of a parser: reported, saved, counted; the run goes on.
struct Broken {
    // Also the key under which main counts repeats, so the text should name the property and not
    // quote the input.
    std::string what;
};

// Ends the run of the current input at the first property that fails; main catches the exception
// and moves on to the next input.
void require(bool holds, const std::string& what) {
    if (!holds)
        throw Broken{what};
}

// One parser under test. The run function returns normally when the input is refused or the
// properties hold, and throws Broken otherwise; tokens are pieces that the mutator splices in.
struct Target {
    std::string name;
    std::vector<std::string> seeds;
    std::vector<std::string> tokens;
    std::function<void(const std::string&)> run;
};

// Builds a half-finished download in the store's own encoding, so that mutations start from text
// the decoder knows. Segment ends are inclusive: 0 to 999 is 1000 bytes and fully received, the
// second has 12 bytes and the third none, which together cover the total of 3000.
std::string itemSeed() {
    DownloadItem item(*Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E"),
                      *Url::parse("https://example.com/files/video.mp4?token=a%20b"), "video.mp4",
                      "/home/user/Tải về", {{"Cookie", "a=1"}}, Url::parse("https://example.com/"));
    item.totalBytes = 3000;
    item.acceptsRanges = true;
    item.segments = {{0, 999, 1000}, {1000, 1999, 12}, {2000, 2999, 0}};
    item.etag = "\"abc\"";
    return ItemStore::encodeItem(item);
}

std::vector<Target> targets() {
    // The lambdas that need this capture it by value, because they outlive this function.
    const Url base = *Url::parse("http://h.org/dir/page.html");
    const std::string item = itemSeed();
    std::vector<Target> all;

    all.push_back(
        {"batch_pattern",
         {"file[1-3].zip", "[01-10:3]", "a[1-2]b[x-y]", "[010-1]", "[Y-b]", "x[ 1-3 ]", "[[1-2]]",
          "[1-99999999999999999999]", "[9223372036854775800-9223372036854775807:5]",
          "[1-100][1-100]", "https://x.org/img[001-120].png", "  HTTP://https://x.org/a "},
         {"[", "]", "-", ":", "0", "9", "a", "z", "[1-5000]", "99999999999999999999", "http://"},
         [](const std::string& line) {
             // One seed's range ends at 9223372036854775807, the largest signed 64-bit value,
             // where an unchecked increment would overflow.
             const auto links = BatchPattern::expand(line);
             size_t bytes = 0;
             for (const auto& link : links)
                 bytes += link.size();
             // The count bound holds for any result, but the byte bound only from two links on, so
             // one long plain line is not a finding.
             require(links.size() <= BatchPattern::maxCount, "more links than the bound");
             require(links.size() <= 1 || bytes <= BatchPattern::maxBytes,
                     "more bytes than the bound");
             // Both ways must agree: a line is a pattern exactly when it expands to more than one
             // link, so a range that yields a single link must not count as one.
             require(BatchPattern::isPattern(line) == (links.size() > 1),
                     "isPattern disagrees with expand");
             const std::string tidy = BatchPattern::normalizeLine(line);
             require(BatchPattern::normalizeLine(tidy) == tidy, "normalizeLine not idempotent");
         }});

    all.push_back({"link_list",
                   {"https://a.org/1\nhttps://b.org/2", "https://a.org/1\u2028https://b.org/2",
                    "# list\nftp://c.org/x\nhttps://a%E2%80%A8b.org/x\n",
                    "https://a.org/1\r\n\thttps://b.org/2  \n"},
                   {"\n", "\r", "\u2028", "\u0085", "#", "https://", "%E2%80%A8", "%7F", "@"},
                   [](const std::string& text) {
                       // The first parse may drop or tidy anything; what is checked is that its
                       // result survives being exported and parsed again.
                       const auto links = LinkList::parse(text);
                       const std::string exported = LinkList::exportLinks(links);
                       const auto again = LinkList::parse(exported);
                       // Must come before the loop, which indexes the second list by the length of
                       // the first.
                       require(again.size() == links.size(), "export changes the link count");
                       for (size_t i = 0; i < links.size(); ++i)
                           require(again[i] == links[i], "export changes a link");
                   }});

    all.push_back(
        {"site_grabber",
         {R"(<a href="f.zip"><img SRC='//cdn.org/i.png'>)",
          R"(<a href="q?a=1&amp;b=2">x</a><a href="#top">)",
          R"(<a href="mailto:a@b.c"><a href=f.zip><a href="f.zip'>)", "hrefhref=\"a.zip\""},
         {"href=\"", "src='", "&amp;", "\"", "'", "#", "=", " ", "javascript:", "//"},
         [base](const std::string& html) {
             // The input is markup with relative links, resolved against base; whatever else the
             // page refers to, such as the mailto seed, must not come out as a link.
             for (const auto& link : SiteGrabber::links(html, base))
                 require(link.isHttp(), "a link that is not http");
         }});

    all.push_back(
        {"header_numbers",
         {"bytes 0-0/5000", "bytes */0", "bytes 0-0/9999999999999999999", "5000", " \t5000 ",
          "bytes 99999999999999999999-1/100", "-1", "attachment; filename=\"report.pdf\"",
          "attachment; filename*=UTF-8''b%C3%A1o%20c%C3%A1o.pdf",
          "attachment; filename=\"..\\\\..\\\\boot.ini\""},
         {"bytes ", "-", "/", "*", "9223372036854775807", "filename=", "filename*=", "UTF-8''",
          "%FF", "\"", ";", "\\"},
         [](const std::string& text) {
             // No value is a fine answer for text that is not a number. Only a value that is
             // returned has to hold, so a number too large for the type must not come back wrapped
             // to a negative one.
             if (auto count = ResponseRules::parseCount(text))
                 require(*count >= 0, "a negative count");
             if (auto range = ResponseRules::parseContentRange(text)) {
                 require(!range->total || *range->total >= 0, "a negative total");
                 require(!range->start || *range->start >= 0, "a negative start");
             }
             // The same text is now read as a Content-Disposition header. The name found must be a
             // single path component, so no slash and neither of the two dot entries.
             if (auto name = Prober::contentDispositionFilename(text)) {
                 require(name->find('/') == std::string::npos, "a slash in a name");
                 require(*name != "." && *name != "..", "a dot name");
                 // The name may still change in a first sanitize, but a second pass must leave the
                 // result of the first alone.
                 require(FileNames::sanitize(*name) == *name ||
                             FileNames::sanitize(FileNames::sanitize(*name)) ==
                                 FileNames::sanitize(*name),
                         "sanitize not idempotent");
             }
             // Here the raw input itself serves as the name, so sanitize is also tried on text the
             // header parser would refuse.
             const std::string safe = FileNames::sanitize(text);
             require(FileNames::sanitize(safe) == safe, "sanitize not idempotent");
             require(safe.size() <= 240, "a name past 240 bytes");
         }});

    all.push_back({"items",
                   {"[" + item + "]", "[" + item + "," + item + "]", item, "[1, \"x\", null, {}]",
                    "\xEF\xBB\xBF[]"},
                   {"{", "}", "[", "]", ",",
                    "\"segments\":", "\"start\":", "\"received\":", "\"state\":\"paused\"", "null",
                    "9223372036854775808", "-1", "1e999", "\\u0000", "\\ud800"},
                   [](const std::string& text) {
                       if (auto decoded = ItemStore::decode(text)) {
                           for (const auto& read : decoded->items) {
                               // Completed items are exempt from the range check; for the other
                               // states the decoder must not hand out segments that do not fit the
                               // total.
                               if (read.state != DownloadState::completed)
                                   require(segmentsHold(read.segments, read.totalBytes),
                                           "damaged ranges kept");
                               // Writes the item through the streaming writer and reads it back
                               // through the reader. An item that was accepted from damaged text
                               // must still compare equal after this trip.
                               std::string out;
                               JsonWriter writer(out);
                               read.write(writer);
                               JsonReader again(out);
                               const auto back = DownloadItem::read(again);
                               require(back && *back == read, "an item does not read back");
                           }
                       }
                       // Reads the same text directly as one item, without the list around it. The
                       // result is ignored: this call only looks for crashes, hangs and undefined
                       // behaviour.
                       JsonReader reader(text, 64);
                       (void)DownloadItem::read(reader);
                   }});

    all.push_back(
        {"settings",
         {R"({"maxConcurrent":5,"connectionsPerFile":100000,"callLimitKBps":0})",
          KestoSettings().jsonText(),
          R"({"proxy":{"kind":"socks","host":"127.0.0.1","port":1080},"proxyOn":true})"},
         {"\"maxConcurrent\":", "\"proxy\":", "\"port\":", "-", "1e308", "null", "{", "}",
          "\"downloadFolder\":\"file:///", "%00"},
         [](const std::string& text) {
             // Text that is not JSON, or JSON that gives no settings, ends the run quietly;
             // refusing is not a finding.
             const auto json = parseJson(text);
             if (!json)
                 return;
             const auto s = KestoSettings::fromJson(*json);
             if (!s)
                 return;
             // The limits apply to what fromJson returns, not to what was written. The first seed
             // asks for 100000 connections and a call limit of 0, and if it is accepted the values
             // must come out within 1 to 32 and 100 to 5000.
             require(s->maxConcurrent >= 1 && s->maxConcurrent <= 10, "maxConcurrent out of range");
             require(s->connectionsPerFile >= 1 && s->connectionsPerFile <= 32,
                     "connectionsPerFile out of range");
             require(s->callLimitKBps >= 100 && s->callLimitKBps <= 5000,
                     "callLimitKBps out of range");
             require(s->speedLimitKBps >= 0, "a negative limit");
             const auto again = parseJson(s->jsonText());
             require(again && KestoSettings::fromJson(*again) == *s, "settings do not read back");
         }});

    all.push_back({"url",
                   {"https://user:pw@site.test/a/b/page.html?x=1#f", "http://[::1]:8080/x",
                    "https://alice:s3cret@h%7Fst.test/r.pdf", "HTTPS://a.org/File.ZIP",
                    "http://h/x.tar.gz#top", "https://a%E2%80%A8b.org/x"},
                   {"://", "@", ":", "%", "%7F", "%00", "[", "]", "#", "?", "/..", "\\", " "},
                   [base](const std::string& text) {
                       // resolve gets the text even when it does not parse as a full URL, since
                       // relative references are its normal input.
                       const auto url = Url::parse(text);
                       (void)base.resolve(text);
                       if (!url)
                           return;
                       (void)url->lastPathComponent();
                       (void)url->pathExtension();
                       if (const auto plain = url->withoutCredentials()) {
                           require(plain->user().empty() && plain->password().empty(),
                                   "a login survives withoutCredentials");
                           require(url->password().empty() ||
                                       plain->string().find(url->password()) == std::string::npos ||
                                       url->string().find(url->password()) !=
                                           url->string().rfind(url->password()),
                                   "the password is still in the text");
                       }
                       if (const auto plain = url->withoutFragment())
                           require(!plain->fragment(), "a fragment survives withoutFragment");
                   }});

    all.push_back(
        {"spool",
         {R"({"kind":"add","items":[{"url":"https://a.org/f.zip","headers":{"Cookie":"a=1"}}]})",
          R"({"kind":"refreshed","id":"x","link":{"url":"https://a.org/f","kind":"file"}})",
          R"({"type":"refresh","id":"x","pageUrl":"https://a.org/","fileName":"f.zip","size":5})",
          R"({"type":"ping"})"},
         {"\"url\":", "\"headers\":", "\"fileName\":", "\"items\":[", "\\r\\n", "\\u0000", "../",
          "null", "9223372036854775808"},
         [](const std::string& text) {
             // One text is tried as both record types. Each one that accepts it must give an equal
             // record after toJson and fromJson.
             const auto json = parseJson(text);
             if (!json)
                 return;
             if (const auto request = Bridge::Request::fromJson(*json)) {
                 const auto back = Bridge::Request::fromJson(request->toJson());
                 require(back && *back == *request, "a request does not read back");
             }
             if (const auto task = Bridge::Task::fromJson(*json)) {
                 const auto back = Bridge::Task::fromJson(task->toJson());
                 require(back && *back == *task, "a task does not read back");
             }
         }});
    return all;
}

// The input under test, for the crash and hang reports.
std::mutex g_currentMutex;
// Main sets these two under the mutex before each run and leaves them alone during it, which is
// why the watchdog can save the input of a run that never ends.
std::string g_current;
std::string g_currentTarget;
fs::path g_out = "fuzz-findings";

// Writes the input to a file such as slow-url-0.bin. The counter is shared by all kinds and
// targets, so names do not repeat within a process, and it is atomic because the watchdog thread
// saves too.
void saveInput(const std::string& kind, const std::string& target, const std::string& input) {
    std::error_code ec;
    fs::create_directories(g_out, ec);
    static std::atomic<int> counter{0};
    const fs::path file = g_out / (kind + "-" + target + "-" + std::to_string(counter++) + ".bin");
    std::ofstream(file, std::ios::binary) << input;
    std::cerr << "  saved " << file << " (" << input.size() << " bytes)\n";
}

void onDeath() {
    // Runs inside the sanitizer's report: no locks taken.
    saveInput("crash", g_currentTarget, g_current);
}

// Makes new inputs from old ones. One random stream drives everything, including the choices main
// makes through pick, so adding or removing a draw changes what follows for the same seed.
class Mutator {
  public:
    explicit Mutator(uint64_t seed) : m_random(seed) {}

    std::string mutate(std::string input, const std::vector<std::string>& tokens,
                       const std::vector<std::string>& pool) {
        // One to four edits are stacked on each input.
        const int steps = 1 + int(pick(4));
        for (int i = 0; i < steps; ++i)
            step(input, tokens, pool);
        // Cut once after all the steps, since a single step may grow the string past the limit for
        // a while.
        if (input.size() > kMaxInput)
            input.resize(kMaxInput);
        return input;
    }

    // A number from 0 to n - 1. For n of 0 it gives 0, because n - 1 would wrap; callers that use
    // the result as an index check for an empty container themselves.
    size_t pick(size_t n) {
        return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(m_random);
    }

  private:
    static constexpr size_t kMaxInput = size_t(2) << 20;

    // Applies one edit in place. Tokens take two of the nine cases and so come up twice as often
    // as any other edit. Edits that need an existing byte do nothing on an empty string, while
    // insertions pick from size + 1 positions, so they can append and also work on an empty one.
    void step(std::string& s, const std::vector<std::string>& tokens,
              const std::vector<std::string>& pool) {
        switch (pick(9)) {
            case 0:  // flip a bit
                if (!s.empty())
                    s[pick(s.size())] ^= char(1 << pick(8));
                break;
            case 1:  // a random byte
                if (!s.empty())
                    s[pick(s.size())] = char(pick(256));
                break;
            case 2:  // insert random bytes
                // One random byte, repeated one to four times.
                s.insert(pick(s.size() + 1), std::string(1 + pick(4), char(pick(256))));
                break;
            case 3:  // remove a range
                if (!s.empty()) {
                    const size_t at = pick(s.size());
                    // The length is 1 to 16 but no more than what is left after the start, so with
                    // 5 bytes left it removes 1 to 5.
                    s.erase(at, 1 + pick(std::min<size_t>(16, s.size() - at)));
                }
                break;
            case 4:  // copy a range elsewhere
                if (!s.empty()) {
                    const size_t at = pick(s.size());
                    // A copy, so the insertion below cannot disturb it; substr cuts the piece
                    // short at the end of the string.
                    const std::string piece = s.substr(at, 1 + pick(32));
                    s.insert(pick(s.size() + 1), piece);
                }
                break;
            case 5:  // a token of the format
            case 6:
                if (!tokens.empty())
                    s.insert(pick(s.size() + 1), tokens[pick(tokens.size())]);
                break;
            case 7:  // repeat a piece many times: long inputs find unbounded work
                // Runs for only one in eight of its turns, because long inputs cost much more time
                // than the other edits.
                if (!s.empty() && pick(8) == 0) {
                    const size_t at = pick(s.size());
                    const std::string piece = s.substr(at, 1 + pick(16));
                    std::string repeated;
                    // The exponent is drawn first, from 4 to 16, so short and long repeats both
                    // turn up often: 4 gives 1 to 16 copies, 16 gives up to 65536. With a piece of
                    // 16 bytes that is at most 1 MiB.
                    const size_t times = 1 + pick(size_t(1) << (4 + pick(13)));
                    repeated.reserve(piece.size() * times);
                    for (size_t i = 0; i < times && repeated.size() < kMaxInput; ++i)
                        repeated += piece;
                    s.insert(at, repeated);
                }
                break;
            case 8:  // splice with another input
                if (!pool.empty()) {
                    const std::string& other = pool[pick(pool.size())];
                    // Joins a front part of this input to a back part of the other; either part
                    // may be empty.
                    s = s.substr(0, pick(s.size() + 1)) + other.substr(pick(other.size() + 1));
                }
                break;
        }
    }

    std::mt19937_64 m_random;
};

// The tally of one target. Parser exceptions count as broken too, and brokenKinds splits that
// number by message.
struct Counts {
    uint64_t runs = 0;
    uint64_t broken = 0;
    uint64_t slow = 0;
    double slowest = 0;
    std::map<std::string, int> brokenKinds;
};

}  // namespace
}  // namespace kesto::fuzz

// Runs the chosen targets one after another on this thread while a second thread watches for
// hangs. The exit code is 0 with no findings, 1 after broken or slow inputs, 2 for an unknown
// target name and 3 when the watchdog ends the process.
int main(int argc, char** argv) {
    using namespace kesto::fuzz;
    double seconds = 60;
    std::string only;
    uint64_t seed = uint64_t(std::random_device{}());
    double slowMs = 1000;
    // Flags are read in pairs: an unknown flag is skipped together with its value, and a last flag
    // without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--seconds")
            seconds = std::atof(argv[i + 1]);
        else if (flag == "--target")
            only = argv[i + 1];
        else if (flag == "--out")
            g_out = argv[i + 1];
        else if (flag == "--seed")
            seed = std::strtoull(argv[i + 1], nullptr, 10);
        else if (flag == "--slow")
            slowMs = std::atof(argv[i + 1]);
    }
    // Must be set before the first input runs, so that a sanitizer report also saves the input
    // that caused it.
    __sanitizer_set_death_callback(onDeath);

    auto all = targets();
    if (!only.empty()) {
        // With one target left, the share computed below gives it the whole time.
        std::erase_if(all, [&](const Target& t) { return t.name != only; });
        if (all.empty()) {
            std::cerr << "no target " << only << "\n";
            return 2;
        }
    }
    // Printed because the default seed is random; passing it back with --seed restarts the same
    // random stream.
    std::cout << "seed " << seed << ", " << seconds << " s over " << all.size() << " targets\n";

    // A hang is an input still running after ten slow limits.
    std::atomic<bool> running{true};
    // The start of the current run in clock ticks, or 0 between runs, which the watchdog skips.
    std::atomic<int64_t> startedAt{0};
    std::thread watchdog([&] {
        while (running) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const int64_t started = startedAt.load();
            const int64_t now = Clock::now().time_since_epoch().count();
            // Dividing by 1e6 takes the ticks as nanoseconds and gives milliseconds. With the
            // default limit of 1000 ms, an input counts as hung after 10 seconds.
            if (started != 0 && double(now - started) / 1e6 > 10 * slowMs) {
                std::lock_guard lock(g_currentMutex);
                std::cerr << "HANG in " << g_currentTarget << "\n";
                saveInput("hang", g_currentTarget, g_current);
                // The main thread is stuck inside the parser and cannot be joined, so the process
                // ends at once without running destructors.
                std::_Exit(3);
            }
        }
    });

    Mutator mutator(seed);
    int exitCode = 0;
    for (const auto& target : all) {
        Counts counts;
        // A copy that grows and changes during the run. It starts with the seeds and never
        // shrinks, so there is an entry to pick as long as a target has at least one seed.
        std::vector<std::string> pool = target.seeds;
        // An equal share: 60 seconds over 8 targets is 7.5 seconds each. The end is checked only
        // between inputs, so a slow one can run past it.
        const auto end = Clock::now() + std::chrono::duration<double>(seconds / double(all.size()));
        size_t next = 0;
        while (Clock::now() < end) {
            // The seeds as they are first, then mutations of the pool.
            std::string input =
                next < target.seeds.size()
                    ? target.seeds[next++]
                    : mutator.mutate(pool[mutator.pick(pool.size())], target.tokens, pool);
            {
                // The lock is released before the parser runs. Holding it longer would block the
                // watchdog just when it has a hang to report.
                std::lock_guard lock(g_currentMutex);
                g_current = input;
                g_currentTarget = target.name;
            }
            const auto began = Clock::now();
            // Set only after the input is stored, so the watchdog never times a run whose text is
            // not in place yet.
            startedAt = began.time_since_epoch().count();
            try {
                target.run(input);
            } catch (const Broken& broken) {
                ++counts.broken;
                // The first three inputs for each message are printed and saved; later ones are
                // only counted, so one common failure does not fill the directory.
                if (counts.brokenKinds[broken.what]++ < 3) {
                    std::cerr << "BROKEN " << target.name << ": " << broken.what << "\n";
                    saveInput("broken", target.name, input);
                }
            } catch (const std::exception& error) {
                ++counts.broken;
                // An exception that escapes a parser counts as a broken promise. The prefix keeps
                // its message apart from those of require.
                if (counts.brokenKinds[std::string("exception: ") + error.what()]++ < 3) {
                    std::cerr << "EXCEPTION " << target.name << ": " << error.what() << "\n";
                    saveInput("exception", target.name, input);
                }
            }
            startedAt = 0;
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - began).count();
            counts.slowest = std::max(counts.slowest, ms);
            // Checked apart from the properties, so one input can count as both broken and slow.
            if (ms > slowMs) {
                ++counts.slow;
                std::cerr << "SLOW " << target.name << ": " << ms << " ms\n";
                saveInput("slow", target.name, input);
            }
            ++counts.runs;
            // Some mutations join the pool, so that changes pile up.
            if (mutator.pick(8) == 0 && input.size() < (size_t(256) << 10)) {
                // Up to 512 entries are added, after which a random one is replaced, seeds
                // included. Only inputs under 256 KiB get in, which keeps memory and the cost of
                // later mutations down. The move is the last use of input, and g_current has its
                // own copy.
                if (pool.size() < 512)
                    pool.push_back(std::move(input));
                else
                    pool[mutator.pick(pool.size())] = std::move(input);
            }
        }
        std::cout << target.name << ": " << counts.runs << " inputs, " << counts.broken
                  << " broken promises, " << counts.slow << " slow, slowest " << counts.slowest
                  << " ms\n";
        for (const auto& [what, n] : counts.brokenKinds)
            std::cout << "  " << n << " x " << what << "\n";
        // One finding in any target is enough, and later targets without findings do not reset it.
        if (counts.broken > 0 || counts.slow > 0)
            exitCode = 1;
    }
    // The watchdog sees this after its current sleep of 200 ms at most. It has to be joined before
    // it goes out of scope, since destroying a joinable thread terminates the program.
    running = false;
    watchdog.join();
    return exitCode;
}
