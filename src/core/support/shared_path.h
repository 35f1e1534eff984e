#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace kesto {

// A folder that many items share, held once: copying it copies a pointer.
// A list of 100,000 items in one folder otherwise holds (and, when read,
// allocates) the same path 100,000 times over, its parts included. Reads as
// the path it holds; an immutable value, safe to copy and read from any
// thread.
class SharedPath {
  public:
    SharedPath() = default;
    SharedPath(std::filesystem::path path);  // NOLINT(google-explicit-constructor)
    SharedPath(const std::string& text) : SharedPath(std::filesystem::path(text)) {}
    SharedPath(const char* text) : SharedPath(std::filesystem::path(text)) {}

    const std::filesystem::path& path() const { return m_path ? *m_path : emptyPath(); }
    operator const std::filesystem::path&() const { return path(); }  // NOLINT

    const std::string& native() const { return path().native(); }
    std::string string() const { return path().string(); }
    bool empty() const { return path().empty(); }
    std::filesystem::path parent_path() const { return path().parent_path(); }
    std::filesystem::path filename() const { return path().filename(); }

    friend std::filesystem::path operator/(const SharedPath& folder,
                                           const std::filesystem::path& name) {
        return folder.path() / name;
    }
    // Equal as paths are, element by element.
    friend bool operator==(const SharedPath& a, const SharedPath& b) {
        return a.m_path == b.m_path || a.path() == b.path();
    }
    friend bool operator==(const SharedPath& a, const std::filesystem::path& b) {
        return a.path() == b;
    }

  private:
    static const std::filesystem::path& emptyPath();

    // None for the empty path: the many items made empty before they are
    // read then share no counter.
    std::shared_ptr<const std::filesystem::path> m_path;
};

}  // namespace kesto
