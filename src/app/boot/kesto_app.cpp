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

#include "app/base/app_identity.h"
#include "app/boot/app_commands.h"
#include "app/boot/command_line.h"
#include "app/boot/qt_translations.h"
#include "app/boot/sheet_wiring.h"
#include "app/boot/tray_icon.h"
#include "app/kit/fmt.h"
#include "app/kit/theme.h"
#include "app/model/app_intents.h"
#include "app/model/app_model.h"
#include "app/model/diagnostic_log.h"
#include "app/model/intake.h"
#include "app/model/linux_desktop.h"
#include "app/model/model_parts.h"
#include "app/model/qt_executor.h"
#include "app/model/scheduler.h"
#include "app/model/single_instance.h"
#include "app/model/undo.h"
#include "app/sheets/tray_menu.h"
#include "app/window/main_window.h"
#include "app/window/notch_progress.h"
#include "app/window/preview_window.h"
#include "core/engine/download_manager.h"
#include "core/engine/item_downloader.h"
#include "core/intake/app_wake.h"
#include "core/intake/hand_over.h"
#include "core/model/crash_watch.h"
#include "core/model/item_store.h"
#include "core/model/localization.h"
#include "core/support/background_work.h"
#include "core/support/log.h"

namespace kesto {

namespace fs = std::filesystem;

namespace {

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
    // First, so that the verbs, the core and the window all log alike.
    DiagnosticLog::install();
    const CommandLine::Arguments arguments = CommandLine::parse(argc, argv);
    if (arguments.help) {
        CommandLine::printUsage(stdout);
        return CommandLine::done;
    }
    if (arguments.usageError) {
        std::fprintf(stderr, "kesto: %s\n", arguments.usageError->c_str());
        CommandLine::printUsage(stderr);
        return CommandLine::usage;
    }
    if (arguments.refusal) {
        CommandLine::report(arguments, L("Tải link"), *arguments.refusal, true);
        return CommandLine::refused;
    }
    if (arguments.verb)
        return CommandLine::runVerb(arguments);

    // Made first and so gone last: no window, timer or listener of this
    // process outlives it.
    std::optional<QApplication> app;
    SingleInstance instance(AppWake::socketPath());
    std::string error;
    switch (instance.lock(&error)) {
        case SingleInstance::LockResult::held:
            return CommandLine::forward(arguments);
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

    // Before anything can find this instance: a quit signal that comes
    // while it starts waits in the pipe until the loop runs, rather than
    // ending the process by the signal's default action.
    if (!installSignalPipe()) {
        std::fputs("kesto: cannot watch for quit signals\n", stderr);
        return 1;
    }

    app.emplace(argc, argv);
    AppIdentity::apply();
    QtTranslations::install(currentLanguage());
    QApplication::setWindowIcon(appIcon());
    // Closing the window leaves the downloads and the tray running.
    QApplication::setQuitOnLastWindowClosed(false);

    if (!instance.listen(&error)) {
        std::fprintf(stderr, "kesto: %s\n", error.c_str());
        return 1;
    }

    // Made before the model and freed after it: the model's workers are
    // joined by then, and a result posted later still is dropped by the
    // executor's shared state rather than run.
    auto executor = std::make_unique<QtExecutor>();
    // Its threads post to the executor and its hand-backs reach everything
    // below: made between them, it joins its threads before either goes.
    BackgroundWork work(*executor);
    // Fonts and image readers load while the list does.
    BackgroundWork::Task warming = work.run([](BackgroundWork::Job&) { Theme::warmUp(); }, [] {});
    LinuxDesktop desktop(QDBusConnection::sessionBus(), QDBusConnection::systemBus());
    DownloadManager::Services services;
    // Site logins are looked up on the pool, off the transfer loop.
    services.downloaders = std::make_shared<ItemDownloaderFactory>(DownloaderTuning{}, &work);
    AppModel model(*executor, work, desktop, nullptr, KestoSettings::load(), std::move(services),
                   true);

    // Its title and size are its own; the sheets open over it.
    // Each view is handed the parts it reads and acts through.
    const ModelParts parts = model.parts();
    SheetWiring sheets(model);
    MainWindow window(parts, &sheets);
    sheets.attach(window);

    // Started by the model's launch wiring; its window and timer go before
    // the model, the executor and the application.
    std::unique_ptr<NotchProgress> notch;

    bool quitting = false;
    bool unsaved = false;
    auto quitApp = [&] {
        if (quitting)
            return;
        quitting = true;
        // Undo windows close for good, then the list is on disk before the
        // process ends.
        model.undo().discardDetachedNow();
        model.manager().flush();
        // Nothing is lost without a word: a list that could not be written
        // is said on the way out, and the exit status says it too.
        if (const auto& failed = model.manager().saveError()) {
            unsaved = true;
            KESTO_LOG(store, error, *failed);
        }
        model.crashWatch().cleanExit();
        QCoreApplication::quit();
    };
    QObject::connect(&*app, &QCoreApplication::aboutToQuit, &*app, quitApp);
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

    AppModel::ViewHooks viewHooks;
    viewHooks.startNotchProgress = [&] {
        if (!notch)
            notch = std::make_unique<NotchProgress>(parts);
    };
    viewHooks.toggleDropBasket = [&] { sheets.toggleDropPanel(); };
    viewHooks.formatBytes = [](int64_t count) { return Fmt::bytes(count); };
    model.setViewHooks(viewHooks);
    AppCommands::install(*window.menuBar(), model, sheets, window, quitApp);

    TrayIcon tray(model, raise);
    TrayMenu trayMenu(parts, tray.menu());
    desktop.setBadgeListener(
        [&tray](std::optional<int> count, std::optional<double>) { tray.setBadge(count); });

    QSocketNotifier signals(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signals, &QSocketNotifier::activated, &*app, [&] {
        unsigned char byte = 0;
        while (::read(g_signalPipe[0], &byte, 1) > 0) {
        }
        quitApp();
    });

    Scheduler scheduler(model);
    instance.setHandler([&](const HandOver::Request& request, SingleInstance::Reply reply) {
        if (request.command == "raise") {
            reply(HandOver::done, "");
            raise();
        } else if (request.command == "quit") {
            reply(HandOver::done, "");
            // After the answer has gone out; the caller waits for the lock.
            executor->post(quitApp);
        } else if (request.command == "open") {
            // Answered once the link is in the saved list, not once it is
            // probed: the sender need not wait for the network.
            model.intake().handleIncoming(std::string_view(*request.argument),
                                          [reply](std::optional<std::string> unread) {
                                              if (unread)
                                                  reply(HandOver::failed, *unread);
                                              else
                                                  reply(HandOver::done, "");
                                          });
        } else {
            AppIntents::perform(
                model, request.command, request.argument.value_or(""),
                [reply](AppIntents::Answer answer) { reply(answer.code, answer.text); });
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
    // The preview player is made on demand and has no owner of its own: it
    // goes here, before the parts and the application it plays under.
    delete PreviewWindow::window();
    // Hashing, unpacking and crawls are asked to stop; a quit waits for them
    // only so long.
    if (!work.shutdown(std::chrono::seconds(3)))
        KESTO_LOG(queue, warning, "background work still running at quit");
    return unsaved && status == 0 ? 1 : status;
}

}  // namespace kesto
