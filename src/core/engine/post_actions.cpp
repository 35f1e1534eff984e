#include "core/engine/post_actions.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "core/model/file_names.h"
#include "core/model/localization.h"
#include "core/support/file_extension.h"
#include "core/support/unicode.h"
#include "core/support/uuid.h"

namespace kesto::PostActions {
namespace {

namespace fs = std::filesystem;

constexpr const char* appleMetadata = "__MACOSX";

Error systemError(int code) {
    return Error{code, std::strerror(code)};
}

// The unpacking error the user sees for anything wrong inside the archive.
Error unpackError(int code) {
    return Error{code == 0 ? 1 : code, L("Tệp nén hỏng hoặc có mật khẩu.")};
}

// A write that fails for want of room is the disk's fault, not the archive's.
Error writeError(int code) {
    if (code == ENOSPC || code == EDQUOT || code == EFBIG)
        return systemError(code);
    return unpackError(code);
}

struct ReadDeleter {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(struct archive* a) const { archive_write_free(a); }
};

// Moves without ever replacing what is at the target.
bool moveNoReplace(const fs::path& from, const fs::path& to) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

// The path components of an entry name, or none when the name would leave the
// destination: absolute, with a ".." component, or empty.
std::optional<std::vector<std::string>> safeComponents(std::string_view name) {
    if (name.empty() || name.front() == '/')
        return std::nullopt;
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string_view::npos)
            slash = name.size();
        const std::string_view part = name.substr(start, slash - start);
        if (part == "..")
            return std::nullopt;
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
        start = slash + 1;
    }
    if (parts.empty())
        return std::nullopt;
    return parts;
}

// Everything this extraction created inside the destination, so that a failed
// run removes its own files one by one and never anything else.
class Created {
  public:
    explicit Created(fs::path root) : m_root(std::move(root)) {}
    void add(const std::vector<std::string>& parts) {
        fs::path path = m_root;
        for (const auto& part : parts) {
            path /= part;
            m_paths.push_back(path.string());
        }
    }
    void removeAll() const {
        std::vector<std::string> paths = m_paths;
        std::sort(paths.begin(), paths.end());
        paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
        // Longer paths first: children go before their folders.
        std::stable_sort(paths.begin(), paths.end(),
                         [](const auto& a, const auto& b) { return a.size() > b.size(); });
        for (const auto& path : paths) {
            struct stat info {};
            if (::lstat(path.c_str(), &info) != 0)
                continue;
            if (S_ISDIR(info.st_mode))
                ::rmdir(path.c_str());
            else
                ::unlink(path.c_str());
        }
    }

  private:
    fs::path m_root;
    std::vector<std::string> m_paths;
};

// Creates the destination with a plain mkdir so that a folder which appeared
// after the name was chosen is never reused; the next free name is taken.
std::expected<fs::path, Error> makeDestination(const fs::path& archive) {
    const fs::path folder = archive.parent_path().empty() ? fs::path(".") : archive.parent_path();
    const std::string file = archive.filename().string();
    std::string base(withoutFileExtension(file));
    if (base.empty())
        base = file;
    std::set<std::string> taken;
    // Each collision adds a name, so the candidates move on; a folder where
    // this many names keep appearing is not worth fighting over.
    for (int attempt = 0; attempt < 64; ++attempt) {
        const std::string name = FileNames::unique(base, folder, taken);
        const fs::path candidate = folder / name;
        if (::mkdir(candidate.c_str(), 0755) == 0)
            return candidate;
        if (errno != EEXIST)
            return std::unexpected(systemError(errno));
        taken.insert(name);
    }
    return std::unexpected(systemError(EEXIST));
}

// Unpacks every entry into `destination`, which must be a canonical path (no
// symbolic link in it) so that libarchive's symlink check can cover the whole
// path it writes to.
std::expected<void, Error> unpack(const fs::path& archivePath, const fs::path& destination,
                                  Created& created, const std::stop_token& stop) {
    std::unique_ptr<struct archive, ReadDeleter> in(archive_read_new());
    std::unique_ptr<struct archive, WriteDeleter> out(archive_write_disk_new());
    if (!in || !out)
        return std::unexpected(systemError(ENOMEM));
    archive_read_support_format_zip(in.get());
    // Absolute names are refused before the destination is put in front, so
    // the remaining checks are libarchive's: no "..", no writing through a
    // symbolic link. Owners, permissions, ACLs and attributes stay the user's.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS);

    // What the archive may expand to: the room on the destination's volume
    // when it starts. A small archive can unpack to far more than any disk
    // holds; it stops, and is cleaned up, before it fills the disk.
    struct statvfs volume {};
    if (::statvfs(destination.c_str(), &volume) != 0)
        return std::unexpected(systemError(errno));
    const uint64_t room = uint64_t(volume.f_bavail) * uint64_t(volume.f_frsize);
    uint64_t written = 0;

    if (archive_read_open_filename(in.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
        const int code = archive_errno(in.get());
        // A missing or unreadable archive is a file error, not a damaged one.
        if (code == ENOENT || code == EACCES || code == EISDIR)
            return std::unexpected(systemError(code));
        return std::unexpected(unpackError(code));
    }

    for (;;) {
        if (stop.stop_requested())
            return std::unexpected(systemError(ECANCELED));
        struct archive_entry* entry = nullptr;
        const int status = archive_read_next_header(in.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status < ARCHIVE_WARN)
            return std::unexpected(unpackError(archive_errno(in.get())));

        const char* rawName = archive_entry_pathname(entry);
        const auto parts = safeComponents(rawName ? rawName : "");
        if (!parts)
            return std::unexpected(unpackError(EPERM));
        if (parts->front() == appleMetadata)
            continue;
        // A hard link names another path that would have to be checked too;
        // ZIP archives have no use for them.
        if (archive_entry_hardlink(entry))
            return std::unexpected(unpackError(EPERM));

        fs::path target = destination;
        for (const auto& part : *parts)
            target /= part;
        archive_entry_set_pathname(entry, target.c_str());
        // Recorded before writing: libarchive may create parent folders even
        // when the entry itself is then refused.
        created.add(*parts);
        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
            return std::unexpected(unpackError(archive_errno(out.get())));

        for (;;) {
            if (stop.stop_requested())
                return std::unexpected(systemError(ECANCELED));
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            const int read = archive_read_data_block(in.get(), &block, &size, &offset);
            if (read == ARCHIVE_EOF)
                break;
            if (read < ARCHIVE_WARN)
                return std::unexpected(unpackError(archive_errno(in.get())));
            if (size > room - written)
                return std::unexpected(systemError(ENOSPC));
            written += size;
            if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
                return std::unexpected(writeError(archive_errno(out.get())));
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
            return std::unexpected(unpackError(archive_errno(out.get())));
    }
    if (archive_write_close(out.get()) < ARCHIVE_WARN)
        return std::unexpected(unpackError(archive_errno(out.get())));
    return {};
}

// Gives the destination the content of its one single folder, through a
// hidden temporary name beside it. Nothing is rolled back on failure.
std::expected<void, Error> flattenSingleFolder(const fs::path& destination) {
    std::vector<fs::path> entries;
    std::error_code error;
    for (fs::directory_iterator it(destination, error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().filename() != appleMetadata)
            entries.push_back(it->path());
        if (entries.size() > 1)
            return {};
    }
    if (entries.size() != 1)
        return {};
    struct stat info {};
    if (::lstat(entries.front().c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return {};

    const fs::path temporary = destination.parent_path() / (".kesto-" + Uuid::make().string());
    if (!moveNoReplace(entries.front(), temporary))
        return std::unexpected(systemError(errno));
    if (::rmdir(destination.c_str()) != 0)
        return std::unexpected(systemError(errno));
    if (!moveNoReplace(temporary, destination))
        return std::unexpected(systemError(errno));
    return {};
}

}  // namespace

const std::set<std::string>& archives() {
    static const std::set<std::string> extensions{"zip"};
    return extensions;
}

bool canExtract(const std::filesystem::path& file) {
    const std::string extension(fileExtension(file.filename().string()));
    return !extension.empty() && archives().contains(unicode::lowercased(extension));
}

ExtractResult extractNow(const std::filesystem::path& archive, std::stop_token stop) {
    auto made = makeDestination(archive);
    if (!made)
        return std::unexpected(made.error());
    const fs::path destination = *made;

    std::error_code error;
    const fs::path canonical = fs::canonical(destination, error);
    Created created(error ? destination : canonical);
    auto unpacked = error ? std::expected<void, Error>(std::unexpected(systemError(error.value())))
                          : unpack(archive, canonical, created, stop);
    if (!unpacked) {
        // Only what this run wrote goes, then the folder if that left it
        // empty: never a recursive delete of something a user may have
        // put there.
        created.removeAll();
        ::rmdir(destination.c_str());
        return std::unexpected(unpacked.error());
    }
    if (auto flattened = flattenSingleFolder(destination); !flattened)
        return std::unexpected(flattened.error());
    return destination;
}

}  // namespace kesto::PostActions
