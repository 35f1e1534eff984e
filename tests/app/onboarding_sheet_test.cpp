#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCloseEvent>
#include <QGraphicsOpacityEffect>
#include <QPushButton>
#include <QTest>
#include <QVariantAnimation>
#include <QWindow>
#include <cstdlib>
#include <limits>

#include "app/model/interface_state.h"
#include "app/sheets/onboarding_sheet.h"
#include "app/sheets/sheet_presenter.h"
#include "support/fake_sheet_services.h"
#include "support/model_harness.h"

namespace kesto {
namespace {

constexpr int64_t maxStep = std::numeric_limits<int64_t>::max();
constexpr int64_t minStep = std::numeric_limits<int64_t>::min();

TEST(OnboardingStep, StartIsAStrictWholeNumber) {
    struct Case {
        const char* value;
        int64_t step;
    };
    const Case cases[] = {
        {nullptr, 0},
        {"", 0},
        {"1", 1},
        {"2", 2},
        {"5", 5},
        {"+5", 5},
        {"-1", -1},
        {"007", 7},
        {" 2", 0},
        {"2 ", 0},
        {"two", 0},
        {"+", 0},
        {"-", 0},
        {"+-1", 0},
        {"-+1", 0},
        {"1e3", 0},
        {"0x10", 0},
        {"1.0", 0},
        {"9223372036854775807", maxStep},
        {"9223372036854775808", 0},
        {"-9223372036854775808", minStep},
        {"-9223372036854775809", 0},
        {"99999999999999999999999", 0},
        {"\xd9\xa3", 0},  // ARABIC-INDIC DIGIT THREE
    };
    for (const auto& c : cases)
        EXPECT_EQ(OnboardingSheet::startStep(c.value), c.step) << (c.value ? c.value : "(unset)");
}

TEST(OnboardingStep, SteppingStopsAtTheEndsOfTheRange) {
    EXPECT_EQ(OnboardingSheet::stepForward(5), 6);
    EXPECT_EQ(OnboardingSheet::stepBack(0), -1);
    EXPECT_EQ(OnboardingSheet::stepForward(maxStep), maxStep);
    EXPECT_EQ(OnboardingSheet::stepBack(minStep), minStep);
    EXPECT_EQ(OnboardingSheet::stepBack(maxStep), maxStep - 1);
    EXPECT_EQ(OnboardingSheet::stepForward(minStep), minStep + 1);
}

class ScopedStep {
  public:
    explicit ScopedStep(const char* value) {
        if (value)
            setenv("KESTO_ONBOARD_STEP", value, 1);
        else
            unsetenv("KESTO_ONBOARD_STEP");
    }
    ~ScopedStep() { unsetenv("KESTO_ONBOARD_STEP"); }
};

struct Guide {
    test::ModelHarness harness;
    std::unique_ptr<OnboardingSheet> sheet;
    explicit Guide(const char* step) {
        harness.build();
        ScopedStep env(step);
        sheet = std::make_unique<OnboardingSheet>(harness.model->parts(),
                                                  BrowserConnectView::systemPlaces(), nullptr);
    }
    QPushButton* button(const char* name) {
        return sheet->findChild<QPushButton*>(QString::fromLatin1(name));
    }
    // Which of skip, back and main are shown, and the main button's text.
    std::string buttons() {
        std::string shown;
        if (!button("skip")->isHidden())
            shown += "skip ";
        if (!button("back")->isHidden())
            shown += "back ";
        return shown + button("main")->text().toStdString();
    }
    std::string page() {
        for (const char* name : {"page0", "page1", "page2"}) {
            for (QWidget* page : sheet->findChildren<QWidget*>(QString::fromLatin1(name))) {
                if (!page->isHidden())
                    return name;
            }
        }
        return "none";
    }
    std::optional<int64_t> counted(const std::string& event) {
        const auto counts = harness.defaults.value(std::string(UsageCounter::countsKey));
        if (!counts || !counts->contains(event))
            return std::nullopt;
        return (*counts)[event].get<int64_t>();
    }
};

TEST(OnboardingSheetPages, StartPageAndButtonsFollowTheStep) {
    struct Case {
        const char* env;
        int64_t step;
        const char* page;
        const char* buttons;
    };
    const Case cases[] = {
        {nullptr, 0, "page0", "skip Tiếp"},
        {"1", 1, "page1", "skip back Tiếp"},
        {"2", 2, "page2", "back Bắt đầu tải"},
        {" 2", 0, "page0", "skip Tiếp"},
        {"two", 0, "page0", "skip Tiếp"},
        {"5", 5, "page2", "back Tiếp"},
        {"-1", -1, "page2", "skip Tiếp"},
        {"9223372036854775807", maxStep, "page2", "back Tiếp"},
    };
    for (const auto& c : cases) {
        Guide guide(c.env);
        EXPECT_EQ(guide.sheet->step(), c.step) << (c.env ? c.env : "(unset)");
        EXPECT_EQ(guide.page(), c.page) << (c.env ? c.env : "(unset)");
        EXPECT_EQ(guide.buttons(), c.buttons) << (c.env ? c.env : "(unset)");
    }
}

TEST(OnboardingSheetPages, ButtonsStepAndSkip) {
    {
        Guide guide("5");
        guide.button("main")->click();
        EXPECT_EQ(guide.sheet->step(), 6);
        for (int i = 0; i < 4; ++i)
            guide.button("back")->click();
        EXPECT_EQ(guide.sheet->step(), 2);
        EXPECT_EQ(guide.buttons(), "back Bắt đầu tải");
    }
    {
        Guide guide("-1");
        guide.button("main")->click();
        EXPECT_EQ(guide.sheet->step(), 0);
        guide.button("skip")->click();
        EXPECT_EQ(guide.sheet->step(), 2);
        // Skipping only jumps: nothing is finished.
        EXPECT_EQ(guide.sheet->result(), 0);
        EXPECT_FALSE(guide.harness.defaults.boolean("onboarded").has_value());
    }
    {
        // At the top of the range the main button stays put rather than wrap.
        Guide guide("9223372036854775807");
        guide.button("main")->click();
        EXPECT_EQ(guide.sheet->step(), maxStep);
    }
}

// Which pages are on screen, in step order ("page0 page1" mid-change).
std::string pagesShown(OnboardingSheet& sheet) {
    std::string shown;
    for (const char* name : {"page0", "page1", "page2"}) {
        for (QWidget* page : sheet.findChildren<QWidget*>(QString::fromLatin1(name))) {
            if (!page->isHidden())
                shown += std::string(shown.empty() ? "" : " ") + name;
        }
    }
    return shown;
}

TEST(OnboardingSheetMotion, NewPageSlidesInAndTheDotsFollow) {
    Guide guide(nullptr);
    OnboardingSheet& sheet = *guide.sheet;
    sheet.show();
    auto* change = sheet.findChild<QVariantAnimation*>(QStringLiteral("pageChange"));
    auto* dots = sheet.findChild<QVariantAnimation*>(QStringLiteral("dotsChange"));
    ASSERT_NE(change, nullptr);
    ASSERT_NE(dots, nullptr);
    EXPECT_EQ(sheet.dotWidths(), (std::array<double, 3>{28, 10, 10}));

    guide.button("main")->click();
    EXPECT_EQ(sheet.step(), 1);
    ASSERT_EQ(change->state(), QAbstractAnimation::Running);
    ASSERT_EQ(dots->state(), QAbstractAnimation::Running);
    change->setCurrentTime(change->duration() / 4);
    dots->setCurrentTime(dots->duration() / 4);
    // Both pages are up: the old one fading where it was, the new one
    // coming in from the right and not yet there.
    EXPECT_EQ(pagesShown(sheet), "page0 page1");
    QWidget* incoming = sheet.findChild<QWidget*>(QStringLiteral("page1"));
    QWidget* outgoing = sheet.findChild<QWidget*>(QStringLiteral("page0"));
    EXPECT_GT(incoming->x(), 0);
    EXPECT_LT(incoming->x(), incoming->width());
    EXPECT_EQ(outgoing->x(), 0);
    auto* fadeIn = qobject_cast<QGraphicsOpacityEffect*>(incoming->graphicsEffect());
    auto* fadeOut = qobject_cast<QGraphicsOpacityEffect*>(outgoing->graphicsEffect());
    ASSERT_NE(fadeIn, nullptr);
    ASSERT_NE(fadeOut, nullptr);
    EXPECT_GT(fadeIn->opacity(), 0);
    EXPECT_LT(fadeIn->opacity(), 1);
    EXPECT_NEAR(fadeIn->opacity() + fadeOut->opacity(), 1, 1e-9);
    const auto midway = sheet.dotWidths();
    EXPECT_GT(midway[0], 10);
    EXPECT_LT(midway[0], 28);
    EXPECT_GT(midway[1], 10);
    EXPECT_LT(midway[1], 28);

    change->setCurrentTime(change->duration());
    dots->setCurrentTime(dots->duration());
    EXPECT_EQ(change->state(), QAbstractAnimation::Stopped);
    EXPECT_EQ(pagesShown(sheet), "page1");
    EXPECT_EQ(incoming->x(), 0);
    EXPECT_EQ(incoming->graphicsEffect(), nullptr);
    EXPECT_EQ(sheet.dotWidths(), (std::array<double, 3>{10, 28, 10}));

    // A press during a change ends it at once and starts the next: only the
    // page being left and the one coming are up.
    guide.button("main")->click();
    change->setCurrentTime(change->duration() / 4);
    guide.button("back")->click();
    EXPECT_EQ(sheet.step(), 1);
    EXPECT_EQ(pagesShown(sheet), "page1 page2");
    change->setCurrentTime(change->duration());
    dots->setCurrentTime(dots->duration());
    EXPECT_EQ(pagesShown(sheet), "page1");
    EXPECT_EQ(sheet.dotWidths(), (std::array<double, 3>{10, 28, 10}));
}

TEST(OnboardingSheetFinish, StoresTheChoiceThenCountsAndCloses) {
    Guide guide("2");
    guide.harness.model->ui().setShowOnboarding(true);
    auto* share = guide.sheet->findChild<QCheckBox*>(QStringLiteral("shareUsage"));
    ASSERT_NE(share, nullptr);
    EXPECT_FALSE(share->isChecked());
    share->click();
    guide.button("main")->click();
    EXPECT_TRUE(guide.harness.manager().settings().shareUsage);
    EXPECT_EQ(guide.harness.defaults.boolean("onboarded"), true);
    EXPECT_EQ(guide.counted("onboard.done"), 1);
    EXPECT_FALSE(guide.harness.model->ui().showOnboarding());
    EXPECT_EQ(guide.sheet->result(), QDialog::Accepted);

    // Shown again: the box starts ticked; unticking switches counting off
    // and the finish is not counted again.
    ScopedStep env("2");
    OnboardingSheet again(guide.harness.model->parts(), BrowserConnectView::systemPlaces(),
                          nullptr);
    auto* box = again.findChild<QCheckBox*>(QStringLiteral("shareUsage"));
    EXPECT_TRUE(box->isChecked());
    box->click();
    again.findChild<QPushButton*>(QStringLiteral("main"))->click();
    EXPECT_FALSE(guide.harness.manager().settings().shareUsage);
    EXPECT_EQ(guide.counted("onboard.done"), std::nullopt);
}

TEST(OnboardingSheetFinish, SwitchRowsWriteAtOnceWithoutFinishing) {
    Guide guide("2");
    auto* battery = guide.sheet->findChild<QCheckBox*>(QStringLiteral("battery.25percent"));
    ASSERT_NE(battery, nullptr);
    EXPECT_TRUE(battery->isChecked());
    battery->click();
    EXPECT_FALSE(guide.harness.manager().settings().pauseOnLowBattery);
    EXPECT_FALSE(KestoSettings::load(guide.harness.defaults).pauseOnLowBattery);
    EXPECT_FALSE(guide.harness.defaults.boolean("onboarded").has_value());
}

// The guide as the main window presents it: Escape and the window manager's
// close never end it unfinished; quitting the program still closes it.
TEST(OnboardingSheetClose, OnlyItsButtonsMoveIt) {
    test::ModelHarness harness;
    AppModel& model = harness.build();
    QWidget window;
    window.show();
    test::FakeSheetServices services;
    SheetPresenter presenter(model.parts(), services.services(), &window);
    ScopedStep env("0");
    model.ui().setShowOnboarding(true);
    auto* sheet =
        qobject_cast<OnboardingSheet*>(presenter.dialog(SheetPresenter::Sheet::onboarding));
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));

    QWidget* focused = sheet->focusWidget() ? sheet->focusWidget() : sheet;
    QTest::keyClick(focused, Qt::Key_Escape);
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->step(), 0);
    EXPECT_TRUE(model.ui().showOnboarding());

    // The window manager's close button, delivered as the window system
    // delivers it: the guide jumps to its last page and stays.
    QCloseEvent byWindowManager;
    QCoreApplication::sendEvent(sheet->windowHandle(), &byWindowManager);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->step(), 2);
    EXPECT_TRUE(model.ui().showOnboarding());
    EXPECT_FALSE(harness.defaults.boolean("onboarded").has_value());

    // The program closing its windows on quit is not refused.
    EXPECT_TRUE(sheet->close());
    EXPECT_EQ(presenter.dialog(SheetPresenter::Sheet::onboarding), nullptr);
    EXPECT_FALSE(model.ui().showOnboarding());
    EXPECT_FALSE(harness.defaults.boolean("onboarded").has_value());
}

}  // namespace
}  // namespace kesto
