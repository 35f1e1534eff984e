/*
 * Decides what becomes of a link in two steps, one before any request and one after the server has
 * answered. enter() looks at the scheme, then at the list, then at the link's extension, and
 * returns a refusal, a position in the list, or a name and folder to probe with. probed() fills
 * the listed item from the answer and settles its name, category and folder in that order, since
 * each rests on the one before. Neither step changes the list: the caller acts on the returned
 * kind, and must do so before positions in the list shift.
 */
#include "core/engine/add_admission.h"

#include <sys/stat.h>

#include "core/engine/item_list.h"
#include "core/model/file_category.h"
#include "core/model/file_names.h"
#include "core/model/localization.h"
#include "core/model/transfer_error.h"
#include "core/support/file_extension.h"
#include "core/support/unicode.h"

namespace kesto {

namespace fs = std::filesystem;

namespace {

// HLS and DASH links lead to a playlist or manifest that names media segments, so saving one would
// not give the video itself. Lowercasing makes "M3U8" count like "m3u8".
bool isStreamingExtension(const Url& url) {
    const std::string extension = unicode::lowercased(url.pathExtension());
    return extension == "m3u8" || extension == "mpd";
}

std::string streamRefusal() {
    return L("Đây là luồng phát trực tuyến, không phải tệp — Mirelund không tải.");
}

}  // namespace

AddAdmission::Entry AddAdmission::enter(const AddRequest& request, const ItemList& list,
                                        const KestoSettings& settings) {
    const Url& url = request.url;
    if (!url.isHttp() || url.host().empty()) {
        return {.kind = Entry::Kind::refused, .message = L("Chỉ tải được link http/https.")};
    }
    // Both loops below walk these positions: the first looks for an item that has not failed, the
    // second for a failed one to take up. A forced request skips the first loop but still goes
    // through the second.
    const std::vector<size_t> sameLink = list.positionsOf(url);
    if (settings.skipDuplicates && !request.force) {
        for (const size_t position : sameLink) {
            const DownloadItem& item = list[position];
            // Failed items are passed over here, so a live or finished item wins even when a
            // failed one stands earlier: with a failed item at 2 and a completed one at 5, the
            // answer is a duplicate at 5.
            if (item.state != DownloadState::failed) {
                return {.kind = Entry::Kind::duplicate,
                        .position = position,
                        .message = item.state == DownloadState::completed
                                       ? L("Tệp này đã tải xong trước đó: %@", item.fileName)
                                       : L("Link này đang có trong danh sách: %@", item.fileName)};
            }
        }
    }
    // A request that names a folder takes up a failed item only from that same folder; otherwise
    // the file would end up somewhere other than asked. Without a folder, the first failed item
    // will do, wherever it was being saved.
    for (const size_t position : sameLink) {
        const DownloadItem& item = list[position];
        if (item.state != DownloadState::failed ||
            (request.directory && item.directory != *request.directory)) {
            continue;
        }
        return {.kind = item.totalBytes ? Entry::Kind::resume : Entry::Kind::startOver,
                .position = position};
    }
    // Tested after the list, so a link that is already listed gets the answer about its item
    // rather than this refusal.
    if (isStreamingExtension(url)) {
        return {.kind = Entry::Kind::refused, .message = streamRefusal()};
    }
    // A chosen name comes from a page, a list or a hand-over as often as
    // from the user: it is cleaned like the link's.
    return {.kind = Entry::Kind::probe,
            .name = FileNames::sanitize(request.fileName.value_or(url.lastPathComponent())),
            .folder = request.directory ? *request.directory : settings.downloadFolder};
}

AddAdmission::Disk AddAdmission::realDisk() {
    return {
        .fileSize = [](const fs::path& path) -> std::optional<int64_t> {
            // One look at the file per added link, on the main thread.
            struct stat st {};
            // stat follows symbolic links, so a link to a regular file counts with its target's
            // size. A folder, a missing file or an unreadable path gives none, which probed() does
            // not take for a duplicate.
            if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                return std::nullopt;
            }
            return static_cast<int64_t>(st.st_size);
        },
        .categoryFolder = [](FileCategory category,
                             const fs::path& base) { return category.folder(base); },
    };
}

// The item is taken by value and comes back only with failed and accepted; for refused and
// duplicate the returned item is a blank default.
AddAdmission::Probed AddAdmission::probed(const AddRequest& request, DownloadItem item,
                                          const LinkProber::Outcome& outcome,
                                          const KestoSettings& settings, bool networkUp,
                                          const Disk& disk) {
    const Url& url = request.url;
    if (!outcome) {
        const TransferError& error = outcome.error();
        const std::string message = describeError(error, std::string(url.host()));
        // For a URL-loading error that is not permanent, cannotFindHost with the network up leaves
        // networkFailure false, while the same error with the network down sets it.
        const bool lookupFailure =
            error.is(UrlError::cannotFindHost) || error.is(UrlError::dnsLookupFailed);
        item.state = DownloadState::failed;
        item.errorMessage = message;
        // A host not found while the network is up is a wrong link, not a
        // network failure to resume later.
        item.networkFailure = error.domain == TransferError::Domain::urlLoading &&
                              !isPermanentLinkError(error) && (!lookupFailure || !networkUp);
        return {.kind = Probed::Kind::failed, .item = std::move(item), .message = message};
    }
    const ProbeResult& probe = outcome->result;
    const std::string mime = unicode::lowercased(probe.mime.value_or(""));
    // Searches within the type because servers spell it in several ways:
    // "application/vnd.apple.mpegurl" and "application/x-mpegURL" both match once lowercased. This
    // catches streams whose link had no telling extension.
    if (mime.find("mpegurl") != std::string::npos || mime.find("dash+xml") != std::string::npos) {
        return {.kind = Probed::Kind::refused, .message = streamRefusal()};
    }
    item.headers = outcome->headers;
    item.totalBytes = probe.totalBytes;
    item.acceptsRanges = probe.acceptsRanges;
    item.etag = probe.etag;
    item.mime = probe.mime;
    if (!request.fileName) {
        item.fileName = probe.suggestedName;
    }
    // Sources are tried from the server's suggested name to the link to the MIME type, and the
    // first that gives an extension wins. A chosen name "report" with the suggestion "file.pdf"
    // becomes "report.pdf"; if none has one, the name stays bare.
    if (fileExtension(item.fileName).empty()) {
        std::string extension(fileExtension(probe.suggestedName));
        if (extension.empty()) {
            extension = url.pathExtension();
        }
        if (extension.empty()) {
            extension = FileNames::extensionFor(probe.mime).value_or("");
        }
        if (!extension.empty()) {
            item.fileName += "." + extension;
        }
    }
    // The extension taken from the link is whatever its last segment decodes
    // to: the name is cleaned and cut again as a whole, so that the list never
    // holds a name it cannot read back nor one the disk refuses.
    item.fileName = FileNames::sanitize(item.fileName);
    // Must follow the final cleaning, because the category is read from the name, and the folder
    // below from the category. A folder given in the request is kept as it is.
    item.category = FileCategory::from(item.fileName, probe.mime);
    if (settings.sortIntoFolders && !request.directory) {
        item.directory = disk.categoryFolder(item.category, settings.downloadFolder);
    }
    // Comes last because it needs the final folder and name. An item of unknown size cannot be
    // compared and passes.
    if (settings.skipDuplicates && !request.force && item.totalBytes &&
        disk.fileSize(item.directory / item.fileName) == item.totalBytes) {
        return {.kind = Probed::Kind::duplicate,
                .message = L("Máy đã có tệp “%@” cùng dung lượng — không tải lại.", item.fileName)};
    }
    item.state = DownloadState::queued;
    return {.kind = Probed::Kind::accepted, .item = std::move(item)};
}

}  // namespace kesto
