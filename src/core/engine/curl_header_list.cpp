/*
 * Vets request headers and builds the linked list that libcurl sends. set() does not call
 * isAllowedRequestHeader(), so callers with outside headers must ask it first. Entries gather in a
 * map until applyTo() turns them into a list. libcurl keeps only a pointer to that list, so the
 * HeaderList must outlive the transfer.
 */
#include "core/engine/curl_header_list.h"

#include <curl/curl.h>

#include "core/support/unicode.h"

namespace kesto::curl {

namespace {

// Spelled out instead of using isalnum(), whose answer depends on the locale; bytes above 0x7F are
// refused.
bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

}  // namespace

bool isAllowedRequestHeader(std::string_view name, std::string_view value) {
    if (name.empty()) {
        return false;
    }
    for (char c : name) {
        if (!isTokenChar(c)) {
            return false;
        }
    }
    // CR or LF could start a further header line, and NUL would cut the line short at c_str() in
    // applyTo().
    for (char c : value) {
        if (c == '\r' || c == '\n' || c == '\0') {
            return false;
        }
    }
    static constexpr std::string_view kReserved[] = {
        "host",
        "content-length",
        "transfer-encoding",
        "connection",
        "range",
        "if-range",
        "if-match",
        "if-none-match",
        "if-modified-since",
        "if-unmodified-since",
        "expect",
        "te",
        "upgrade",
        "keep-alive",
        "trailer",
        "proxy-connection",
    };
    // The reserved names must stay in lower case, as they are compared with the lowered name.
    const std::string key = unicode::lowercased(name);
    for (std::string_view reserved : kReserved) {
        if (key == reserved) {
            return false;
        }
    }
    return true;
}

HeaderList::~HeaderList() {
    freeList();
}

void HeaderList::set(std::string_view name, std::string_view value) {
    m_entries[unicode::lowercased(name)] = {std::string(name), std::string(value)};
}

void HeaderList::applyTo(void* easy) {
    // Frees the list an earlier call handed out, so one object serves one handle at a time.
    freeList();
    curl_slist* list = nullptr;
    for (const auto& [key, entry] : m_entries) {
        // "Name;" is libcurl's way of sending a header with an empty value.
        const std::string line =
            entry.second.empty() ? entry.first + ";" : entry.first + ": " + entry.second;
        // A failed append returns null and leaves the old list intact; assigning straight to list
        // would lose it.
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown == nullptr) {
            break;
        }
        list = grown;
    }
    m_list = list;
    // With no entries this passes null, which restores libcurl's default headers.
    curl_easy_setopt(static_cast<CURL*>(easy), CURLOPT_HTTPHEADER, list);
}

void HeaderList::freeList() {
    if (m_list != nullptr) {
        curl_slist_free_all(static_cast<curl_slist*>(m_list));
        m_list = nullptr;
    }
}

}  // namespace kesto::curl
