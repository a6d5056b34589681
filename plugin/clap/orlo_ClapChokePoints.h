#pragma once

// The choke points of the plug-in's CLAP callbacks. Every callback of the
// plug-in record and of its extensions runs its work through one of these:
// it finds the Plugin through plugin_data, answers `failure` (false, 0, null,
// the error status or nothing) when there is no implementation (before init,
// after a failed init), and catches every exception.

#include "orlo_ClapPluginImpl.h"

namespace orlo::plugin::clap::detail
{

/// The implementation behind a plug-in record; null for a null or foreign
/// record, before init and after a failed one. [any thread]
inline Plugin::Impl* getImpl (const clap_plugin_t* p) noexcept
{
    auto plugin = Plugin::fromRecord (p);
    return plugin != nullptr ? plugin->impl.get() : nullptr;
}

/// A call that the host makes on its main thread: runs `fn` on the
/// implementation and answers its result, or `failure` when there is no
/// implementation or `fn` throws. A host without timers gets the message
/// loop served at the end of the call. [main thread]
template <typename Result, typename Fn>
Result onMainThread (const clap_plugin_t* p, Result failure, Fn&& fn) noexcept
{
    try
    {
        if (auto impl = getImpl (p))
        {
            ORLO_ASSERT_MESSAGE_THREAD();
            Result result = fn (*impl);

            if (! impl->servesMessageLoopByTimer())
                serveMessageLoop();

            return result;
        }
    }
    catch (...) {}

    return failure;
}

/// A main-thread call that answers nothing. [main thread]
template <typename Fn>
void onMainThread (const clap_plugin_t* p, Fn&& fn) noexcept
{
    onMainThread (p, 0, [&fn] (Plugin::Impl& impl) { fn (impl); return 0; });
}

/// A call that the host makes on its audio thread. Dispatches nothing.
/// [audio thread]
template <typename Result, typename Fn>
Result onAudioThread (const clap_plugin_t* p, Result failure, Fn&& fn) noexcept
{
    try
    {
        if (auto impl = getImpl (p))
        {
            ORLO_ASSERT_AUDIO_THREAD (impl->audioThread);
            return fn (*impl);
        }
    }
    catch (...) {}

    return failure;
}

} // namespace orlo::plugin::clap::detail
