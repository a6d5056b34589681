#pragma once

// The sockets of the editor channels that are open in this process, and who
// watches them for readiness: a host's own poll, through the plug-in's
// "clap.posix-fd-support", wakes the channel's owner when the editor process
// writes, instead of a timer of ours.
//
// The owner of a channel (the plug-in's side of an editor process) opens its
// socket here with a function that serves it, says whether it has bytes
// waiting to go out (then the watcher also waits until the socket takes
// more), and closes it here before it closes the socket. Watchers (plug-in
// instances whose host offers posix-fd-support) come and go with the
// instances. One of them watches at a time, the oldest: it is told of every
// open socket, and when it is removed it gives up its sockets and the next
// one is told of them all, so the sockets are watched while any watcher
// lives, and each is given up by the one that watched it before that one
// goes. Without a watcher (or when the watcher's host refused a socket) the
// owner serves its channel on a timer of the message loop.
//
// Threads: everything here runs on the message thread (the host's main
// thread in a plug-in).

#include <cstdint>
#include <functional>

namespace orlo::editor::channel_watch
{

enum Interest : uint32_t
{
    readable = 1,
    writable = 2,
};

struct Watcher
{
    virtual ~Watcher() = default;

    /// Starts watching a socket, or changes what it waits for. Answers false
    /// when it cannot watch it (the owner then keeps its timer). [message thread]
    virtual bool watch (int fd, uint32_t interest, bool alreadyWatched) = 0;

    /// Stops watching a socket. [message thread]
    virtual void unwatch (int fd) = 0;
};

/// [message thread]
void addWatcher (Watcher&);
/// Once this returns, the watcher has been told to give up each of its
/// sockets and is never called again. [message thread]
void removeWatcher (Watcher&);

/// The owner's side. [message thread]
void open (int fd, std::function<void()> serve);
void setWantsToWrite (int fd, bool);
/// Every watcher has given the socket up when this returns.
void close (int fd);

/// True while a watcher watches the socket.
bool isWatched (int fd);

/// A watcher reports that a socket it watches is ready (or failed): its
/// owner serves it now. An unknown socket does nothing. [message thread]
void serve (int fd);

} // namespace orlo::editor::channel_watch
