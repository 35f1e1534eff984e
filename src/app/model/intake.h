#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/desktop_services.h"
#include "core/engine/download_manager.h"
#include "core/intake/bridge.h"
#include "core/model/download_item.h"
#include "core/model/usage_counter.h"
#include "core/support/background_work.h"
#include "core/support/executor.h"
#include "core/support/lifetime_guard.h"
#include "core/support/url.h"
#include "core/support/uuid.h"

namespace kesto {

class InterfaceState;
class Toasts;

// Every way links come in: the add-links sheet and the clipboard, links
// handed over as arguments, drops and the program's own URL scheme, the
// browsers' requests through the inbox, and a new link pasted for an
// expired item. A batch of links is probed several at once, its answers
// taken in the order given, and its outcome told in one toast.
//
// Main thread only; everything given to the constructor outlives it.
// Callbacks handed to the queue and the executor check that the part still
// lives before they touch it.
class Intake {
  public:
    // `formatBytes` gives the interface's size text ("1.5 MB").
    Intake(Executor& main, BackgroundWork& background, DesktopServices& desktop,
           DownloadManager& manager, UsageCounter& usage, Toasts& toasts, InterfaceState& ui,
           std::function<std::string(int64_t)> formatBytes);
    ~Intake();
    Intake(const Intake&) = delete;
    Intake& operator=(const Intake&) = delete;

    // Opens the add-links sheet with `prefill`, else with the links on the
    // clipboard. Those are found off the main thread (a clipboard may hold
    // many thousand), and the sheet is asked for once they are; unless
    // another sheet has been asked for meanwhile.
    void showAdd(std::optional<std::string> prefill = std::nullopt);
    void addFromClipboard();
    // Adds the links in order and tells the outcome in one toast; `done`
    // runs after that (tests, sheets that wait).
    void add(std::vector<Url> links, std::optional<std::filesystem::path> directory, bool force,
             std::function<void()> done = {});
    // Adds one link after what runs now; `taken` runs once its item is in
    // the saved list (or the link was found a duplicate or refused).
    void addOne(const Url& link, std::function<void()> taken = {});
    // A link the clipboard watch found: offered in a notification.
    void clipboardFound(const Url& link);
    void handleIncoming(const Url& url);
    // The same for a text as handed over (an argument, a dropped link): file
    // URLs and exact letter case are kept, which a parsed Url does not.
    // `taken` runs once what the text asks for is safe from a crash: a link
    // to add is in the saved list; anything else at once. Another program
    // is told only then that its link was taken. A file that is not read for
    // links (a text file of links, a picture) is said in a toast, and
    // `taken` hears the same text: the user meant it to add something.
    using Taken = std::function<void(std::optional<std::string> unread)>;
    void handleIncoming(std::string_view text, Taken taken = {});

    // Browser requests.
    void processInbox();
    void handleSafari(const Url& url);
    void handle(const Bridge::Request& request);
    // Asks the browser that sent an expired item for a fresh link.
    static void requestRefresh(const DownloadItem& item);
    // Files of inbox requests still being acted on.
    const std::set<std::filesystem::path>& inboxInFlight() const { return m_inboxInFlight; }

    // A new link for an item; calls `done` with an error text, or none on
    // success.
    void replaceLink(const Uuid& id, const std::string& text,
                     std::function<void(std::optional<std::string>)> done);

  private:
    // How many of a request's links, counted from its first, have been
    // acted on.
    using Handed = std::function<void(size_t count)>;
    // An inbox request being acted on, and how far its file has been let go.
    struct InboxFile {
        std::filesystem::path file;
        std::shared_ptr<const Bridge::Request> request;
        size_t handed = 0;
        size_t trimmed = 0;
        bool trimPending = false;
        bool done = false;
    };

    // `acted` runs once the request's work is over (its file may then go);
    // `handed` hears of each link acted on.
    void handleRequest(const Bridge::Request& request, std::function<void()> acted,
                       Handed handed = {});
    void addBrowserLinks(std::vector<Bridge::Link> links, std::function<void()> acted,
                         Handed handed);
    // An inbox file gives up its links once the list holding their items is
    // saved, and goes once the whole request is: a crash never brings back a
    // link whose item has been listed (and perhaps finished and cleared),
    // nor loses one that is not listed yet.
    void trimInboxFile(const std::shared_ptr<InboxFile>& inbox);
    void letInboxFileGo(const std::shared_ptr<InboxFile>& inbox);
    // Starts the waiting browser requests that may run now.
    void startBrowserRequests();
    void notifyBrowserFailure(const std::string& name, const std::string& message);
    void handleSafariText(std::string_view text);
    // A failed link replacement in words, sizes in the interface's format.
    std::string replaceMessage(const ReplaceError& error) const;
    // Hands the heap's free memory back to the system once no download runs.
    void trimWhenQuiet();

    Executor& m_executor;
    BackgroundWork& m_background;
    DesktopServices& m_desktop;
    DownloadManager& m_manager;
    UsageCounter& m_usage;
    Toasts& m_toasts;
    InterfaceState& m_ui;
    std::function<std::string(int64_t)> m_formatBytes;
    std::set<std::filesystem::path> m_inboxInFlight;
    // Browser requests are added a few at a time: thousands of one-link
    // requests drained at once probed every link together.
    static constexpr int kBrowserRequestsAtOnce = 8;
    struct BrowserRequest {
        std::vector<Bridge::Link> links;
        std::function<void()> acted;
        Handed handed;
    };
    std::deque<BrowserRequest> m_browserWaiting;
    int m_browserRunning = 0;
    // The clipboard's links being found for the add sheet.
    BackgroundWork::Task m_clipboardLinks;
    TimerHandle m_trimTimer;
    BackgroundWork::Task m_trim;
    LifetimeGuard m_lifetime;
};

}  // namespace kesto
