#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/model/download_item.h"
#include "core/support/url.h"

// Plain-text link lists: one link per line, "#" starts a comment line.
namespace kesto::LinkList {

// The web (http/https) links of the text in line order, duplicates kept. Lines
// break at LF, CR, CRLF, VT, FF, NEL, LS and PS.
std::vector<Url> parse(std::string_view text);

// The links one per line, each followed by a line feed ("\n" for none).
std::string exportLinks(const std::vector<Url>& links);
// The items' links in the order given.
std::string exportLinks(const std::vector<DownloadItem>& items);

}  // namespace kesto::LinkList
