/*
 * Passes extension messages to SafariWebExtensionHandler and checks both its reply and the URL it
 * opens. A usable message travels as its "req" value, encoded into a URL that goes to a Workspace;
 * SafariRequest::decode() turns it back into a request on the application's side. The first two
 * tests record the URLs, and the last sends one through DesktopWorkspace to a listening socket.
 * The handler judges just the outer shape of a message, so it can answer true for a request that
 * decode() then refuses.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/intake/app_wake.h"
#include "core/intake/safari_request.h"
#include "core/support/base64.h"
#include "core/support/json.h"
#include "safari_web_extension_handler.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wake_listener.h"

namespace kesto::safari {

namespace {

// Keeps the URLs instead of opening them, so a test can count and decode them. The handler is
// given it by reference, so it has to outlive the handler.
class RecordingWorkspace : public Workspace {
  public:
    void openInBackground(const std::string& url) override { opened.push_back(url); }
    std::vector<std::string> opened;
};

// Puts the message under the key where the handler looks for it, and where run() finds the reply.
std::shared_ptr<InputItem> itemWith(const Json& message) {
    return std::make_shared<ExtensionItem>(Json{{std::string(SFExtensionMessageKey), message}});
}

// Runs one request and returns the reply's "ok", checking that exactly one
// reply item was returned.
bool run(SafariWebExtensionHandler& handler, std::vector<std::shared_ptr<InputItem>> items) {
    ExtensionContext context(std::move(items));
    handler.beginRequest(context);
    EXPECT_EQ(context.completions(), 1);
    EXPECT_EQ(context.returnedItems().size(), 1u);
    // The expectation above records a failure but does not stop, so this keeps the next line from
    // indexing an empty list.
    if (context.returnedItems().size() != 1)
        return false;
    const auto& info = context.returnedItems()[0].userInfo;
    EXPECT_TRUE(info);
    const Json& reply = (*info)[std::string(SFExtensionMessageKey)];
    // "ok" must be the reply's single key; nothing else goes back to the extension.
    EXPECT_EQ(reply.size(), 1u);
    return reply.at("ok").get<bool>();
}

}  // namespace

TEST(SafariHandler, AnswersFalseAndOpensNothingForUnusableMessages) {
    RecordingWorkspace workspace;
    SafariWebExtensionHandler handler(workspace);
    struct Case {
        std::string name;
        std::vector<std::shared_ptr<InputItem>> items;
    };
    // The cases go inward one layer at a time: the item, its user info, the message, then "req". A
    // "req" that is a string, number, null or boolean is refused here, while objects and arrays
    // are passed on in the next test.
    const std::vector<Case> cases = {
        {"no items", {}},
        {"not an extension item", {std::make_shared<InputItem>()}},
        {"no user info", {std::make_shared<ExtensionItem>()}},
        {"user info without message", {std::make_shared<ExtensionItem>(Json{{"other", 1}})}},
        {"message not a dictionary", {itemWith("req")}},
        {"no req", {itemWith(Json{{"request", Json::object()}})}},
        {"req a string", {itemWith(Json{{"req", "add"}})}},
        {"req a number", {itemWith(Json{{"req", 5}})}},
        {"req null", {itemWith(Json{{"req", nullptr}})}},
        {"req a boolean", {itemWith(Json{{"req", true}})}},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(run(handler, c.items)) << c.name;
    EXPECT_TRUE(workspace.opened.empty());
}

TEST(SafariHandler, OpensTheRequestForTheApplicationToDecode) {
    RecordingWorkspace workspace;
    SafariWebExtensionHandler handler(workspace);
    // Chosen so that its standard base64 has "+", "/" and padding to replace.
    const Json add = Json::parse(
        R"({"kind":"add","items":[{"url":"https://a.org/?q=>>>???","fileName":"ảnh~.jpg",
        "headers":{"Referer":"https://a.org/"}}],"silent":false})");
    ASSERT_NE(base64Encode(dumpJson(add)).find_first_of("+/"), std::string::npos);

    struct Case {
        std::string name;
        Json req;
        bool decodes;  // whether the application acts on it
    };
    // All four are opened and answered with true, but decode() accepts just the "add". Even a
    // well-formed "refreshed" is refused on this path.
    const std::vector<Case> cases = {
        {"add", add, true},
        {"empty object", Json::object(), false},
        {"array", Json::array({1, 2}), false},
        {"refreshed",
         Json{{"kind", "refreshed"}, {"id", "X"}, {"link", {{"url", "https://a.org/"}}}}, false},
    };
    for (const auto& c : cases) {
        // Emptied for each case, so that the size of 1 below belongs to this request alone.
        workspace.opened.clear();
        EXPECT_TRUE(run(handler, {itemWith(Json{{"req", c.req}, {"other", "ignored"}})})) << c.name;
        ASSERT_EQ(workspace.opened.size(), 1u) << c.name;
        const std::string& url = workspace.opened[0];
        ASSERT_TRUE(url.starts_with(SafariRequest::urlPrefix)) << url;
        const std::string encoded = url.substr(SafariRequest::urlPrefix.size());
        // The alphabet has "-" and "_" in place of "+" and "/", and no "=", so the value needs no
        // escaping within the URL.
        EXPECT_EQ(encoded.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << c.name;
        // Decoding gives back "req" alone; the "other" key beside it must not have travelled
        // along.
        EXPECT_EQ(parseJson(*base64UrlDecode(encoded)), c.req) << c.name;
        auto decoded = SafariRequest::decode(url);
        EXPECT_EQ(decoded.has_value(), c.decodes) << c.name;
        if (c.decodes) {
            EXPECT_EQ(decoded, Bridge::Request::fromJson(c.req)) << c.name;
        }
    }
    // "{}" is the bytes 7B 7D, in base64 "e30=", and without its padding "e30".
    EXPECT_EQ(*SafariRequest::url(Json::object()), "kesto://add?req=e30");
}

TEST(SafariHandler, DesktopWorkspaceHandsTheUrlToTheRunningApplication) {
    test::TempDir dir;
    // Set before socketPath() is called, so that the listener's socket lies in the temporary
    // folder and not in the user's own session.
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
    test::WakeListener app(AppWake::socketPath());
    DesktopWorkspace workspace;
    SafariWebExtensionHandler handler(workspace);
    EXPECT_TRUE(run(handler, {itemWith(Json{{"req", {{"kind", "add"}}}})}));
    ASSERT_TRUE(app.waitForLines(1));
    // An "add" with nothing but its kind still decodes, with the other fields left absent.
    EXPECT_EQ(SafariRequest::decode(app.lines()[0]), (Bridge::Request{"add", {}, {}, {}, {}}));
}

}  // namespace kesto::safari
