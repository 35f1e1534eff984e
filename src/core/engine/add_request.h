#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/support/url.h"

namespace kesto {

class LinkProber;

// One link to add and how to add it: everything DownloadManager::add is
// given besides where to report, each field named, each default what a plain
// pasted link gets. A batch of links (a paste, a browser request, the site
// grabber's picks) is a list of these. A plain value, for the main thread.
struct AddRequest {
    Url url = {};
    // Sent with the probe and with every request of the download.
    std::map<std::string, std::string> headers = {};
    // The page the link was found on.
    std::optional<Url> sourcePage = {};
    // The name the user chose; else the server's suggestion.
    std::optional<std::string> fileName = {};
    // The folder the user chose; else the download folder, sorted by the
    // file's kind when the settings say so.
    std::optional<std::filesystem::path> directory = {};
    // Added even when the list or the disk has the link or its file already.
    bool force = false;
    // Probed through this (a batch's own view of the network in front of the
    // manager's); else through the manager's prober.
    std::shared_ptr<LinkProber> prober = {};
};

}  // namespace kesto
