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

// The one rule every name of a download passes, whatever gave it (the user,
// a server, a link, an extension added from one of those or from the type,
// a rename): no "/", ":", control characters or bidirectional controls (each
// becomes "-"), no blanks or dots at the ends, never empty, and short enough
// for Linux: at most 240 UTF-8 bytes, so that a copy number " (9999)", the
// partial file's leading dot and ".kesto" still fit in 255. A longer name is
// cut by whole characters, keeping its extension when that is a plain one
// (up to 16 ASCII letters, digits, "-", "+" or "_"). Sanitising twice
// changes nothing.
std::string sanitize(std::string_view name);

// Whether a name read back from a stored file (the list, a note) can only
// name a file inside its folder: not empty, "." or "..", without "/", NUL or
// control characters, and no longer than a file name can be (255 bytes).
// sanitize() never makes a name that fails this.
bool isPlain(std::string_view name);

// A name read back from a stored list or handed back by an undo: left as it
// is when plain (an earlier build may have stored a name this one would
// clean, and its file is on disk under it), else replaced by what sanitize()
// makes of it. Whether it was replaced.
bool readBack(std::string& name);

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
