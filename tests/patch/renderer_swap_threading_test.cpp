// A view's "load_patch" and "unload", and a script error, replace or drop the
// renderer on the message thread while the host keeps processing on its audio
// thread (nothing asks the host to stop). The audio thread here renders
// without pause, as a host's process call does: it looks at isPlayable and
// the parameters inside one AudioRendererUse, then renders; the message
// thread meanwhile unloads, reloads and reports errors. Run under
// ThreadSanitizer this shows that no process call touches a renderer that is
// being replaced.

#include "patch_views_fixture.h"
#include "test_files.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace orlo::test;

namespace
{

TEST (RendererSwap, ViewRequestsAndErrorsNeverPullTheRendererFromUnderAProcessCall)
{
    EmbeddedPatch p;
    RecordingView view { p.patch };
    ASSERT_TRUE (p.patch.isPlayable());

    TempFolder temp;
    auto folder = temp.path;
    auto manifest = (folder / "patch.orlopatch").string();
    std::ofstream (manifest) << R"({"OrloVersion": 1, "ID": "com.test.swap", "name": "Swap", "version": "1.0"})";

    std::atomic<bool> stop { false };
    std::atomic<int> rendered { 0 }, skipped { 0 };

    std::thread audio ([&]
    {
        SteadyStereoBlock steady (64);

        while (! stop)
        {
            orlo::Patch::AudioRendererUse use (p.patch);

            if (! use || ! p.patch.isPlayable())
            {
                ++skipped;
                std::this_thread::yield();
                continue;
            }

            // A host's automation between sub-blocks reaches the parameters too.
            use.get()->parameterList.front()->setValue (rendered % 2 ? -3.0f : 0.0f, false, -1, 0);

            p.patch.process (steady.block());
            ++rendered;
        }
    });

    auto send = [&] (const std::string& json) { return p.patch.handleClientMessage (view, choc::json::parse (json)); };
    auto waitForBlocks = [&]
    {
        auto target = rendered + 3;
        return p.pumpUntil ([&] { p.deliver(); return rendered >= target; });
    };

    for (int i = 0; i < 30; ++i)
    {
        EXPECT_TRUE (waitForBlocks());

        switch (i % 3)
        {
            case 0:  EXPECT_TRUE (send (R"({"type": "unload"})")); break;
            case 1:  EXPECT_TRUE (send (R"({"type": "load_patch", "file": ""})")); break;
            default: p.patch.setErrorStatus ("Error in patch worker script: gone", "worker.js", {}, true); break;
        }

        EXPECT_FALSE (p.patch.isPlayable());

        // Back to playing: from the build thread of a view's load, or at once.
        if (i % 2 == 0)
        {
            EXPECT_TRUE (send (R"({"type": "load_patch", "file": ")" + manifest + R"("})"));
            EXPECT_TRUE (p.pumpUntil ([&] { return p.patch.isPlayable(); }));
        }
        else
        {
            EXPECT_TRUE (p.load());
        }
    }

    EXPECT_TRUE (waitForBlocks());
    stop = true;
    audio.join();

    EXPECT_GT (rendered.load(), 90);
}

} // namespace
