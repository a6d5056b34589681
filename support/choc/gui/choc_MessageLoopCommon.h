// Part of our own implementation of the subset of the CHOC interface that
// this plug-in uses: what both message-loop implementations
// (choc_MessageLoop.cpp and choc_MessageLoopGLib.cpp) do alike. Internal:
// included only by those two sources, each of which is its program's only
// loop; everything here has internal linkage.
#pragma once

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace choc::messageloop
{
namespace
{
    void reportException (const char* what)
    {
        std::cerr << "Exception in a message-thread callback: " << what << std::endl;
    }

    template <typename Function>
    void callCatchingExceptions (Function&& f)
    {
        try
        {
            f();
        }
        catch (const std::exception& e)   { reportException (e.what()); }
        catch (...)                       { reportException ("unknown exception"); }
    }

    // Makes the calling thread the message thread if none is recorded yet;
    // throws when another thread is.
    void claimMessageThread (std::atomic<std::thread::id>& messageThread)
    {
        auto none = std::thread::id();
        auto self = std::this_thread::get_id();

        if (! messageThread.compare_exchange_strong (none, self) && none != self)
            throw std::logic_error ("The message loop must be run on the message thread");
    }

    bool isMessageThread (const std::atomic<std::thread::id>& messageThread)
    {
        auto id = messageThread.load();
        return id != std::thread::id() && id == std::this_thread::get_id();
    }

    // The wake-up handlers and their lock (recursive, so that a handler may
    // remove a handler).
    struct WakeUpHandlers
    {
        struct Entry
        {
            int id;
            std::function<void()> handler;
        };

        std::recursive_mutex lock;
        std::vector<Entry> handlers;
        int nextID = 1;

        int add (std::function<void()> handler)
        {
            if (! handler)
                return 0;

            std::lock_guard<std::recursive_mutex> l (lock);
            auto id = nextID++;
            handlers.push_back ({ id, std::move (handler) });
            return id;
        }

        void remove (int id)
        {
            std::function<void()> removed;   // destroyed after the lock is released

            std::lock_guard<std::recursive_mutex> l (lock);
            auto found = std::find_if (handlers.begin(), handlers.end(), [id] (auto& h) { return h.id == id; });

            if (found != handlers.end())
            {
                removed = std::move (found->handler);
                handlers.erase (found);
            }
        }

        void callAll()
        {
            std::lock_guard<std::recursive_mutex> l (lock);

            // Indexed, so that a handler that removes a handler does not break the walk.
            for (size_t i = 0; i < handlers.size(); ++i)
            {
                auto handler = handlers[i].handler;
                callCatchingExceptions (handler);
            }
        }
    };
}
} // namespace choc::messageloop
