// pentamor-clap-bench: the cost of the plug-in as a host sees it. Renders the
// benchmark signal (60 s of loud stereo at 48 kHz, input gain +12 dB, knee
// -6 dB) through Pentamor.clap, loaded with dlopen as a host loads it, at
// host block sizes of 32 to 4096 frames, at 1x and 8x; the audio thread is a
// thread of its own while the main thread serves the plug-in's timers, as in
// a host. Each figure (the audio thread's CPU time, best of R runs) is printed
// beside that of Vesk_Main driven directly in 512-frame blocks, measured in
// runs alternating with those through the plug-in.

#include "bench/BenchChain.h"
#include "bench/BenchProcess.h"
#include "bench/BenchSignal.h"
#include "dsp/EndpointValues.h"
#include "dsp/Vesk_Main.h"
#include "tools/ClapHost.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifndef PENTAMOR_DEFAULT_PLUGIN_PATH
 #define PENTAMOR_DEFAULT_PLUGIN_PATH "Pentamor.clap"
#endif

namespace
{
using Handle = performer::Main::EndpointHandle;
using pentamor::bench::renderInBlocks;
using pentamor::bench::threadCpuSeconds;

/// CPU seconds of Vesk_Main alone over the signal, in 512-frame blocks, with
/// its output events read after every block as the engine reads them.
double runDirect (const std::vector<float>& input, double fs, int factor)
{
    Vesk_Main chain;
    chain.initialise (1, fs);
    pentamor::dsp::sendInt (chain, Handle::oversampling, factor);
    pentamor::dsp::sendFloat (chain, Handle::inputGainParam, 12.0f);
    pentamor::dsp::sendFloat (chain, Handle::kneeParam, -6.0f);

    std::vector<float> output (input.size());
    double start = threadCpuSeconds();
    renderInBlocks (chain, input, output);
    return threadCpuSeconds() - start;
}

/// CPU seconds of the audio thread's process calls through the plug-in.
double runThroughPlugin (const std::string& pluginPath, const std::vector<float>& left, const std::vector<float>& right,
                         double fs, uint32_t blockSize, int factor)
{
    pentamor::tools::ClapHost host (pluginPath);
    host.activate (fs, blockSize);
    host.loadState (R"({"parameters":[{"name":"oversampling","value":)" + std::to_string (factor)
                    + R"(},{"name":"inputGainParam","value":12},{"name":"kneeParam","value":-6}],"values":{}})");

    const size_t frames = left.size();
    std::vector<float> outLeft (frames), outRight (frames);
    std::atomic<double> cpu { -1.0 };

    std::thread audio ([&]
    {
        pentamor::bench::StereoProcessCall block;
        auto& p = block.call;

        bool ok = host.startProcessing();
        double start = threadCpuSeconds();

        for (size_t pos = 0; ok && pos < frames; pos += blockSize)
        {
            auto n = static_cast<uint32_t> (std::min<size_t> (blockSize, frames - pos));
            block.inputs[0] = const_cast<float*> (left.data()) + pos;
            block.inputs[1] = const_cast<float*> (right.data()) + pos;
            block.outputs[0] = outLeft.data() + pos;
            block.outputs[1] = outRight.data() + pos;
            p.frames_count = n;
            p.steady_time = static_cast<int64_t> (pos);
            ok = host.process (p) != CLAP_PROCESS_ERROR;
        }

        double used = threadCpuSeconds() - start;
        host.stopProcessing();
        cpu = ok ? used : 0.0;
    });

    while (cpu.load() < 0)
    {
        host.runMainThreadTasks();
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }

    audio.join();
    host.runMainThreadTasks();

    if (cpu.load() == 0.0)
        throw std::runtime_error ("the plug-in answered a process error");

    return cpu.load();
}

bool parsePositive (std::string_view v, double& out)
{
    auto [p, ec] = std::from_chars (v.data(), v.data() + v.size(), out);
    return ec == std::errc() && p == v.data() + v.size() && out > 0;
}
} // namespace

int main (int argc, char** argv)
{
    double seconds = 60.0;
    int repeats = 1;
    std::string pluginPath = PENTAMOR_DEFAULT_PLUGIN_PATH;
    std::vector<uint32_t> blockSizes { 32, 64, 256, 512, 1024, 4096 };

    for (int i = 1; i < argc; ++i)
    {
        std::string_view a (argv[i]);
        double d = 0;

        if (a == "--plugin" && i + 1 < argc)
            pluginPath = argv[++i];
        else if ((a == "--seconds" || a == "--repeat" || a == "--block-size") && i + 1 < argc && parsePositive (argv[i + 1], d))
        {
            ++i;
            if (a == "--seconds")      seconds = d;
            else if (a == "--repeat")  repeats = std::max (1, static_cast<int> (d));
            else                       blockSizes = { static_cast<uint32_t> (d) };
        }
        else
        {
            std::printf ("Usage: pentamor-clap-bench [--seconds S] [--repeat R] [--block-size N] [--plugin PATH]\n"
                         "Prints the real-time factor of the plug-in loaded by dlopen at host block\n"
                         "sizes 32 to 4096 (or N), at 1x and 8x, beside Vesk_Main driven directly\n"
                         "(the best of R runs of each, default 1).\n");
            return a == "--help" ? 0 : 2;
        }
    }

    const double fs = 48000.0;
    auto signal = pentamor::bench::makeLoudSignal (static_cast<size_t> (seconds * fs), fs);
    std::vector<float> left (signal.size() / 2), right (signal.size() / 2);

    for (size_t i = 0; i < left.size(); ++i)
    {
        left[i] = signal[2 * i];
        right[i] = signal[2 * i + 1];
    }

    // The module stays loaded between runs, as a host keeps it: each run makes
    // a fresh host and instance, but the module is mapped once.
    if (dlopen (pluginPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE) == nullptr)
    {
        std::fprintf (stderr, "pentamor-clap-bench: cannot load %s\n", pluginPath.c_str());
        return 1;
    }

    std::printf ("%.0f s of audio at 48 kHz through %s, input gain +12 dB, knee -6 dB\n", seconds, pluginPath.c_str());
    std::printf ("%8s  %10s  %12s %10s  %12s %13s\n", "factor", "host block", "plug-in CPU", "x realtime",
                 "direct x rt", "plug-in/direct");

    try
    {
        for (int factor : { 1, 8 })
        {
            for (auto blockSize : blockSizes)
            {
                // Each direct run right beside a run through the plug-in, so
                // that both see the same load on a shared machine.
                double direct = 1e300, plugin = 1e300;

                for (int r = 0; r < repeats; ++r)
                {
                    direct = std::min (direct, runDirect (signal, fs, factor));
                    plugin = std::min (plugin, runThroughPlugin (pluginPath, left, right, fs, blockSize, factor));
                }

                std::printf ("%7dx  %10u  %11.3fs %10.1f  %12.1f %12.1f %%\n", factor, blockSize, plugin, seconds / plugin,
                             seconds / direct, 100.0 * direct / plugin);
                std::fflush (stdout);
            }
        }
    }
    catch (const std::exception& e)
    {
        std::fprintf (stderr, "pentamor-clap-bench: %s\n", e.what());
        return 1;
    }

    return 0;
}
