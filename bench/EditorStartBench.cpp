// pentamor-editor-bench: how fast the editor page starts in a web view.
// Not a test: it prints figures. Needs a display (xvfb-run -a ...).
//
// For each of a few editors made one after the other on the embedded patch
// (the first one pays for starting GTK and the web context), it prints the
// time from the start of the editor's construction to
//   - the end of the construction,
//   - the page's first message reaching the patch (its "req_status", seen
//     as the status the patch sends back to this view),
//   - the editor's controls being on the page.

#include "bench/BenchPatch.h"
#include "entry/EmbeddedPatch.h"
#include "patch/orlo_Patch.h"
#include "patch/orlo_PatchRenderer.h"
#include "view/orlo_PatchWebView.h"

#include "choc/gui/choc_MessageLoop.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

namespace
{
    using Clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;

    double millisecondsSince (Clock::time_point start)
    {
        return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
    }

    /// An editor that notes when the patch first answers it.
    struct TimedEditor  : public orlo::PatchWebView
    {
        TimedEditor (orlo::Patch& p, const orlo::PatchManifest::View& v)  : PatchWebView (p, v) {}

        void sendMessage (const choc::value::ValueView& message) override
        {
            if (! firstStatus && message["type"].isString() && message["type"].getString() == "status")
                firstStatus = Clock::now();

            PatchWebView::sendMessage (message);
        }

        std::optional<Clock::time_point> firstStatus;
    };

    bool editorShown (orlo::PatchWebView& editor)
    {
        bool answered = false, shown = false;

        editor.webview->evaluateJavascript ("document.querySelectorAll ('svg[role=slider]').length === 3",
                                            [&] (const std::string&, const choc::value::ValueView& result)
                                            {
                                                answered = true;
                                                shown = result.isBool() && result.getBool();
                                            });

        choc::messageloop::runUntil ([&] { return answered; }, 5s);
        return shown;
    }
}

int main()
{
    choc::messageloop::initialise();

    orlo::Patch patch;

    if (! pentamor::bench::loadEmbeddedPatch (patch, { 44100.0, 128, 2, 2 }))
        return 1;

    std::printf ("editor start-up, ms from the start of construction\n");
    std::printf ("%-8s %12s %16s %14s\n", "editor", "constructed", "first message", "controls shown");

    for (int run = 1; run <= 4; ++run)
    {
        auto start = Clock::now();
        auto editor = std::make_unique<TimedEditor> (patch, *patch.renderer->manifest.findDefaultView());
        auto constructed = millisecondsSince (start);

        if (! editor->webview->loadedOK())
        {
            std::fprintf (stderr, "no native web view: run it with a display (xvfb-run -a)\n");
            return 1;
        }

        if (! choc::messageloop::runUntil ([&] { return editor->firstStatus.has_value(); }, 20s))
        {
            std::fprintf (stderr, "the page sent no message within 20 s\n");
            return 1;
        }

        auto firstMessage = std::chrono::duration<double, std::milli> (*editor->firstStatus - start).count();

        while (! editorShown (*editor) && millisecondsSince (start) < 20000)
            choc::messageloop::pumpFor (2ms);

        std::printf ("%-8d %12.1f %16.1f %14.1f\n", run, constructed, firstMessage, millisecondsSince (start));
        std::fflush (stdout);

        editor.reset();
        choc::messageloop::pumpFor (50ms);
    }

    return 0;
}
