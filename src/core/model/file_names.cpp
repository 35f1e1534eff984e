/*
 * Cleans the names downloads are stored under, finds one not yet taken in a folder, and maps MIME
 * types to extensions. Cleaning works on code points, while cutting goes by whole user-perceived
 * characters against a byte limit. A type is looked up in the fixed list of common types first,
 * then in a table of the system's MIME data, built on the first lookup that gets that far and
 * constant afterwards. Precedence in that table comes from reading order alone, because the first
 * entry for a type stays.
 */
#include "core/model/file_names.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/support/ascii.h"
#include "core/support/atomic_file.h"
#include "core/support/file_extension.h"
#include "core/support/paths.h"
#include "core/support/unicode.h"
#include "core/support/uuid.h"

namespace kesto::FileNames {

namespace fs = std::filesystem;

namespace {

// Leaves 15 bytes below the 255 limit; " (9999)" takes 7, a leading dot 1 and ".kesto" 6, 14
// together.
constexpr size_t kMaxNameBytes = 240;
// What Linux file systems take for one name.
constexpr size_t kMaxFileNameBytes = 255;
// Counts user-perceived characters, not bytes, and applies only once a name is over the byte
// limit: 230 ASCII letters stay as they are, 300 are cut to 200.
constexpr size_t kCutCharacters = 200;
// MIME data files are small; anything larger is not what it claims to be.
constexpr size_t kMaxMimeFileBytes = 8 << 20;

// Everyday types first, so the common answers do not depend on what the
// system's MIME data happens to prefer.
constexpr std::pair<std::string_view, std::string_view> kCommonTypes[] = {
    {"application/octet-stream", "bin"},
    {"binary/octet-stream", "bin"},
    {"text/plain", "txt"},
    {"video/mp4", "mp4"},
    {"video/quicktime", "mov"},
    {"video/x-matroska", "mkv"},
    {"video/webm", "webm"},
    {"video/x-msvideo", "avi"},
    {"video/x-m4v", "m4v"},
    {"video/x-flv", "flv"},
    {"video/x-ms-wmv", "wmv"},
    {"video/mp2t", "ts"},
    {"video/mpeg", "mpg"},
    {"video/3gpp", "3gp"},
    {"audio/mpeg", "mp3"},
    {"audio/mp3", "mp3"},
    {"audio/mp4", "m4a"},
    {"audio/x-m4a", "m4a"},
    {"audio/aac", "aac"},
    {"audio/flac", "flac"},
    {"audio/x-flac", "flac"},
    {"audio/wav", "wav"},
    {"audio/x-wav", "wav"},
    {"audio/ogg", "ogg"},
    {"audio/opus", "opus"},
    {"audio/aiff", "aiff"},
    {"audio/x-aiff", "aiff"},
    {"image/jpeg", "jpeg"},
    {"image/png", "png"},
    {"image/gif", "gif"},
    {"image/webp", "webp"},
    {"image/heic", "heic"},
    {"image/avif", "avif"},
    {"image/svg+xml", "svg"},
    {"image/bmp", "bmp"},
    {"image/tiff", "tiff"},
    {"image/x-icon", "ico"},
    {"application/pdf", "pdf"},
    {"application/zip", "zip"},
    {"application/x-zip-compressed", "zip"},
    {"application/vnd.rar", "rar"},
    {"application/x-rar-compressed", "rar"},
    {"application/x-7z-compressed", "7z"},
    {"application/x-tar", "tar"},
    {"application/gzip", "gz"},
    {"application/x-gzip", "gz"},
    {"application/x-bzip2", "bz2"},
    {"application/x-xz", "xz"},
    {"application/x-apple-diskimage", "dmg"},
    {"application/vnd.android.package-archive", "apk"},
    {"application/x-msdownload", "exe"},
    {"application/x-msi", "msi"},
    {"application/x-iso9660-image", "iso"},
    {"application/epub+zip", "epub"},
    {"application/msword", "doc"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
    {"application/vnd.ms-excel", "xls"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
    {"application/vnd.ms-powerpoint", "ppt"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
    {"application/rtf", "rtf"},
    {"text/csv", "csv"},
    {"text/html", "html"},
    {"text/css", "css"},
    {"text/javascript", "js"},
    {"application/javascript", "js"},
    {"application/json", "json"},
    {"application/xml", "xml"},
    {"text/xml", "xml"},
};

// An extension from MIME data, or one kept through a cut, is part of a file
// name: only plain characters, no separators, no leading or trailing dot.
bool plainExtension(std::string_view ext) {
    // The size limit also bounds what sanitize() sets aside for the extension: with 16 bytes and
    // the dot taken, 223 of the 240 remain for the base. A dot inside is fine, so "tar.gz" passes.
    if (ext.empty() || ext.size() > 16 || ext.front() == '.' || ext.back() == '.')
        return false;
    for (char c : ext) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '_' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

// Hands `fn` each line that is neither empty nor a "#" comment, without its line ending, whether
// "\n" or "\r\n". The views point into `text`, so `fn` must copy what it keeps.
template <typename Fn>
void forEachLine(std::string_view text, Fn fn) {
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!line.empty() && line.front() != '#')
            fn(line);
        // The last line may lack a newline; it has been handled by now, and there is nothing after
        // it to step over.
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
}

// Runs of blanks count as one separator and blanks at the ends yield no field, so callers can rely
// on each field being non-empty. The fields are views into `line`.
std::vector<std::string_view> splitBlanks(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && ascii::isBlank(line[i]))
            ++i;
        const size_t start = i;
        while (i < line.size() && !ascii::isBlank(line[i]))
            ++i;
        if (i > start)
            out.push_back(line.substr(start, i - start));
    }
    return out;
}

bool existsAt(const fs::path& path) {
    std::error_code ec;
    // A dangling link still occupies the name.
    return fs::exists(fs::symlink_status(path, ec));
}

std::pair<std::string, std::string> splitExtension(std::string_view name) {
    return {std::string(withoutFileExtension(name)), std::string(fileExtension(name))};
}

// Finds " (n)" at the end of a base, n of one to four ASCII digits; the
// position of the blank and n.
std::optional<std::pair<size_t, int>> copyNumber(std::string_view base) {
    // The shortest match is " (1)", four characters, which leaves an empty base; unique() checks
    // for that.
    if (base.size() < 4 || base.back() != ')')
        return std::nullopt;
    size_t i = base.size() - 1;
    size_t digits = 0;
    int n = 0;
    int scale = 1;
    // Reads the digits from right to left, so each is worth ten times the one before. For "film
    // (12)" it adds 2, then 10, stops at the "(" and returns position 4 and the number 12.
    while (i > 0 && base[i - 1] >= '0' && base[i - 1] <= '9') {
        --i;
        // Four digits cover every number unique() hands out and keep `n` far from overflowing.
        if (++digits > 4)
            return std::nullopt;
        n += (base[i] - '0') * scale;
        scale *= 10;
    }
    if (digits == 0 || i < 2 || base[i - 1] != '(' || base[i - 2] != ' ')
        return std::nullopt;
    return std::pair<size_t, int>{i - 2, n};
}

// Without an extension no dot is added, so a second "README" becomes "README (2)" rather than
// ending in a dot.
std::string joinName(const std::string& base, const std::string& ext) {
    return ext.empty() ? base : base + "." + ext;
}

// Characters a name never keeps: the path separators, every control
// character (C0, DEL, C1, the Unicode line and paragraph separators), which
// would cut a path short in the C calls or drive a terminal that lists the
// folder, and the bidirectional controls, which make a name read otherwise
// than it is ("invoice<RLO>fdp.exe" shows as "invoiceexe.pdf").
bool unsafe(char32_t c) {
    return c == U'/' || c == U':' || c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 ||
           c == 0x2029 || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Shared by sanitize() and cutToFit(), so that both agree on what may not end a name.
bool trimmable(char32_t c) {
    return c == U'.' || unicode::isWhitespace(c);
}

// `text` cut to its first 200 user-perceived characters and then to whole
// characters within `maxBytes`, without dots or blanks at its end; empty
// when not one character fits.
std::string cutToFit(std::string_view text, size_t maxBytes) {
    auto clusters = unicode::graphemes(text);
    if (clusters.size() > kCutCharacters)
        clusters.resize(kCutCharacters);
    // Two hundred Vietnamese or CJK characters can still be 600 bytes.
    size_t bytes = 0;
    for (auto cluster : clusters)
        bytes += cluster.size();
    // Drops whole characters from the end, so neither a UTF-8 sequence nor a combined character is
    // split. With 236 bytes allowed, 200 characters of 3 bytes shrink to 78, which take 234.
    while (!clusters.empty() && bytes > maxBytes) {
        bytes -= clusters.back().size();
        clusters.pop_back();
    }
    // The cut may end the name on dots or blanks, which sanitize() trims:
    // trimmed again, sanitising twice changes nothing.
    while (!clusters.empty() && trimmable(unicode::toUtf32(clusters.back()).back())) {
        bytes -= clusters.back().size();
        clusters.pop_back();
    }
    // `bytes` is the total length of the clusters still kept, which form the start of `text`, so
    // one copy of that prefix gives the result.
    return std::string(text.substr(0, bytes));
}

}  // namespace

std::string sanitize(std::string_view name) {
    std::u32string text = unicode::toUtf32(name);
    // Replacing comes before trimming: a line break at the end turns into "-" and stays, whereas a
    // plain blank there is trimmed. "a/b. " becomes "a-b".
    for (char32_t& c : text) {
        if (unsafe(c))
            c = U'-';
    }
    size_t start = 0;
    size_t end = text.size();
    while (start < end && trimmable(text[start]))
        ++start;
    while (end > start && trimmable(text[end - 1]))
        --end;
    // Names made only of dots and blanks, "." and ".." among them, end up here, as does an empty
    // one.
    if (start == end)
        return std::string(fallbackName);
    std::string result = unicode::toUtf8(std::u32string_view(text).substr(start, end - start));
    if (result.size() <= kMaxNameBytes)
        return result;

    // What makes a file open in the right program survives the cut.
    const std::string_view extension = fileExtension(result);
    // The extension and its dot are taken off the budget first: "mp4" leaves 236 bytes for the
    // base. If the extension is missing or not plain, or no base is left, the name is cut as a
    // whole below.
    if (plainExtension(extension)) {
        const std::string base =
            cutToFit(withoutFileExtension(result), kMaxNameBytes - 1 - extension.size());
        if (!base.empty())
            return base + "." + std::string(extension);
    }
    std::string whole = cutToFit(result, kMaxNameBytes);
    return whole.empty() ? std::string(fallbackName) : whole;
}

bool isPlain(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.size() > kMaxFileNameBytes) {
        return false;
    }
    // Bytes from 0x80 up pass, so UTF-8 names are plain. This is looser than sanitize(): "a:b"
    // passes here, though sanitize() would turn it into "a-b".
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '/' || byte < 0x20 || byte == 0x7F;
    });
}

bool readBack(std::string& name) {
    if (isPlain(name))
        return false;
    name = sanitize(name);
    return true;
}

std::optional<std::string> extensionFor(const std::optional<std::string>& mime) {
    if (!mime)
        return std::nullopt;
    std::string_view first;
    // Takes the first non-empty piece between semicolons: "text/html; charset=utf-8" gives
    // "text/html", and so does ";text/html". A piece holding only blanks ends the search too and
    // leads to no extension.
    for (std::string_view rest = *mime; !rest.empty();) {
        const size_t semicolon = rest.find(';');
        first = rest.substr(0, semicolon);
        if (!first.empty())
            break;
        if (semicolon == std::string_view::npos)
            break;
        rest.remove_prefix(semicolon + 1);
    }
    const std::string trimmed = unicode::trimHorizontalSpace(first);
    if (trimmed.empty())
        return std::nullopt;
    // Both the list below and the table's keys are in lower case and compared exactly, so the type
    // has to be lowered before either lookup.
    const std::string type = unicode::lowercased(trimmed);
    for (const auto& [known, ext] : kCommonTypes) {
        if (known == type)
            return std::string(ext);
    }
    // Only types outside the common list get here, so the system's MIME files are not read until
    // the first such type turns up.
    return MimeTable::system().extensionFor(type);
}

std::string unique(const std::string& name, const fs::path& folder,
                   const std::set<std::string>& extraTaken) {
    // The lambda converts to std::function but not to a set, so this calls the overload below and
    // not itself.
    return unique(name, folder,
                  [&](const std::string& candidate) { return extraTaken.contains(candidate); });
}

std::string unique(const std::string& name, const fs::path& folder,
                   const std::function<bool(const std::string&)>& extraTaken) {
    auto taken = [&](const std::string& candidate) {
        // The caller's check comes first, so the disk is asked only about names it does not
        // already rule out.
        return extraTaken(candidate) || existsAt(folder / candidate);
    };
    if (!taken(name))
        return name;

    auto [base, ext] = splitExtension(name);
    // Numbering starts at 2, so "(1)" counts as part of the name. The number is dropped only when
    // the name without it is taken as well: "a (3).txt" beside "a.txt" tries "a (2).txt" next,
    // while "Film (1999).mkv" on its own keeps its year and becomes "Film (1999) (2).mkv".
    if (auto copy = copyNumber(base); copy && copy->second >= 2) {
        const std::string stripped = base.substr(0, copy->first);
        if (!stripped.empty() && taken(joinName(stripped, ext)))
            base = stripped;
    }
    for (int i = 2; i <= 9999; ++i) {
        const std::string candidate = joinName(base + " (" + std::to_string(i) + ")", ext);
        if (!taken(candidate))
            return candidate;
    }
    // With all numbers from 2 to 9999 taken, a fresh UUID replaces the base; the extension stays.
    return joinName(Uuid::make().string(), ext);
}

void MimeTable::addGlobs2(std::string_view text) {
    forEachLine(text, [&](std::string_view line) {
        // weight:type:glob[:flags]
        const size_t a = line.find(':');
        if (a == std::string_view::npos)
            return;
        const size_t b = line.find(':', a + 1);
        if (b == std::string_view::npos)
            return;
        // In "50:video/mp4:*.mp4" the colons are at 2 and 12, so the type is the 9 characters from
        // position 3. Cutting the glob at its next colon drops the flags.
        const std::string_view type = line.substr(a + 1, b - a - 1);
        std::string_view glob = line.substr(b + 1);
        glob = glob.substr(0, glob.find(':'));
        if (type.empty() || !glob.starts_with("*."))
            return;
        const std::string_view ext = glob.substr(2);
        // A glob with wildcards or brackets after "*." is skipped without claiming the type, so a
        // later line can still supply its extension.
        if (!plainExtension(ext))
            return;
        m_extensions.try_emplace(unicode::lowercased(type), ext);
    });
}

void MimeTable::addMimeTypes(std::string_view text) {
    forEachLine(text, [&](std::string_view line) {
        const auto fields = splitBlanks(line);
        // Many lines in such files name a type without an extension; they have one field and add
        // nothing.
        if (fields.size() < 2 || fields[0].find('/') == std::string_view::npos)
            return;
        if (!plainExtension(fields[1]))
            return;
        m_extensions.try_emplace(unicode::lowercased(fields[0]), fields[1]);
    });
}

void MimeTable::addAliases(std::string_view text) {
    forEachLine(text, [&](std::string_view line) {
        const auto fields = splitBlanks(line);
        if (fields.size() != 2)
            return;
        m_aliases.try_emplace(unicode::lowercased(fields[0]), unicode::lowercased(fields[1]));
    });
}

// Expects `type` in lower case, as the keys are. The type's own entry wins over its alias, and an
// alias is followed one step only, not through a chain.
std::optional<std::string> MimeTable::extensionFor(const std::string& type) const {
    if (auto it = m_extensions.find(type); it != m_extensions.end())
        return it->second;
    if (auto alias = m_aliases.find(type); alias != m_aliases.end()) {
        if (auto it = m_extensions.find(alias->second); it != m_extensions.end()) {
            return it->second;
        }
    }
    return std::nullopt;
}

const MimeTable& MimeTable::system() {
    // The language runs this initialiser once even when threads arrive together; later changes to
    // the MIME files are not seen by this process.
    static const MimeTable table = [] {
        MimeTable t;
        // The user's own data first, then XDG_DATA_DIRS in order.
        std::vector<fs::path> folders{paths::dataHome() / "mime"};
        const char* dirs = std::getenv("XDG_DATA_DIRS");
        std::string_view list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
        while (!list.empty()) {
            const size_t colon = list.find(':');
            const fs::path dir(std::string(list.substr(0, colon)));
            // Relative entries are ignored, and so are the empty ones that "::" leaves.
            if (dir.is_absolute())
                folders.push_back(dir / "mime");
            if (colon == std::string_view::npos)
                break;
            list.remove_prefix(colon + 1);
        }
        // Folders earlier in the list win, since a later entry for the same type or alias is not
        // stored. A file that cannot be read is simply passed over.
        for (const auto& folder : folders) {
            if (auto text = readFile(folder / "globs2", kMaxMimeFileBytes))
                t.addGlobs2(*text);
            if (auto text = readFile(folder / "aliases", kMaxMimeFileBytes))
                t.addAliases(*text);
        }
        // Read last, so it only fills in types that no globs2 file gave an extension.
        if (auto text = readFile("/etc/mime.types", kMaxMimeFileBytes))
            t.addMimeTypes(*text);
        return t;
    }();
    return table;
}

}  // namespace kesto::FileNames
