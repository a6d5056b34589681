#include "orlo_PatchWebView.h"
#include "orlo_JavascriptResources.h"
#include "orlo_WebPages.h"

#include "patch/orlo_PatchRenderer.h"
#include "patch/orlo_ThreadRoles.h"

#include "choc/network/choc_MIMETypes.h"
#include "choc/text/choc_JSON.h"

#include <filesystem>
#include <iostream>

namespace orlo
{

PatchWebView::PatchWebView (Patch& p, const PatchManifest::View& view)  : PatchView (p, view)
{
    ORLO_ASSERT_MESSAGE_THREAD();

    choc::ui::WebView::Options options;
    options.enableDebugMode = false;
    options.acceptsFirstMouseClick = true;
    options.transparentBackground = false;
    options.enableDefaultClipboardKeyShortcutsInSafari = true;
    options.fetchResource = [this] (const std::string& path) { return onRequest (path); };
    options.webviewIsReady = [this] (choc::ui::WebView& w) { bindPageFunctions (w); };

    webview = std::make_unique<choc::ui::WebView> (options);
}

PatchWebView::~PatchWebView()
{
    ORLO_ASSERT_MESSAGE_THREAD();
    webview.reset();
}

void PatchWebView::bindPageFunctions (choc::ui::WebView& w)
{
    // The binding is an init script of the web view, so every page load that
    // starts from here on finds it before its first script runs. A root page
    // that was already served went without it: load the page again.
    w.bind ("orlo_sendMessageToServer", [this] (const choc::value::ValueView& args) -> choc::value::Value
    {
        handleMessageFromPage (args);
        return {};
    });

    if (rootPageServed)
        w.navigate ({});
}

void PatchWebView::handleMessageFromPage (const choc::value::ValueView& args)
{
    ORLO_ASSERT_MESSAGE_THREAD();

    try
    {
        if (args.isArray() && args.size() != 0)
            patch.handleClientMessage (*this, args[0]);
    }
    catch (const std::exception& e)
    {
        std::cout << "Error processing message from client: " << e.what() << std::endl;
    }
}

const PatchManifest& PatchWebView::getCurrentManifest() const
{
    return patch.renderer != nullptr ? patch.renderer->manifest : patch.lastLoadParams.manifest;
}

std::optional<choc::ui::WebView::Options::Resource> PatchWebView::onRequest (const std::string& path)
{
    ORLO_ASSERT_MESSAGE_THREAD();

    auto& manifest = getCurrentManifest();
    auto relative = getSafeRelativeRequestPath (path);

    if (! relative)
        return {};

    if (relative->empty())
    {
        rootPageServed = true;
        return choc::ui::WebView::Options::Resource (getEditorRootPageHTML (manifest, extraSetupCode), "text/html");
    }

    auto content = readJavascriptResource (path, &manifest);

    if (! content || content->empty())
        return {};

    auto extension = std::filesystem::path (*relative).extension().string();
    std::string mimeType;

    if (mimeTypeForExtension)
        mimeType = mimeTypeForExtension (extension);

    if (mimeType.empty())
        mimeType = choc::network::getMIMETypeFromFilename (extension, "application/octet-stream");

    return choc::ui::WebView::Options::Resource (*content, mimeType);
}

void PatchWebView::sendMessage (const choc::value::ValueView& message)
{
    ORLO_ASSERT_MESSAGE_THREAD();

    if (webview == nullptr || ! webview->loadedOK())
        return;

    auto script = "window.orlo_deliverMessageFromServer?.(" + choc::json::toString (message, true) + ");";
    std::string type;

    try
    {
        if (message.isObject() && message.hasObjectMember ("type") && message["type"].isString())
            type = std::string (message["type"].getString());
    }
    catch (const std::exception&) {}   // a string without its text: sent unkeyed

    if (isLatestValueMessageType (type))
        webview->evaluateJavascriptReplacing (script, type);
    else
        webview->evaluateJavascript (script);
}

bool PatchWebView::isLatestValueMessageType (std::string_view type)
{
    // One type carries every parameter's value, every status and every
    // stored key's value: dropping one of them would leave the page with a
    // stale value. Every other type is one stream of latest values (an
    // endpoint listener's or level monitor's fixed reply type, "cpu_info")
    // or a reply of its own (a request's unique reply type, replaced by
    // nothing).
    return ! type.empty() && type != "param_value" && type != "status" && type != "state_key_value";
}

} // namespace orlo
