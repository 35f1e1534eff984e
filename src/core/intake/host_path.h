#pragma once

#include <filesystem>
#include <string_view>

// Whether a host manifest may be replaced: a copy of the application started
// from a place that does not last must not take over a manifest that already
// points at a lasting host tool.
namespace kesto::HostPath {

// True for paths in removable media, temporary folders and translocated
// copies.
bool isTemporary(std::string_view path);

// False only when the manifest at `existingFile` should stay: the new host is
// temporary and the existing one names a different, lasting, executable host.
bool shouldWrite(std::string_view newHost, bool newIsTemporary,
                 const std::filesystem::path& existingFile);

}  // namespace kesto::HostPath
