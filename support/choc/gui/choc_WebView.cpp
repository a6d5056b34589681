// Part of our own implementation of the subset of the CHOC interface that
// this plug-in uses: choc::ui::WebView over WebKitGTK 4.1.
//
// Each view is a WebKitWebView with a user content manager of its own (for
// its bound functions and init scripts). All views of the process share one
// ephemeral web context, made for the first view and dropped with the last:
// it writes nothing under the home folder, and sharing it saves starting a
// network process per view. A custom scheme is registered once on that
// context; its handler finds the view that made the request and serves it
// through that view's resource callback.
//
// Bound functions: the page function posts the JSON text
// {"id": id, "fn": name, "params": [...]} to the script message handler
// "external"; the native side calls the callback and settles the promise
// stored under that id in window._fnBindings by evaluating a small script.
//
// Lifetime: every callback from WebKit reaches a view through a token that
// the view's destruction clears first, and the signal handlers are
// disconnected before the WebKit objects are released. Nothing that WebKit
// holds may keep a destroyed view alive: a script handed to WebKit before
// the first page is committed can be left unanswered when the view goes
// first, and its pending reply then holds the web view, its web context and
// that context's network process for ever; scripts wait for the page.
#include "choc/gui/choc_WebView.h"

#include "choc/gui/choc_MessageLoop.h"
#include "choc/gui/choc_WebViewPaths.h"
#include "choc/text/choc_JSON.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cassert>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace choc::ui
{

WebView::Options::Resource::Resource (std::string_view content, std::string type)
    : data (content.begin(), content.end()), mimeType (std::move (type))
{
}

namespace
{
    constexpr const char* defaultHomeURI = "choc://choc.choc/";
    constexpr const char* messageHandlerName = "external";

    void reportException (const char* where, const char* what)
    {
        std::cerr << "Exception in a web view's " << where << ": " << what << std::endl;
    }

    //==============================================================================
    // GTK starts once per process, on the message thread. Only the X11
    // backend is allowed: the editor is embedded into hosts' X11 windows.
    // GTK must not set the process's locale from the environment: the host's
    // number formatting (and ours) would change under it.
    bool startGTK()
    {
        static int started = -1;

        if (started < 0)
        {
            gtk_disable_setlocale();
            gdk_set_allowed_backends ("x11");
            started = gtk_init_check (nullptr, nullptr) ? 1 : 0;
        }

        return started == 1;
    }

    //==============================================================================
    // The process's one web context, shared by every live view.
    struct SharedContext
    {
        WebKitWebContext* context = nullptr;
        std::vector<std::string> registeredSchemes;
        int numUsers = 0;
    };

    SharedContext& getSharedContext()
    {
        static SharedContext shared;
        return shared;
    }

    void handleSchemeRequest (WebKitURISchemeRequest*, gpointer);

    WebKitWebContext* acquireContext (const std::string& schemeToServe)
    {
        auto& shared = getSharedContext();

        if (shared.context == nullptr)
            shared.context = webkit_web_context_new_ephemeral();

        ++shared.numUsers;

        if (! schemeToServe.empty()
             && std::find (shared.registeredSchemes.begin(), shared.registeredSchemes.end(), schemeToServe) == shared.registeredSchemes.end())
        {
            webkit_web_context_register_uri_scheme (shared.context, schemeToServe.c_str(), handleSchemeRequest, nullptr, nullptr);
            shared.registeredSchemes.push_back (schemeToServe);
        }

        return shared.context;
    }

    void releaseContext()
    {
        auto& shared = getSharedContext();

        if (--shared.numUsers == 0)
        {
            g_object_unref (shared.context);
            shared.context = nullptr;
            shared.registeredSchemes.clear();
        }
    }

    //==============================================================================
    std::string getHomeURI (const std::string& customSchemeURI)
    {
        if (customSchemeURI.empty())
            return defaultHomeURI;

        if (customSchemeURI.back() != '/')
            return customSchemeURI + "/";

        return customSchemeURI;
    }

    // Percent-decodes a request path. Gives nothing for a path that decodes
    // to a zero byte or to a "." or ".." segment: WebKit resolves such
    // segments before a request is made, so they can only come from escapes,
    // and no resource callback is asked to contain them.
    std::optional<std::string> decodeRequestPath (const char* encoded)
    {
        if (encoded == nullptr)
            return std::string();

        std::string path;
        std::string_view in (encoded);

        for (size_t i = 0; i < in.size(); ++i)
        {
            if (in[i] == '%' && i + 2 < in.size() && g_ascii_isxdigit (in[i + 1]) && g_ascii_isxdigit (in[i + 2]))
            {
                auto c = static_cast<char> ((g_ascii_xdigit_value (in[i + 1]) << 4) | g_ascii_xdigit_value (in[i + 2]));

                if (c == 0)
                    return {};

                path += c;
                i += 2;
            }
            else
            {
                path += in[i];
            }
        }

        if (detail::hasDotSegment (path))
            return {};

        return path;
    }

    std::string escapeHTML (std::string_view text)
    {
        std::string out;

        for (auto c : text)
        {
            switch (c)
            {
                case '&':   out += "&amp;"; break;
                case '<':   out += "&lt;"; break;
                case '>':   out += "&gt;"; break;
                case '"':   out += "&quot;"; break;
                case '\'':  out += "&#39;"; break;
                default:    out += c; break;
            }
        }

        return out;
    }

    // The page side of a bound function.
    std::string getBindingScript (const std::string& name)
    {
        auto quotedName = choc::json::getEscapedQuotedString (name);

        return "(function() {\n"
               "  if (! window._fnBindings) window._fnBindings = { nextMessageID: 1 };\n"
               "  window[" + quotedName + "] = function() {\n"
               "    const bindings = window._fnBindings, id = ++bindings.nextMessageID;\n"
               "    const promise = new Promise ((resolve, reject) => { bindings[id] = { resolve, reject }; });\n"
               "    try {\n"
               "      window.webkit.messageHandlers." + std::string (messageHandlerName) + ".postMessage (JSON.stringify ({ id, fn: " + quotedName
                   + ", params: Array.from (arguments) }, (key, value) => typeof value === \"bigint\" ? value.toString() : value));\n"
               "    } catch (e) { delete bindings[id]; throw e; }\n"
               "    return promise;\n"
               "  };\n"
               "})();\n";
    }
}

//==============================================================================
struct WebView::Pimpl
{
    explicit Pimpl (const Options& opts) : options (opts)
    {
        homeURI = getHomeURI (options.customSchemeURI);

        if (servesResources())
            scheme = detail::getCustomSchemeOf (homeURI);
    }

    bool servesResources() const
    {
        return options.fetchResource || options.fetchResourceLater;
    }

    ~Pimpl()
    {
        alive.reset();

        // Requests still waiting for a deferred answer fail now.
        for (auto* request : deferredRequests)
        {
            finishWithError (request, "The web view was destroyed");
            g_object_unref (request);
        }

        deferredRequests.clear();

        if (view != nullptr)
        {
            getViews().erase (view);
            g_signal_handlers_disconnect_by_data (view, this);

            if (! widgetDestroyed)
                gtk_widget_destroy (GTK_WIDGET (view));

            g_object_unref (view);
        }

        if (manager != nullptr)
        {
            g_signal_handlers_disconnect_by_data (manager, this);
            webkit_user_content_manager_unregister_script_message_handler (manager, messageHandlerName);

            for (auto& b : bindings)
                webkit_user_script_unref (b.second.script);

            g_object_unref (manager);
        }

        if (context != nullptr)
            releaseContext();
    }

    Pimpl (const Pimpl&) = delete;
    Pimpl& operator= (const Pimpl&) = delete;

    void create()
    {
        context = acquireContext (scheme);
        manager = webkit_user_content_manager_new();

        auto* settings = webkit_settings_new();
        webkit_settings_set_enable_developer_extras (settings, options.enableDebugMode || options.enableDebugInspector);
        // Software rendering without the compositor: far fewer threads and
        // less memory in the host's process, and it draws the same.
        webkit_settings_set_hardware_acceleration_policy (settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

        if (! options.customUserAgent.empty())
            webkit_settings_set_user_agent (settings, options.customUserAgent.c_str());

        view = WEBKIT_WEB_VIEW (g_object_new (WEBKIT_TYPE_WEB_VIEW,
                                              "web-context", context,
                                              "user-content-manager", manager,
                                              "settings", settings,
                                              nullptr));
        g_object_unref (settings);
        g_object_ref_sink (view);
        getViews()[view] = this;

        g_signal_connect (manager, (std::string ("script-message-received::") + messageHandlerName).c_str(),
                          G_CALLBACK (onScriptMessage), this);
        webkit_user_content_manager_register_script_message_handler (manager, messageHandlerName);
        g_signal_connect (view, "load-failed", G_CALLBACK (onLoadFailed), this);
        g_signal_connect (view, "destroy", G_CALLBACK (onWidgetDestroyed), this);

        if (options.transparentBackground)
        {
            GdkRGBA clear { 0, 0, 0, 0 };
            webkit_web_view_set_background_color (view, &clear);
        }

        gtk_widget_show (GTK_WIDGET (view));

        if (options.enableDebugInspector)
            webkit_web_inspector_show (webkit_web_view_get_inspector (view));

        g_signal_connect (view, "load-changed", G_CALLBACK (onLoadChanged), this);

        if (servesResources())
            navigate ({});
    }

    void navigate (const std::string& url)
    {
        webkit_web_view_load_uri (view, url.empty() ? homeURI.c_str() : url.c_str());
    }

    // Before the view's first page has been committed there is no page for
    // a script to run in, and WebKit may never answer one that it was
    // handed then: its pending reply would keep a reference to the web view
    // (and so to the web context and its network process) for the life of
    // the process if the view is destroyed before the page arrives. Such
    // scripts wait here instead and go to the page once it is committed.
    void evaluate (const std::string& script, CompletionHandler completion)
    {
        if (! pageCommitted)
        {
            scriptsAwaitingPage.push_back ({ script, std::move (completion) });
            return;
        }

        sendScript (script, std::move (completion));
    }

    void sendScript (const std::string& script, CompletionHandler completion)
    {
        if (! completion)
        {
            webkit_web_view_evaluate_javascript (view, script.c_str(), static_cast<gssize> (script.size()),
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
            return;
        }

        auto* pending = new PendingEvaluation { alive, std::move (completion) };
        webkit_web_view_evaluate_javascript (view, script.c_str(), static_cast<gssize> (script.size()),
                                             nullptr, nullptr, nullptr, onEvaluated, pending);
    }

    //==============================================================================
    void addBinding (const std::string& functionName, std::shared_ptr<CallbackFn> callback,
                     std::shared_ptr<DeferredCallbackFn> deferred)
    {
        auto found = bindings.find (functionName);

        if (found != bindings.end())
        {
            found->second.callback = std::move (callback);
            found->second.deferred = std::move (deferred);
            return;
        }

        auto script = getBindingScript (functionName);
        auto* userScript = webkit_user_script_new (script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script (manager, userScript);
        bindings[functionName] = { std::move (callback), std::move (deferred), userScript };
        evaluate (script, {});
    }

    struct Binding
    {
        std::shared_ptr<CallbackFn> callback;
        std::shared_ptr<DeferredCallbackFn> deferred;
        WebKitUserScript* script = nullptr;
    };

    struct PendingEvaluation
    {
        std::weak_ptr<Pimpl*> view;
        CompletionHandler completion;
    };

    struct ScriptAwaitingPage
    {
        std::string script;
        CompletionHandler completion;
    };

    static std::unordered_map<WebKitWebView*, Pimpl*>& getViews()
    {
        static std::unordered_map<WebKitWebView*, Pimpl*> views;
        return views;
    }

    static Pimpl* findView (WebKitWebView* v)
    {
        auto& views = getViews();
        auto found = views.find (v);
        return found != views.end() ? found->second : nullptr;
    }

    //==============================================================================
    void serve (WebKitURISchemeRequest* request)
    {
        auto path = decodeRequestPath (webkit_uri_scheme_request_get_path (request));
        std::optional<Options::Resource> resource;

        if (path && ! options.fetchResource && options.fetchResourceLater)
        {
            serveLater (request, *path);
            return;
        }

        if (path)
        {
            try
            {
                auto fetch = options.fetchResource;   // the view may be destroyed by the call
                resource = fetch (*path);
            }
            catch (const std::exception& e)
            {
                finishWithError (request, e.what());
                return;
            }
            catch (...)
            {
                finishWithError (request, "The resource could not be read");
                return;
            }
        }

        finish (request, resource);
    }

    // The request is kept (with a reference) until its answer comes or the
    // view goes; an answer for a request that is no longer kept does nothing.
    void serveLater (WebKitURISchemeRequest* request, const std::string& path)
    {
        g_object_ref (request);
        deferredRequests.push_back (request);
        std::weak_ptr<Pimpl*> stillAlive = alive;

        auto respond = [stillAlive, request] (std::optional<Options::Resource> resource, const std::string& error)
        {
            auto owner = stillAlive.lock();

            if (owner == nullptr)
                return;

            auto& pending = (*owner)->deferredRequests;
            auto found = std::find (pending.begin(), pending.end(), request);

            if (found == pending.end())
                return;

            pending.erase (found);

            if (! error.empty())
                finishWithError (request, error.c_str());
            else
                finish (request, resource);

            g_object_unref (request);
        };

        try
        {
            auto fetch = options.fetchResourceLater;   // the view may be destroyed by the call
            fetch (path, std::move (respond));
        }
        catch (const std::exception& e)
        {
            reportException ("resource callback", e.what());
        }
        catch (...)
        {
            reportException ("resource callback", "unknown exception");
        }
    }

    static void finishWithError (WebKitURISchemeRequest* request, const char* message)
    {
        auto* error = g_error_new_literal (G_IO_ERROR, G_IO_ERROR_FAILED, message);
        webkit_uri_scheme_request_finish_error (request, error);
        g_error_free (error);
    }

    static void finish (WebKitURISchemeRequest* request, const std::optional<Options::Resource>& resource)
    {
        auto size = resource ? resource->data.size() : 0;
        auto* bytes = g_bytes_new (resource ? resource->data.data() : nullptr, size);
        auto* stream = g_memory_input_stream_new_from_bytes (bytes);
        g_bytes_unref (bytes);

        auto* response = webkit_uri_scheme_response_new (stream, static_cast<gint64> (size));
        g_object_unref (stream);

        if (resource)
        {
            webkit_uri_scheme_response_set_status (response, 200, "OK");

            auto* headers = soup_message_headers_new (SOUP_MESSAGE_HEADERS_RESPONSE);
            soup_message_headers_append (headers, "Content-Length", std::to_string (size).c_str());

            if (! resource->mimeType.empty())
            {
                webkit_uri_scheme_response_set_content_type (response, resource->mimeType.c_str());
                soup_message_headers_append (headers, "Content-Type", resource->mimeType.c_str());
            }

            soup_message_headers_append (headers, "Cache-Control", "no-store");
            soup_message_headers_append (headers, "Access-Control-Allow-Origin", "*");
            webkit_uri_scheme_response_set_http_headers (response, headers);   // takes the headers
        }
        else
        {
            webkit_uri_scheme_response_set_status (response, 404, "Not Found");
        }

        webkit_uri_scheme_request_finish_with_response (request, response);
        g_object_unref (response);
    }

    //==============================================================================
    // A call of a bound function from the page.
    void handleCall (const std::string& text)
    {
        int64_t id = 0;
        std::shared_ptr<CallbackFn> callback;
        std::shared_ptr<DeferredCallbackFn> deferred;
        choc::value::Value message;

        try
        {
            message = choc::json::parse (text);

            if (! message.isObject() || ! message.hasObjectMember ("id") || ! message.hasObjectMember ("fn"))
                return;

            id = message["id"].getWithDefault<int64_t> (0);
            auto found = bindings.find (std::string (message["fn"].getWithDefault<std::string> ({})));

            if (id == 0 || found == bindings.end())
                return;

            callback = found->second.callback;
            deferred = found->second.deferred;
        }
        catch (...)
        {
            return;   // not a call of ours: the promise, if any, stays pending
        }

        if (deferred != nullptr)
        {
            std::weak_ptr<Pimpl*> owner = alive;
            auto page = pageGeneration;
            auto settle = [owner, page, id] (std::optional<choc::value::Value> result)
            {
                auto self = owner.lock();

                if (self == nullptr || (*self)->pageGeneration != page || (*self)->view == nullptr || (*self)->widgetDestroyed)
                    return;

                (*self)->settle (id, result ? "resolve (" + choc::json::toString (*result) + ")" : std::string ("reject()"));
            };

            auto params = message.hasObjectMember ("params") ? message["params"] : choc::value::ValueView();

            try
            {
                (*deferred) (params, std::move (settle));
            }
            catch (...)
            {
                // the callback itself failed: its promise is rejected, unless it settled first
                if (! owner.expired() && (*owner.lock())->pageGeneration == page)
                    (*owner.lock())->settle (id, "reject()");
            }

            return;
        }

        std::weak_ptr<Pimpl*> stillAlive = alive;
        std::string settlement;   // the call that settles the page's promise

        try
        {
            auto params = message.hasObjectMember ("params") ? message["params"] : choc::value::ValueView();
            settlement = "resolve (" + choc::json::toString ((*callback) (params)) + ")";
        }
        catch (...)
        {
            settlement = "reject()";
        }

        if (stillAlive.expired())
            return;

        settle (id, settlement);
    }

    void settle (int64_t id, const std::string& settlement)
    {
        auto idText = std::to_string (id);
        evaluate ("(() => { const b = window._fnBindings, c = b?.[" + idText + "]; "
                  "if (c) { delete b[" + idText + "]; c." + settlement + "; } })();", {});
    }

    // A new page starts: answers meant for the calls of the one before are
    // not given to the calls of the new one. The first page committed takes
    // the scripts that waited for it.
    static void onLoadChanged (WebKitWebView*, WebKitLoadEvent event, gpointer data)
    {
        auto* self = static_cast<Pimpl*> (data);

        if (event == WEBKIT_LOAD_STARTED)
            ++self->pageGeneration;

        if (event != WEBKIT_LOAD_COMMITTED || self->pageCommitted)
            return;

        self->pageCommitted = true;
        auto scripts = std::move (self->scriptsAwaitingPage);
        self->scriptsAwaitingPage.clear();

        for (auto& s : scripts)
            self->sendScript (s.script, std::move (s.completion));
    }

    static void onScriptMessage (WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data)
    {
        auto* self = static_cast<Pimpl*> (data);
        auto* value = webkit_javascript_result_get_js_value (result);

        if (! jsc_value_is_string (value))
            return;

        auto* text = jsc_value_to_string (value);
        std::string message (text != nullptr ? text : "");
        g_free (text);

        try
        {
            self->handleCall (message);
        }
        catch (const std::exception& e)   { reportException ("bound function", e.what()); }
        catch (...)                       { reportException ("bound function", "unknown exception"); }
    }

    static gboolean onLoadFailed (WebKitWebView* v, WebKitLoadEvent, gchar* failingURI, GError* error, gpointer)
    {
        if (g_error_matches (error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)
             || g_error_matches (error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
            return FALSE;

        auto html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"></head>\n"
                    "<body style=\"font-family: sans-serif; padding: 1em;\"><p>"
                    + escapeHTML (error != nullptr ? error->message : "The page could not be loaded")
                    + "</p></body></html>\n";

        webkit_web_view_load_alternate_html (v, html.c_str(), failingURI, nullptr);
        return TRUE;
    }

    // GTK destroys the widget itself when a window that holds it goes first
    // (a host that destroys its window before the editor): from then on the
    // view behaves as one without a native part.
    static void onWidgetDestroyed (GtkWidget*, gpointer data)
    {
        static_cast<Pimpl*> (data)->widgetDestroyed = true;
    }

    static void onEvaluated (GObject* source, GAsyncResult* asyncResult, gpointer data)
    {
        std::unique_ptr<PendingEvaluation> pending (static_cast<PendingEvaluation*> (data));
        GError* error = nullptr;
        auto* value = webkit_web_view_evaluate_javascript_finish (WEBKIT_WEB_VIEW (source), asyncResult, &error);

        std::string errorText;
        choc::value::Value result;

        if (error != nullptr)
        {
            errorText = error->message != nullptr ? error->message : "The script failed";
            g_error_free (error);
        }
        else if (value != nullptr && ! jsc_value_is_undefined (value) && ! jsc_value_is_null (value))
        {
            auto* jsContext = jsc_value_get_context (value);
            auto* json = jsc_value_to_json (value, 0);

            if (auto* exception = jsc_context_get_exception (jsContext))
            {
                auto* text = jsc_exception_get_message (exception);
                errorText = text != nullptr ? text : "The result could not be converted";
                jsc_context_clear_exception (jsContext);
            }
            else if (json != nullptr)
            {
                try
                {
                    result = choc::json::parseValue (json);
                }
                catch (const std::exception& e)
                {
                    errorText = e.what();
                }
            }

            g_free (json);
        }

        if (value != nullptr)
            g_object_unref (value);

        if (pending->view.expired())
            return;

        try
        {
            pending->completion (errorText, result);
        }
        catch (const std::exception& e)   { reportException ("completion handler", e.what()); }
        catch (...)                       { reportException ("completion handler", "unknown exception"); }
    }

    //==============================================================================
    Options options;
    std::string homeURI, scheme;

    WebKitWebContext* context = nullptr;   // a use of the shared context
    WebKitUserContentManager* manager = nullptr;
    WebKitWebView* view = nullptr;         // our own reference
    bool widgetDestroyed = false;
    std::unordered_map<std::string, Binding> bindings;
    std::vector<WebKitURISchemeRequest*> deferredRequests;   // each with our reference
    uint64_t pageGeneration = 0;

    // Set once the first page has been committed; scripts evaluated before
    // then wait in order and are dropped, uncalled, if the view goes first.
    bool pageCommitted = false;
    std::vector<ScriptAwaitingPage> scriptsAwaitingPage;

    // Cleared first on destruction; callbacks that may arrive later hold a weak copy.
    std::shared_ptr<Pimpl*> alive = std::make_shared<Pimpl*> (this);
};

namespace
{
    void handleSchemeRequest (WebKitURISchemeRequest* request, gpointer)
    {
        auto* view = WebView::Pimpl::findView (webkit_uri_scheme_request_get_web_view (request));
        auto* scheme = webkit_uri_scheme_request_get_scheme (request);

        if (view == nullptr || ! view->servesResources() || scheme == nullptr || view->scheme != scheme)
        {
            WebView::Pimpl::finishWithError (request, "No resource handler for this address");
            return;
        }

        g_object_ref (request);
        view->serve (request);
        g_object_unref (request);
    }
}

//==============================================================================
WebView::WebView() : WebView (Options()) {}

WebView::WebView (const Options& options)
{
    assert (choc::messageloop::callerIsOnMessageThread());

    auto p = std::make_unique<Pimpl> (options);

    if (! startGTK())
        return;

    p->create();
    pimpl = std::move (p);

    if (pimpl->options.webviewIsReady)
        pimpl->options.webviewIsReady (*this);
}

WebView::~WebView()
{
    assert (choc::messageloop::callerIsOnMessageThread());
}

bool WebView::loadedOK() const
{
    return pimpl != nullptr && ! pimpl->widgetDestroyed;
}

bool WebView::navigate (const std::string& url)
{
    assert (choc::messageloop::callerIsOnMessageThread());

    if (! loadedOK())
        return false;

    pimpl->navigate (url);
    return true;
}

bool WebView::setHTML (const std::string& html)
{
    assert (choc::messageloop::callerIsOnMessageThread());

    if (! loadedOK())
        return false;

    webkit_web_view_load_html (pimpl->view, html.c_str(), nullptr);
    return true;
}

bool WebView::bind (const std::string& functionName, CallbackFn&& callback)
{
    assert (choc::messageloop::callerIsOnMessageThread());

    if (! loadedOK())
        return false;

    pimpl->addBinding (functionName, std::make_shared<CallbackFn> (std::move (callback)), {});
    return true;
}

bool WebView::bindDeferred (const std::string& functionName, DeferredCallbackFn&& callback)
{
    assert (choc::messageloop::callerIsOnMessageThread());

    if (! loadedOK())
        return false;

    pimpl->addBinding (functionName, {}, std::make_shared<DeferredCallbackFn> (std::move (callback)));
    return true;
}

bool WebView::unbind (const std::string& functionName)
{
    assert (choc::messageloop::callerIsOnMessageThread());

    if (! loadedOK())
        return false;

    auto found = pimpl->bindings.find (functionName);

    if (found != pimpl->bindings.end())
    {
        webkit_user_content_manager_remove_script (pimpl->manager, found->second.script);
        webkit_user_script_unref (found->second.script);
        pimpl->bindings.erase (found);
        pimpl->evaluate ("delete window[" + choc::json::getEscapedQuotedString (functionName) + "];", {});
    }

    return true;
}

bool WebView::addInitScript (const std::string& script)
{
    assert (choc::messageloop::callerIsOnMessageThread());

    if (! loadedOK())
        return false;

    auto* userScript = webkit_user_script_new (script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script (pimpl->manager, userScript);
    webkit_user_script_unref (userScript);
    return true;
}

bool WebView::evaluateJavascript (const std::string& script, CompletionHandler completionHandler)
{
    assert (choc::messageloop::callerIsOnMessageThread());

    if (! loadedOK())
        return false;

    pimpl->evaluate (script, std::move (completionHandler));
    return true;
}

bool WebView::evaluateJavascriptReplacing (const std::string& script, const std::string&)
{
    // WebKit takes the script at once: nothing of ours waits to be replaced.
    return evaluateJavascript (script);
}

void* WebView::getViewHandle() const
{
    return loadedOK() ? GTK_WIDGET (pimpl->view) : nullptr;
}

} // namespace choc::ui
