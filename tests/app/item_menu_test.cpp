/*
 * Checks the menu of a single download: which entries each state offers and in what order, what
 * choosing one does, and how the entries are drawn. The first tests compare the plain list from
 * ItemMenu::entries; the later ones let ItemMenu::fill build a real QMenu and look at its actions
 * or its pixels. Those find an action by its English title, so English must be in force before the
 * menu is filled. Effects are read from the harness's desktop and the model's toasts.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QMenu>

#include "app/model/toasts.h"
#include "app/window/item_actions.h"
#include "app/window/item_menu.h"
#include "support/model_harness.h"

namespace kesto {
namespace {

using E = ItemMenu::Entry;

// Makes an item without a model, where only the state and the source page vary. A page that does
// not parse leaves sourcePage empty, which callers have to allow for.
DownloadItem itemIn(DownloadState state, std::optional<std::string> page = std::nullopt) {
    DownloadItem made(Uuid::make(), *Url::parse("http://127.0.0.1:1/f.zip"), "f.zip", "/tmp", {});
    made.state = state;
    if (page) {
        made.sourcePage = Url::parse(*page);
    }
    return made;
}

TEST(ItemMenuTest, EntriesByState) {
    using S = DownloadState;
    // The order is compared as well as the choice. Prioritize appears only for queued and paused
    // items, restart is missing only while probing, and trash appears only once the download is
    // completed, where the speed limit is gone. An item that needs a new link cannot be resumed,
    // so it offers newLink without resume.
    const std::vector<std::pair<S, std::vector<E>>> cases = {
        {S::queued,
         {E::pause, E::prioritize, E::restart, E::speedLimit, E::copyLink, E::divider, E::remove}},
        {S::probing, {E::pause, E::speedLimit, E::copyLink, E::divider, E::remove}},
        {S::downloading, {E::pause, E::restart, E::speedLimit, E::copyLink, E::divider, E::remove}},
        {S::paused,
         {E::resume, E::newLink, E::prioritize, E::restart, E::speedLimit, E::copyLink, E::divider,
          E::remove}},
        {S::completed,
         {E::open, E::reveal, E::restart, E::copyLink, E::divider, E::remove, E::trash}},
        {S::failed,
         {E::resume, E::newLink, E::restart, E::speedLimit, E::copyLink, E::divider, E::remove}},
        {S::needsNewLink,
         {E::newLink, E::restart, E::speedLimit, E::copyLink, E::divider, E::remove}},
    };
    for (const auto& [state, entries] : cases) {
        EXPECT_EQ(ItemMenu::entries(itemIn(state)), entries) << static_cast<int>(state);
    }
    // The source page sits between restart and the speed submenu.
    EXPECT_EQ(ItemMenu::entries(itemIn(S::downloading, "https://127.0.0.1/page")),
              (std::vector<E>{E::pause, E::restart, E::sourcePage, E::speedLimit, E::copyLink,
                              E::divider, E::remove}));
}

// The source page arrives from a browser: only a web page is ever opened.
TEST(ItemMenuTest, SourcePageOnlyForWebPages) {
    test::ModelHarness h;
    AppModel& model = h.build();
    const std::vector<std::pair<std::string, bool>> cases = {
        {"http://127.0.0.1/page", true},
        {"https://127.0.0.1/page", true},
        {"file:///etc/passwd", false},
        {"ftp://127.0.0.1/page", false},
        {"kesto://add?url=http://127.0.0.1/", false},
    };
    for (const auto& [page, opens] : cases) {
        const DownloadItem made = itemIn(DownloadState::paused, page);
        if (!made.sourcePage) {
            continue;  // not even a URL: nothing to offer
        }
        // The list of opened addresses grows across the cases, so it is emptied before each one to
        // let the size check count this case alone.
        h.desktop.openedUrls.clear();
        const auto entries = ItemMenu::entries(made);
        EXPECT_EQ(std::count(entries.begin(), entries.end(), E::sourcePage), opens ? 1 : 0) << page;
        // The action is called even where the menu offers no entry. It has to refuse other schemes
        // by itself, so hiding the entry is not the only barrier.
        EXPECT_EQ(ItemActions::openSourcePage(model.parts(), made), opens) << page;
        EXPECT_EQ(h.desktop.openedUrls.size(), opens ? 1u : 0u) << page;
    }
}

TEST(ItemMenuTest, FilledMenuActsOnTheListedItem) {
    test::ModelHarness h;
    ScopedLanguage english{Language::english};
    auto paused = h.item("p.zip", DownloadState::paused);
    AppModel& model = h.build({paused});
    QMenu menu;
    ItemMenu::fill(menu, model.parts(), paused);
    QStringList titles;
    QAction* copy = nullptr;
    for (QAction* action : menu.actions()) {
        titles << action->text();
        if (action->text() == QStringLiteral("Copy Link")) {
            copy = action;
        }
    }
    // The separator is an action with an empty text, which is why two bars stand together before
    // the last title. The speed submenu shows up here as its title alone.
    EXPECT_EQ(titles.join(QLatin1Char('|')).toStdString(),
              "Resume|Get New Link…|Download Now (Priority)|Download Again from the "
              "Start|Limit This File's Speed|Copy Link||Remove from List");
    ASSERT_NE(copy, nullptr);
    // Triggering runs the handler directly, so the clipboard and the toast are checked without
    // running the loop.
    copy->trigger();
    EXPECT_EQ(h.desktop.clipboard, paused.url.string());
    ASSERT_TRUE(model.toasts().toast());
    EXPECT_EQ(model.toasts().toast()->text, "Link copied.");
}

// Moving the file to the trash is drawn as destructive, in red; removing the
// entry from the list is not.
TEST(ItemMenuTest, TrashEntryIsDrawnInRed) {
    test::ModelHarness h;
    ScopedLanguage english{Language::english};
    auto done = h.item("d.zip", DownloadState::completed);
    AppModel& model = h.build({done});
    QMenu menu;
    ItemMenu::fill(menu, model.parts(), done);
    QAction* trash = nullptr;
    QAction* remove = nullptr;
    for (QAction* action : menu.actions()) {
        if (action->text() == QStringLiteral("Delete the File Too (Move to Trash)"))
            trash = action;
        if (action->text() == QStringLiteral("Remove from List"))
            remove = action;
    }
    ASSERT_NE(trash, nullptr);
    ASSERT_NE(remove, nullptr);
    // The menu is never shown, so it is given its full size here. Both the picture and the action
    // rectangles below depend on that layout.
    menu.adjustSize();
    const QImage picture = menu.grab().toImage();
    // Counts the clearly red pixels within one entry. Red must be above 150 and lead both green
    // and blue by more than 60, so (200, 30, 30) counts while a light grey such as (200, 200, 200)
    // does not. The rectangle is clipped to the picture because reading a pixel outside it gives
    // no valid colour.
    auto redPixels = [&](QAction* action) {
        const QRect place = menu.actionGeometry(action) & picture.rect();
        int red = 0;
        for (int y = place.top(); y <= place.bottom(); ++y) {
            for (int x = place.left(); x <= place.right(); ++x) {
                const QColor c = picture.pixelColor(x, y);
                if (c.red() > 150 && c.red() - c.green() > 60 && c.red() - c.blue() > 60)
                    ++red;
            }
        }
        return red;
    };
    // The amount of red depends on the font and its smoothing, so a low bound is used for the red
    // entry, while the plain one must have none.
    EXPECT_GT(redPixels(trash), 20);
    EXPECT_EQ(redPixels(remove), 0);
}

}  // namespace
}  // namespace kesto
