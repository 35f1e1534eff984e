/*
 * Defines the destructor of ClipboardWatcher out of line, with its default body.
 */
#include "app/shell/clipboard_watcher.h"

namespace kesto {

ClipboardWatcher::~ClipboardWatcher() = default;

}  // namespace kesto
