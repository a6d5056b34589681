// Part of our own implementation of the subset of the CHOC interface that
// this plug-in uses.
//
// choc::threading::ThreadSafeFunctor<FunctionType>: a callable holder that can
// be cleared safely while other threads call it.
//
//  - All copies (and moved-from and moved-to objects) share one holder, so
//    setting or clearing the function through any copy affects them all.
//    This is what lets posted closures hold a copy while their owner clears
//    the original in its destructor.
//  - Calls, assignments, reset() and operator bool take the holder's
//    recursive mutex. A call holds it while the function runs, so reset()
//    on another thread waits for a running call to return, and once reset()
//    has returned no copy calls the old function again. The function may
//    call, reset or reassign the functor on its own thread.
//  - Because calls take a mutex that reset() may hold, do not call a
//    ThreadSafeFunctor from the audio thread.
#pragma once

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace choc::threading
{

template <typename FunctionType>
class ThreadSafeFunctor
{
public:
    /// An empty functor with a holder of its own.
    ThreadSafeFunctor();

    /// A functor with a holder of its own holding the given function.
    ThreadSafeFunctor (FunctionType);

    /// Copies and moves share the other functor's holder.
    ThreadSafeFunctor (const ThreadSafeFunctor&);
    ThreadSafeFunctor (ThreadSafeFunctor&&);
    ThreadSafeFunctor& operator= (const ThreadSafeFunctor&);
    ThreadSafeFunctor& operator= (ThreadSafeFunctor&&);

    /// Sets the function of the shared holder (seen by every copy). [any thread]
    ThreadSafeFunctor& operator= (FunctionType);

    /// Sets the function from any callable convertible to FunctionType. [any thread]
    template <typename Callable,
              typename = std::enable_if_t<! std::is_same_v<std::decay_t<Callable>, ThreadSafeFunctor>
                                           && ! std::is_same_v<std::decay_t<Callable>, FunctionType>
                                           && std::is_constructible_v<FunctionType, Callable&&>>>
    ThreadSafeFunctor& operator= (Callable&& c)     { return operator= (FunctionType (std::forward<Callable> (c))); }

    /// Clears the function for every copy, waiting for a running call on
    /// another thread to return first. [any thread]
    void reset();

    /// True when a function is set. [any thread]
    explicit operator bool() const;

    /// Calls the function if one is set and returns true; returns false and
    /// does nothing when it is empty. The function's result is discarded.
    /// Exceptions from the function propagate. [any thread but the audio thread]
    template <typename... Args>
    bool operator() (Args&&... args) const;

private:
    struct Holder
    {
        std::recursive_mutex lock;
        // Held by shared pointer so that a call keeps its function alive even
        // when the function resets or replaces the functor while it runs.
        std::shared_ptr<FunctionType> function;
    };

    std::shared_ptr<Holder> holder;
};

//==============================================================================
// Implementation details follow.

template <typename F> ThreadSafeFunctor<F>::ThreadSafeFunctor() : holder (std::make_shared<Holder>()) {}

template <typename F> ThreadSafeFunctor<F>::ThreadSafeFunctor (F f) : holder (std::make_shared<Holder>())
{
    if (f)
        holder->function = std::make_shared<F> (std::move (f));
}

template <typename F> ThreadSafeFunctor<F>::ThreadSafeFunctor (const ThreadSafeFunctor& other) : holder (other.holder) {}
template <typename F> ThreadSafeFunctor<F>::ThreadSafeFunctor (ThreadSafeFunctor&& other) : holder (other.holder) {}

template <typename F> ThreadSafeFunctor<F>& ThreadSafeFunctor<F>::operator= (const ThreadSafeFunctor& other)
{
    holder = other.holder;
    return *this;
}

template <typename F> ThreadSafeFunctor<F>& ThreadSafeFunctor<F>::operator= (ThreadSafeFunctor&& other)
{
    holder = other.holder;
    return *this;
}

template <typename F> ThreadSafeFunctor<F>& ThreadSafeFunctor<F>::operator= (F f)
{
    std::shared_ptr<F> newFunction;

    if (f)
        newFunction = std::make_shared<F> (std::move (f));

    auto h = holder;
    std::shared_ptr<F> old;

    {
        std::lock_guard<std::recursive_mutex> l (h->lock);
        old = std::exchange (h->function, std::move (newFunction));
    }

    return *this;   // the old function is destroyed outside the lock, unless a call still holds it
}

template <typename F> void ThreadSafeFunctor<F>::reset()
{
    operator= (F());
}

template <typename F> ThreadSafeFunctor<F>::operator bool() const
{
    auto h = holder;
    std::lock_guard<std::recursive_mutex> l (h->lock);
    return h->function != nullptr;
}

template <typename F>
template <typename... Args>
bool ThreadSafeFunctor<F>::operator() (Args&&... args) const
{
    auto h = holder;   // stays valid even if the function re-points this functor
    std::lock_guard<std::recursive_mutex> l (h->lock);
    auto fn = h->function;

    if (fn == nullptr)
        return false;

    (*fn) (std::forward<Args> (args)...);
    return true;
}

} // namespace choc::threading
