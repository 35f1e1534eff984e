#pragma once

#include "core/model/file_category.h"

namespace kesto {

// Names of the interface's symbols that the model hands to views, which
// draw them through the kit's Symbols. Any thread; constant data.
namespace SymbolNames {

// The symbol of a kind of file: drawn on its badge and beside its sidebar
// entry.
const char* category(FileCategory category);

}  // namespace SymbolNames

}  // namespace kesto
