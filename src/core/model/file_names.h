#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kesto {

// The rules every place that names a download shares. Stateless apart from
// a cache of the system's MIME data; safe on any thread. Nothing here creates
// or changes files.
namespace FileNames {

// The name used when nothing usable is left of a name.
inline constexpr std::string_view fallbackName = "tep-tai-ve";

// A safe file name from a server, a link or the user: no "/", ":" or control
// characters, no blanks or dots at the ends, never empty, and short enough
// for Linux (at most 240 UTF-8 bytes, so the partial file's ".kesto" and
// leading dot still fit in 255).
std::string sanitize(std::string_view name);

// Whether a name read back from a stored file (the list, a note) can only
// name a file inside its folder: not empty, "." or "..", and without "/",
// NUL or control characters. sanitize() never makes a name that fails this.
bool isPlain(std::string_view name);

// The usual extension (without the dot) of a MIME type; parameters, case and
// blanks around it do not matter.
std::optional<std::string> extensionFor(const std::optional<std::string>& mime);

// `name`, or the first free "base (n).ext" when a file of that name exists in
// `folder` or the name is in `extraTaken`. A copy number already in the name
// is replaced rather than nested.
std::string unique(const std::string& name, const std::filesystem::path& folder,
                   const std::set<std::string>& extraTaken = {});
// The same, asking `extraTaken` about each name tried.
std::string unique(const std::string& name, const std::filesystem::path& folder,
                   const std::function<bool(const std::string&)>& extraTaken);

// Extensions by MIME type, read from the system's shared MIME data.
class MimeTable {
  public:
    // "weight:type:*.ext[:flags]" lines, highest weight first, as
    // update-mime-database writes them; the first plain glob of a type wins.
    void addGlobs2(std::string_view text);
    // "type ext ext…" lines; the first extension of a type wins.
    void addMimeTypes(std::string_view text);
    // "alias canonical" lines.
    void addAliases(std::string_view text);

    std::optional<std::string> extensionFor(const std::string& type) const;
    bool empty() const { return m_extensions.empty(); }

    // Built once from the user's and the system's MIME folders and
    // /etc/mime.types.
    static const MimeTable& system();

  private:
    std::unordered_map<std::string, std::string> m_extensions;
    std::unordered_map<std::string, std::string> m_aliases;
};

}  // namespace FileNames

}  // namespace kesto
