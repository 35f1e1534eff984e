/*
 * Keeps a request's reply items for its caller and passes background URLs on to AppWake.
 */
#include "safari_services.h"

#include "core/intake/app_wake.h"

namespace kesto::safari {

// Defined out of line, so the vtables of both interfaces are emitted here.
InputItem::~InputItem() = default;
Workspace::~Workspace() = default;

ExtensionContext::ExtensionContext(std::vector<std::shared_ptr<InputItem>> inputItems)
    : m_inputItems(std::move(inputItems)) {}

void ExtensionContext::completeRequest(std::vector<ExtensionItem> items) {
    m_returned = std::move(items);
    ++m_completions;
}

void DesktopWorkspace::openInBackground(const std::string& url) {
    AppWake::wake(url);
}

}  // namespace kesto::safari
