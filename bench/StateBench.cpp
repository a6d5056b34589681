// pentamor-state-bench: how long the host's main thread spends in the state
// extension for states of 16,000, 32,000 and 64,000 stored values (and any
// counts given with --values). Pentamor.clap is loaded with dlopen, as a host
// loads it, and activated; each state is loaded from its JSON text and saved
// back, and the figures are the wall-clock times of the load call and of the
// save call (best of R runs). The saved text is checked against the loaded
// one, so a figure never comes from a state that did not restore.
//
//   pentamor-state-bench [--plugin PATH] [--repeat R] [--values N[,N...]]

#include "tools/ClapHost.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#ifndef PENTAMOR_DEFAULT_PLUGIN_PATH
 #define PENTAMOR_DEFAULT_PLUGIN_PATH "Pentamor.clap"
#endif

namespace
{
/// A state with `count` stored values in the order the plug-in saves them
/// (by key), of a few kinds: numbers, texts, small arrays and objects.
std::string makeState (size_t count)
{
    std::vector<std::string> keys;
    keys.reserve (count);

    for (size_t i = 0; i < count; ++i)
    {
        char key[32];
        std::snprintf (key, sizeof (key), "key%07zu", i);
        keys.emplace_back (key);
    }

    std::string text = R"({"parameters": [{"name": "kneeParam", "value": -6}], "values": {)";

    for (size_t i = 0; i < count; ++i)
    {
        if (i != 0)
            text += ", ";

        text += '"' + keys[i] + "\": ";

        switch (i % 4)
        {
            case 0:  text += std::to_string (i); break;
            case 1:  text += "\"text " + std::to_string (i) + '"'; break;
            case 2:  text += "[1, 2.5, " + std::to_string (i) + "]"; break;
            default: text += "{\"a\": " + std::to_string (i) + ", \"b\": true}"; break;
        }
    }

    return text + "}}";
}

double secondsSince (std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
}

bool parseCount (std::string_view text, size_t& result)
{
    auto end = text.data() + text.size();
    auto [p, error] = std::from_chars (text.data(), end, result);
    return error == std::errc() && p == end && result > 0;
}
}

int main (int argc, char** argv)
{
    std::string pluginPath = PENTAMOR_DEFAULT_PLUGIN_PATH;
    size_t repeat = 3;
    std::vector<size_t> counts { 16000, 32000, 64000 };

    for (int i = 1; i < argc; ++i)
    {
        std::string_view a (argv[i]);

        if (a == "--plugin" && i + 1 < argc)
        {
            pluginPath = argv[++i];
        }
        else if (a == "--repeat" && i + 1 < argc && parseCount (argv[i + 1], repeat))
        {
            ++i;
        }
        else if (a == "--values" && i + 1 < argc)
        {
            counts.clear();
            std::string_view list (argv[++i]);

            while (! list.empty())
            {
                auto comma = list.find (',');
                size_t n = 0;

                if (! parseCount (list.substr (0, comma), n))
                {
                    std::fprintf (stderr, "--values takes counts separated by commas\n");
                    return 2;
                }

                counts.push_back (n);
                list = comma == std::string_view::npos ? std::string_view() : list.substr (comma + 1);
            }
        }
        else
        {
            std::fprintf (stderr, "usage: pentamor-state-bench [--plugin PATH] [--repeat R] [--values N[,N...]]\n");
            return a == "--help" ? 0 : 2;
        }
    }

    try
    {
        pentamor::tools::ClapHost host (pluginPath);
        host.activate (48000, 512);

        std::printf ("state extension on the main thread, best of %zu\n", repeat);
        std::printf ("%10s %12s %10s %10s\n", "values", "bytes", "load s", "save s");

        for (auto count : counts)
        {
            auto state = makeState (count);
            double bestLoad = 1e30, bestSave = 1e30;

            for (size_t r = 0; r < repeat; ++r)
            {
                host.loadState ("{}");

                auto start = std::chrono::steady_clock::now();
                host.loadState (state);
                bestLoad = std::min (bestLoad, secondsSince (start));

                start = std::chrono::steady_clock::now();
                auto saved = host.saveState();
                bestSave = std::min (bestSave, secondsSince (start));

                if (saved != state)
                {
                    std::fprintf (stderr, "the saved state differs from the loaded one (%zu values)\n", count);
                    return 1;
                }
            }

            std::printf ("%10zu %12zu %10.3f %10.3f\n", count, state.size(), bestLoad, bestSave);
            std::fflush (stdout);
        }
    }
    catch (const std::exception& e)
    {
        std::fprintf (stderr, "pentamor-state-bench: %s\n", e.what());
        return 1;
    }

    return 0;
}
