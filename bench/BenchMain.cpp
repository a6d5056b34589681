// pentamor-bench: measures the CPU time of the signal chain at every
// oversampling factor on one core. Not a test: it prints figures.
//
// Signal: 60 s of loud stereo at 48 kHz (a logarithmic sine sweep mixed with
// pink noise, peaking at -3 dBFS), input gain +12 dB, knee -6 dB, 512-frame
// blocks, events read after every block as the engine does. Then the same
// length of silence that follows loud signal (the filters decay from a loud
// state into silence). --input reads the signal from a WAV file instead (its
// own rate and length); --factor runs one factor only.
//
// Then the same signal through the patch runtime: the embedded patch loaded
// into an orlo::Patch and rendered with Patch::process at host block sizes
// of 64, 512 and 4096 frames, at 1x and 8x, on an audio thread of its own
// while the main thread runs the message loop (output events go there), each
// beside the direct figure.

#include "dsp/EndpointValues.h"
#include "dsp/Vesk_Main.h"
#include "entry/EmbeddedPatch.h"
#include "patch/orlo_ClientEventQueue.h"
#include "patch/orlo_PatchRenderer.h"

#include "choc/gui/choc_MessageLoop.h"

#include "bench/BenchChain.h"
#include "bench/BenchSignal.h"

#include <charconv>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace
{
using Handle = performer::Main::EndpointHandle;
using pentamor::bench::renderInBlocks;
using pentamor::bench::threadCpuSeconds;
using pentamor::bench::makeLoudSignal;

/// Reads a WAV file (PCM 8, 16, 24 or 32 bit, or float 32 or 64 bit, any
/// number of channels) as interleaved stereo: mono is doubled, channels
/// beyond two are dropped. False with a message on anything else.
bool readWav (const char* path, std::vector<float>& out, double& fs)
{
    std::ifstream file (path, std::ios::binary);
    std::vector<uint8_t> bytes ((std::istreambuf_iterator<char> (file)), std::istreambuf_iterator<char>());
    auto fail = [path] (const char* why) { std::fprintf (stderr, "pentamor-bench: %s: %s\n", path, why); return false; };

    if (! file && bytes.empty())
        return fail ("cannot be read");

    auto u16 = [&] (size_t p) { return static_cast<uint32_t> (bytes[p] | bytes[p + 1] << 8); };
    auto u32 = [&] (size_t p) { return u16 (p) | u16 (p + 2) << 16; };

    if (bytes.size() < 12 || std::memcmp (bytes.data(), "RIFF", 4) != 0 || std::memcmp (bytes.data() + 8, "WAVE", 4) != 0)
        return fail ("not a WAV file");

    uint32_t format = 0, channels = 0, bits = 0;
    const uint8_t* samples = nullptr;
    size_t dataSize = 0;

    for (size_t pos = 12; pos + 8 <= bytes.size();)
    {
        size_t size = u32 (pos + 4), body = pos + 8;
        size_t avail = std::min (size, bytes.size() - body);

        if (std::memcmp (&bytes[pos], "fmt ", 4) == 0 && avail >= 16)
        {
            format = u16 (body);
            channels = u16 (body + 2);
            fs = u32 (body + 4);
            bits = u16 (body + 14);
            if (format == 0xfffe && avail >= 26)
                format = u16 (body + 24);   // the sub-format's first two bytes
        }
        else if (std::memcmp (&bytes[pos], "data", 4) == 0)
        {
            samples = &bytes[body];
            dataSize = avail;
        }

        pos = body + size + (size & 1);
    }

    const bool pcm = format == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    const bool flt = format == 3 && (bits == 32 || bits == 64);

    if (! (pcm || flt) || channels == 0 || ! (fs > 0))
        return fail ("unsupported format (PCM 8/16/24/32 bit or float 32/64 bit only)");
    if (samples == nullptr)
        return fail ("no audio data");

    const size_t width = bits / 8, frames = dataSize / (width * channels);
    out.assign (frames * 2, 0.0f);

    auto sample = [&] (const uint8_t* p) -> float
    {
        if (flt)
        {
            if (bits == 32) { float f; std::memcpy (&f, p, 4); return f; }
            double d; std::memcpy (&d, p, 8); return static_cast<float> (d);
        }
        if (bits == 8)
            return static_cast<float> (static_cast<int> (p[0]) - 128) / 128.0f;
        uint32_t v = 0;
        for (size_t b = 0; b < width; ++b)
            v |= static_cast<uint32_t> (p[b]) << (8 * (b + 4 - width));   // left-aligned in 32 bits
        return static_cast<float> (static_cast<double> (static_cast<int32_t> (v)) / 2147483648.0);
    };

    for (size_t i = 0; i < frames; ++i)
    {
        const uint8_t* frame = samples + i * width * channels;
        out[2 * i] = sample (frame);
        out[2 * i + 1] = channels > 1 ? sample (frame + width) : out[2 * i];
    }

    if (frames == 0)
        return fail ("no audio frames");

    return true;
}

struct Result { double cpu; uint64_t events; };

/// Renders `input` through the chain; returns the CPU time of the loop.
Result run (Vesk_Main& chain, const std::vector<float>& input, std::vector<float>& output)
{
    double start = threadCpuSeconds();
    uint64_t events = renderInBlocks (chain, input, output);
    return { threadCpuSeconds() - start, events };
}

/// Renders `input` through Patch::process with the embedded patch, in host
/// blocks of `blockSize` frames, on a thread of its own; the calling thread
/// runs the message loop meanwhile. Returns the audio thread's CPU time.
double runThroughPatch (const std::vector<float>& input, double fs, uint32_t blockSize, int factor)
{
    const auto frames = input.size() / 2;
    std::vector<float> left (frames), right (frames), outLeft (frames), outRight (frames);

    for (size_t i = 0; i < frames; ++i)
    {
        left[i] = input[2 * i];
        right[i] = input[2 * i + 1];
    }

    auto environment = orlo::plugin::createGeneratedCppEnvironment<pentamor::Main>();
    orlo::Patch patch;
    uint64_t events = 0;
    patch.createEngine = environment.createEngine;
    patch.handleOutputEvent = [&events] (uint64_t, std::string_view, const choc::value::ValueView&) { ++events; };
    patch.currentPlaybackParams = { fs, blockSize, 2, 2 };

    orlo::Patch::LoadParams params;
    params.manifest = environment.makePatchManifest ("o-main.gen.orlopatch");
    params.parameterValues = { { "oversampling", static_cast<float> (factor) },
                               { "inputGainParam", 12.0f },
                               { "kneeParam", -6.0f } };

    if (! patch.loadPatch (params, true))
    {
        std::fprintf (stderr, "pentamor-bench: the embedded patch did not load\n");
        return 0;
    }

    std::atomic<double> cpu { -1.0 };

    std::thread audio ([&]
    {
        const float* inputs[] = { left.data(), right.data() };
        float* outputs[] = { outLeft.data(), outRight.data() };
        const choc::audio::AudioMIDIBlockDispatcher::HandleMIDIMessageFn noMIDI;
        double start = threadCpuSeconds();

        for (size_t pos = 0; pos < frames; pos += blockSize)
        {
            auto n = static_cast<uint32_t> (std::min<size_t> (blockSize, frames - pos));
            auto offset = static_cast<uint32_t> (pos);
            patch.process ({ { { inputs, offset }, { 2, n } }, { { outputs, offset }, { 2, n } }, {}, noMIDI });
        }

        cpu = threadCpuSeconds() - start;
    });

    while (cpu.load() < 0)
        choc::messageloop::runUntil ([] { return false; }, std::chrono::milliseconds (5));

    audio.join();
    choc::messageloop::dispatchPendingMessages();
    return cpu.load();
}

void configure (Vesk_Main& chain, int factor)
{
    pentamor::dsp::sendInt (chain, Handle::oversampling, factor);
    pentamor::dsp::sendFloat (chain, Handle::inputGainParam, 12.0f);
    pentamor::dsp::sendFloat (chain, Handle::kneeParam, -6.0f);
}
} // namespace

int main (int argc, char** argv)
{
    double seconds = 60.0;
    int maxFactor = 256;
    int onlyFactor = 0;
    int repeats = 1;
    const char* inputPath = nullptr;

    for (int i = 1; i < argc; ++i)
    {
        std::string_view a (argv[i]);
        if (a == "--input" && i + 1 < argc)
        {
            inputPath = argv[++i];
        }
        else if ((a == "--seconds" || a == "--max-factor" || a == "--factor" || a == "--repeat") && i + 1 < argc)
        {
            std::string_view v (argv[++i]);
            double d = 0;
            auto [p, ec] = std::from_chars (v.data(), v.data() + v.size(), d);
            if (ec != std::errc() || p != v.data() + v.size() || ! (d > 0))
            {
                std::fprintf (stderr, "pentamor-bench: bad value \"%s\" for %s\n", argv[i], argv[i - 1]);
                return 2;
            }
            if (a == "--seconds") seconds = d;
            else if (a == "--repeat") repeats = std::max (1, static_cast<int> (d));
            else if (a == "--factor") onlyFactor = static_cast<int> (d);
            else maxFactor = static_cast<int> (d);
        }
        else
        {
            std::printf ("Usage: pentamor-bench [--seconds S] [--max-factor N] [--factor N] [--repeat R] [--input FILE.wav]\n"
                         "Prints the CPU seconds and real-time factor of the signal chain per factor\n"
                         "(the best of R runs of each, default 1). --factor runs only factor N;\n"
                         "--input takes the signal from a WAV file (its whole length, at its rate).\n");
            return a == "--help" ? 0 : 2;
        }
    }

    if (onlyFactor != 0 && (onlyFactor > 256 || (onlyFactor & (onlyFactor - 1)) != 0))
    {
        std::fprintf (stderr, "pentamor-bench: --factor must be 1, 2, 4, ..., 256\n");
        return 2;
    }

    double fs = 48000.0;
    std::vector<float> loud;

    if (inputPath != nullptr)
    {
        if (! readWav (inputPath, loud, fs))
            return 1;
        seconds = static_cast<double> (loud.size() / 2) / fs;
    }
    else
    {
        loud = makeLoudSignal (static_cast<size_t> (seconds * fs), fs);
    }

    std::vector<float> silence (loud.size(), 0.0f), output (loud.size());
    std::vector<float> warmUp (loud.begin(), loud.begin() + static_cast<long> (std::min<size_t> (loud.size(), 2 * static_cast<size_t> (fs))));
    std::vector<float> warmOut (warmUp.size());

    if (inputPath != nullptr)
        std::printf ("%s: %.1f s of audio at %.0f Hz, 512-frame blocks, input gain +12 dB, knee -6 dB\n", inputPath, seconds, fs);
    else
        std::printf ("%.0f s of audio at 48 kHz, 512-frame blocks, input gain +12 dB, knee -6 dB\n", seconds);
    std::printf ("%8s  %12s %10s  %12s %10s\n", "factor", "signal CPU s", "x realtime", "silence CPU s", "x realtime");

    for (int factor = 1; factor <= maxFactor; factor *= 2)
    {
        if (onlyFactor != 0 && factor != onlyFactor)
            continue;

        double signalCpu = 1e300, silenceCpu = 1e300;

        for (int r = 0; r < repeats; ++r)
        {
            Vesk_Main chain;
            chain.initialise (1, fs);
            configure (chain, factor);
            signalCpu = std::min (signalCpu, run (chain, loud, output).cpu);

            // Silence that follows loud signal.
            Vesk_Main quiet;
            quiet.initialise (1, fs);
            configure (quiet, factor);
            run (quiet, warmUp, warmOut);
            silenceCpu = std::min (silenceCpu, run (quiet, silence, output).cpu);
        }

        std::printf ("%7dx  %12.3f %10.1f  %12.3f %10.1f\n", factor, signalCpu, seconds / signalCpu,
                     silenceCpu, seconds / silenceCpu);
        std::fflush (stdout);
    }

    choc::messageloop::initialise();
    std::printf ("\nThrough Patch::process (the embedded patch, audio on its own thread)\n");
    std::printf ("%8s  %10s  %12s %10s  %12s %10s\n", "factor", "host block", "patch CPU s", "x realtime",
                 "direct x rt", "patch/direct");

    for (int factor : { 1, 8 })
    {
        if (factor > maxFactor || (onlyFactor != 0 && factor != onlyFactor))
            continue;

        // Direct and patch runs alternate, so that a change in the machine's
        // load or clock during the runs affects both figures alike; the
        // direct figure is the best of all its runs so far.
        double directCpu = 1e300;

        for (uint32_t blockSize : { 64u, 512u, 4096u })
        {
            double patchCpu = 1e300;

            for (int r = 0; r < repeats; ++r)
            {
                Vesk_Main chain;
                chain.initialise (1, fs);
                configure (chain, factor);
                directCpu = std::min (directCpu, run (chain, loud, output).cpu);
                patchCpu = std::min (patchCpu, runThroughPatch (loud, fs, blockSize, factor));
            }

            std::printf ("%7dx  %10u  %12.3f %10.1f  %12.1f %9.1f %%\n", factor, blockSize, patchCpu, seconds / patchCpu,
                         seconds / directCpu, 100.0 * directCpu / patchCpu);
            std::fflush (stdout);
        }
    }

    return 0;
}
