// pentamor-editor: the editor process. It serves the channel on fd 3 (see
// orlo_EditorClient.h for its messages) on GLib's main loop, and hosts by id
// the real web views (choc::ui::WebView on WebKitGTK) and editor windows
// (orlo::X11EditorWindow on GTK) that the plug-in asks for. Page resource
// requests and calls of bound functions go to the plug-in and are answered
// later; an answer that does not come in time fails the request.
//
// It ends when the plug-in closes the channel (or it breaks), and when its
// parent dies (PR_SET_PDEATHSIG, set before exec and checked again here).
//
// Everything runs on the main thread.
#include "view/remote/orlo_EditorChannel.h"

#include "choc/gui/choc_MessageLoop.h"
#include "choc/gui/choc_WebView.h"
#include "choc/text/choc_JSON.h"
#include "view/x11/orlo_X11EditorWindow.h"

#include <glib-unix.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include <sys/prctl.h>
#include <unistd.h>

using namespace orlo::editor;
using choc::ui::WebView;

namespace
{
// Given to every requests.add below. Overdue requests are looked for on the 100 ms housekeeping
// tick, so a failure can come slightly later than 20 seconds.
constexpr auto requestTimeout = std::chrono::seconds (20);
// The launcher puts the socket at this number with dup2 before it executes the program, so both
// sides must change together.
constexpr int channelFD = 3;

choc::value::Value toValue (int64_t v)  { return choc::value::Value (v); }

class Editor
{
public:
    // The GLib sources and the timer keep a raw pointer to this object, so it must stay where it
    // is until the destructor has removed them.
    Editor() : channel (channelFD)
    {
        // Hang-up and error are watched too, so that a plug-in that goes away wakes the loop even
        // when there is nothing to read.
        readSource = g_unix_fd_add (channelFD, static_cast<GIOCondition> (G_IO_IN | G_IO_HUP | G_IO_ERR),
                                    +[] (gint, GIOCondition, gpointer self) -> gboolean
        {
            static_cast<Editor*> (self)->readChannel();
            return G_SOURCE_CONTINUE;
        }, this);

        // A host can destroy an editor window without any message arriving here, so window states
        // are polled as well as reported after each window message.
        housekeeping = choc::messageloop::Timer (100, [this]
        {
            requests.expire();
            reportWindowStates();
            return true;
        });
    }

    ~Editor()
    {
        if (readSource != 0)
            g_source_remove (readSource);

        if (writeSource != 0)
            g_source_remove (writeSource);

        // Windows go before views: each one takes the view's widget out of its GTK window and
        // drops its reference while the view still exists.
        windows.clear();
        views.clear();
    }

private:
    struct Window
    {
        // createWindow erases an entry whose window could not be made, so the other methods use
        // this pointer without checking it.
        std::unique_ptr<orlo::X11EditorWindow> window;
        // The state last sent to the plug-in. The starting values match a window not yet placed in
        // a host, so nothing is sent until that changes.
        unsigned long reportedXID = 0;
        bool reportedOrphaned = false;
    };

    void readChannel()
    {
        channel.receive ([this] (Message&& m)
        {
            // Caught for each message, so that an exception does not travel up through GLib's C
            // code, which called us.
            try
            {
                handle (m);
            }
            catch (const std::exception& e)
            {
                std::cerr << "pentamor-editor: " << m.getType() << ": " << e.what() << std::endl;
            }
        });

        // Needed even when no message came in: this is where a closed channel is noticed and the
        // loop stopped.
        afterWork();
    }

    void afterWork()
    {
        if (! channel.isOpen())
        {
            quit();
            return;
        }

        channel.flush();

        // A socket is writable nearly all the time, so this source exists only while output is
        // queued; a permanent one would keep the loop spinning. The zero check keeps it to one
        // source at a time.
        if (channel.hasQueuedOutput() && writeSource == 0)
        {
            writeSource = g_unix_fd_add (channelFD, G_IO_OUT, +[] (gint, GIOCondition, gpointer p) -> gboolean
            {
                auto& self = *static_cast<Editor*> (p);
                self.channel.flush();

                if (self.channel.hasQueuedOutput() && self.channel.isOpen())
                    return G_SOURCE_CONTINUE;

                // Returning G_SOURCE_REMOVE destroys the source, so its id is forgotten here.
                // Otherwise the destructor would remove a stale id, and afterWork would never add
                // a new source.
                self.writeSource = 0;

                if (! self.channel.isOpen())
                    self.quit();

                return G_SOURCE_REMOVE;
            }, this);
        }
    }

    void quit()
    {
        // Several sends can find the channel closed before the loop has ended; only the first one
        // stops it.
        if (! quitting)
        {
            quitting = true;
            choc::messageloop::stop();
        }
    }

    void send (const Message& m)
    {
        // A message the channel refuses ends the process: the channel is closed here, and
        // afterWork then sees that and quits.
        if (! channel.send (m))
            channel.close ("The plug-in stopped reading the channel");

        afterWork();
    }

    //==============================================================================
    void handle (const Message& m)
    {
        // The order of the checks matters. createWindow also names a window, but one that does not
        // exist yet, so it must come before the general window branch, which ignores unknown ids.
        // What is left after that needs an existing view.
        auto type = m.getType();
        auto viewID = m.getInt ("view");

        if (type == "createView")              return createView (viewID, m);
        if (type == "answer")                  { requests.answer (static_cast<uint64_t> (m.getInt ("id")), m); return; }

        if (type == "createWindow")            return createWindow (m.getInt ("window"), viewID);

        if (type == "ping")
        {
            Message a ("answer");
            a.set ("id", toValue (m.getInt ("id")));
            return send (a);
        }

        if (m.header.hasObjectMember ("window"))
            return handleWindow (type, m);

        auto found = views.find (viewID);

        // Messages for an unknown view are dropped without a reply, for example those sent after
        // its creation failed.
        if (found == views.end())
            return;

        auto& view = *found->second;

        if (type == "destroyView")
        {
            // A window still holding its widget keeps it; the view goes now.
            views.erase (found);
        }
        else if (type == "navigate")       view.navigate (m.getString ("url"));
        else if (type == "setHTML")        view.setHTML (m.body);
        else if (type == "initScript")     view.addInitScript (m.body);
        else if (type == "unbind")         view.unbind (m.getString ("name"));
        else if (type == "bind")           bind (view, viewID, m.getString ("name"));
        else if (type == "evaluate")       evaluate (view, m.getInt ("id"), m.body);
    }

    void createView (int64_t viewID, const Message& m)
    {
        if (viewID <= 0 || views.count (viewID) != 0)
            return;

        WebView::Options options;
        options.customSchemeURI = m.getString ("home");
        options.enableDebugMode = m.getBool ("debug");
        options.enableDebugInspector = m.getBool ("inspector");
        options.customUserAgent = m.getString ("userAgent");
        options.transparentBackground = m.getBool ("transparent");

        // Without "serve" the handler stays unset, and no page request is sent over the channel.
        if (m.getBool ("serve"))
            options.fetchResourceLater = [this, viewID] (const std::string& path, WebView::Options::RespondFn respond)
            {
                // The responder waits in requests under the new id. The plug-in's "answer" with
                // the same id calls it through handle; a null answer means that none came in time.
                auto id = requests.add ([respond = std::move (respond)] (const Message* answer)
                {
                    if (answer == nullptr)
                        return respond ({}, "The plug-in did not answer");

                    auto status = answer->getInt ("status");

                    if (status == 200)
                        return respond (WebView::Options::Resource (answer->body, answer->getString ("mime")), {});

                    // No resource and no error together stand for "not found".
                    if (status == 404)
                        return respond ({}, {});

                    // The default covers a missing error text, the second check an empty one,
                    // which would otherwise look the same as the 404 reply above.
                    auto error = answer->getString ("error", "The resource could not be read");
                    respond ({}, error.empty() ? "The resource could not be read" : error);
                }, requestTimeout);

                Message request ("fetch");
                request.set ("view", toValue (viewID)).set ("id", toValue (static_cast<int64_t> (id)))
                       .set ("path", choc::value::Value (path));
                send (request);
            };

        std::unique_ptr<WebView> view;

        try
        {
            view = std::make_unique<WebView> (options);
        }
        catch (const std::exception& e)
        {
            std::cerr << "pentamor-editor: " << e.what() << std::endl;
        }

        // A constructor that threw and a view that did not load are reported alike. Success sends
        // nothing.
        if (view == nullptr || ! view->loadedOK())
        {
            Message failed ("viewFailed");
            failed.set ("view", toValue (viewID));
            send (failed);
            return;
        }

        views[viewID] = std::move (view);
    }

    void bind (WebView& view, int64_t viewID, const std::string& name)
    {
        // The callback captures the view's id, not the view, and the page's call stays open until
        // settle is called.
        view.bindDeferred (name, [this, viewID, name] (const choc::value::ValueView& args, WebView::SettleFn settle)
        {
            auto id = requests.add ([settle = std::move (settle)] (const Message* answer)
            {
                // A late, missing or failed answer settles the call with an empty value, so the
                // page gets no error text.
                if (answer == nullptr || ! answer->getBool ("ok"))
                    return settle ({});

                try
                {
                    // An empty body means the function returned nothing; it is not valid JSON, so
                    // it must not reach the parser. Malformed JSON ends in the catch below and
                    // still settles the call.
                    settle (answer->body.empty() ? choc::value::Value() : choc::json::parseValue (answer->body));
                }
                catch (...)
                {
                    settle ({});
                }
            }, requestTimeout);

            Message call ("call");
            call.set ("view", toValue (viewID)).set ("id", toValue (static_cast<int64_t> (id)))
                .set ("name", choc::value::Value (name));
            call.body = choc::json::toString (args);
            send (call);
        });
    }

    void evaluate (WebView& view, int64_t id, const std::string& script)
    {
        // Without a positive id nobody waits for the result, so no answer is sent.
        if (id <= 0)
        {
            view.evaluateJavascript (script);
            return;
        }

        view.evaluateJavascript (script, [this, id] (const std::string& error, const choc::value::ValueView& result)
        {
            Message answer ("answer");
            answer.set ("id", toValue (id));

            // The answer carries an error, a JSON body, or neither when the script gave no value.
            if (! error.empty())
                answer.set ("error", choc::value::Value (error));
            else if (! result.isVoid())
                answer.body = choc::json::toString (result);

            send (answer);
        });
    }

    //==============================================================================
    void createWindow (int64_t windowID, int64_t viewID)
    {
        auto view = views.find (viewID);

        if (windowID <= 0 || windows.count (windowID) != 0)
            return;

        auto& w = windows[windowID];

        // The window takes its own reference to the widget. With an unknown view the pointer stays
        // null, and the failure branch below answers.
        if (view != views.end())
            w.window = std::make_unique<orlo::X11EditorWindow> (view->second->getViewHandle());

        if (w.window == nullptr || ! w.window->isValid())
        {
            // This ends the life of w, so the message is built from windowID alone.
            windows.erase (windowID);
            Message failed ("windowState");
            failed.set ("window", toValue (windowID)).set ("valid", choc::value::Value (false));
            send (failed);
        }
    }

    void handleWindow (const std::string& type, const Message& m)
    {
        auto windowID = m.getInt ("window");
        auto found = windows.find (windowID);

        if (found == windows.end())
            return;

        auto& window = *found->second.window;

        // Returns at once, because the report at the end would use the erased entry.
        if (type == "destroyWindow")    { windows.erase (found); return; }
        // Numbers are clamped before they are narrowed: a parent of -1 becomes 0, which setParent
        // refuses, and a width of 70000 becomes 65536. A width or height of 0 leaves the old size
        // in place.
        if (type == "setParent")        window.setParent (static_cast<unsigned long> (std::max<int64_t> (0, m.getInt ("parent"))));
        else if (type == "setSize")     window.setSize (static_cast<uint32_t> (std::clamp<int64_t> (m.getInt ("width"), 0, 1 << 16)),
                                                        static_cast<uint32_t> (std::clamp<int64_t> (m.getInt ("height"), 0, 1 << 16)));
        else if (type == "setScale")    window.setContentScale (m.getDouble ("scale", 1.0));
        else if (type == "show")        window.show();
        else if (type == "hide")        window.hide();

        reportWindowState (windowID, found->second);
    }

    void reportWindowState (int64_t windowID, Window& w)
    {
        auto xid = w.window->getWindowID();
        auto orphaned = w.window->wasOrphaned();

        // Only changes are sent. Placing a window gives a new xid and one message; when the host
        // destroys it, xid 0 with orphaned true gives one more, and later ticks stay silent.
        if (xid == w.reportedXID && orphaned == w.reportedOrphaned)
            return;

        w.reportedXID = xid;
        w.reportedOrphaned = orphaned;

        Message state ("windowState");
        state.set ("window", toValue (windowID)).set ("valid", choc::value::Value (true))
             .set ("xid", toValue (static_cast<int64_t> (xid))).set ("orphaned", choc::value::Value (orphaned));
        send (state);
    }

    void reportWindowStates()
    {
        for (auto& w : windows)
            reportWindowState (w.first, w.second);
    }

    Channel channel;
    PendingRequests requests;
    guint readSource = 0, writeSource = 0;
    bool quitting = false;
    std::map<int64_t, std::unique_ptr<WebView>> views;
    std::map<int64_t, Window> windows;
    // Declared last, so it is destroyed first and cannot fire while the members its callback uses
    // are going away.
    choc::messageloop::Timer housekeeping;
};
}

int main (int argc, char** argv)
{
    // Ends with the plug-in's host, also when that is killed.
    prctl (PR_SET_PDEATHSIG, SIGKILL);

    // If the parent died before the prctl call, its death signal never comes, but the parent id
    // has changed: the launcher passed "1234" and getppid now gives another number. Without an
    // argument the check is skipped.
    if (argc > 1 && std::to_string (getppid()) != argv[1])
        return 1;

    // The launcher reset all signals to their defaults, under which writing to a closed channel
    // would kill the process; ignored, the write fails with an error instead.
    std::signal (SIGPIPE, SIG_IGN);
    choc::messageloop::initialise();

    {
        // The inner block makes the destructor run before _exit, which would skip it.
        Editor editor;
        choc::messageloop::run();
    }

    // WebKit's and GTK's threads are not waited for.
    std::cout.flush();
    std::cerr.flush();
    // _exit runs no exit handlers or static destructors and flushes no streams, hence the flushes
    // above.
    _exit (0);
}
