// Part of our own implementation of the subset of the CHOC interface that
// this plug-in uses.
//
// choc::ui::WebView: a native web view whose pages are served by the owner's
// resource callback and that can call native functions bound into the page.
// On Linux it is a WebKitGTK 4.1 view (a GtkWidget) in a web context of its
// own that writes nothing to disk. Two implementations share this header:
// choc_WebView.cpp makes that view in the calling process (the editor
// program's), and choc_WebViewRemote.cpp (the plug-in's) makes it in the
// editor process and carries every call and callback across its channel.
// A remote view is made asynchronously: the constructor returns at once,
// and if the editor process dies the view stops existing as when its widget
// is destroyed.
//
// Threads: everything here runs on the message thread (choc::messageloop),
// and so does every callback the view makes: the resource callback, bound
// functions, completion handlers and the ready callback. Debug builds check
// that construction and destruction happen there.
//
// When no native view can be made (no display can be opened, GTK cannot
// start), the object still exists: loadedOK() is false, every call does
// nothing and returns false, getViewHandle() is null and no callback is
// ever made.
//
// Lifetime: after the destructor has started, no callback reaches the owner,
// not even one whose reply from the page arrives later, and not even when the
// view is destroyed from inside one of its own callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "choc/containers/choc_Value.h"

namespace choc::ui
{

class WebView
{
public:
    struct Options
    {
        /// Developer features (WebKit's developer extras, the context menu's
        /// "Inspect Element").
        bool enableDebugMode = false;

        /// Opens the inspector when the view is made, where supported.
        bool enableDebugInspector = false;

        /// macOS: a click on an inactive window also reaches the page. A
        /// GTK view always gets the first click; kept for the same options.
        bool acceptsFirstMouseClick = false;

        /// Replaces the user agent when not empty.
        std::string customUserAgent;

        /// Called once the view can be used: synchronously at the end of
        /// construction, after the navigation to the home page was started.
        /// Not called when there is no native view.
        std::function<void (WebView&)> webviewIsReady;

        /// One served resource: its bytes and its MIME type.
        struct Resource
        {
            Resource() = default;
            Resource (std::string_view content, std::string mimeType);

            std::vector<uint8_t> data;
            std::string mimeType;
        };

        /// Serves every request of the custom scheme. It is given the path of
        /// the requested address ("/" for the home page, "/ui.js"; never the
        /// query) and answers with a resource (status 200) or nothing
        /// (status 404). An exception fails that request with a network error.
        using FetchResource = std::function<std::optional<Resource> (const std::string& path)>;
        FetchResource fetchResource;

        /// Serves the custom scheme's requests later, in place of
        /// fetchResource (which is then not asked). It is given the path (as
        /// fetchResource is) and a function that finishes the request: called
        /// once, at any later time, on the message thread, with a resource
        /// (status 200), nothing (status 404) or a non-empty error text (a
        /// network error). A view destroyed first fails its unfinished
        /// requests itself; finishing one afterwards does nothing.
        using RespondFn = std::function<void (std::optional<Resource>, const std::string& error)>;
        using FetchResourceLater = std::function<void (const std::string& path, RespondFn respond)>;
        FetchResourceLater fetchResourceLater;

        /// Home address of the custom scheme; a '/' is added if missing.
        /// Empty gives "choc://choc.choc/".
        std::string customSchemeURI;

        /// The view draws no background of its own.
        bool transparentBackground = false;

        /// macOS: the view itself handles the command-key shortcuts for copy,
        /// cut, paste, undo, redo and select all. GTK views always do.
        bool enableDefaultClipboardKeyShortcutsInSafari = true;
    };

    /// Makes the view with default options. [message thread]
    WebView();

    /// Makes the native view and, when a resource callback is set, starts
    /// navigating to the home address; then calls the ready callback.
    /// [message thread]
    explicit WebView (const Options&);

    /// Destroys the native view; no callback reaches the owner afterwards.
    /// [message thread]
    ~WebView();

    WebView (const WebView&) = delete;
    WebView& operator= (const WebView&) = delete;

    /// True when the native view exists. It stops existing when GTK destroys
    /// the widget (as it does when a window holding it is destroyed first);
    /// from then on every call does nothing and returns false, as without a
    /// native view.
    bool loadedOK() const;

    /// Navigates to the address; empty means the home address.
    bool navigate (const std::string& url);

    /// Replaces the page with this HTML text.
    bool setHTML (const std::string& html);

    /// A native function called from the page with its arguments as one
    /// array; its result is handed back to the page as JSON (a void result
    /// as null). A std::exception rejects the page's promise.
    using CallbackFn = std::function<choc::value::Value (const choc::value::ValueView& args)>;

    /// Makes window[functionName] in the current page and in every later
    /// one: calling it returns a promise settled by the callback's result.
    /// Binding a name again replaces its callback.
    bool bind (const std::string& functionName, CallbackFn&&);

    /// As bind(), for a callback that settles the page's promise later: it
    /// is given the arguments and a function to call once, at any later time,
    /// on the message thread, with the result (resolving the promise, a void
    /// result as null) or with nothing (rejecting it). Settling after the
    /// view's destruction, or after a reload of the page, does nothing.
    using SettleFn = std::function<void (std::optional<choc::value::Value> result)>;
    using DeferredCallbackFn = std::function<void (const choc::value::ValueView& args, SettleFn settle)>;
    bool bindDeferred (const std::string& functionName, DeferredCallbackFn&&);

    /// Removes a bound function from the native side and from the page.
    bool unbind (const std::string& functionName);

    /// Adds a script that runs at the start of every later page load, before
    /// the page's own scripts.
    bool addInitScript (const std::string& script);

    /// Called with an error text (empty on success) and the script's value
    /// converted through JSON (void for undefined, null or a value that
    /// cannot be converted).
    using CompletionHandler = std::function<void (const std::string& error, const choc::value::ValueView& result)>;

    /// Runs the script asynchronously in the current page. The completion
    /// handler, if given, is called later on the message thread (never
    /// inline, never after destruction). Before the view's first page has
    /// been committed there is no page to run in: scripts wait, in order,
    /// and run in that page once it is committed (a view destroyed before
    /// then drops them and calls none of their handlers).
    bool evaluateJavascript (const std::string& script, CompletionHandler completionHandler = {});

    /// As evaluateJavascript without a completion handler, for a script that
    /// only carries the latest value of something: where the script has to
    /// wait in a queue (a remote view whose editor process is behind or
    /// stopped), a queued script of this view with the same key that has not
    /// gone out yet is dropped, and this one goes to the end of the queue.
    /// Scripts of a view run in the order they were given, less the dropped
    /// ones. An empty key replaces nothing. A view in this process runs the
    /// script as evaluateJavascript does.
    bool evaluateJavascriptReplacing (const std::string& script, const std::string& replacementKey);

    /// The native view: a GtkWidget* (the WebKitWebView), or null. The
    /// WebView owns it; the caller may add it to a container, which then
    /// holds its own reference. A remote view gives an opaque handle of the
    /// plug-in's process instead, which only orlo::X11EditorWindow takes.
    void* getViewHandle() const;

    struct Pimpl;

private:
    std::unique_ptr<Pimpl> pimpl;
};

} // namespace choc::ui
