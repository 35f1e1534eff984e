/*
 * Turns the "req" value of an extension message into a URL, hands that to the workspace and
 * answers the request in the same call.
 */
#include "safari_web_extension_handler.h"

#include "core/intake/safari_request.h"

namespace kesto::safari {

namespace {

// The URL for the request in the context's message, if there is a usable one.
std::optional<std::string> requestUrl(const ExtensionContext& context) {
    if (context.inputItems().empty())
        return std::nullopt;
    // Only the first item counts; a null pointer or another kind of item gives null here and is
    // refused.
    const auto* item = dynamic_cast<const ExtensionItem*>(context.inputItems().front().get());
    if (!item || !item->userInfo || !item->userInfo->is_object())
        return std::nullopt;
    auto message = item->userInfo->find(SFExtensionMessageKey);
    if (message == item->userInfo->end() || !message->is_object())
        return std::nullopt;
    auto req = message->find("req");
    if (req == message->end())
        return std::nullopt;
    return SafariRequest::url(*req);
}

}  // namespace

void SafariWebExtensionHandler::beginRequest(ExtensionContext& context) {
    bool ok = false;
    if (auto url = requestUrl(context)) {
        m_workspace.openInBackground(*url);
        // True means a URL was built and handed over, not that the application received it.
        ok = true;
    }
    Json reply = Json::object();
    reply[std::string(SFExtensionMessageKey)] = Json{{"ok", ok}};
    context.completeRequest({ExtensionItem(std::move(reply))});
}

}  // namespace kesto::safari
