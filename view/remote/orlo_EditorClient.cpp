/*
 * Starts the editor process on demand, keeps its channel served and passes what it sends to the
 * waiting request or the remote object concerned. The timer and the socket watcher both lead to
 * service(), which writes, reads, ends a process whose channel closed, expires requests and pings,
 * in that order. Every failure goes through end(), which acts once and is guarded by the alive
 * flag. The statics hold processes weakly, so their lifetime rests with the callers of get().
 */
#include "view/remote/orlo_EditorClient.h"
#include "view/remote/orlo_EditorLauncher.h"
#include "view/remote/orlo_ChannelWatch.h"

#include "choc/gui/choc_MessageLoop.h"

#include <cstdlib>
#include <utility>
#include <iostream>
#include <unordered_set>
#include <vector>

namespace orlo::editor
{

namespace
{
    // How often the channel is served while the process lives, when no
    // host's poll watches its socket; and, when one does, how often the
    // timer serves it anyway (for requests that time out).
    constexpr uint32_t serviceIntervalMs = 5;
    constexpr auto watchedServiceInterval = std::chrono::milliseconds (100);

    std::weak_ptr<EditorProcess>& getCurrent()
    {
        static std::weak_ptr<EditorProcess> current;
        return current;
    }

    // Unlike getCurrent(), this can hold several processes: one that get() has replaced stays
    // listed until the last pointer to it is gone.
    std::vector<std::weak_ptr<EditorProcess>>& getAll()
    {
        static std::vector<std::weak_ptr<EditorProcess>> all;
        return all;
    }

    std::string& lastStartError()
    {
        static std::string error;
        return error;
    }

    std::unordered_set<const void*>& getHandles()
    {
        static std::unordered_set<const void*> handles;
        return handles;
    }
}

//==============================================================================
const RemoteViewHandle* RemoteViewHandle::find (const void* p)
{
    // The pointer is only compared with the known addresses and is cast when one matches, so an
    // unknown or stale pointer is not read.
    return p != nullptr && getHandles().count (p) != 0 ? static_cast<const RemoteViewHandle*> (p) : nullptr;
}

void RemoteViewHandle::add (const RemoteViewHandle* h)       { getHandles().insert (h); }
void RemoteViewHandle::remove (const RemoteViewHandle* h)    { getHandles().erase (h); }

//==============================================================================
std::shared_ptr<EditorProcess> EditorProcess::get()
{
    if (auto current = getCurrent().lock())
    {
        if (current->isAlive() && current->isAnswering())
            return current;

        // Does nothing to a process that has already ended; one that is alive but silent is given
        // up here, and its objects are told before a new one starts.
        current->end ("The editor process stopped answering");
    }

    auto display = std::getenv ("DISPLAY");

    if (display == nullptr || *display == 0)
    {
        lastStartError() = "No X11 display";
        return {};
    }

    auto started = startEditorProcess (lastStartError());

    if (! started)
    {
        std::cerr << "The editor process could not be started: " << lastStartError() << std::endl;
        return {};
    }

    auto process = std::make_shared<EditorProcess> (started->socket, started->pid);
    getCurrent() = process;

    auto& all = getAll();
    // Entries of destroyed processes are removed only here, when a new one is added.
    std::erase_if (all, [] (auto& p) { return p.expired(); });
    all.push_back (process);

    // The timer holds the process weakly: the last remote object lets it go.
    std::weak_ptr<EditorProcess> weak = process;
    process->timer = std::make_shared<choc::messageloop::Timer> (serviceIntervalMs, [weak]
    {
        if (auto p = weak.lock())
        {
            // At a 5 ms interval, a watched socket lets about 19 of 20 ticks pass without work,
            // and an unwatched one is served on each tick.
            if (! channel_watch::isWatched (p->watchedSocket)
                 || std::chrono::steady_clock::now() - p->lastService >= watchedServiceInterval)
                p->service();

            // Answering false stops the timer, so it does not outlive the process.
            return p->isAlive();
        }

        return false;
    });

    // A host that offers to poll the socket wakes us when the process writes.
    process->watchedSocket = process->channel->getSocket();
    channel_watch::open (process->watchedSocket, [weak]
    {
        if (auto p = weak.lock())
            p->service();
    });

    return process;
}

const std::string& EditorProcess::getLastStartError()
{
    return lastStartError();
}

void EditorProcess::serviceAll()
{
    // A copy, because serving runs handlers that may call get(), which changes the shared list.
    auto all = getAll();

    for (auto& weak : all)
        if (auto p = weak.lock())
            p->service();
}

EditorProcess::EditorProcess (int socket, pid_t p)
    : channel (std::make_unique<Channel> (socket)), pid (p)
{
}

EditorProcess::~EditorProcess()
{
    // Closing our end ends the process; it is reaped without waiting.
    bool wasAlive = alive;
    alive = false;
    timer.reset();
    // The socket must leave the watch before the channel's destructor closes it; otherwise a
    // watcher could be left with a closed descriptor, or one that has been reused.
    stopWatching();
    channel.reset();
    letProcessEnd (pid, ! wasAlive);
}

void EditorProcess::send (const Message& message, std::string_view key)
{
    if (! alive)
        return;

    if (! channel->send (message, key))
    {
        // A channel that is still open refused the message itself, by the queue's bound or a frame
        // limit. Either way the process is ended.
        end (channel->isOpen() ? "The editor process stopped reading its channel"
                               : "The editor process's channel closed: " + channel->getCloseReason());
        return;
    }

    // What the socket did not take goes out when it takes more.
    if (channel->hasQueuedOutput())
        channel_watch::setWantsToWrite (watchedSocket, true);
}

void EditorProcess::stopWatching()
{
    // Set to -1 before the call, so a second call, from the destructor after end(), does nothing.
    if (watchedSocket >= 0)
        channel_watch::close (std::exchange (watchedSocket, -1));
}

size_t EditorProcess::getQueuedBytes() const      { return channel->getQueuedBytes(); }
size_t EditorProcess::getQueuedMessages() const   { return channel->getQueuedMessages(); }

void EditorProcess::addObject (uint64_t id, RemoteObject* object)
{
    // Kept as a bare pointer: the object must be removed before it is destroyed.
    objects[id] = object;
}

void EditorProcess::removeObject (uint64_t id)
{
    objects.erase (id);
}

void EditorProcess::service()
{
    if (! alive)
        return;

    auto self = shared_from_this();   // a handler may drop the last object
    lastService = std::chrono::steady_clock::now();
    // Written first, which makes room in the queue for what the handlers send while reading.
    channel->flush();
    channel->receive ([this] (Message&& m) { handle (std::move (m)); });

    if (alive)
        channel_watch::setWantsToWrite (watchedSocket, channel->hasQueuedOutput());

    // receive() closes only the channel; end() does the rest, such as telling the objects.
    if (alive && ! channel->isOpen())
        end ("The editor process's channel closed: " + channel->getCloseReason());

    if (alive)
        requests.expire();

    // One ping is out at a time. nextPing is set when it is answered or given up, so the next one
    // follows a second after that, not after the sending.
    if (alive && ! pingPending && PendingRequests::Clock::now() >= nextPing)
        ping();
}

void EditorProcess::ping()
{
    pingPending = true;

    // Called at the latest by end() (failAll) or this object's own expire().
    auto id = requests.add ([this] (const Message* answer)
    {
        pingPending = false;
        answering = answer != nullptr;
        nextPing = PendingRequests::Clock::now() + pingInterval;
    }, pingTimeout);

    Message m ("ping");
    m.set ("id", choc::value::Value (static_cast<int64_t> (id)));
    send (m);
}

void EditorProcess::handle (Message&& message)
{
    if (! alive)
        return;

    // Set before the lookup, so even an answer that comes after its ping timed out, and is then
    // dropped, marks the process as answering.
    answering = true;   // whatever it sends, it runs

    if (message.getType() == "answer")
    {
        auto id = message.getInt ("id");

        // A missing or wrongly typed id reads as 0. Negative ones are dropped as well, since the
        // cast would turn them into huge ids.
        if (id > 0)
            requests.answer (static_cast<uint64_t> (id), message);

        return;
    }

    // Views and windows share one id sequence and one map. Without a "view" member the "window"
    // member is used: a window of 7 gives 7, and neither gives 0.
    auto id = message.getInt ("view", message.getInt ("window", 0));

    if (id <= 0)
        return;

    auto found = objects.find (static_cast<uint64_t> (id));

    if (found != objects.end())
        found->second->handleMessage (message);
}

void EditorProcess::end (const std::string& reason)
{
    if (! alive)
        return;

    std::cerr << "The editor process ended: " << reason << std::endl;
    // Cleared before anything else is called, so a send() or end() from one of the callbacks below
    // returns at once.
    alive = false;
    stopWatching();
    channel->close (reason);

    // Killed now: a stopped process would otherwise stay.
    letProcessEnd (pid, true);
    // Forgotten so that the destructor does not hand on the same id again; the system may have
    // given it to another process by then.
    pid = -1;

    // The callbacks below may drop the last outside pointer to this process, and failAll() still
    // needs its members.
    auto self = shared_from_this();
    auto toTell = objects;
    objects.clear();

    for (auto& o : toTell)
        o.second->processEnded();

    requests.failAll();
}

} // namespace orlo::editor
