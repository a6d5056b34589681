/*
 * Keeps the open sockets and gives them to one watcher at a time, the front of the list. Opening,
 * closing and write interest are passed on to that watcher; when it is removed, the next in line
 * takes over. The shared state has no lock, so calls from several threads must not overlap.
 */
#include "view/remote/orlo_ChannelWatch.h"

#include <algorithm>
#include <vector>

namespace orlo::editor::channel_watch
{

namespace
{
    struct Socket
    {
        int fd;
        std::function<void()> serve;
        bool wantsToWrite = false;
        bool watched = false;
    };

    struct State
    {
        std::vector<Watcher*> watchers;   // the front one watches
        std::vector<Socket> sockets;
    };

    State& getState()
    {
        static State state;
        return state;
    }

    // The pointer goes into the vector, so a later open or close can make it invalid.
    Socket* find (int fd)
    {
        auto& sockets = getState().sockets;
        auto found = std::find_if (sockets.begin(), sockets.end(), [fd] (auto& s) { return s.fd == fd; });
        return found != sockets.end() ? &*found : nullptr;
    }

    uint32_t interestOf (const Socket& s)
    {
        return readable | (s.wantsToWrite ? writable : 0u);
    }

    // The last argument tells whether the socket is already watched: a new one gives (fd,
    // readable, false), and once that succeeds a wish to write gives (fd, readable | writable,
    // true).
    void tellWatcher (Socket& s)
    {
        auto& watchers = getState().watchers;

        if (! watchers.empty())
            s.watched = watchers.front()->watch (s.fd, interestOf (s), s.watched);
    }
}

void addWatcher (Watcher& w)
{
    auto& state = getState();

    if (std::find (state.watchers.begin(), state.watchers.end(), &w) != state.watchers.end())
        return;

    // Only the address is kept, so a watcher must be removed before it is destroyed.
    state.watchers.push_back (&w);

    if (state.watchers.size() == 1)
        for (auto& s : state.sockets)
            tellWatcher (s);
}

void removeWatcher (Watcher& w)
{
    auto& state = getState();
    auto found = std::find (state.watchers.begin(), state.watchers.end(), &w);

    if (found == state.watchers.end())
        return;

    bool wasWatching = found == state.watchers.begin();
    state.watchers.erase (found);

    if (! wasWatching)
        return;

    for (auto& s : state.sockets)
    {
        if (s.watched)
            w.unwatch (s.fd);

        // Cleared so that the next watcher is told of a new socket, not of a change.
        s.watched = false;
    }

    // Handed over: the next watcher takes every socket.
    for (auto& s : state.sockets)
        tellWatcher (s);
}

void open (int fd, std::function<void()> serveFunction)
{
    if (fd < 0 || find (fd) != nullptr)
        return;

    auto& sockets = getState().sockets;
    sockets.push_back ({ fd, std::move (serveFunction) });
    tellWatcher (sockets.back());
}

void setWantsToWrite (int fd, bool wants)
{
    if (auto s = find (fd); s != nullptr && s->wantsToWrite != wants)
    {
        s->wantsToWrite = wants;

        // While unwatched, the wish stays in the flag and counts when a watcher takes over.
        if (s->watched)
            tellWatcher (*s);
    }
}

void close (int fd)
{
    auto& state = getState();

    if (auto s = find (fd); s != nullptr)
    {
        if (s->watched && ! state.watchers.empty())
            state.watchers.front()->unwatch (fd);

        std::erase_if (state.sockets, [fd] (auto& x) { return x.fd == fd; });
    }
}

bool isWatched (int fd)
{
    auto s = find (fd);
    return s != nullptr && s->watched;
}

void serve (int fd)
{
    if (auto s = find (fd); s != nullptr && s->serve)
    {
        // The copy keeps the function alive while it runs; `s` must not be used after the call.
        auto serveFunction = s->serve;   // serving may close the socket
        serveFunction();
    }
}

} // namespace orlo::editor::channel_watch
