// pentamor-webview-bench: how long a web view takes from its creation to the
// first message that its page sends to native code. Not a test: it prints
// figures. Needs a display (run it under xvfb-run on a machine without one).
//
// Each run makes a choc::ui::WebView whose home page calls a bound function
// from its first script, and measures the time from just before the view is
// made until that call arrives; then destroys the view. The first run also
// pays for starting GTK, the shared web context and its network process.
//
// The loop is driven either by the message loop itself (default), or as a
// plug-in host drives it: dispatchPendingMessages() on a regular tick
// (--tick MS), or only one GLib iteration per tick (--tick MS --single, the
// slow way, for comparison). --window puts each view in a shown top-level
// window first, as an editor is.
#include "choc/gui/choc_MessageLoop.h"
#include "choc/gui/choc_WebView.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace
{
    using Clock = std::chrono::steady_clock;

    double millisecondsSince (Clock::time_point start)
    {
        return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
    }

    struct Settings
    {
        int runs = 5;
        int tickMs = 0;
        bool singleIteration = false;
        bool inWindow = false;
    };

    // Pumps until done() or the limit; returns false on the limit.
    bool pumpUntil (const Settings& settings, const std::function<bool()>& done, std::chrono::seconds limit)
    {
        if (settings.tickMs <= 0)
            return choc::messageloop::runUntil (done, limit);

        auto deadline = Clock::now() + limit;

        while (! done())
        {
            if (Clock::now() > deadline)
                return false;

            std::this_thread::sleep_for (std::chrono::milliseconds (settings.tickMs));

            if (settings.singleIteration)
                g_main_context_iteration (nullptr, FALSE);
            else
                choc::messageloop::dispatchPendingMessages();
        }

        return true;
    }

    // One view from creation to its page's first message; negative on failure.
    double measureOnce (const Settings& settings)
    {
        bool received = false;

        choc::ui::WebView::Options options;
        options.fetchResource = [] (const std::string& path) -> std::optional<choc::ui::WebView::Options::Resource>
        {
            if (path != "/")
                return {};

            return choc::ui::WebView::Options::Resource (
                "<!DOCTYPE html><html><head><script>window.firstMessage ('started');</script></head>"
                "<body style=\"background: #202428\"></body></html>", "text/html");
        };
        options.webviewIsReady = [&] (choc::ui::WebView& v)
        {
            v.bind ("firstMessage", [&] (const choc::value::ValueView&) { received = true; return choc::value::Value(); });
        };

        auto start = Clock::now();
        auto view = std::make_unique<choc::ui::WebView> (options);   // starts GTK the first time

        if (! view->loadedOK())
            return -1.0;

        GtkWidget* window = nullptr;

        if (settings.inWindow)
        {
            window = gtk_window_new (GTK_WINDOW_TOPLEVEL);
            gtk_window_set_default_size (GTK_WINDOW (window), 400, 320);
            gtk_container_add (GTK_CONTAINER (window), static_cast<GtkWidget*> (view->getViewHandle()));
            gtk_widget_show_all (window);
        }

        bool ok = pumpUntil (settings, [&] { return received; }, std::chrono::seconds (30));
        double elapsed = millisecondsSince (start);

        view.reset();

        if (window != nullptr)
            gtk_widget_destroy (window);

        choc::messageloop::dispatchPendingMessages();
        return ok ? elapsed : -2.0;
    }
}

int main (int argc, char** argv)
{
    Settings settings;

    for (int i = 1; i < argc; ++i)
    {
        std::string_view a (argv[i]);

        if ((a == "--runs" || a == "--tick") && i + 1 < argc)
        {
            int value = std::atoi (argv[++i]);

            if (value <= 0 && a == "--runs")
            {
                std::fprintf (stderr, "pentamor-webview-bench: bad value \"%s\" for --runs\n", argv[i]);
                return 2;
            }

            (a == "--runs" ? settings.runs : settings.tickMs) = std::max (0, value);
        }
        else if (a == "--single")   settings.singleIteration = true;
        else if (a == "--window")   settings.inWindow = true;
        else
        {
            std::printf ("Usage: pentamor-webview-bench [--runs N] [--tick MS [--single]] [--window]\n"
                         "Prints the time from a web view's creation to its page's first message.\n");
            return a == "--help" ? 0 : 2;
        }
    }

    choc::messageloop::initialise();
    auto processStart = Clock::now();
    std::vector<double> times;

    for (int run = 0; run < settings.runs; ++run)
    {
        auto t = measureOnce (settings);

        if (t == -1.0)
        {
            std::fprintf (stderr, "pentamor-webview-bench: no web view could be made (is there a display?)\n");
            return 1;
        }

        if (t < 0)
        {
            std::fprintf (stderr, "pentamor-webview-bench: the page sent no message within 30 s\n");
            return 1;
        }

        times.push_back (t);
    }

    std::printf ("Web view creation to the page's first message (%s%s):\n",
                 settings.tickMs > 0 ? (settings.singleIteration ? "one GLib iteration per tick of " : "all pending work per tick of ")
                                     : "message loop running",
                 settings.tickMs > 0 ? (std::to_string (settings.tickMs) + " ms").c_str() : "");
    std::printf ("  first view (starts GTK and the web context): %8.1f ms\n", times.front());

    if (times.size() > 1)
    {
        std::vector<double> later (times.begin() + 1, times.end());
        std::sort (later.begin(), later.end());
        std::printf ("  later views, best / median / worst:          %8.1f / %.1f / %.1f ms  (%zu views)\n",
                     later.front(), later[later.size() / 2], later.back(), later.size());
    }

    std::printf ("  all %d runs:                                  %8.1f ms\n", settings.runs, millisecondsSince (processStart));
    return 0;
}
