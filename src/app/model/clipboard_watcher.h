#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/support/executor.h"
#include "core/support/url.h"

namespace kesto {

class DesktopServices;

// Polls the clipboard once a second and hands a copied download link to its
// owner. Its link finder is what every paste-links feature uses.
class ClipboardWatcher {
  public:
    using FoundCallback = std::function<void(const Url&)>;

    // Whatever is on the clipboard at creation is never offered.
    ClipboardWatcher(Executor& main, DesktopServices& desktop, FoundCallback onFound);
    ~ClipboardWatcher();
    ClipboardWatcher(const ClipboardWatcher&) = delete;
    ClipboardWatcher& operator=(const ClipboardWatcher&) = delete;

    bool enabled() const { return m_enabled; }
    void setEnabled(bool enabled) { m_enabled = enabled; }

    // The http and https links in the clipboard's text, each once, in order.
    static std::vector<Url> currentURLs(DesktopServices& desktop);
    // The first of them, found without reading the text further: for those
    // that look at the first link only (a clipboard may hold many thousand).
    static std::optional<Url> firstURL(DesktopServices& desktop);
    // The http and https links in a text, each once, in order.
    static std::vector<Url> parseURLs(std::string_view text);

  private:
    void check();

    DesktopServices& m_desktop;
    FoundCallback m_onFound;
    bool m_enabled = true;
    int64_t m_lastCount = 0;
    TimerHandle m_timer;
};

}  // namespace kesto
