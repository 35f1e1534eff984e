/*
 * Checks how a downloaded file gets a better name from a local language model. The first tests
 * feed tables of inputs to the text rules: which names need replacing, which words count, how a
 * reply is cleaned, what a preview holds and how the prompt reads. The later ones run suggestNow
 * against a small HTTP server on loopback, reached through OLLAMA_HOST, and compare the returned
 * name with what the server was told to reply. The server runs on its own thread, so its replies
 * and recorded chats are shared under a mutex. A test must set OLLAMA_HOST before it calls
 * suggestNow or available.
 */
#include "core/engine/smart_namer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/support/json.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/time_scale.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace kesto {
namespace {

TEST(SmartNamer, LooksUgly) {
    // Several rows sit on either side of a limit. "ab.txt" is ugly and "abc.txt" is not, so a stem
    // needs three characters. The quarterly report is ugly as one run of letters and digits, but
    // fine once hyphens or spaces split it into words.
    const std::pair<const char*, bool> cases[] = {
        {"download.zip", true},
        {"file", true},
        {"Untitled.pdf", true},
        {"index.html", true},
        {"DATA.csv", true},
        {"d41d8cd98f00b204e9800998ecf8427e.mp4", true},
        {"D41D8CD98F00B204E9800998ECF8427E", true},
        {"a1.bin", true},
        {"IMG_0042.jpg", false},
        {"", true},
        {".zip", false},  // a hidden name without extension
        // 16 characters, 14 of them from the hash alphabet (87.5 %).
        {"3f9a-77b2_c01dxy.dat", true},
        // 16 characters, 13 from the alphabet (81 %): letters decide.
        {"3f9a-77b2_c01xyz.dat", false},
        {"Quarterly2024ReportFinal.pdf", true},
        {"quarterly-2024-report-final.pdf", false},
        {"quarterly 2024 report final.pdf", false},
        {"báocáotàichínhnămhaimươi.pdf", false},
        {"Annual report.pdf", false},
        {"ab.txt", true},
        {"abc.txt", false},
    };
    for (const auto& [name, ugly] : cases)
        EXPECT_EQ(SmartNamer::looksUgly(name), ugly) << name;
}

TEST(SmartNamer, WordsGroundingAndCleaning) {
    // Words come back in lower case, split at hyphens, underscores and punctuation. "of" is
    // dropped for its length and "2024" for having no letters, while accented Vietnamese words
    // stay whole.
    EXPECT_EQ(
        SmartNamer::words("The Annual-report_2024 of ACME, Inc. (Bản tiếng Việt)"),
        (std::set<std::string>{"the", "annual", "report", "acme", "inc", "bản", "tiếng", "việt"}));
    EXPECT_TRUE(SmartNamer::words("a1 b2 to 42").empty());

    // Grounded text has at least one word that says something about the file. "cat" and "piano" in
    // an address are enough; "download file files" has three long words and still fails.
    const std::pair<const char*, bool> grounding[] = {
        {"annual report", true},
        {" https://www.example.com/index.html", false},  // only stop words and "example"
        {"https://example.com/videos/cat-piano", true},
        {"download file files", false},
        {"", false},
    };
    for (const auto& [text, grounded] : grounding)
        EXPECT_EQ(SmartNamer::grounded(text), grounded) << text;

    // One character past the longest reply that is kept; the check on 90 characters below pins the
    // other side of the limit.
    const std::string tooLong(91, 'x');
    // A trailing extension is cut only where the text after the last dot looks like one. "Version
    // 2.10 notes" stays whole because "10 notes" has a blank in it, while "Setup guide v1.2" loses
    // ".2". Quotes, backticks and asterisks go first, so a quoted "ab" is still too short, and
    // text after the first line is ignored.
    const std::pair<const char*, std::optional<std::string>> replies[] = {
        {"\"Annual Report 2024.jpg\"", "Annual Report 2024"},
        {"  **Cat playing piano**  \nBecause the page says so", "Cat playing piano"},
        {"`Lịch học kỳ 2`.", "Lịch học kỳ 2"},
        {"skip", std::nullopt},
        {"'SKIP'", std::nullopt},
        {"ab", std::nullopt},
        {"\"ab\"", std::nullopt},
        {"Version 2.10 notes", "Version 2.10 notes"},
        {"Setup guide v1.2", "Setup guide v1"},
        {"Dr. Who season one", "Dr. Who season one"},
        {tooLong.c_str(), std::nullopt},
        {"", std::nullopt},
        // Blanks the trim does not take (em spaces) and dots: nothing is
        // left of a name, and the file keeps its own.
        {"\"\u2003\u2003\u2003\u2003\"", std::nullopt},
        {"\u2003. . .\u2003", std::nullopt},
    };
    for (const auto& [reply, cleaned] : replies)
        EXPECT_EQ(SmartNamer::clean(reply), cleaned) << reply;
    EXPECT_EQ(SmartNamer::clean(std::string(90, 'x')), std::string(90, 'x'));
    // The file-name rules apply to what the model says.
    const auto slashed = SmartNamer::clean("Reports/2024: summary");
    // Stops the test here when there is no name, since the next check dereferences it.
    ASSERT_TRUE(slashed.has_value());
    EXPECT_EQ(slashed->find('/'), std::string::npos);
}

TEST(SmartNamer, Previews) {
    test::TempDir dir;
    // Grows past the preview limit, so the expected text is a true cut: the first 16384 bytes of
    // at least 20000.
    std::string markdown = "# Kế hoạch\n";
    while (markdown.size() < 20000)
        markdown += "Một dòng ghi chú.\n";
    // The stream is a temporary, closed at the end of the statement, so the bytes are on disk
    // before preview reads them. The upper-case extension checks that case does not matter in
    // choosing how a file is read.
    std::ofstream(dir.path() / "notes.MD") << markdown;
    std::ofstream(dir.path() / "empty.txt");
    std::ofstream(dir.path() / "report.pdf")
        << "%PDF-1.4\n1 0 obj << /Author (Me) /Title  (Annual report) >> endobj\n";
    // The first title has two characters and is passed over; the second is taken, although a line
    // break stands between the key and its value.
    std::ofstream(dir.path() / "short.pdf") << "%PDF-1.4 /Title (ab) /Title\n(Second one)";
    std::ofstream(dir.path() / "plain.pdf") << "%PDF-1.4\nno title here";
    std::ofstream(dir.path() / "clip.bin") << "binary";

    const auto md = SmartNamer::preview(dir.path() / "notes.MD");
    ASSERT_TRUE(md.has_value());
    EXPECT_EQ(*md, markdown.substr(0, 16384));
    // An empty text file gives an empty preview, not a missing one. The prompt treats both alike
    // and leaves out its section on the beginning of the file.
    EXPECT_EQ(SmartNamer::preview(dir.path() / "empty.txt"), "");
    EXPECT_EQ(SmartNamer::preview(dir.path() / "report.pdf"), "PDF /Title  (Annual report)");
    EXPECT_EQ(SmartNamer::preview(dir.path() / "short.pdf"), "PDF /Title\n(Second one)");
    // No preview comes from a PDF without a title, from an extension that is not read, or from a
    // file that does not exist. The last must give an empty result rather than throw.
    EXPECT_EQ(SmartNamer::preview(dir.path() / "plain.pdf"), std::nullopt);
    EXPECT_EQ(SmartNamer::preview(dir.path() / "clip.bin"), std::nullopt);
    EXPECT_EQ(SmartNamer::preview(dir.path() / "missing.txt"), std::nullopt);
}

TEST(SmartNamer, PromptText) {
    const auto link = *Url::parse("https://cdn.example.com/f/8d7a.pdf");
    EXPECT_EQ(SmartNamer::prompt("8d7a.pdf", link, std::nullopt, std::nullopt),
              "Current name: 8d7a.pdf\nDownload link: https://cdn.example.com/f/8d7a.pdf\n");
    // Longer than the prompt takes: 2000 characters go in and 1500 come out, followed by a line
    // break.
    const std::string longPreview(2000, 'x');
    EXPECT_EQ(SmartNamer::prompt("8d7a.pdf", link, Url::parse("https://example.com/reports"),
                                 longPreview),
              "Current name: 8d7a.pdf\nDownload link: https://cdn.example.com/f/8d7a.pdf\n"
              "Found on page: https://example.com/reports\nBeginning of the file:\n" +
                  std::string(1500, 'x') + "\n");
    EXPECT_EQ(SmartNamer::prompt("a", link, std::nullopt, std::string()),
              "Current name: a\nDownload link: https://cdn.example.com/f/8d7a.pdf\n");
}

// A stand-in model server on loopback speaking the two calls naming uses.
class ScriptedModel {
  public:
    // The port is left at zero, so the system picks a free one and getsockname reads it back. The
    // thread starts in the body, not in an initializer, because serve uses m_stop and m_mutex,
    // which are declared after m_thread and would not exist yet.
    ScriptedModel() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_fd, 16) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen");
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    // The order matters: the flag ends the loop, join waits for the thread, and the socket is
    // closed only when nothing polls it any more.
    ~ScriptedModel() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    int port() const { return m_port; }
    void setModels(std::string json) {
        std::lock_guard lock(m_mutex);
        m_tags = std::move(json);
    }
    void setReply(std::string content) {
        std::lock_guard lock(m_mutex);
        m_reply = std::move(content);
    }
    // Returns a copy made under the lock, so a test can look through it while the server thread
    // goes on adding to the original.
    std::vector<std::string> chatBodies() {
        std::lock_guard lock(m_mutex);
        return m_chats;
    }
    int requests() const { return m_requests; }

  private:
    // Handles one connection at a time. The 50 ms limit on poll is what lets the loop notice
    // m_stop when no client comes.
    void serve() {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            // Limits each wait for data to five seconds. Without it a client that connects and
            // sends nothing would hold the thread in recv, and the destructor would hang in join.
            timeval limit{5, 0};
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            answer(client);
            ::close(client);
        }
    }
    // Reads one request in full, then replies from the scripted values. The body has to be
    // complete before it is recorded, because tests parse it as JSON.
    void answer(int client) {
        std::string request;
        char buffer[4096];
        size_t bodyStart = std::string::npos, length = 0;
        // The size cap of 1 MiB ends the loop even if a client announces more than it should.
        while (request.size() < (1u << 20)) {
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            // The client closed the connection or the wait timed out: the request is dropped
            // unanswered and not counted.
            if (got <= 0)
                return;
            request.append(buffer, size_t(got));
            // The headers are parsed once, when the blank line that ends them has arrived. If that
            // line starts at byte 120 and the announced length is 300, the body starts at 124 and
            // the request is complete at 424 bytes. A GET without a length is complete at the
            // blank line.
            if (bodyStart == std::string::npos) {
                const size_t end = request.find("\r\n\r\n");
                if (end == std::string::npos)
                    continue;
                bodyStart = end + 4;
                // The position is compared with the end of the headers so that the same words
                // inside a body do not count. The 16 skipped characters are the header's name,
                // colon and blank, and stoul stops at the line end.
                const size_t header = request.find("Content-Length: ");
                if (header != std::string::npos && header < end)
                    length = std::stoul(request.substr(header + 16));
            }
            if (request.size() >= bodyStart + length)
                break;
        }
        // Counted before the path is looked at, so a request for an unknown path counts too. A
        // count of zero therefore means that no complete request came in at all.
        ++m_requests;
        std::string body;
        {
            // Held while the reply is put together and released before send, so a slow client
            // cannot block setReply or chatBodies.
            std::lock_guard lock(m_mutex);
            if (request.starts_with("GET /api/tags ")) {
                body = m_tags;
            } else if (request.starts_with("POST /api/chat ")) {
                m_chats.push_back(request.substr(bodyStart));
                body = dumpJson(Json{{"model", "stand-in"},
                                     {"message", {{"role", "assistant"}, {"content", m_reply}}},
                                     {"done", true}});
            }
        }
        // A body left empty means that neither path matched.
        const std::string status = body.empty() ? "404 Not Found" : "200 OK";
        // The length and the closing header both tell the client where the reply ends.
        // MSG_NOSIGNAL keeps a client that has already gone from ending the test process with
        // SIGPIPE.
        const std::string response =
            "HTTP/1.1 " + status +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
    }

    int m_fd = -1;
    int m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    std::mutex m_mutex;
    // Two models are listed so that the choice shows: the chat request is expected to name the
    // first.
    std::string m_tags = R"({"models":[{"name":"stand-in:1b"},{"name":"other"}]})";
    // Until a test sets a reply, the model declines to name anything.
    std::string m_reply = "SKIP";
    std::vector<std::string> m_chats;
};

// Points OLLAMA_HOST somewhere for one test.
struct ModelHost : test::ScopedEnv {
    explicit ModelHost(const std::string& value) : test::ScopedEnv("OLLAMA_HOST", value) {}
};

TEST(SmartNamer, ModelServerAddress) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"", "http://127.0.0.1:11434"},
        {"127.0.0.1:9000", "http://127.0.0.1:9000"},
        {"http://localhost:8080", "http://localhost:8080"},
        {"[::1]:7000", "http://[::1]:7000"},
        {"127.0.0.2", "http://127.0.0.2:11434"},
        {"0.0.0.0", "http://127.0.0.1:11434"},
        {"http://[::]:8000", "http://[::1]:8000"},
        // Previews of the user's files never leave the machine.
        {"192.0.2.7:11434", std::nullopt},
        {"models.example.com", std::nullopt},
        {"127.example.com", std::nullopt},
        {"ftp://127.0.0.1:21", std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        ModelHost host(value);
        EXPECT_EQ(SmartNamer::modelServer(), expected) << value;
    }
}

TEST(SmartNamer, WithoutAModelServerNothingIsSuggested) {
    ModelHost host("127.0.0.1:" + std::to_string(test::freeLoopbackPort()));
    EXPECT_FALSE(SmartNamer::available());
    // The page and the preview would both ground a name, so the missing server is the one reason
    // left for getting none.
    EXPECT_EQ(SmartNamer::suggestNow("8d7a.pdf", *Url::parse("https://example.com/8d7a.pdf"),
                                     Url::parse("https://example.com/annual-reports"),
                                     "PDF /Title (Annual report)"),
              std::nullopt);

    // A server with no model is no model either.
    ScriptedModel model;
    model.setModels(R"({"models":[]})");
    ModelHost empty("127.0.0.1:" + std::to_string(model.port()));
    EXPECT_FALSE(SmartNamer::available());
}

TEST(SmartNamer, SuggestAsksTheModelAndKeepsOnlyGroundedNames) {
    ScriptedModel model;
    ModelHost host("127.0.0.1:" + std::to_string(model.port()));
    ASSERT_TRUE(SmartNamer::available());
    const auto link = *Url::parse("https://cdn.example.com/f/8d7a9c.pdf");
    const std::string preview = "PDF /Title (Annual report 2024)";

    model.setReply("\"Annual Report 2024.pdf\"");
    // The full path of a good reply: the quotes and ".pdf" are cleaned off, and the result shares
    // "annual" and "report" with the preview, so it is kept.
    EXPECT_EQ(SmartNamer::suggestNow("8d7a9c.pdf", link, std::nullopt, preview),
              "Annual Report 2024");
    const auto chats = model.chatBodies();
    ASSERT_EQ(chats.size(), 1u);
    const auto request = parseJson(chats[0]);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ((*request)["model"], "stand-in:1b");
    // The reply has to come as a single JSON object, which is how the scripted server sends it.
    EXPECT_EQ((*request)["stream"], false);
    ASSERT_EQ((*request)["messages"].size(), 2u);
    EXPECT_EQ((*request)["messages"][0]["role"], "system");
    EXPECT_EQ((*request)["messages"][0]["content"], std::string(SmartNamer::instruction));
    EXPECT_EQ((*request)["messages"][1]["role"], "user");
    EXPECT_EQ((*request)["messages"][1]["content"],
              SmartNamer::prompt("8d7a9c.pdf", link, std::nullopt, preview));

    struct Case {
        const char* reply;
        std::optional<std::string> preview;
        std::optional<std::string> page;
        std::optional<std::string> name;
    };
    // Here "ok" fails on its length, and "Cat playing piano" passes by sharing "cat" and "piano"
    // with the page address. "Report cdn" shares only the host part of the link, which suffices
    // because the page is grounded.
    const Case cases[] = {
        {"SKIP", preview, std::nullopt, std::nullopt},
        {"ok", preview, std::nullopt, std::nullopt},
        // Shares no word with the preview, the page or the link.
        {"Holiday photos", preview, std::nullopt, std::nullopt},
        // A video has no preview; its page address grounds it.
        {"Cat playing piano", std::nullopt, "https://example.com/videos/cat-piano-live",
         "Cat playing piano"},
        {"Funny animals", std::nullopt, "https://example.com/videos/cat-piano-live", std::nullopt},
        // The link counts for sharing a word, once the source is grounded.
        {"Report cdn", std::nullopt, "https://example.com/videos/cat-piano-live", "Report cdn"},
    };
    for (const auto& c : cases) {
        model.setReply(c.reply);
        EXPECT_EQ(SmartNamer::suggestNow("8d7a9c.pdf", link,
                                         c.page ? Url::parse(*c.page) : std::nullopt, c.preview),
                  c.name)
            << c.reply;
    }
}

TEST(SmartNamer, UngroundedFilesNeverReachTheModel) {
    ScriptedModel model;
    ModelHost host("127.0.0.1:" + std::to_string(model.port()));
    model.setReply("Annual report");
    // The link holds the very words the model would reply with, yet a link alone does not ground a
    // file. The second call adds a page with nothing but common words and a preview with only
    // digits, which changes nothing.
    const auto link = *Url::parse("https://example.com/annual-report-2024/download.pdf");
    EXPECT_EQ(SmartNamer::suggestNow("download.pdf", link, std::nullopt, std::nullopt),
              std::nullopt);
    EXPECT_EQ(SmartNamer::suggestNow("download.pdf", link, Url::parse("https://www.example.com/"),
                                     std::string("12 34")),
              std::nullopt);
    // Not even the list of models was asked for.
    EXPECT_EQ(model.requests(), 0);

    // A preview that says what the file is lets the model's answer through.
    EXPECT_EQ(SmartNamer::suggestNow("download.pdf", link, std::nullopt,
                                     std::string("annual report of acme")),
              "Annual report");
}

TEST(SmartNamer, QuittingWhileTheModelIsSilentEndsTheRequestWithNoName) {
    // A server that takes connections into its backlog and never answers.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 8), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ModelHost host("127.0.0.1:" + std::to_string(ntohs(address.sin_port)));

    // The outer optional tells whether suggestNow returned, the inner one what it returned. A
    // single optional could not tell "no name" from "never finished".
    std::optional<std::optional<std::string>> got;
    // As the application's background work runs it: on a worker, with the
    // job's stop token.
    std::jthread worker([&](std::stop_token stop) {
        got = SmartNamer::suggestNow("download.pdf",
                                     *Url::parse("https://example.com/annual-report/download.pdf"),
                                     std::nullopt, std::string("annual report of acme"), stop);
    });
    // A listening socket turns readable when a connection waits to be accepted. The system
    // completes the connection from the backlog, so the client gets through and then waits for a
    // reply that does not come.
    pollfd waiting{silent, POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 10'000), 1);  // the request is waiting for its answer
    const auto before = std::chrono::steady_clock::now();
    // Assigning an empty jthread requests a stop on the old one and joins it. The line returns
    // only when suggestNow has, so got can then be read without a lock, and the time measured is
    // how long the request took to give up.
    worker = {};
    EXPECT_LT(std::chrono::steady_clock::now() - before, test::scaled(3s));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::nullopt);
    ::close(silent);
}

}  // namespace
}  // namespace kesto
