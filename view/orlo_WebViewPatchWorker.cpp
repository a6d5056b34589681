#include "orlo_WebViewPatchWorker.h"
#include "orlo_JavascriptResources.h"
#include "orlo_WebPages.h"

#include "patch/orlo_AudioFileValues.h"
#include "patch/orlo_PatchRenderer.h"
#include "patch/orlo_ThreadRoles.h"

#include "choc/gui/choc_MessageLoop.h"
#include "choc/network/choc_MIMETypes.h"
#include "choc/text/choc_JSON.h"

#include <charconv>
#include <cmath>
#include <iostream>
#include <mutex>

namespace orlo
{

// What the web view's callbacks reach the worker through. The destructor sets
// `worker` to null under the lock; a callback that finds it null does
// nothing. Resource and audio requests hold the lock while they use the
// worker, so a worker destroyed on another thread waits for them; the
// handlers are called without it (they may destroy the worker themselves).
struct WebViewPatchWorker::Link
{
    std::mutex lock;
    WebViewPatchWorker* worker = nullptr;
    bool rootPageServed = false;

    bool isAlive()
    {
        std::lock_guard<std::mutex> l (lock);
        return worker != nullptr;
    }
};

namespace
{
    using Handler = std::function<void (const std::string&)>;
    using MessageHandler = std::function<void (const choc::value::ValueView&)>;

    bool hasArguments (const choc::value::ValueView& args)
    {
        return args.isArray() && args.size() != 0;
    }

    std::string getStringOrEmpty (const choc::value::ValueView& v)
    {
        return v.isString() ? std::string (v.getString()) : std::string();
    }
}

WebViewPatchWorker::WebViewPatchWorker (Patch& p, std::string k)
    : patch (p), kind (std::move (k)), link (std::make_shared<Link>())
{
    link->worker = this;
}

WebViewPatchWorker::~WebViewPatchWorker()
{
    {
        std::lock_guard<std::mutex> l (link->lock);
        link->worker = nullptr;
    }

    // The posted call deletes the web view when it runs. No reference count
    // decides it: a copy of the posted function released here, after the
    // message thread has run it, would otherwise delete the view on this
    // thread. (Should the call never run, the view is leaked, not deleted
    // on the wrong thread.)
    if (auto* view = webview.release())
        choc::messageloop::postMessage ([view] { delete view; });
}

const PatchManifest& WebViewPatchWorker::getCurrentManifest() const
{
    // A source transformer serves a build, which loads the last load's
    // manifest; the renderer still playing may be another patch's.
    if (kind == "sourceTransformer" || patch.renderer == nullptr)
        return patch.lastLoadParams.manifest;

    return patch.renderer->manifest;
}

void WebViewPatchWorker::initialise (MessageHandler onMessage, Handler onError)
{
    ORLO_ASSERT_MESSAGE_THREAD();

    webview.reset();

    choc::ui::WebView::Options options;
    options.enableDebugMode = true;
    options.acceptsFirstMouseClick = false;
    options.transparentBackground = false;
    options.enableDefaultClipboardKeyShortcutsInSafari = true;

    options.fetchResource = [link = link] (const std::string& path) -> std::optional<choc::ui::WebView::Options::Resource>
    {
        std::lock_guard<std::mutex> l (link->lock);

        if (link->worker == nullptr)
            return {};

        return link->worker->fetchResource (path);
    };

    options.webviewIsReady = [link = link, onMessage = std::move (onMessage), onError = std::move (onError)] (choc::ui::WebView& w)
    {
        if (! link->isAlive())
            return;

        w.bind ("_orlo_console_log", [link] (const choc::value::ValueView& args) -> choc::value::Value
        {
            if (hasArguments (args) && link->isAlive())
                consoleLog (args[0], getConsoleLevel (args));

            return {};
        });

        w.bind ("orlo_sendMessageToServer", [link, onMessage] (const choc::value::ValueView& args) -> choc::value::Value
        {
            // An exception from the handler rejects the page's promise.
            if (hasArguments (args) && link->isAlive() && onMessage)
                onMessage (args[0]);

            return {};
        });

        w.bind ("orlo_reportError", [link, onError] (const choc::value::ValueView& args) -> choc::value::Value
        {
            if (hasArguments (args) && link->isAlive() && onError)
                onError (getStringOrEmpty (args[0]));

            return {};
        });

        w.bind ("_internalReadResourceAsAudioData", [link] (const choc::value::ValueView& args) -> choc::value::Value
        {
            if (! hasArguments (args))
                return {};

            auto path = getStringOrEmpty (args[0]);

            if (path.empty())
                return {};

            try
            {
                choc::value::Value annotation;

                if (args.size() > 1)
                    annotation = choc::value::Value (args[1]);

                std::lock_guard<std::mutex> l (link->lock);

                if (link->worker == nullptr)
                    return {};

                return readManifestResourceAsAudioData (link->worker->getCurrentManifest(), path, annotation);
            }
            catch (...) {}

            return {};
        });

        // The bindings are init scripts of the web view, so a page load that
        // starts from here on finds them before its first script runs. A page
        // that was already served went without them: load it again.
        bool reload;

        {
            std::lock_guard<std::mutex> l (link->lock);
            reload = link->rootPageServed;
        }

        if (reload)
            w.navigate ({});
    };

    webview = std::make_unique<choc::ui::WebView> (options);
}

void WebViewPatchWorker::sendMessage (const std::string& json, Handler onError)
{
    ORLO_ASSERT_MESSAGE_THREAD();

    if (webview == nullptr || ! webview->loadedOK())
        return;

    // The script's value is discarded: "undefined;" keeps a handler that
    // returns a promise (an async deliverMessageFromServer) from being taken
    // for a failure, as a value the page cannot hand back would be.
    webview->evaluateJavascript ("window.currentView?.deliverMessageFromServer (" + json + "); undefined;",
                                 [link = link, onError = std::move (onError)] (const std::string& error, const choc::value::ValueView&)
    {
        if (! error.empty() && onError && link->isAlive())
            onError (error);
    });
}

std::optional<choc::ui::WebView::Options::Resource> WebViewPatchWorker::fetchResource (const std::string& path)
{
    ORLO_ASSERT_MESSAGE_THREAD();

    auto& manifest = getCurrentManifest();

    if (path == "/")
    {
        link->rootPageServed = true;   // the caller holds the link's lock
        return choc::ui::WebView::Options::Resource (kind == "sourceTransformer" ? getSourceTransformerHTML (manifest)
                                                                                 : getPatchWorkerHTML (manifest),
                                                     "text/html");
    }

    auto content = readJavascriptResource (path, &manifest);

    if (! content)
        return {};

    return choc::ui::WebView::Options::Resource (*content, choc::network::getMIMETypeFromFilename (path, "application/octet-stream"));
}

ConsoleLoggingLevel WebViewPatchWorker::getConsoleLevel (const choc::value::ValueView& args)
{
    if (! args.isArray() || args.size() < 2)
        return ConsoleLoggingLevel::log;

    auto value = args[1];
    int64_t level = 1;   // what can't be read as a number

    if (value.isInt() || value.isFloat())
    {
        auto d = value.isFloat() ? value.get<double>() : static_cast<double> (value.get<int64_t>());
        level = std::isfinite (d) ? static_cast<int64_t> (std::fmax (-1.0, std::fmin (d, 1000.0))) : 0;
    }
    else if (value.isBool())
    {
        level = value.getBool() ? 1 : 0;
    }
    else if (value.isString())
    {
        auto text = value.getString();
        int32_t parsed = 0;
        auto [end, error] = std::from_chars (text.data(), text.data() + text.size(), parsed);
        level = (error == std::errc() && end != text.data()) ? parsed : 1;
    }

    if (level < 1 || level > 4)
        return ConsoleLoggingLevel::log;

    return static_cast<ConsoleLoggingLevel> (level);
}

void WebViewPatchWorker::consoleLog (const choc::value::ValueView& value, ConsoleLoggingLevel level)
{
    auto text = value.isString() ? std::string (value.getString()) : choc::json::toString (value, false);

    if (level == ConsoleLoggingLevel::debug)
        std::cerr << text << std::endl;
    else
        std::cout << text << std::endl;
}

} // namespace orlo
