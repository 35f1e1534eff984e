#include "app/boot/kesto_app.h"

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QDBusConnection>
#include <QIcon>
#include <QMenu>
#include <QMenuBar>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QUrl>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/boot/qt_translations.h"
#include "app/boot/sheet_wiring.h"
#include "app/kit/app_identity.h"
#include "app/kit/fmt.h"
#include "app/kit/theme.h"
#include "app/model/app_commands.h"
#include "app/model/app_intents.h"
#include "app/model/app_model.h"
#include "app/model/linux_desktop.h"
#include "app/model/qt_executor.h"
#include "app/model/scheduler.h"
#include "app/model/single_instance.h"
#include "app/model/tray_icon.h"
#include "app/sheets/list_io.h"
#include "app/sheets/tray_menu.h"
#include "app/window/main_window.h"
#include "app/window/notch_progress.h"
#include "core/engine/item_downloader.h"
#include "core/intake/app_wake.h"
#include "core/model/crash_watch.h"
#include "core/model/item_store.h"
#include "core/model/localization.h"

namespace kesto {

namespace fs = std::filesystem;

namespace {

struct Arguments {
    bool background = false;
    // "add", "pause-all", "resume-all" or "status", with the link of "add".
    std::optional<std::string> verb;
    std::string verbArgument;
    // Links and files to hand to the application, in the order given.
    std::vector<std::string> urls;
    bool usage = false;
};

bool isVerb(const std::string& word) {
    return word == "add" || word == "pause-all" || word == "resume-all" || word == "status";
}

bool hasScheme(const std::string& text) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    for (size_t i = 0; i < colon; ++i) {
        const char c = text[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))
            return false;
    }
    return true;
}

Arguments parse(int argc, char** argv) {
    Arguments parsed;
    int i = 1;
    for (; i < argc && std::string(argv[i]) == "--background"; ++i)
        parsed.background = true;
    if (i < argc && isVerb(argv[i])) {
        parsed.verb = argv[i];
        if (*parsed.verb == "add") {
            if (i + 2 != argc)
                parsed.usage = true;
            else
                parsed.verbArgument = argv[i + 1];
        } else if (i + 1 != argc) {
            parsed.usage = true;
        }
        return parsed;
    }
    for (; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--background") {
            parsed.background = true;
        } else if (argument == "--help" || argument == "-h") {
            parsed.usage = true;
        } else if (argument.starts_with("-") && argument != "-") {
            // Options of Qt's own (-platform, -style ...) are its to read.
            continue;
        } else if (hasScheme(argument)) {
            parsed.urls.push_back(argument);
        } else {
            // A file handed over by a file manager or a shell: made absolute
            // here, as the running instance has another working folder.
            std::error_code ec;
            const fs::path absolute = fs::absolute(argument, ec);
            parsed.urls.push_back(QUrl::fromLocalFile(QString::fromStdString(absolute.string()))
                                      .toString()
                                      .toStdString());
        }
    }
    return parsed;
}

void printUsage() {
    std::fputs(
        "Usage: kesto [--background] [URL|FILE...]\n"
        "       kesto add URL | pause-all | resume-all | status\n",
        stderr);
}

fs::path selfPath() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path("kesto") : self;
}

// Runs a verb through the running instance, starting one in the background
// when none runs. Exit status: the answer's code.
int runVerb(const Arguments& arguments) {
    const fs::path socket = AppWake::socketPath();
    std::string line = *arguments.verb;
    if (*arguments.verb == "add")
        line += " " + arguments.verbArgument;
    // Adding waits for the link's probe, which has its own time-outs.
    constexpr auto kAnswerTimeout = std::chrono::seconds(120);
    if (!SingleInstance::answers(socket)) {
        AppWake::launchDetached(selfPath(), std::vector<std::string>{"--background"});
        for (int attempt = 0; attempt < 200 && !SingleInstance::answers(socket); ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto answer = SingleInstance::ask(socket, line, kAnswerTimeout);
    if (!answer) {
        std::fprintf(stderr, "kesto: the application did not answer\n");
        return 1;
    }
    std::printf("%s\n", answer->text.c_str());
    return answer->code;
}

// Hands the arguments to the instance that holds the lock. It may still be
// starting up, so a refused connection is retried for a few seconds.
int forwardToRunning(const Arguments& arguments) {
    std::vector<std::string> lines;
    for (const auto& url : arguments.urls)
        lines.push_back("open " + url);
    if (lines.empty() && !arguments.background)
        lines.push_back("raise");
    if (lines.empty())
        return 0;
    const fs::path socket = AppWake::socketPath();
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (SingleInstance::send(socket, lines))
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "kesto: another instance is starting but does not answer\n");
    return 1;
}

// Signals arrive on a pipe and are handled on the event loop, where quitting
// may save the list.
int g_signalPipe[2] = {-1, -1};

void onSignal(int number) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] ssize_t ignored = ::write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

bool installSignalPipe() {
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(number, &action, nullptr);
    return true;
}

QIcon appIcon() {
    return QIcon::fromTheme(QStringLiteral("kesto"), QIcon(QStringLiteral(":/kesto.svg")));
}

}  // namespace

int runKestoApp(int argc, char** argv) {
    const Arguments arguments = parse(argc, argv);
    if (arguments.usage) {
        printUsage();
        return 2;
    }
    if (arguments.verb)
        return runVerb(arguments);

    SingleInstance instance(AppWake::socketPath());
    std::string error;
    switch (instance.lock(&error)) {
        case SingleInstance::LockResult::held:
            return forwardToRunning(arguments);
        case SingleInstance::LockResult::unusable:
            std::fprintf(stderr, "kesto: %s\n", error.c_str());
            return 1;
        case SingleInstance::LockResult::acquired:
            break;
    }

    bool background = arguments.background;
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") &&
        !std::getenv("QT_QPA_PLATFORM")) {
        std::fputs(
            "kesto: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); no window can be "
            "shown. Downloads, the browser inbox and the command-line verbs still work.\n",
            stderr);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        background = true;
    }

    QApplication app(argc, argv);
    AppIdentity::apply();
    QtTranslations::install(currentLanguage());
    QApplication::setWindowIcon(appIcon());
    // Closing the window leaves the downloads and the tray running.
    QApplication::setQuitOnLastWindowClosed(false);

    if (!instance.listen(&error)) {
        std::fprintf(stderr, "kesto: %s\n", error.c_str());
        return 1;
    }

    // Fonts and image readers load while the list does.
    Theme::warmUp();

    // Made before the model and freed after it: the model's workers are
    // joined by then, and a result posted later still is dropped by the
    // executor's shared state rather than run.
    auto executor = std::make_unique<QtExecutor>();
    LinuxDesktop desktop(QDBusConnection::sessionBus(), QDBusConnection::systemBus());
    DownloadManager::Services services;
    services.downloaders = std::make_shared<ItemDownloaderFactory>();
    AppModel model(*executor, desktop, nullptr, KestoSettings::load(), std::move(services), true);
    desktop.setAnswerHandler([&model](const DesktopServices::NotificationAnswer& answer) {
        model.handleNotification(answer);
    });

    // Its title and size are its own; the sheets open over it.
    SheetWiring sheets(model);
    MainWindow window(model, &sheets);
    sheets.attach(window);

    bool quitting = false;
    auto quitApp = [&] {
        if (quitting)
            return;
        quitting = true;
        // Undo windows close for good, then the list is on disk before the
        // process ends.
        model.undo().discardDetachedNow();
        model.manager().flush();
        model.crashWatch().cleanExit();
        QCoreApplication::quit();
    };
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, quitApp);
    auto raise = [&window] {
        if (window.isMinimized())
            window.showNormal();
        else
            window.show();
        window.raise();
        window.activateWindow();
    };
    desktop.setRaiseHandler(raise);
    desktop.setQuitHandler(quitApp);

    AppCommands::Hooks hooks;
    hooks.importList = [&] { ListIO::importList(model, &window); };
    hooks.exportList = [&] { ListIO::exportList(model, &window); };
    hooks.toggleDropBasket = [&] { sheets.toggleDropPanel(); };
    hooks.showSettings = [&] { sheets.openSettings(); };
    hooks.quit = quitApp;
    AppModel::ViewHooks viewHooks;
    viewHooks.startNotchProgress = [&] { NotchProgress::start(model); };
    viewHooks.toggleDropBasket = hooks.toggleDropBasket;
    viewHooks.formatBytes = [](int64_t count) { return Fmt::bytes(count); };
    model.setViewHooks(viewHooks);
    AppCommands::install(*window.menuBar(), model, hooks);

    TrayIcon tray(model, raise);
    TrayMenu trayMenu(model, tray.menu());
    desktop.setBadgeListener(
        [&tray](std::optional<int> count, std::optional<double>) { tray.setBadge(count); });

    if (!installSignalPipe()) {
        std::fputs("kesto: cannot watch for quit signals\n", stderr);
        return 1;
    }
    QSocketNotifier signals(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signals, &QSocketNotifier::activated, &app, [&] {
        unsigned char byte = 0;
        while (::read(g_signalPipe[0], &byte, 1) > 0) {
        }
        quitApp();
    });

    Scheduler scheduler(model);
    instance.setHandler([&](const std::string& line, SingleInstance::Reply reply) {
        const std::string word = line.substr(0, line.find(' '));
        if (word == "raise") {
            raise();
        } else if (word == "add" || word == "pause-all" || word == "resume-all" ||
                   word == "status") {
            AppIntents::perform(model, line, [reply](AppIntents::Answer answer) {
                reply(answer.code, answer.text);
            });
        } else {
            model.intake().handleIncoming(word == "open" ? std::string_view(line).substr(5)
                                                         : std::string_view(line));
        }
    });

    // Launch wiring once the loop runs; URLs of this start come after it, in
    // the order given.
    executor->post([&] {
        model.start();
        scheduler.start();
        for (const auto& text : arguments.urls)
            model.intake().handleIncoming(std::string_view(text));
    });
    if (!background)
        window.show();
    const int status = QApplication::exec();
    quitApp();
    return status;
}

}  // namespace kesto
