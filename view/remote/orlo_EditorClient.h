#pragma once

// The plug-in's side of the editor process: starts it, serves its channel on
// the message thread, and routes its messages to the remote web views and
// windows (choc_WebViewRemote.cpp, orlo_X11EditorWindowRemote.cpp) by id.
//
// One editor process serves every remote object of the plug-in's process.
// It is started by the first object that needs it (EditorProcess::get())
// and its channel is closed when the last object lets it go; the process
// then ends by itself (and also dies with the host's process). When it dies
// or stops answering in time, every object of it is told once
// (processEnded) and turns invalid; the next get() starts a fresh one.
//
// The process is asked every second whether it still answers (a "ping"
// request). One that has left a ping unanswered for pingTimeout (stopped,
// or hung) and sent nothing since keeps its objects, which come back if it
// goes on; but the next
// get() gives it up (kills it, its objects turn invalid) and starts a fresh
// one, so that a new editor never waits for a process that may never answer.
//
// Nothing here blocks on the editor process: messages are queued on a
// non-blocking, bounded channel. When the queue would pass its bound (a
// process that is stopped and no longer reads), the process is taken for
// dead: it is killed and its objects turn invalid.
//
// Messages (the header's "type"; "view" and "window" are ids of ours, never
// pointers or handles):
//
// plug-in -> editor:
//   createView {view, home, serve, debug, inspector, userAgent, transparent}
//   destroyView {view}, navigate {view, url}, setHTML {view} + HTML,
//   bind {view, name}, unbind {view, name}, initScript {view} + script,
//   evaluate {view, id (0: no answer)} + script (without an answer, possibly
//     under the replacement key "evaluate/<view>/<key>": see
//     WebView::evaluateJavascriptReplacing),
//   createWindow {window, view}, destroyWindow {window},
//   setParent {window, parent}, setSize {window, width, height},
//   setScale {window, scale}, show {window}, hide {window},
//   answer {id, status (200, 404, 0 for an error), mime, error} + resource,
//   answer {id, ok} + result JSON, ping {id}
// editor -> plug-in:
//   viewFailed {view}, windowState {window, valid, xid, orphaned},
//   fetch {view, id, path}, call {view, id, name} + arguments JSON,
//   answer {id, error} + result JSON (to an evaluate), answer {id} (to a ping)
//
// The channel's socket is offered to a host's poll (orlo_ChannelWatch.h):
// while one watches it, the process is served when it writes, and the timer
// serves it only now and then (for requests that time out); otherwise the
// timer serves it every few milliseconds.
//
// Threads: everything runs on the message thread.

#include "view/remote/orlo_EditorChannel.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <sys/types.h>

namespace orlo::editor
{

class EditorProcess;

/// A web view or window that lives in the editor process.
struct RemoteObject
{
    virtual ~RemoteObject() = default;

    /// A message addressed to this object. [message thread]
    virtual void handleMessage (const Message&) = 0;

    /// The process died or was given up; called once. [message thread]
    virtual void processEnded() = 0;
};

/// What a remote web view's getViewHandle() points at: known only inside the
/// plug-in's process.
struct RemoteViewHandle
{
    std::weak_ptr<EditorProcess> process;
    uint64_t viewID = 0;

    /// The handle behind a pointer that getViewHandle() gave, while that view
    /// lives; otherwise null.
    static const RemoteViewHandle* find (const void*);

    static void add (const RemoteViewHandle*);
    static void remove (const RemoteViewHandle*);
};

class EditorProcess : public std::enable_shared_from_this<EditorProcess>
{
public:
    /// The live editor process, started now when there is none. Null when no
    /// process can be started (no display, no program); the reason goes to
    /// getLastStartError(). [message thread]
    static std::shared_ptr<EditorProcess> get();

    static const std::string& getLastStartError();

    /// Serves the channels now (for tests and event-pumping helpers).
    /// [message thread]
    static void serviceAll();

    ~EditorProcess();

    static constexpr auto pingInterval = std::chrono::seconds (1);
    static constexpr auto pingTimeout = std::chrono::seconds (4);

    bool isAlive() const            { return alive; }

    /// False from a ping left unanswered for pingTimeout until the process
    /// next sends anything.
    bool isAnswering() const        { return answering; }
    pid_t getProcessID() const      { return pid; }

    /// A fresh id for a view, a window or a request of this process.
    uint64_t newObjectID()          { return nextObjectID++; }

    /// Queues a message. A non-empty key replaces a queued message of the
    /// same key. A message that does not fit ends the process (see above).
    void send (const Message&, std::string_view replacementKey = {});

    /// What waits in the channel to go out: bytes and messages.
    size_t getQueuedBytes() const;
    size_t getQueuedMessages() const;

    void addObject (uint64_t id, RemoteObject*);
    void removeObject (uint64_t id);

    /// Requests to the editor process whose answers come later.
    PendingRequests requests;

    EditorProcess (int socket, pid_t);

private:
    void service();
    void ping();
    void handle (Message&&);
    void end (const std::string& reason);
    void stopWatching();

    std::unique_ptr<Channel> channel;
    pid_t pid;
    bool alive = true;
    bool answering = true, pingPending = false;
    PendingRequests::Clock::time_point nextPing = PendingRequests::Clock::now();
    uint64_t nextObjectID = 1;
    std::unordered_map<uint64_t, RemoteObject*> objects;
    std::shared_ptr<void> timer;
    int watchedSocket = -1;   // open in channel_watch while the channel is
    std::chrono::steady_clock::time_point lastService;
};

} // namespace orlo::editor
