// Part of our own implementation of the subset of the CHOC interface that
// this plug-in uses: choc::ui::WebView whose native view lives in the editor
// process (see view/remote/orlo_EditorClient.h), as a WebKitGTK view there.
//
// Every platform call goes across the channel as a message and returns at
// once (evaluateJavascriptReplacing's under the channel's replacement key
// "evaluate/<view id>/<key>"); the view in the editor process is made asynchronously. The page's
// resource requests and calls of bound functions come back as messages and
// are answered here, on the message thread, by the owner's callbacks: the
// editor process only carries them. Its messages are untrusted: a requested
// path is checked again here (no "." or ".." segment, no zero byte, absolute
// and of a bounded length) before any callback sees it.
//
// When the editor process dies, the view turns invalid (as a view whose
// widget was destroyed): every call does nothing and returns false, and
// evaluations still waiting complete with an error.
//
// getViewHandle() gives a pointer to a handle of the plug-in's process (an
// orlo::editor::RemoteViewHandle) that orlo::X11EditorWindow takes; nothing
// of it crosses the channel but the view's id.
#include "choc/gui/choc_WebView.h"

#include "choc/gui/choc_MessageLoop.h"
#include "choc/gui/choc_WebViewPaths.h"
#include "choc/text/choc_JSON.h"
#include "view/remote/orlo_EditorClient.h"

#include <cassert>
#include <chrono>
#include <iostream>
#include <stdexcept>
#include <unordered_map>

namespace choc::ui
{

using orlo::editor::EditorProcess;
using orlo::editor::Message;

// Copies the bytes of the text as they are into the data vector, so the resource doesn't depend on
// the caller's string and may hold zero bytes.
WebView::Options::Resource::Resource (std::string_view content, std::string type)
    : data (content.begin(), content.end()), mimeType (std::move (type))
{
}

namespace
{
    // Handed to the request table with each evaluation that has a completion handler; scripts
    // without one register no request and so have no time limit here.
    constexpr auto evaluationTimeout = std::chrono::seconds (30);
    constexpr size_t maxPathLength = 4096;

    // Called from inside catch blocks, so that an exception thrown by an owner's callback ends
    // here and does not travel up into the code that delivers messages.
    void reportException (const char* where, const char* what)
    {
        std::cerr << "Exception in a web view's " << where << ": " << what << std::endl;
    }

    // The size and leading-slash tests come first, and the empty test must precede path[0]. A path
    // of exactly 4096 bytes still passes. "/ui.js" is accepted; "/a/../b" splits into "", "a",
    // ".." and "b" and is refused for its third segment, while "/..a" passes because a segment
    // must equal ".." as a whole.
    bool isAcceptablePath (const std::string& path)
    {
        if (path.empty() || path.size() > maxPathLength || path[0] != '/' || path.find ('\0') != std::string::npos)
            return false;

        return ! detail::hasDotSegment (path);
    }

    // Starts a message about one view. The id is an unsigned counter value here but is stored as a
    // signed 64-bit integer, the form in which this file puts all its ids into messages.
    Message forView (std::string_view type, uint64_t id)
    {
        Message m (type);
        m.set ("view", choc::value::Value (static_cast<int64_t> (id)));
        return m;
    }
}

//==============================================================================
struct WebView::Pimpl : public orlo::editor::RemoteObject
{
    // Takes the view's id first, since the handle, the registration and the createView message all
    // carry it. The object is registered before createView is sent, so a message coming back for
    // this id already finds its receiver. Both registrations hold raw pointers into this object,
    // so it must stay at one address until they are undone.
    Pimpl (const Options& o, std::shared_ptr<EditorProcess> p) : options (o), process (std::move (p))
    {
        id = process->newObjectID();
        handle.process = process;
        handle.viewID = id;
        process->addObject (id, this);
        orlo::editor::RemoteViewHandle::add (&handle);

        auto m = forView ("createView", id);
        m.set ("home", choc::value::Value (options.customSchemeURI));
        // Tells the other side whether there is a resource callback of either kind; the callbacks
        // themselves stay in this process and are reached through "fetch" messages.
        m.set ("serve", choc::value::Value (bool (options.fetchResource || options.fetchResourceLater)));
        m.set ("debug", choc::value::Value (options.enableDebugMode));
        m.set ("inspector", choc::value::Value (options.enableDebugInspector));
        m.set ("userAgent", choc::value::Value (options.customUserAgent));
        m.set ("transparent", choc::value::Value (options.transparentBackground));
        process->send (m);
    }

    ~Pimpl() override
    {
        // Expires the weak pointers held by pending completions, fetch responders and settle
        // functions before anything else is torn down, so one that runs from here on finds no
        // owner and does nothing.
        alive.reset();
        // Done even for an invalid view, because the constructor registered the handle
        // unconditionally and its memory is about to go.
        orlo::editor::RemoteViewHandle::remove (&handle);

        // An invalid view has nothing left to undo: turnInvalid() has already removed the object,
        // and after processEnded() there is no process to tell.
        if (valid)
        {
            process->removeObject (id);
            process->send (forView ("destroyView", id));
        }
    }

    bool isValid() const    { return valid && process->isAlive(); }

    void send (Message m)   { process->send (m); }

    // For long text such as scripts and HTML, which travels as the message's body; sendWith() puts
    // a short value into a named member instead.
    Message withBody (std::string_view type, const std::string& body)
    {
        auto m = forView (type, id);
        m.body = body;
        return m;
    }

    void sendWith (std::string_view type, std::string_view member, const std::string& value)
    {
        auto m = forView (type, id);
        m.set (member, choc::value::Value (value));
        send (m);
    }

    // For view 7 and key "meter" the channel's replacement key becomes "evaluate/7/meter". An
    // empty key must not reach the channel that way, or all keyless scripts of the view would
    // share "evaluate/7/" and replace one another.
    void evaluateReplacing (const std::string& script, const std::string& key)
    {
        if (key.empty())
            return evaluate (script, {});

        // Scoped to this view: another view's scripts of the same key stay.
        process->send (withBody ("evaluate", script), "evaluate/" + std::to_string (id) + "/" + key);
    }

    // With a completion handler, the request is registered before the message is sent because the
    // message has to carry the request's id, by which the answer is matched. Without a handler no
    // id is set.
    void evaluate (const std::string& script, CompletionHandler completion)
    {
        auto m = withBody ("evaluate", script);

        if (completion)
        {
            std::weak_ptr<Pimpl*> owner = alive;
            auto requestID = process->requests.add ([owner, completion = std::move (completion)] (const Message* answer)
            {
                // The view was destroyed while the script was pending: the handler is dropped
                // without being called.
                if (owner.expired())
                    return;

                std::string error;
                choc::value::Value result;

                // A null answer means that no reply came. The handler is still called, with an
                // error text and a void result, so the owner isn't left waiting.
                if (answer == nullptr)
                {
                    error = "The editor process did not answer";
                }
                else
                {
                    error = answer->getString ("error");

                    // An empty body without an error leaves the result void. Text that isn't valid
                    // JSON turns into an error, with the result still void.
                    if (error.empty() && ! answer->body.empty())
                    {
                        try                             { result = choc::json::parseValue (answer->body); }
                        catch (const std::exception& e) { error = e.what(); }
                    }
                }

                try
                {
                    completion (error, result);
                }
                catch (const std::exception& e)   { reportException ("completion handler", e.what()); }
                catch (...)                       { reportException ("completion handler", "unknown exception"); }
            }, evaluationTimeout);

            m.set ("id", choc::value::Value (static_cast<int64_t> (requestID)));
        }

        send (m);
    }

    //==============================================================================
    void handleMessage (const Message& m) override
    {
        // Dispatches what the editor process sends for this view; a type not listed here is
        // ignored.
        auto type = m.getType();

        if (type == "fetch")
            serve (m);
        else if (type == "call")
            call (m);
        else if (type == "viewFailed")
            turnInvalid();
    }

    void processEnded() override
    {
        // Only marks the view. The object is not unregistered here, and the destructor will skip
        // that step too once the flag is false.
        valid = false;
    }

    // The editor process could not make or keep the view. The object is unregistered at once,
    // because the destructor no longer does so for an invalid view and the raw pointer would
    // otherwise outlive it. The flag makes a second call do nothing.
    void turnInvalid()
    {
        if (valid)
        {
            valid = false;
            process->removeObject (id);
        }
    }

    // Maps the three outcomes to a status: an error text gives 0 and wins over a resource, a
    // resource gives 200 with its bytes as the body, and neither gives 404. An answer that comes
    // after the view turned invalid is dropped.
    void answerFetch (int64_t requestID, const std::optional<Options::Resource>& resource, const std::string& error)
    {
        if (! isValid())
            return;

        Message a ("answer");
        a.set ("id", choc::value::Value (requestID));

        if (! error.empty())
        {
            a.set ("status", choc::value::Value (0));
            a.set ("error", choc::value::Value (error));
        }
        else if (resource)
        {
            a.set ("status", choc::value::Value (200));
            a.set ("mime", choc::value::Value (resource->mimeType));
            a.body.assign (resource->data.begin(), resource->data.end());
        }
        else
        {
            a.set ("status", choc::value::Value (404));
        }

        send (a);
    }

    void serve (const Message& m)
    {
        auto requestID = m.getInt ("id");
        auto path = m.getString ("path");

        if (requestID <= 0)
            return;

        // A refused path looks to the page like a missing resource: with neither resource nor
        // error, answerFetch() sends 404, and no callback learns of the request.
        if (! isAcceptablePath (path))
        {
            answerFetch (requestID, {}, {});
            return;
        }

        // Taken before any callback runs. A callback may destroy the view, and with it this
        // object, so afterwards members may be touched only once this pointer has been locked.
        std::weak_ptr<Pimpl*> owner = alive;

        if (! options.fetchResource && options.fetchResourceLater)
        {
            try
            {
                // A copy, because the call may destroy the view and its options while the function
                // is still running.
                auto fetch = options.fetchResourceLater;
                fetch (path, [owner, requestID] (std::optional<Options::Resource> r, const std::string& error)
                {
                    if (auto self = owner.lock())
                        (*self)->answerFetch (requestID, r, error);
                });
            }
            catch (const std::exception& e)   { reportException ("resource callback", e.what()); }
            catch (...)                       { reportException ("resource callback", "unknown exception"); }

            return;
        }

        if (! options.fetchResource)
        {
            answerFetch (requestID, {}, "No resource handler for this address");
            return;
        }

        std::optional<Options::Resource> resource;
        std::string error;

        try
        {
            auto fetch = options.fetchResource;   // the view may be destroyed by the call
            resource = fetch (path);
        }
        catch (const std::exception& e)   { error = e.what(); }
        catch (...)                       { error = "The resource could not be read"; }

        // Leaves room for the largest header beside the body in one frame. An oversized resource
        // becomes an error text, so the page gets a failed request.
        if (error.empty() && resource && resource->data.size() > orlo::editor::maxFrameSize - orlo::editor::maxHeaderSize)
            error = "The resource is too large";

        if (auto self = owner.lock())
            answerFetch (requestID, resource, error);
    }

    // Exactly one of the two pointers is set, by bind() or bindDeferred(); call() tests the
    // deferred one to choose the path.
    struct Binding
    {
        std::shared_ptr<CallbackFn> callback;
        std::shared_ptr<DeferredCallbackFn> deferred;
    };

    // Binding a name again replaces its callback; only a new name goes across.
    void addBinding (const std::string& functionName, Binding binding)
    {
        // Must be read before the assignment below, which inserts the name. A name removed by
        // unbind() counts as new again, so binding it once more sends another "bind".
        bool isNew = bindings.count (functionName) == 0;
        bindings[functionName] = std::move (binding);

        if (isNew)
            sendWith ("bind", "name", functionName);
    }

    // An empty optional sends ok = false, which rejects the promise; otherwise the result goes
    // across as JSON text in the body.
    void answerCall (int64_t requestID, const std::optional<choc::value::Value>& result)
    {
        if (! isValid())
            return;

        Message a ("answer");
        a.set ("id", choc::value::Value (requestID));
        a.set ("ok", choc::value::Value (result.has_value()));

        if (result)
            a.body = choc::json::toString (*result);

        send (a);
    }

    void call (const Message& m)
    {
        auto requestID = m.getInt ("id");
        auto found = bindings.find (m.getString ("name"));

        if (requestID <= 0 || found == bindings.end())
            return;   // not a call of ours: the promise stays pending, as in a page

        // Copies the shared pointers, so the function stays alive while it runs even if it unbinds
        // or rebinds its own name or destroys the view.
        auto binding = found->second;
        choc::value::Value args;

        try
        {
            args = choc::json::parseValue (m.body);
        }
        catch (...)
        {
            // Arguments that can't be parsed get no answer and the callback isn't called, as with
            // an unknown name.
            return;
        }

        std::weak_ptr<Pimpl*> owner = alive;

        if (binding.deferred != nullptr)
        {
            try
            {
                (*binding.deferred) (args, [owner, requestID] (std::optional<choc::value::Value> result)
                {
                    if (auto self = owner.lock())
                        (*self)->answerCall (requestID, result);
                });
            }
            catch (...)
            {
                // A deferred callback that throws rejects the promise, provided it has not
                // destroyed the view first.
                if (auto self = owner.lock())
                    (*self)->answerCall (requestID, {});
            }

            return;
        }

        std::optional<choc::value::Value> result;

        try
        {
            result = (*binding.callback) (args);
        }
        catch (...)
        {
            // An exception of any type becomes an empty result, so answerCall() rejects the
            // promise; its text is not passed on.
            result.reset();
        }

        if (auto self = owner.lock())
            answerCall (requestID, result);
    }

    Options options;
    std::shared_ptr<EditorProcess> process;
    uint64_t id = 0;
    bool valid = true;
    orlo::editor::RemoteViewHandle handle;
    std::unordered_map<std::string, Binding> bindings;
    // Holds a pointer to this object for callbacks that finish later. They keep weak pointers to
    // it and lock them before use, which is enough because everything runs on the message thread.
    std::shared_ptr<Pimpl*> alive = std::make_shared<Pimpl*> (this);
};

//==============================================================================
WebView::WebView() : WebView (Options()) {}

// Throws std::invalid_argument for an unusable home address, for example one starting with
// "https:", before anything is made. The address is checked only when it is not empty and a
// resource callback is set.
WebView::WebView (const Options& options)
{
    assert (choc::messageloop::callerIsOnMessageThread());

    // The same check as the editor process's, refused here at once, as a
    // view in this process would refuse it.
    if ((options.fetchResource || options.fetchResourceLater) && ! options.customSchemeURI.empty())
        detail::getCustomSchemeOf (options.customSchemeURI);

    auto process = EditorProcess::get();

    // Without an editor process pimpl stays null. loadedOK() tests for that, and the other calls
    // go through loadedOK() before they touch pimpl.
    if (process == nullptr)
        return;

    pimpl = std::make_unique<Pimpl> (options, std::move (process));

    if (pimpl->options.webviewIsReady)
        pimpl->options.webviewIsReady (*this);
}

WebView::~WebView()
{
    assert (choc::messageloop::callerIsOnMessageThread());
}

bool WebView::loadedOK() const
{
    return pimpl != nullptr && pimpl->isValid();
}

bool WebView::navigate (const std::string& url)
{
    if (! loadedOK())
        return false;

    // The address goes across as given, even when empty. True means that the message was handed to
    // the channel, not that the page has loaded.
    pimpl->sendWith ("navigate", "url", url);
    return true;
}

bool WebView::setHTML (const std::string& html)
{
    if (! loadedOK())
        return false;

    pimpl->send (pimpl->withBody ("setHTML", html));
    return true;
}

bool WebView::bind (const std::string& functionName, CallbackFn&& callback)
{
    if (! loadedOK())
        return false;

    pimpl->addBinding (functionName, { std::make_shared<CallbackFn> (std::move (callback)), {} });
    return true;
}

bool WebView::bindDeferred (const std::string& functionName, DeferredCallbackFn&& callback)
{
    if (! loadedOK())
        return false;

    pimpl->addBinding (functionName, { {}, std::make_shared<DeferredCallbackFn> (std::move (callback)) });
    return true;
}

bool WebView::unbind (const std::string& functionName)
{
    if (! loadedOK())
        return false;

    // A name that isn't bound sends nothing, yet the call still returns true.
    if (pimpl->bindings.erase (functionName) != 0)
        pimpl->sendWith ("unbind", "name", functionName);

    return true;
}

bool WebView::addInitScript (const std::string& script)
{
    if (! loadedOK())
        return false;

    pimpl->send (pimpl->withBody ("initScript", script));
    return true;
}

bool WebView::evaluateJavascript (const std::string& script, CompletionHandler completionHandler)
{
    if (! loadedOK())
        return false;

    pimpl->evaluate (script, std::move (completionHandler));
    return true;
}

bool WebView::evaluateJavascriptReplacing (const std::string& script, const std::string& replacementKey)
{
    if (! loadedOK())
        return false;

    pimpl->evaluateReplacing (script, replacementKey);
    return true;
}

void* WebView::getViewHandle() const
{
    // Points into the pimpl, so it must not be used after the WebView is destroyed. It becomes
    // null as soon as the view is invalid.
    return loadedOK() ? &pimpl->handle : nullptr;
}

} // namespace choc::ui
