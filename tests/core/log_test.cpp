#include "core/support/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/support/stream_sink.h"

namespace kesto {
namespace {

using Log::Area;
using Log::Level;

TEST(LogRedactUrl, KeepsWhereALinkGoesAndDropsLoginsAndQueries) {
    struct Case {
        std::string url;
        std::string logged;
    };
    const Case cases[] = {
        {"https://user:s3cret@files.example.com:8443/a/b.zip?token=abc123&x=1#part",
         "https://files.example.com:8443/a/b.zip?…"},
        {"http://only-user@127.0.0.1/f.bin", "http://127.0.0.1/f.bin"},
        {"http://127.0.0.1:8080/f.bin#frag", "http://127.0.0.1:8080/f.bin"},
        {"https://host.example/", "https://host.example/"},
        {"https://host.example?sig=1", "https://host.example?…"},
        // A login whose password holds "@" still goes whole.
        {"ftp://me:p@ss@host/x", "ftp://host/x"},
    };
    for (const Case& c : cases) {
        const std::string logged = Log::redactUrl(c.url);
        EXPECT_EQ(logged, c.logged) << c.url;
        for (const char* secret : {"s3cret", "user", "token", "abc123", "sig=", "p@ss"})
            EXPECT_EQ(logged.find(secret), std::string::npos) << c.url;
    }
}

TEST(LogSelection, ReadsAreasLevelsAndShorthands) {
    const Level w = Level::warning, d = Level::debug, i = Level::info, e = Level::error;
    struct Case {
        std::string text;
        std::array<Level, 5> least;  // net, queue, store, intake, desktop
        std::vector<std::string> unknown;
    };
    const Case cases[] = {
        {"", {w, w, w, w, w}, {}},
        {"net,queue", {d, d, w, w, w}, {}},
        {"  store  intake ", {w, w, d, d, w}, {}},
        {"all", {d, d, d, d, d}, {}},
        {"DEBUG", {d, d, d, d, d}, {}},
        {"1", {d, d, d, d, d}, {}},
        {"info", {i, i, i, i, i}, {}},
        {"all:info,net", {d, i, i, i, i}, {}},
        {"net:info,desktop:error", {i, w, w, w, e}, {}},
        {"off", {w, w, w, w, w}, {}},
        {"nett,queue,net:loud,:debug", {w, d, w, w, w}, {"nett", "net:loud", ":debug"}},
    };
    for (const Case& c : cases) {
        const Log::Selection selection = Log::parseSelection(c.text);
        EXPECT_EQ(selection.least, c.least) << c.text;
        EXPECT_EQ(selection.unknown, c.unknown) << c.text;
    }
    const Log::Selection some = Log::parseSelection("net:info");
    EXPECT_FALSE(some.wants(Area::net, Level::debug));
    EXPECT_TRUE(some.wants(Area::net, Level::info));
    EXPECT_FALSE(some.wants(Area::store, Level::info));
    EXPECT_TRUE(some.wants(Area::store, Level::error));
}

// Writes the stream's lines into a string.
struct Captured {
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* stream = open_memstream(&buffer, &size);
    ~Captured() {
        if (stream)
            std::fclose(stream);
        std::free(buffer);
    }
    std::string text() {
        std::fflush(stream);
        return std::string(buffer, size);
    }
};

TEST(LogStreamSink, WritesWhatTheSelectionAsksForOneLineAMessage) {
    Captured out;
    ASSERT_NE(out.stream, nullptr);
    StreamSink sink(out.stream, Log::parseSelection("net"), "kesto-host: ");
    Log::setSink(&sink);
    int built = 0;
    auto message = [&](const char* text) {
        ++built;
        return std::string(text);
    };
    KESTO_LOG(net, debug, message("probe of http://127.0.0.1/a failed:\nrefused"));
    KESTO_LOG(store, info, message("not asked for"));
    KESTO_LOG(store, error, message("cannot write items.json"));
    Log::setSink(nullptr);
    KESTO_LOG(net, error, message("after the sink went"));

    EXPECT_EQ(out.text(),
              "kesto-host: kesto.net: probe of http://127.0.0.1/a failed: refused\n"
              "kesto-host: kesto.store: cannot write items.json\n");
    // A message nobody wants is never built.
    EXPECT_EQ(built, 2);
}

}  // namespace
}  // namespace kesto
