#pragma once

// What the Safari handler uses of SafariServices and the workspace, as a small
// stand-in layer: extension requests with their input items, the message key,
// completing a request, and opening a URL without bringing its application
// forward.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#if defined(KESTO_SAFARI_BUILD)
#define KESTO_SAFARI_API __attribute__((visibility("default")))
#else
#define KESTO_SAFARI_API
#endif

namespace kesto::safari {

using Json = nlohmann::json;

// The key of the extension's message in an item's user info, both ways.
inline constexpr std::string_view SFExtensionMessageKey = "message";

// Anything a request's context may carry as an input item.
class KESTO_SAFARI_API InputItem {
  public:
    virtual ~InputItem();
};

// An extension item: the one kind of input item that carries user info.
class KESTO_SAFARI_API ExtensionItem : public InputItem {
  public:
    ExtensionItem() = default;
    explicit ExtensionItem(std::optional<Json> userInfo) : userInfo(std::move(userInfo)) {}
    std::optional<Json> userInfo;
};

// One request from Safari: its input items, and the reply items once the
// handler completed it.
class KESTO_SAFARI_API ExtensionContext {
  public:
    explicit ExtensionContext(std::vector<std::shared_ptr<InputItem>> inputItems = {});
    const std::vector<std::shared_ptr<InputItem>>& inputItems() const { return m_inputItems; }
    void completeRequest(std::vector<ExtensionItem> items);
    // How often completeRequest was called, and with what the last time.
    int completions() const { return m_completions; }
    const std::vector<ExtensionItem>& returnedItems() const { return m_returned; }

  private:
    std::vector<std::shared_ptr<InputItem>> m_inputItems;
    std::vector<ExtensionItem> m_returned;
    int m_completions = 0;
};

// Opens URLs through the desktop.
class KESTO_SAFARI_API Workspace {
  public:
    virtual ~Workspace();
    // Hands the URL to the application registered for its scheme without
    // activating it; does not wait for the outcome.
    virtual void openInBackground(const std::string& url) = 0;
};

// The desktop's workspace: a "kesto:" URL goes to the running application's
// socket, or starts the application in the background.
class KESTO_SAFARI_API DesktopWorkspace : public Workspace {
  public:
    void openInBackground(const std::string& url) override;
};

}  // namespace kesto::safari
