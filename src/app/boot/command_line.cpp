#include "app/boot/command_line.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QString>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

#include "app/model/linux_desktop.h"
#include "app/model/single_instance.h"
#include "core/intake/app_wake.h"
#include "core/intake/hand_over.h"
#include "core/model/localization.h"

namespace kesto::CommandLine {

namespace fs = std::filesystem;

namespace {

bool isVerb(const std::string& word) {
    return word == "add" || word == "pause-all" || word == "resume-all" || word == "status" ||
           word == "quit";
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

// A word such as "pause" or "stauts": a mistyped verb, unless a file of
// that name is there to be opened.
bool looksLikeCommand(const std::string& word) {
    if (word.empty())
        return false;
    for (const char c : word) {
        if (!((c >= 'a' && c <= 'z') || c == '-'))
            return false;
    }
    std::error_code ec;
    return !fs::exists(word, ec);
}

// The options Qt's application object reads for itself (with "-" or "--"),
// and whether the word after one is its value. Everything else that looks
// like an option is a mistake to report, not a reason to start the window.
struct QtOption {
    std::string_view name;
    bool takesValue;
};
constexpr QtOption kQtOptions[] = {
    {"platform", true},
    {"platformpluginpath", true},
    {"platformtheme", true},
    {"plugin", true},
    {"qwindowgeometry", true},
    {"geometry", true},
    {"qwindowtitle", true},
    {"title", true},
    {"qwindowicon", true},
    {"icon", true},
    {"session", true},
    {"display", true},
    {"name", true},
    {"visual", true},
    {"style", true},
    {"stylesheet", true},
    {"reverse", false},
    {"testability", false},
    {"nograb", false},
    {"dograb", false},
    {"sync", false},
    {"widgetcount", false},
};

// Whether `argument` is one of Qt's options; `takesValue` says whether the
// next word belongs to it.
bool isQtOption(std::string_view argument, bool* takesValue) {
    std::string_view name = argument.substr(argument.starts_with("--") ? 2 : 1);
    *takesValue = false;
    if (name.starts_with("qmljsdebugger="))
        return true;
    const size_t equals = name.find('=');
    const bool joined = equals != std::string_view::npos;
    if (joined)
        name = name.substr(0, equals);
    for (const QtOption& option : kQtOptions) {
        if (option.name != name)
            continue;
        if (joined && !option.takesValue)
            return false;
        *takesValue = option.takesValue && !joined;
        return true;
    }
    return false;
}

std::string controlCharacterRefusal() {
    return L("Link có ký tự điều khiển (như dấu xuống dòng) — không nhận.");
}

std::string verbTitle(const std::string& verb) {
    if (verb == "add")
        return L("Tải link");
    if (verb == "pause-all")
        return L("Dừng mọi lượt tải");
    if (verb == "resume-all")
        return L("Tiếp tục mọi lượt tải");
    if (verb == "quit")
        return L("Thoát Mirelund");
    return L("Tình trạng tải");
}

std::string failureText(HandOver::Failure failure) {
    switch (failure) {
        case HandOver::Failure::notUnderstood:
            return L(
                "Bản Mirelund đang chạy là bản cũ, không hiểu yêu cầu này — hãy thoát nó rồi "
                "thử lại.");
        case HandOver::Failure::noListener:
        case HandOver::Failure::noAnswer:
        case HandOver::Failure::timedOut:
            break;
    }
    return L("Mirelund không trả lời.");
}

fs::path selfPath() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path("kesto") : self;
}

void notify(const std::string& title, const std::string& text) {
    // D-Bus wants an application object; this process has none yet.
    static int argc = 1;
    static char name[] = "kesto";
    static char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    // Only the session bus is needed: pass it for both.
    const QDBusConnection bus = QDBusConnection::sessionBus();
    LinuxDesktop desktop(bus, bus);
    desktop.postNow(title, text);
}

}  // namespace

Arguments parse(int argc, char** argv) {
    Arguments parsed;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--background")
            parsed.background = true;
        else if (option == "--notify")
            parsed.notify = true;
        else
            break;
    }
    if (i < argc && isVerb(argv[i])) {
        parsed.verb = argv[i];
        if (*parsed.verb == "add") {
            if (i + 2 != argc) {
                parsed.usageError = L("Lệnh “add” cần đúng một link.");
                return parsed;
            }
            parsed.verbArgument = argv[i + 1];
            // What the application would refuse is refused here, before any
            // instance is started for it.
            if (HandOver::hasControlCharacter(parsed.verbArgument))
                parsed.refusal = controlCharacterRefusal();
        } else if (i + 1 != argc) {
            parsed.usageError = L("Lệnh “%@” không nhận thêm gì.", *parsed.verb);
        }
        return parsed;
    }
    bool first = true;
    for (; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--background") {
            parsed.background = true;
        } else if (argument == "--notify") {
            parsed.notify = true;
        } else if (argument == "--help" || argument == "-h") {
            parsed.help = true;
        } else if (argument.starts_with("-") && argument != "-") {
            // Options of Qt's own (-platform, -style ...) are its to read,
            // and so is the value after one.
            bool takesValue = false;
            if (!isQtOption(argument, &takesValue)) {
                parsed.usageError = L("Tuỳ chọn không rõ: %@", argument);
                return parsed;
            }
            if (takesValue && i + 1 < argc)
                ++i;
        } else if (hasScheme(argument)) {
            if (HandOver::hasControlCharacter(argument))
                parsed.refusal = controlCharacterRefusal();
            parsed.urls.push_back(argument);
        } else if (first && looksLikeCommand(argument)) {
            parsed.usageError = L("Lệnh không rõ: %@", argument);
            return parsed;
        } else {
            // A file handed over by a file manager or a shell: made absolute
            // here, as the running instance has another working folder.
            std::error_code ec;
            const fs::path absolute = fs::absolute(argument, ec);
            parsed.urls.push_back(QUrl::fromLocalFile(QString::fromStdString(absolute.string()))
                                      .toString()
                                      .toStdString());
        }
        first = false;
    }
    return parsed;
}

void printUsage(std::FILE* to) {
    std::fputs(L("Cách dùng: kesto [--background] [LINK|TỆP...]\n"
                 "           kesto [--notify] add LINK | pause-all | resume-all | status | quit\n"
                 "\n"
                 "--notify hiện cả câu trả lời thành thông báo trên màn hình.\n"
                 "Mã thoát: 0 xong, 1 lỗi hoặc không có trả lời, 2 đã có trong danh sách,\n"
                 "64 dùng sai lệnh, 65 link bị từ chối (quá dài, hoặc có ký tự điều khiển).\n")
                   .c_str(),
               to);
}

void report(const Arguments& arguments, const std::string& title, const std::string& text,
            bool error) {
    if (error)
        std::fprintf(stderr, "kesto: %s\n", text.c_str());
    else
        std::printf("%s\n", text.c_str());
    std::fflush(error ? stderr : stdout);
    if (arguments.notify)
        notify(title, text);
}

namespace {

// How long each verb waits for the running application's answer; the
// README gives the same bounds. Adding waits for the link's probe, which
// has its own time-outs; the other verbs are answered at once by an
// application that is well, and one that is not must not keep a launcher's
// action waiting.
std::chrono::seconds answerBound(const std::string& verb) {
    return verb == "add" ? std::chrono::seconds(120) : std::chrono::seconds(10);
}
// An instance started for a verb, or one that holds the lock and is still
// starting, has this long to listen.
constexpr auto kStartBound = std::chrono::seconds(20);
// The list is saved and the process ends within this after it has heard.
constexpr auto kQuitBound = std::chrono::seconds(30);
constexpr auto kRetry = std::chrono::milliseconds(100);

fs::path lockPath(const fs::path& socket) {
    return socket.parent_path() / "app.lock";
}

// Whether the instance that held the lock beside the socket has ended. The
// lock is the kernel's, so it goes with the process: a process id read from
// the file could by now name another program.
bool instanceEnded(const fs::path& socket) {
    const int fd = ::open(lockPath(socket).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    const bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// The process id of the instance holding the lock when it is stopped (by a
// signal or a debugger): it cannot answer until it is let go on, however
// long one waits.
std::optional<long> stoppedHolder(const fs::path& socket) {
    std::ifstream in(lockPath(socket));
    long pid = 0;
    if (!(in >> pid) || pid <= 0 || instanceEnded(socket))
        return std::nullopt;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state follows the command name, which may itself hold ") ".
    const size_t close = line.rfind(") ");
    if (close == std::string::npos || close + 2 >= line.size())
        return std::nullopt;
    const char state = line[close + 2];
    if (state != 'T' && state != 't')
        return std::nullopt;
    return pid;
}

std::string stoppedText(long pid) {
    return L("Mirelund không trả lời.") + " " +
           L("Tiến trình %@ của nó đang bị tạm dừng (SIGSTOP); cho chạy tiếp bằng “kill -CONT "
             "%@”.",
             std::to_string(pid), std::to_string(pid));
}

// Hands the requests to the instance holding the lock, starting one first
// when none does. Only the lock tells whether one runs: a caller that
// cannot get through to a busy instance must not start a second one.
std::expected<std::vector<HandOver::Answer>, HandOver::Failure> reach(
    const fs::path& socket, const std::vector<HandOver::Request>& requests,
    std::chrono::milliseconds timeout, bool startOne, std::vector<HandOver::Answer>* before) {
    if (startOne && instanceEnded(socket))
        AppWake::launchDetached(selfPath(), std::vector<std::string>{"--background"});
    // Until it listens (it may be starting) or the time runs out.
    const auto until = std::chrono::steady_clock::now() + kStartBound;
    for (;;) {
        auto answers = HandOver::exchange(socket, requests, timeout, before);
        if (answers || answers.error() != HandOver::Failure::noListener ||
            std::chrono::steady_clock::now() >= until)
            return answers;
        std::this_thread::sleep_for(kRetry);
    }
}

// Asks the running instance to quit as File ▸ Quit does, and waits (bounded)
// until it has saved its list and ended. Starts nothing.
int quitRunning(const Arguments& arguments) {
    const fs::path socket = AppWake::socketPath();
    const std::string title = verbTitle("quit");
    if (instanceEnded(socket)) {
        report(arguments, title, L("Mirelund không chạy."), false);
        return Exit::done;
    }
    if (const auto pid = stoppedHolder(socket)) {
        report(arguments, title, stoppedText(*pid), true);
        return Exit::failed;
    }
    const auto answers = reach(socket, {HandOver::Request{"quit", std::nullopt}},
                               answerBound("quit"), false, nullptr);
    // An instance that ends right after its answer may close before the
    // answer is read: only what happens to the lock tells. One that let the
    // time run out, or never listened, has not heard.
    if (!answers && answers.error() != HandOver::Failure::noAnswer && !instanceEnded(socket)) {
        report(arguments, title, failureText(answers.error()), true);
        return Exit::failed;
    }
    const auto until = std::chrono::steady_clock::now() + kQuitBound;
    while (!instanceEnded(socket) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!instanceEnded(socket)) {
        report(arguments, title, L("Mirelund chưa thoát sau 30 giây."), true);
        return Exit::failed;
    }
    report(arguments, title, L("Đã thoát Mirelund."), false);
    return Exit::done;
}

}  // namespace

int runVerb(const Arguments& arguments) {
    if (*arguments.verb == "quit")
        return quitRunning(arguments);
    const fs::path socket = AppWake::socketPath();
    const std::string title = verbTitle(*arguments.verb);
    if (const auto pid = stoppedHolder(socket)) {
        report(arguments, title, stoppedText(*pid), true);
        return Exit::failed;
    }
    HandOver::Request request{*arguments.verb, std::nullopt};
    if (*arguments.verb == "add")
        request.argument = arguments.verbArgument;
    auto answers = reach(socket, {request}, answerBound(*arguments.verb), true, nullptr);
    if (!answers) {
        report(arguments, title, failureText(answers.error()), true);
        return Exit::failed;
    }
    const HandOver::Answer& answer = answers->front();
    switch (answer.code) {
        case HandOver::done:
        case HandOver::failed:
        case HandOver::duplicate:
            report(arguments, title, answer.text, false);
            return answer.code;
        case HandOver::refused:
            report(arguments, title, answer.text, true);
            return Exit::refused;
        default:
            report(arguments, title, answer.text, true);
            return Exit::failed;
    }
}

int forward(const Arguments& arguments) {
    std::vector<HandOver::Request> requests;
    for (const auto& url : arguments.urls)
        requests.push_back({"open", url});
    if (requests.empty() && !arguments.background)
        requests.push_back({"raise", std::nullopt});
    if (requests.empty())
        return Exit::done;
    const fs::path socket = AppWake::socketPath();
    const std::string title = L("Tải link");
    if (const auto pid = stoppedHolder(socket)) {
        report(arguments, title, stoppedText(*pid), true);
        return Exit::failed;
    }
    // The time allowed runs from the last answer: a long hand-over is slow,
    // not silent.
    std::vector<HandOver::Answer> got;
    auto answers = reach(socket, requests, std::chrono::seconds(10), false, &got);
    int status = Exit::done;
    for (const HandOver::Answer& answer : answers ? *answers : got) {
        if (answer.code == HandOver::done)
            continue;
        report(arguments, title, answer.text, true);
        if (status == Exit::done)
            status = answer.code == HandOver::refused ? Exit::refused : Exit::failed;
    }
    if (!answers) {
        // Those answered are the application's for good; the caller learns
        // where to go on from.
        const auto taken = std::count_if(got.begin(), got.end(), [](const HandOver::Answer& a) {
            return a.code == HandOver::done;
        });
        std::string text = failureText(answers.error());
        if (requests.size() > 1 || !got.empty())
            text += " " + L("Đã nhận %@ trong %@ link.", static_cast<int>(taken),
                            static_cast<int>(arguments.urls.size()));
        report(arguments, title, text, true);
        return Exit::failed;
    }
    return status;
}

}  // namespace kesto::CommandLine
