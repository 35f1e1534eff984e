// Run through test_session.sh, which provides a throw-away Secret Service
// (or none at all) and a temporary HOME.
#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "core/engine/kesto_net.h"
#include "core/engine/site_logins.h"
#include "stand_in_secrets.h"
#include "support/engine_request.h"
#include "support/fault_server.h"
#include "support/temp_dir.h"
#include "support/time_scale.h"

namespace kesto {
namespace {

using SiteLogins::Login;

// The keyring is shared by the tests of one run: each starts from no logins.
class SiteLoginsKeyring : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("KESTO_TEST_HOME"), nullptr) << "run through test_session.sh";
        clear();
    }
    void TearDown() override { clear(); }
    static void clear() {
        for (const auto& line : SiteLogins::all())
            SiteLogins::remove(line.substr(0, line.find(" · ")));
    }
};

TEST_F(SiteLoginsKeyring, SaveReplaceFindRemoveAndList) {
    ASSERT_TRUE(SiteLogins::save("Files.Example.COM", "alice", "pw-one"));
    EXPECT_EQ(SiteLogins::find("files.example.com"),
              (Login{"files.example.com", "alice", "pw-one"}));

    // Saving again for the site replaces its login; one site keeps one login.
    ASSERT_TRUE(SiteLogins::save("files.example.com", "bob", "pw-two"));
    EXPECT_EQ(SiteLogins::find("FILES.example.com"), (Login{"files.example.com", "bob", "pw-two"}));
    ASSERT_TRUE(SiteLogins::save("files.example.com", "bob", "pw-three"));
    EXPECT_EQ(SiteLogins::find("files.example.com")->password, "pw-three");

    ASSERT_TRUE(SiteLogins::save("zeta.example.net", "zed", "z"));
    ASSERT_TRUE(SiteLogins::save("example.org", "", "no-user"));
    EXPECT_EQ(SiteLogins::all(),
              (std::vector<std::string>{"example.org · ", "files.example.com · bob",
                                        "zeta.example.net · zed"}));

    EXPECT_TRUE(SiteLogins::remove("FILES.EXAMPLE.COM"));
    EXPECT_FALSE(SiteLogins::remove("files.example.com"));
    EXPECT_FALSE(SiteLogins::find("files.example.com").has_value());
    EXPECT_EQ(SiteLogins::all(),
              (std::vector<std::string>{"example.org · ", "zeta.example.net · zed"}));
}

TEST_F(SiteLoginsKeyring, FindWalksUpToTheTwoLabelDomain) {
    ASSERT_TRUE(SiteLogins::save("example.com", "root", "r"));
    ASSERT_TRUE(SiteLogins::save("0.1", "tail", "t"));
    struct Case {
        const char* host;
        std::optional<std::string> foundAt;
    };
    const Case cases[] = {
        {"example.com", "example.com"},
        {"cdn.example.com", "example.com"},
        {"A.B.Example.Com", "example.com"},
        {"notexample.com", std::nullopt},
        {"com", std::nullopt},
        {"example.com.evil.org", std::nullopt},
        // A numeric address is split like a name.
        {"10.0.0.1", "0.1"},
        {"0.1", "0.1"},
    };
    // Nothing is told without asking until the walk was made; after it, the
    // kept answers tell what the walk found.
    for (const auto& c : cases) {
        EXPECT_FALSE(SiteLogins::findKept(c.host).has_value()) << c.host;
    }
    for (const auto& c : cases) {
        const auto login = SiteLogins::find(c.host);
        EXPECT_EQ(login ? std::optional(login->host) : std::nullopt, c.foundAt) << c.host;
        const auto kept = SiteLogins::findKept(c.host);
        ASSERT_TRUE(kept.has_value()) << c.host;
        EXPECT_EQ(*kept ? std::optional((*kept)->host) : std::nullopt, c.foundAt) << c.host;
    }
}

TEST_F(SiteLoginsKeyring, OnlyLoginsUnderTheSameLabelAreSeen) {
    ASSERT_TRUE(SiteLogins::save("example.com", "alice", "a"));
    SiteLogins::Store other("Another label");
    EXPECT_FALSE(other.find("example.com").has_value());
    EXPECT_TRUE(other.all().empty());
    EXPECT_FALSE(other.remove("example.com"));
    ASSERT_TRUE(other.save("example.com", "carol", "c"));
    // Neither store's save or remove touched the other's item.
    EXPECT_EQ(SiteLogins::find("example.com")->user, "alice");
    EXPECT_EQ(other.find("example.com")->user, "carol");
    EXPECT_TRUE(other.remove("example.com"));
    EXPECT_EQ(SiteLogins::find("example.com")->user, "alice");
}

TEST_F(SiteLoginsKeyring, PasswordBytesComeBackEvenWhenNotUtf8) {
    ASSERT_TRUE(SiteLogins::save("example.com", "ánh", "mật khẩu \xff!"));
    const auto login = SiteLogins::find("example.com");
    ASSERT_TRUE(login.has_value());
    EXPECT_EQ(login->user, "ánh");
    EXPECT_EQ(login->password, "mật khẩu \xEF\xBF\xBD!");

    // Names that are not text cannot be sent to the keyring at all.
    EXPECT_FALSE(SiteLogins::save("example.com", "\xff", "x"));
    EXPECT_FALSE(SiteLogins::save("bad\xc3.com", "u", "x"));
    EXPECT_FALSE(SiteLogins::find("bad\xc3.com").has_value());
    EXPECT_EQ(SiteLogins::find("example.com")->user, "ánh");
}

TEST_F(SiteLoginsKeyring, RequestsCarryTheSitesBasicLoginButNotAcrossHosts) {
    KestoNet::installNetworkHooks();
    test::FaultServer server;
    server.addResource("/private.bin", std::string("secret bytes"));
    server.setFaults("/private.bin", test::Faults{.basicAuth = std::pair{"alice", "s3cret"}});
    server.addResource("/public.bin", "public bytes");
    // Same server, but "localhost" is another host name than "127.0.0.1".
    server.addRedirect("/away", 302,
                       "http://localhost:" + std::to_string(server.port()) + "/public.bin");

    EXPECT_EQ(test::engineRequest(server.url("/private.bin")).status, 401);

    ASSERT_TRUE(SiteLogins::save("127.0.0.1", "alice", "s3cret"));
    const auto reply = test::engineRequest(server.url("/private.bin"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "secret bytes");
    const auto sent = server.requestsFor("/private.bin").back().header("Authorization");
    EXPECT_EQ(sent, KestoNet::basicAuthorization("alice", "s3cret"));

    // A header the request already has wins over the stored login.
    const auto own = test::engineRequest(server.url("/private.bin"),
                                         {{"Authorization", "Basic bm9ib2R5Om5vbmU="}});
    EXPECT_EQ(own.status, 401);

    const auto redirected = test::engineRequest(server.url("/away"));
    EXPECT_EQ(redirected.status, 200);
    ASSERT_EQ(server.requestsFor("/away").size(), 1u);
    EXPECT_TRUE(server.requestsFor("/away")[0].header("Authorization").has_value());
    ASSERT_EQ(server.requestsFor("/public.bin").size(), 1u);
    EXPECT_FALSE(server.requestsFor("/public.bin")[0].header("Authorization").has_value());
}

bool runs(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

TEST_F(SiteLoginsKeyring, FailedSaveKeepsTheLoginAlreadyStored) {
    // The site's login sits in the always-open session collection, while the
    // default collection, where new logins go, is locked with no one to
    // answer the unlock prompt: as when the user cancels it.
    ASSERT_TRUE(runs("printf old-password | secret-tool store --label='" + SiteLogins::label() +
                     "' --collection=session xdg:schema org.kesto.SiteLogin "
                     "server example.com account alice"));
    ASSERT_EQ(SiteLogins::find("example.com"), (Login{"example.com", "alice", "old-password"}));
    ASSERT_TRUE(
        runs("gdbus call --session --dest org.freedesktop.secrets "
             "--object-path /org/freedesktop/secrets "
             "--method org.freedesktop.Secret.Service.Lock "
             "\"['/org/freedesktop/secrets/collection/login']\" >/dev/null"));

    EXPECT_FALSE(SiteLogins::save("example.com", "bob", "new-password"));
    EXPECT_EQ(SiteLogins::find("example.com"), (Login{"example.com", "alice", "old-password"}));

    ASSERT_TRUE(runs("printf %s \"$KESTO_TEST_KEYRING_PASSWORD\" | /usr/bin/python3 " +
                     std::string(KESTO_SOURCE_DIR) + "/tests/keyring/unlock_keyring.py"));
    EXPECT_EQ(SiteLogins::all(), std::vector<std::string>{"example.com · alice"});
}

// Whether any file under the folder holds the bytes.
bool anyFileHolds(const std::filesystem::path& folder, const std::string& bytes) {
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        if (!it->is_regular_file())
            continue;
        std::ifstream in(it->path(), std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)), {});
        if (content.find(bytes) != std::string::npos)
            return true;
    }
    return false;
}

TEST(SiteLoginsAbsent, EveryCallGivesNothingAndNothingIsWritten) {
    const char* home = std::getenv("KESTO_TEST_HOME");
    ASSERT_NE(home, nullptr) << "run through test_session.sh";
    const std::string password = "never-on-disk-7c1f2a";

    EXPECT_FALSE(SiteLogins::save("example.com", "alice", password));
    EXPECT_FALSE(SiteLogins::find("example.com").has_value());
    EXPECT_FALSE(SiteLogins::find("a.b.example.com").has_value());
    EXPECT_FALSE(SiteLogins::remove("example.com"));
    EXPECT_TRUE(SiteLogins::all().empty());

    // Requests go out without a login rather than failing.
    KestoNet::installNetworkHooks();
    test::FaultServer server;
    server.addResource("/open.bin", "open");
    EXPECT_EQ(test::engineRequest(server.url("/open.bin")).status, 200);
    EXPECT_FALSE(server.requestsFor("/open.bin")[0].header("Authorization").has_value());

    EXPECT_FALSE(anyFileHolds(home, password));
}

TEST_F(SiteLoginsKeyring, PasswordIsNotStoredInTheClear) {
    const std::string password = "clear-text-check-93b1";
    ASSERT_TRUE(SiteLogins::save("example.com", "alice", password));
    EXPECT_EQ(SiteLogins::find("example.com")->password, password);
    EXPECT_FALSE(anyFileHolds(std::getenv("KESTO_TEST_HOME"), password));
}

using test::StandInSecrets;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Whatever the keyring does, each call ends within its bound (and a moment
// for cancelled calls to come back), with the failure of its kind.
TEST(SiteLoginsUnanswered, EveryCallEndsWithinItsBound) {
    struct Case {
        StandInSecrets::Mode mode;
        const char* what;
    };
    const Case cases[] = {
        {StandInSecrets::Mode::prompts, "an unlock prompt nobody answers"},
        {StandInSecrets::Mode::hangs, "a service that never replies"},
    };
    for (const Case& c : cases) {
        auto& secrets = StandInSecrets::shared(c.mode);
        const size_t promptsBefore = secrets.calls("Prompt");
        const size_t dismissalsBefore = secrets.calls("Dismiss");
        SiteLogins::Store store("Kesto test logins");
        // Long enough for the save to reach the prompt, which takes longer
        // under a sanitizer.
        const milliseconds bound = test::scaled(milliseconds(1500));
        const double seconds = std::chrono::duration<double>(bound).count();

        auto start = Clock::now();
        EXPECT_FALSE(store.save("files.example.com", "alice", "pw", bound)) << c.what;
        EXPECT_GT(secondsSince(start), seconds - 0.1) << c.what;
        EXPECT_LT(secondsSince(start), seconds + test::scaled(2.0)) << c.what;
        if (c.mode == StandInSecrets::Mode::prompts) {
            EXPECT_EQ(secrets.calls("Prompt") - promptsBefore, 1u);
            // Ending the wait dismisses the prompt.
            EXPECT_EQ(secrets.calls("Dismiss") - dismissalsBefore, 1u);
        }

        start = Clock::now();
        EXPECT_FALSE(store.find("a.files.example.com", bound).has_value()) << c.what;
        EXPECT_LT(secondsSince(start), seconds + test::scaled(2.0)) << c.what;
        start = Clock::now();
        EXPECT_TRUE(store.entries(bound).empty()) << c.what;
        EXPECT_FALSE(store.remove("files.example.com", bound)) << c.what;
        EXPECT_LT(secondsSince(start), 2 * seconds + test::scaled(4.0)) << c.what;
    }
}

// The asynchronous save returns at once; while the keyring does not answer,
// the thread's main context goes on turning, and the answer comes once, as a
// failure, after the bound.
TEST(SiteLoginsUnanswered, AnAsynchronousSaveLeavesTheThreadFreeAndEndsAfterItsBound) {
    auto& secrets = StandInSecrets::shared(StandInSecrets::Mode::prompts);
    const size_t promptsBefore = secrets.calls("Prompt");
    SiteLogins::Store store("Kesto test logins");
    std::vector<bool> answers;
    const auto start = Clock::now();
    store.saveAsync("files.example.com", "alice", "pw", milliseconds(1500),
                    [&](bool saved) { answers.push_back(saved); });
    EXPECT_LT(secondsSince(start), 0.1);

    int ticks = 0;
    const guint ticker = g_timeout_add(
        50,
        [](gpointer count) -> gboolean {
            ++*static_cast<int*>(count);
            return G_SOURCE_CONTINUE;
        },
        &ticks);
    double answeredAt = 0;
    while (answers.empty() && secondsSince(start) < 10)
        g_main_context_iteration(nullptr, TRUE);
    answeredAt = secondsSince(start);
    // Anything still out comes back, and nothing answers twice.
    const auto settle = Clock::now();
    while (secondsSince(settle) < 1.5)
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(5000);
    g_source_remove(ticker);

    EXPECT_EQ(answers, std::vector<bool>{false});
    EXPECT_GT(answeredAt, 1.4);
    EXPECT_LT(answeredAt, 2.5);
    // The context turned all the while: about one tick in 50 ms.
    EXPECT_GT(ticks, 30);
    EXPECT_EQ(secrets.calls("Prompt") - promptsBefore, 1u);
}

// A download's look-up of its site's login never holds the download: past
// the bound, the request goes out without one.
TEST(SiteLoginsUnanswered, ARequestGoesOutWithoutTheLoginWhenTheKeyringHangs) {
    auto& secrets = StandInSecrets::shared(StandInSecrets::Mode::hangs);
    const size_t asked = secrets.calls("OpenSession") + secrets.calls("SearchItems");
    KestoNet::installNetworkHooks();
    test::FaultServer server;
    server.addResource("/open.bin", "open");
    const auto start = Clock::now();
    const auto reply = test::engineRequest(server.url("/open.bin"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_LT(secondsSince(start),
              std::chrono::duration<double>(SiteLogins::Store::lookupBound).count() + 2.0);
    EXPECT_GT(secrets.calls("OpenSession") + secrets.calls("SearchItems"), asked);
}

}  // namespace
}  // namespace kesto
