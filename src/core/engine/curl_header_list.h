#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

// The request headers of a libcurl request. CURL* handles travel as void* so
// that no header needs curl.h.
namespace kesto::curl {

// Whether a caller-supplied header may be sent as is: the name must be an
// HTTP token and the value free of CR, LF and NUL; framing and conditional
// headers (Host, Content-Length, Range, If-*...) are reserved for Kesto.
bool isAllowedRequestHeader(std::string_view name, std::string_view value);

// Owns a curl_slist of request headers. Later additions of a name replace
// earlier ones, ignoring case; "Name:" with no value removes libcurl's own.
class HeaderList {
  public:
    HeaderList() = default;
    ~HeaderList();
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;

    void set(std::string_view name, std::string_view value);
    const std::map<std::string, std::pair<std::string, std::string>>& entries() const {
        return m_entries;
    }
    // Builds the list and hands it to CURLOPT_HTTPHEADER; the list lives as
    // long as this object.
    void applyTo(void* easy);

  private:
    void freeList();

    // Keyed by the lower-case name; holds the name as written and the value.
    std::map<std::string, std::pair<std::string, std::string>> m_entries;
    void* m_list = nullptr;
};

}  // namespace kesto::curl
