// The process watchdog as the renderer starts it: only with the patch's
// infinite-loop callback, reporting a piece that stays busy, and never
// keeping its renderer alive.

#include "patch_views_fixture.h"

using namespace orlo::test;

namespace
{

TEST (RendererWatchdog, RunsOnlyWithTheCallbackAndGoesWithItsRenderer)
{
    EmbeddedPatch p;
    EXPECT_FALSE (static_cast<bool> (p.patch.renderer->infiniteLoopCheckTimer));

    int calls = 0;
    p.patch.handleInfiniteLoop = [&] { ++calls; };
    ASSERT_TRUE (p.load());
    ASSERT_TRUE (static_cast<bool> (p.patch.renderer->infiniteLoopCheckTimer));

    // A piece that never ends (the counter stays odd) is reported after a
    // second, at the 300 ms ticks; an idle performer never is.
    auto& busy = p.patch.renderer->performer->busyCounter;
    busy = busy + 1;
    ASSERT_TRUE (p.pumpUntil ([&] { return calls >= 2; }));
    busy = busy + 1;
    auto before = calls;
    choc::messageloop::pumpFor (std::chrono::milliseconds (700));
    EXPECT_EQ (calls, before);

    // The timer reaches its renderer only through a weak reference.
    std::weak_ptr<orlo::Patch::PatchRenderer> renderer = p.patch.renderer;
    p.patch.unload();
    EXPECT_TRUE (renderer.expired());
}

} // namespace
