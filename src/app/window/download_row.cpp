/*
 * Turns a download item and its optional speed into the texts, colours and choices that a list row
 * shows; nothing here draws or changes the item. Many answers switch on the item's state, and a
 * running download is split further by whether it carries an error message. The three status texts
 * form a chain: the tiny one hands special cases to the short one, which hands them to the full
 * line, so just a plain running download has shorter forms. The item is held by reference and must
 * outlive the row object, while the speed is copied.
 */
#include "app/window/download_row.h"

#include <QString>
#include <cmath>

#include "app/kit/fmt.h"
#include "app/kit/theme.h"
#include "core/model/localization.h"
#include "core/support/file_extension.h"

namespace kesto {
namespace {

// Both written between parts and searched for by keepUnits(), so a localized text that spells the
// separator out has to use the same characters for its parts to be told apart.
constexpr const char* kDot = " · ";

}  // namespace

std::string DownloadRow::done() const {
    return Fmt::bytes(m_item.downloadedBytes());
}

std::string DownloadRow::total() const {
    return m_item.totalBytes ? Fmt::bytes(*m_item.totalBytes) : std::string("?");
}

// Seconds left at the current speed. Callers ask timeShown() first: it rules out a missing total,
// which would count as 0 here, and a speed of zero or close to it. With 6,000,000 bytes left at
// 2,000,000 bytes per second the result is 3.
double DownloadRow::remaining() const {
    const double left =
        static_cast<double>(m_item.totalBytes.value_or(0) - m_item.downloadedBytes());
    return left / speedValue();
}

// A missing speed counts as 0 and so hides the time as well. The bound is strict: at exactly 1
// byte per second no time is shown.
bool DownloadRow::timeShown() const {
    return m_item.totalBytes.has_value() && speedValue() > 1;
}

// Judged from the segments alone: four segments of which one is done give 3.
int DownloadRow::openConnections() const {
    int n = 0;
    for (const Segment& segment : m_item.segments) {
        if (!segment.done()) {
            ++n;
        }
    }
    return n;
}

// Splits the downloading state in two together with downloadingPlain(). In any other state both
// are false, even when an error message is set.
bool DownloadRow::downloadingWithMessage() const {
    return m_item.state == DownloadState::downloading && m_item.errorMessage.has_value();
}

bool DownloadRow::downloadingPlain() const {
    return m_item.state == DownloadState::downloading && !m_item.errorMessage.has_value();
}

std::string DownloadRow::statusLine() const {
    switch (m_item.state) {
        case DownloadState::queued:
            return L("Đang chờ lượt · %@ / %@", done(), total());
        case DownloadState::probing:
            return L("Đang hỏi máy chủ…");
        case DownloadState::downloading: {
            std::string line = done() + " / " + total() + kDot;
            // An error takes the place of speed, time and connection count; the byte counts stay
            // in front of it.
            if (const auto error = m_item.errorText()) {
                return line + *error;
            }
            line += Fmt::speed(speedValue());
            if (timeShown()) {
                // A zero remaining time has no text: no dangling separator.
                if (const std::string eta = Fmt::eta(remaining()); !eta.empty()) {
                    line += kDot + eta;
                }
            }
            // A single open connection is not worth a mention when the server accepts ranges, so
            // the count starts at 2. Without ranges the line says there is one connection and why.
            if (m_item.acceptsRanges) {
                if (const int n = openConnections(); n >= 2) {
                    line += L(" · %@ luồng", n);
                }
            } else {
                line += L(" · 1 luồng (máy chủ không cho chia)");
            }
            return line;
        }
        case DownloadState::paused:
            return L("Tạm dừng · %@ / %@", done(), total());
        case DownloadState::completed:
            return L("Xong · %@ · %@", total(),
                     m_item.completedAt ? Fmt::dateTime(*m_item.completedAt) : std::string());
        case DownloadState::failed:
            return m_item.errorText().value_or(L("Lỗi"));
        case DownloadState::needsNewLink:
            return L("Link hết hạn — đã tải %@, dán link mới để tải tiếp", done());
    }
    // The switch has no default, so a compiler that warns about unhandled enumerators can point
    // out a newly added state. This return covers a value outside the enum.
    return {};
}

// Leaves out the connections and rounds minutes up: 90 seconds become 2 minutes, as (90 + 59) / 60
// is 2, where the full line says 1 minute 30 seconds.
std::string DownloadRow::statusShort() const {
    if (!downloadingPlain()) {
        return statusLine();
    }
    std::string line = done() + " / " + total() + kDot + Fmt::speed(speedValue());
    if (timeShown()) {
        if (const std::string eta = Fmt::etaShort(remaining()); !eta.empty()) {
            line += kDot + eta;
        }
    }
    return line;
}

std::string DownloadRow::statusTiny() const {
    // The same test in statusShort() sends these cases on to statusLine(), so messages and resting
    // states read alike in all three lengths. A plain download drops its speed here and keeps
    // bytes and time.
    if (!downloadingPlain()) {
        return statusShort();
    }
    std::string line = done() + " / " + total();
    if (timeShown()) {
        if (const std::string eta = Fmt::etaShort(remaining()); !eta.empty()) {
            line += kDot + eta;
        }
    }
    return line;
}

bool DownloadRow::isMessage() const {
    return m_item.state == DownloadState::failed || m_item.state == DownloadState::needsNewLink ||
           downloadingWithMessage();
}

std::string DownloadRow::keepUnits(const std::string& text) {
    std::string out;
    // The 16 bytes are headroom, not a limit. In UTF-8 a replaced space grows from 1 byte to 2 and
    // a slash from 1 to 7; a longer result just reallocates.
    out.reserve(text.size() + 16);
    size_t from = 0;
    while (true) {
        // Separators are copied unchanged, so their ordinary spaces remain the places where a line
        // may break. "4 MB / 10 MB · 2 MB/s" splits into "4 MB / 10 MB" and "2 MB/s".
        const size_t cut = text.find(kDot, from);
        const std::string part =
            text.substr(from, cut == std::string::npos ? std::string::npos : cut - from);
        // Going byte by byte works for UTF-8: the bytes of a multi-byte character are 0x80 or
        // above and cannot equal a space or a slash.
        for (char c : part) {
            if (c == ' ') {
                out += "\u00A0";
            } else if (c == '/') {
                out += "\u2060/\u2060";
            } else {
                out += c;
            }
        }
        if (cut == std::string::npos) {
            break;
        }
        out += kDot;
        // The length is in bytes, like the offsets from find(): 4 in UTF-8, since the dot takes
        // two.
        from = cut + std::char_traits<char>::length(kDot);
    }
    return out;
}

QColor DownloadRow::statusColor(bool selected, const QPalette& palette) const {
    switch (m_item.state) {
        case DownloadState::failed:
        case DownloadState::needsNewLink:
            return selected ? Theme::badSel(palette) : Theme::bad();
        case DownloadState::completed:
            return selected ? Theme::goodSel(palette) : Theme::good();
        default:
            break;
    }
    // Comes after the switch because downloading falls to the default branch there; a running
    // download with a message gets amber instead of the ordinary text colour.
    if (downloadingWithMessage()) {
        return selected ? Theme::amberSel(palette) : Theme::amber();
    }
    return selected ? Theme::primary(palette) : Theme::secondary(palette);
}

DownloadRow::Bar DownloadRow::bar() const {
    // A failed download that received something keeps its bar to show how far it came. The answer
    // also decides whether percentage() gives a text.
    if (m_item.state == DownloadState::completed ||
        (m_item.state == DownloadState::failed && m_item.downloadedBytes() == 0)) {
        return Bar::none;
    }
    // Segments need a known, non-zero size to be placed along, and a single segment would say no
    // more than the plain bar.
    if (m_item.state == DownloadState::downloading && m_item.totalBytes &&
        *m_item.totalBytes >= 1 && m_item.segments.size() >= 2) {
        return Bar::segments;
    }
    return Bar::progress;
}

std::optional<double> DownloadRow::barValue() const {
    if (const auto progress = m_item.progress()) {
        return progress;
    }
    // Unmeasured work under way has no value and gets the moving stripe. Other states, such as
    // queued or paused, get an empty bar so that they do not look busy.
    if (m_item.state == DownloadState::probing || m_item.state == DownloadState::downloading) {
        return std::nullopt;
    }
    return 0.0;
}

QColor DownloadRow::barTint(const QPalette& palette) const {
    switch (m_item.state) {
        case DownloadState::queued:
        case DownloadState::paused:
            return Theme::secondary(palette);
        case DownloadState::failed:
        case DownloadState::needsNewLink:
            return Theme::bad();
        default:
            break;
    }
    return downloadingWithMessage() ? Theme::amber() : Theme::violet();
}

QColor DownloadRow::segmentTint() const {
    return m_item.errorMessage ? Theme::amber() : Theme::violet();
}

std::optional<std::string> DownloadRow::percentage() const {
    if (bar() == Bar::none) {
        return std::nullopt;
    }
    const auto progress = m_item.progress();
    if (!progress) {
        return std::nullopt;
    }
    // Rounded down so that 100% does not appear early: 0.999 gives "99%".
    return std::to_string(static_cast<int64_t>(std::floor(*progress * 100))) + "%";
}

QColor DownloadRow::percentageColor(bool selected, const QPalette& palette) const {
    if (m_item.state == DownloadState::downloading) {
        return selected ? Theme::primary(palette) : Theme::violet();
    }
    return Theme::secondary(palette);
}

DownloadRow::Action DownloadRow::action() const {
    switch (m_item.state) {
        case DownloadState::paused:
            return Action::resume;
        case DownloadState::completed:
            return Action::open;
        case DownloadState::failed:
            return Action::retry;
        case DownloadState::needsNewLink:
            return Action::newLink;
        // Queued, probing and downloading items can all be paused.
        default:
            return Action::pause;
    }
}

std::string DownloadRow::actionSymbol(Action action) {
    switch (action) {
        case Action::resume:
            return "play.fill";
        case Action::open:
            return "arrow.up.forward.app";
        case Action::retry:
            return "arrow.clockwise";
        case Action::newLink:
            // The row delegate draws this action as a button with the text of actionHelp(), so it
            // needs no symbol.
            return {};
        case Action::pause:
            return "pause.fill";
    }
    return {};
}

std::string DownloadRow::actionHelp(Action action) {
    switch (action) {
        case Action::resume:
            return L("Tiếp tục");
        case Action::open:
            return L("Mở tệp");
        case Action::retry:
            return L("Thử lại");
        case Action::newLink:
            return L("Lấy link mới");
        case Action::pause:
            return L("Tạm dừng");
    }
    return {};
}

std::optional<QColor> DownloadRow::actionTint(Action action) {
    switch (action) {
        case Action::resume:
            return Theme::violet();
        case Action::open:
            return Theme::good();
        case Action::retry:
            return Theme::bad();
        case Action::newLink:
            return Theme::amber();
        case Action::pause:
            return std::nullopt;
    }
    return std::nullopt;
}

// The order of the result is fixed here. A paused item that can be previewed gives prioritize,
// preview, copyLink, remove; a failed one without preview gives just the last two.
std::vector<DownloadRow::Tool> DownloadRow::tools(bool canPreview) const {
    std::vector<Tool> out;
    if (m_item.state == DownloadState::queued || m_item.state == DownloadState::paused) {
        out.push_back(Tool::prioritize);
    } else if (m_item.state == DownloadState::completed) {
        out.push_back(Tool::reveal);
    }
    if (canPreview) {
        out.push_back(Tool::preview);
    }
    out.push_back(Tool::copyLink);
    out.push_back(Tool::remove);
    return out;
}

std::string DownloadRow::toolSymbol(Tool tool) {
    switch (tool) {
        case Tool::prioritize:
            return "arrow.up.to.line";
        case Tool::reveal:
            return "folder";
        case Tool::preview:
            return "play.rectangle";
        case Tool::copyLink:
            return "link";
        case Tool::remove:
            return "trash";
    }
    return {};
}

std::string DownloadRow::toolHelp(Tool tool) {
    switch (tool) {
        case Tool::prioritize:
            return L("Tải ngay (ưu tiên)");
        case Tool::reveal:
            return L("Hiện trong thư mục");
        case Tool::preview:
            return L("Xem khi đang tải");
        case Tool::copyLink:
            return L("Chép link");
        case Tool::remove:
            return L("Xoá khỏi danh sách");
    }
    return {};
}

std::string DownloadRow::host() const {
    return std::string(m_item.sourcePage ? m_item.sourcePage->host() : m_item.url.host());
}

std::string DownloadRow::spokenDescription() const {
    std::string out;
    // Skipping empty parts keeps a missing percentage from leaving two commas in a row.
    auto add = [&out](const std::string& part) {
        if (!part.empty()) {
            out += out.empty() ? part : ", " + part;
        }
    };
    // A running download's line holds only figures, a failed one's only its
    // message.
    if (m_item.state == DownloadState::downloading) {
        add(L("Đang tải"));
    } else if (m_item.state == DownloadState::failed && m_item.errorText()) {
        // Without an error text statusLine() already falls back to this same word, and adding it
        // here would have it spoken twice.
        add(L("Lỗi"));
    }
    add(statusLine());
    add(percentage().value_or(std::string()));
    add(host());
    return out;
}

std::string DownloadRow::badgeText() const {
    const std::string_view extension = fileExtension(m_item.fileName);
    // The length is passed because a string_view need not end in a null. Upper-casing goes through
    // QString so that letters beyond ASCII are handled too.
    return QString::fromUtf8(extension.data(), static_cast<qsizetype>(extension.size()))
        .toUpper()
        .toStdString();
}

}  // namespace kesto
