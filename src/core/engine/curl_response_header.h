#pragma once

#include <optional>
#include <string>

// Reading the response of a finished libcurl request. CURL* handles travel as
// void* so that no header needs curl.h.
namespace kesto::curl {

// The value of a header of the last response (after redirects), by
// curl_easy_header; absent when the response did not carry it.
std::optional<std::string> responseHeader(void* easy, const char* name);

}  // namespace kesto::curl
