/*
 * Maps a file category to a symbol name held in a string literal, which callers must not free.
 */
#include "app/base/symbol_names.h"

namespace kesto {

const char* SymbolNames::category(FileCategory category) {
    switch (category) {
        case FileCategory::video:
            return "film.fill";
        case FileCategory::audio:
            return "music.note";
        case FileCategory::document:
            return "doc.text.fill";
        case FileCategory::archive:
            return "archivebox.fill";
        case FileCategory::app:
            return "shippingbox.fill";
        case FileCategory::image:
            return "photo.fill";
        case FileCategory::other:
            return "doc.fill";
    }
    // Reached only for a value outside the listed cases, which gets the same name as other.
    return "doc.fill";
}

}  // namespace kesto
