/*
 * Moves link lists between text files and the app in both directions. An import runs from the file
 * panel through `readList`, which checks size and encoding, and `LinkList::parse` to `sheetText`,
 * whose result goes to the add sheet as a request. An export takes the manager's items, has
 * `LinkList` turn them into text and writes that to the chosen file. Nothing is kept between
 * calls, and failures end as error toasts.
 */
#include "app/sheets/list_io.h"

#include <QString>
#include <QStringList>

#include "app/model/app_model.h"
#include "app/model/interface_state.h"
#include "app/model/model_parts.h"
#include "app/model/toasts.h"
#include "app/sheets/file_panels.h"
#include "core/engine/download_manager.h"
#include "core/intake/link_list.h"
#include "core/model/localization.h"
#include "core/support/atomic_file.h"
#include "core/support/unicode.h"

namespace kesto {

namespace {

QStringList textFilters() {
    return {QString::fromStdString(L("Tệp văn bản")) + " (*.txt *.text *.list)",
            QString::fromStdString(L("Mọi tệp")) + " (*)"};
}

// Everything after the authority: a bracketed IPv6 host stays as written.
std::string escapeBrackets(const std::string& link) {
    size_t from = 0;
    if (const size_t scheme = link.find("://"); scheme != std::string::npos) {
        from = link.find('/', scheme + 3);
        // A link may go from its host straight to a query or fragment, which can hold brackets
        // too.
        if (from == std::string::npos) {
            from = link.find_first_of("?#", scheme + 3);
        }
        if (from == std::string::npos) {
            return link;
        }
    }
    std::string escaped = link.substr(0, from);
    for (size_t i = from; i < link.size(); ++i) {
        if (link[i] == '[') {
            escaped += "%5B";
        } else if (link[i] == ']') {
            escaped += "%5D";
        } else {
            escaped += link[i];
        }
    }
    return escaped;
}

}  // namespace

std::expected<std::string, std::string> ListIO::readList(const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    auto read = readFile(file, maxListBytes);
    if (!read) {
        // Told apart from other read errors so that the message can name the limit, which repeats
        // `maxListBytes`: change both together.
        if (read.error() == std::errc::file_too_large) {
            return std::unexpected(L("Tệp %@ quá lớn — danh sách link tối đa 16 MiB.", name));
        }
        return std::unexpected(L("Không đọc được tệp %@: %@", name, read.error().message()));
    }
    std::string text = std::move(*read);
    if (!unicode::isValidUtf8(text)) {
        return std::unexpected(L("Tệp %@ không phải văn bản UTF-8.", name));
    }
    // Some editors start UTF-8 files with a byte-order mark.
    if (text.starts_with("\xEF\xBB\xBF")) {
        // Left in, the mark's three bytes would stand in front of the first link.
        text.erase(0, 3);
    }
    return text;
}

std::string ListIO::sheetText(const std::vector<Url>& links) {
    std::string text;
    for (size_t i = 0; i < links.size(); ++i) {
        // The break goes between links, so the text doesn't end in one and no links give an empty
        // text.
        if (i > 0) {
            text += '\n';
        }
        text += escapeBrackets(links[i].string());
    }
    return text;
}

void ListIO::importList(const ModelParts& parts, FilePanels& panels, QWidget* parent) {
    const auto file = panels.openFile(parent, QString::fromStdString(L("Nhập")), textFilters());
    if (!file) {
        return;
    }
    const auto text = readList(*file);
    if (!text) {
        parts.toasts.say(Toast::Kind::error, text.error());
        return;
    }
    const std::vector<Url> links = LinkList::parse(*text);
    if (links.empty()) {
        parts.toasts.say(Toast::Kind::error, L("Tệp không có link nào."));
        return;
    }
    // Counted once links are found, so a cancelled panel, an unreadable file or an empty list adds
    // nothing to the count.
    parts.model.count(UsageEvent::addImport);
    parts.ui.setAddSheet(InterfaceState::AddRequest{Uuid::make(), sheetText(links), false});
}

void ListIO::exportList(const ModelParts& parts, FilePanels& panels, QWidget* parent) {
    const auto file =
        panels.saveFile(parent, QString::fromStdString(L("danh-sach-tai") + ".txt"), textFilters());
    if (!file) {
        return;
    }
    const auto& items = parts.manager.items();
    const std::string text = LinkList::exportLinks(items);
    if (auto written = writeFileAtomically(*file, text); !written) {
        parts.toasts.say(Toast::Kind::error, L("Không lưu được: %@", written.error().message()));
        return;
    }
    parts.toasts.say(Toast::Kind::ok, L("Đã xuất %@ link.", items.size()));
}

}  // namespace kesto
