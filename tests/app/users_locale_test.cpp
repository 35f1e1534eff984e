#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>

#include "app/base/display_locale.h"
#include "app/kit/fmt.h"
#include "app/window/download_row.h"
#include "core/model/localization.h"
#include "support/scoped_env.h"

// The figures and dates as users see them under the environments they run.
// This suite runs once per environment (tests/app/CMakeLists.txt): the
// default C.UTF-8 of the other suites, generated vi_VN.UTF-8 and en_US.UTF-8,
// and C.UTF-8 with LANGUAGE=vi. The test main builds a QApplication, which
// takes the C library's locale from the environment as the program does.

namespace kesto {
namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

TEST(DisplayLocale, TheCLocaleIsTheFirstOfLcAllTheCategoryAndLang) {
    struct Case {
        std::map<std::string, std::string> environment;
        bool numbersC;
        bool datesC;
    };
    const std::vector<Case> cases = {
        {{}, true, true},
        {{{"LANG", "C.UTF-8"}, {"LANGUAGE", "vi"}}, true, true},
        {{{"LANG", "C"}}, true, true},
        {{{"LANG", "POSIX"}}, true, true},
        {{{"LANG", "C.utf8"}}, true, true},
        {{{"LANG", "vi_VN.UTF-8"}}, false, false},
        {{{"LANG", "Ca_ES.UTF-8"}}, false, false},
        {{{"LANG", "vi_VN.UTF-8"}, {"LC_ALL", "C.UTF-8"}}, true, true},
        {{{"LANG", "C.UTF-8"}, {"LC_ALL", ""}, {"LC_TIME", "en_US.UTF-8"}}, true, false},
        {{{"LANG", "C.UTF-8"}, {"LC_NUMERIC", "vi_VN.UTF-8"}}, false, true},
        {{{"LC_ALL", "en_US.UTF-8"}, {"LC_TIME", "C"}}, false, false},
    };
    for (const Case& c : cases) {
        const auto lookup = [&](const char* name) -> const char* {
            const auto found = c.environment.find(name);
            return found == c.environment.end() ? nullptr : found->second.c_str();
        };
        std::string shown;
        for (const auto& [name, value] : c.environment) {
            shown += name + "=" + value + " ";
        }
        EXPECT_EQ(DisplayLocale::namesCLocale("LC_NUMERIC", lookup), c.numbersC) << shown;
        EXPECT_EQ(DisplayLocale::namesCLocale("LC_TIME", lookup), c.datesC) << shown;
    }
}

TEST(UsersLocale, FiguresDatesAndRowsFollowTheEnvironment) {
    struct Row {
        std::string lang;
        std::string language;
        // The C library's locale the process must have taken.
        std::string cLocale;
        std::string oneMegabyte, oneAndAHalfMegabytes, onePointTwoGigabytes, twoMegabytesASecond;
        std::string dateTime, doneRow;
    };
    // 16 December 2026, 22:54:45 UTC.
    const Date when = Date::fromUnix(1797461685);
    const std::vector<Row> rows = {
        {"vi_VN.UTF-8", "", "vi_VN.UTF-8", "1 MB", "1,5 MB", "1,2 GB", "2 MB/s", "16/12/2026 22:54",
         "Xong · 1 MB · 16/12/2026 22:54"},
        {"en_US.UTF-8", "", "en_US.UTF-8", "1 MB", "1.5 MB", "1.2 GB", "2 MB/s",
         "12/16/26 10:54 PM", "Done · 1 MB · 12/16/26 10:54 PM"},
        // No locale of their own: the interface language's formats.
        {"C.UTF-8", "vi", "C.UTF-8", "1 MB", "1,5 MB", "1,2 GB", "2 MB/s", "16/12/2026 22:54",
         "Xong · 1 MB · 16/12/2026 22:54"},
        {"C.UTF-8", "", "C.UTF-8", "1 MB", "1.5 MB", "1.2 GB", "2 MB/s", "12/16/26 10:54 PM",
         "Done · 1 MB · 12/16/26 10:54 PM"},
    };
    const Row* row = nullptr;
    for (const Row& candidate : rows) {
        if (candidate.lang == env("LANG") && candidate.language == env("LANGUAGE")) {
            row = &candidate;
        }
    }
    ASSERT_NE(row, nullptr) << "no expectations for LANG=" << env("LANG")
                            << " LANGUAGE=" << env("LANGUAGE");
    ASSERT_TRUE(env("LC_ALL").empty() && env("LC_NUMERIC").empty() && env("LC_TIME").empty());
    const char* taken = std::setlocale(LC_NUMERIC, nullptr);
    ASSERT_EQ(std::string(taken ? taken : ""), row->cLocale)
        << row->cLocale << " is not generated on this machine (scripts/install-deps.sh)";

    {
        test::ScopedEnv utc("TZ", "UTC");
        tzset();
        EXPECT_EQ(Fmt::bytes(1'000'000), row->oneMegabyte);
        EXPECT_EQ(Fmt::bytes(1'500'000), row->oneAndAHalfMegabytes);
        EXPECT_EQ(Fmt::bytes(1'200'000'000), row->onePointTwoGigabytes);
        EXPECT_EQ(Fmt::speed(2'000'000), row->twoMegabytesASecond);
        // The tray, the notifications and the command-line answers write the same.
        EXPECT_EQ(DisplayLocale::bytes(1'200'000'000), row->onePointTwoGigabytes);
        EXPECT_EQ(DisplayLocale::speed(2'000'000.7), row->twoMegabytesASecond);
        // Limits keep a point in every locale.
        EXPECT_EQ(Fmt::limit(1536), "1.5 MB/s");
        EXPECT_EQ(Fmt::limit(1025), "1.0 MB/s");
        EXPECT_EQ(Fmt::dateTime(when), row->dateTime);

        DownloadItem item;
        item.fileName = "a.zip";
        item.state = DownloadState::completed;
        item.totalBytes = 1'000'000;
        item.completedAt = when;
        EXPECT_EQ(DownloadRow(item, std::nullopt).statusLine(), row->doneRow);
    }
    tzset();
}

}  // namespace
}  // namespace kesto
