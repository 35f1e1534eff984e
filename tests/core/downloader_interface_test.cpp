#include "core/engine/downloader.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace kesto {

// The manager holds downloaders only through this interface and deletes them
// through it, so it must stay abstract with a virtual destructor.
static_assert(std::is_abstract_v<Downloader>);
static_assert(std::has_virtual_destructor_v<Downloader>);
static_assert(std::is_abstract_v<DownloaderFactory>);

}  // namespace kesto
