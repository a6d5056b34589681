// The thread-role checks: who counts as the audio thread and the message
// thread, and that the debug assertion fires on the wrong thread.

// The checks under test are debug-build assertions: build them in here
// whatever the build type.
#undef NDEBUG
#include "patch/orlo_ThreadRoles.h"

#include "choc/gui/choc_MessageLoop.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{

template <typename Fn>
auto onOtherThread (Fn&& fn)
{
    decltype (fn()) result {};
    std::thread ([&] { result = fn(); }).join();
    return result;
}

TEST (ThreadRoles, FirstCallerBecomesTheAudioThreadUntilReset)
{
    orlo::detail::AudioThreadRole role;

    EXPECT_FALSE (role.isAudioThread());
    EXPECT_TRUE (onOtherThread ([&] { return role.checkCaller(); }));    // records that thread
    EXPECT_FALSE (role.checkCaller());
    EXPECT_FALSE (role.isAudioThread());

    role.reset();                                                         // the host restarts processing elsewhere
    EXPECT_TRUE (role.checkCaller());
    EXPECT_TRUE (role.checkCaller());
    EXPECT_TRUE (role.isAudioThread());
    EXPECT_FALSE (onOtherThread ([&] { return role.checkCaller(); }));
}

TEST (ThreadRoles, EachObjectHasItsOwnAudioThread)
{
    orlo::detail::AudioThreadRole first, second;

    EXPECT_TRUE (first.checkCaller());
    EXPECT_TRUE (onOtherThread ([&] { return second.checkCaller(); }));
    EXPECT_TRUE (first.checkCaller());
    EXPECT_FALSE (second.checkCaller());
}

TEST (ThreadRoles, RecordedMessageThreadOverridesTheMessageLoop)
{
    choc::messageloop::initialise();       // this thread runs the loop
    EXPECT_TRUE (orlo::detail::isMessageThread());
    EXPECT_FALSE (onOtherThread ([] { return orlo::detail::isMessageThread(); }));

    // A host whose main thread is another one than the loop's records it.
    std::thread ([] { orlo::detail::recordMessageThread(); }).join();
    EXPECT_FALSE (orlo::detail::isMessageThread());

    orlo::detail::recordMessageThread();
    EXPECT_TRUE (orlo::detail::isMessageThread());
    EXPECT_FALSE (onOtherThread ([] { return orlo::detail::isMessageThread(); }));

    orlo::detail::forgetMessageThread();
    EXPECT_TRUE (orlo::detail::isMessageThread());
}

TEST (ThreadRolesDeathTest, AssertionsFireOnTheWrongThread)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    orlo::detail::AudioThreadRole role;
    std::thread ([&] { ORLO_ASSERT_AUDIO_THREAD (role); }).join();

    EXPECT_DEATH (ORLO_ASSERT_AUDIO_THREAD (role), "audio thread");
    ORLO_ASSERT_NOT_AUDIO_THREAD (role);
    EXPECT_DEATH (std::thread ([&] { role.reset(); ORLO_ASSERT_AUDIO_THREAD (role); ORLO_ASSERT_NOT_AUDIO_THREAD (role); }).join(),
                  "not be called on the audio thread");

    choc::messageloop::initialise();
    orlo::detail::forgetMessageThread();
    ORLO_ASSERT_MESSAGE_THREAD();
    EXPECT_DEATH (std::thread ([] { ORLO_ASSERT_MESSAGE_THREAD(); }).join(), "message thread");
}

} // namespace
