// The view base: sizes from the manifest view, view IDs, registration.

#include "runtime_test_helpers.h"

using namespace orlo;
using namespace orlo::test;

namespace
{
    PatchManifest::View makeView (const char* json)
    {
        return { choc::json::parse (json) };
    }
}

TEST (PatchView, SizeAndResizableFromTheManifestView)
{
    choc::messageloop::initialise();

    struct Case { const char* view; uint32_t width, height; bool resizable; };

    // Both dimensions accept 50 to 10000 inclusive, and each one falls back on its own: width
    // 10001 becomes 600 while its height of 400 stands, and height 49 becomes 400 while its width
    // of 50 stands. A missing or negative value takes the same fallback.
    const Case cases[] =
    {
        { R"({"height": 320})",                               600, 320, true },
        { R"({"width": 10001, "height": 400})",               600, 400, true },
        { R"({"width": 50, "height": 49})",                    50, 400, true },
        { R"({"width": 10000, "height": 10000, "resizable": false})", 10000, 10000, false },
        { R"({"width": -5, "height": 50})",                   600,  50, true },
        { R"({"width": 400, "height": 320, "resizable": true})", 400, 320, true },
    };

    Patch patch;

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.view);
        RecordingView view (patch, makeView (c.view));
        EXPECT_EQ (view.width, c.width);
        EXPECT_EQ (view.height, c.height);
        EXPECT_EQ (view.resizable, c.resizable);
    }

    // With no manifest view passed in, all three values are the defaults.
    RecordingView defaultView (patch);
    EXPECT_EQ (defaultView.width, 600u);
    EXPECT_EQ (defaultView.height, 400u);
    EXPECT_TRUE (defaultView.resizable);
}

TEST (PatchView, IDsCountUpPerPatchAndWrap)
{
    choc::messageloop::initialise();
    Patch patch, other;

    // Held by pointer so that it can be destroyed while b is still registered.
    auto a = std::make_unique<RecordingView> (patch);
    RecordingView b (patch), elsewhere (other);
    EXPECT_EQ (a->viewID, 1);
    EXPECT_EQ (b.viewID, 2);
    EXPECT_EQ (elsewhere.viewID, 1);

    a.reset();
    RecordingView c (patch);
    EXPECT_EQ (c.viewID, 3);   // IDs of destroyed views are not reused
    EXPECT_EQ (patch.views, (std::vector<PatchView*> { &b, &c }));

    // The counter holds the last ID given out and is raised before use, so 65534 yields 65535,
    // then wraps to 0, then 1.
    patch.nextViewID = 65534;
    RecordingView last (patch), wrapped (patch), again (patch);
    EXPECT_EQ (last.viewID, 65535);
    EXPECT_EQ (wrapped.viewID, 0);
    EXPECT_EQ (again.viewID, 1);
}

TEST (PatchView, RecordsForARepeatedIDGoToTheFirstRegisteredView)
{
    choc::messageloop::initialise();
    Patch patch;
    RecordingView first (patch);
    // Winding the counter back to 0 makes the next view take ID 1 again, as could happen after a
    // wrap while an old view is still open.
    patch.nextViewID = 0;
    RecordingView repeated (patch);
    ASSERT_EQ (repeated.viewID, first.viewID);

    auto& queue = *patch.clientEventQueue;
    queue.prepare (44100);
    // Posted for the second view, but the record is matched to a view by ID at dispatch, and the
    // search stops at the first match in registration order.
    EXPECT_TRUE (queue.postEndpointEvent (repeated, "t", choc::value::createInt32 (1)));
    queue.dispatchClientEvents();
    queue.stop();

    EXPECT_EQ (first.messages.size(), 1u);
    EXPECT_TRUE (repeated.messages.empty());
}

using PatchViewWithRenderer = EmbeddedPatchFixture;

TEST_F (PatchViewWithRenderer, DestroyingAViewDropsOnlyItsOwnListeners)
{
    ASSERT_TRUE (loadEmbedded());
    auto staying = std::make_unique<RecordingView> (patch);
    auto leaving = std::make_unique<RecordingView> (patch);
    auto& monitors = patch.renderer->endpointListeners.eventMonitors;

    // Two listeners per view make four in all. Each refers to its view, so one left behind would
    // dangle once that view is destroyed.
    for (auto* view : { staying.get(), leaving.get() })
        for (auto* id : { "truePeakEvent", "waveformEvent" })
            monitors.push_back (std::make_unique<EndpointListeners::EventMonitor> (
                EndpointListeners::EventMonitor { *view, EndpointID::create (id), "r", false }));

    leaving.reset();

    ASSERT_EQ (monitors.size(), 2u);

    for (auto& m : monitors)
        EXPECT_EQ (&m->view, staying.get());

    EXPECT_EQ (patch.views, (std::vector<PatchView*> { staying.get() }));

    // The remaining listener still gets its events.
    StereoAudio audio (44100);

    // Renders 86 whole blocks (44032 frames); the last 68 frames don't fill a block and are left
    // out.
    for (uint32_t f = 0; f + 512 <= 44100; f += 512)
        patch.process (audio.block (f, 512));

    // Events reach the view through the message loop, so it has to be pumped before the count can
    // rise.
    EXPECT_TRUE (pumpUntil ([&] { return staying->count ("r") > 0; }));
}
