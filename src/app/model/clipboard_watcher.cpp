#include "app/model/clipboard_watcher.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>

#include "app/model/desktop_services.h"
#include "core/intake/link_finder.h"
#include "core/support/ascii.h"

namespace kesto {

namespace {

// Path extensions that make a copied link look like a file download.
constexpr std::array<std::string_view, 30> kFileExtensions = {
    "zip", "rar",  "7z",  "tar", "gz",   "xz",   "dmg",  "pkg",  "iso", "exe",
    "msi", "apk",  "ipa", "mp4", "mkv",  "mov",  "webm", "avi",  "m4v", "mp3",
    "m4a", "flac", "wav", "pdf", "epub", "docx", "xlsx", "pptx", "bin", "torrent"};

}  // namespace

ClipboardWatcher::ClipboardWatcher(Executor& main, DesktopServices& desktop, FoundCallback onFound)
    : m_desktop(desktop),
      m_onFound(std::move(onFound)),
      m_lastCount(desktop.clipboardChangeCount()) {
    // The timer dies with the watcher, so it never calls into a gone one.
    m_timer = main.every(std::chrono::seconds(1), [this] { check(); });
}

ClipboardWatcher::~ClipboardWatcher() = default;

std::vector<Url> ClipboardWatcher::parseURLs(std::string_view text) {
    return LinkFinder::find(text);
}

std::vector<Url> ClipboardWatcher::currentURLs(DesktopServices& desktop) {
    return parseURLs(desktop.clipboardText());
}

std::optional<Url> ClipboardWatcher::firstURL(DesktopServices& desktop) {
    return LinkFinder::first(desktop.clipboardText());
}

void ClipboardWatcher::check() {
    const int64_t count = m_desktop.clipboardChangeCount();
    if (count == m_lastCount)
        return;
    // Kept current while switched off, so what was copied meanwhile is never
    // offered later.
    m_lastCount = count;
    if (!m_enabled)
        return;
    // Only the first link is offered, so only the first is looked for.
    const auto first = firstURL(m_desktop);
    if (!first)
        return;
    const std::string extension = ascii::lowered(first->pathExtension());
    if (std::find(kFileExtensions.begin(), kFileExtensions.end(), extension) !=
        kFileExtensions.end())
        m_onFound(*first);
}

}  // namespace kesto
