/*
 * Looks up one header on a libcurl handle and returns its own copy, keeping an absent header apart
 * from one with an empty value.
 */
#include "core/engine/curl_response_header.h"

#include <curl/curl.h>

namespace kesto::curl {

std::optional<std::string> responseHeader(void* easy, const char* name) {
    curl_header* header = nullptr;
    if (curl_easy_header(static_cast<CURL*>(easy), name, 0, CURLH_HEADER, -1, &header) !=
            CURLHE_OK ||
        header == nullptr) {
        return std::nullopt;
    }
    return std::string(header->value != nullptr ? header->value : "");
}

}  // namespace kesto::curl
