// pentamor-render: renders a built-in stereo test signal, loud enough to
// clip, through the signal chain (Vesk_Main) at a chosen oversampling factor,
// writes the result to a WAV file and prints the meter events it produced.

#include "dsp/EndpointValues.h"
#include "dsp/Nodes.h"
#include "dsp/Vesk_Main.h"
#include "tools/TestSignal.h"
#include "tools/WavWriter.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace
{
using Handle = performer::Main::EndpointHandle;

// The defaults here are also written out by hand in printHelp, so a changed default has to be
// changed in both places.
struct Options
{
    std::string output = "pentamor.wav";
    int factor = 4;
    double seconds = 2.0;
    double sampleRate = 48000.0;
    float inputGain = 12.0f;
    float knee = -6.0f;
    float outputGain = 0.0f;
    bool gainCompensation = false, bypass = false, diff = false;
    pentamor::tools::WavFormat format = pentamor::tools::WavFormat::float32;
    int eventsToShow = 3;
};

// The text is printf's format string, so a percent sign added to it must be doubled. The ranges in
// it repeat the bounds that parseArguments passes to number.
void printHelp()
{
    std::printf (
        "Usage: pentamor-render [options]\n"
        "\n"
        "Renders a built-in stereo test signal (a sine sweep on the left, two tones\n"
        "with bursts on the right, peaking near full scale) through the Pentamor\n"
        "signal chain, writes the result as a WAV file and prints the meter events.\n"
        "\n"
        "Options:\n"
        "  --output PATH          WAV file to write (default pentamor.wav)\n"
        "  --factor N             oversampling factor: 1, 2, 4, 8, 16, 32, 64, 128 or 256 (default 4)\n"
        "  --seconds S            length of the test signal, 0.01 to 600 (default 2)\n"
        "  --sample-rate HZ       sample rate, 8000 to 768000 (default 48000)\n"
        "  --gain DB              input gain, -24 to 24 (default 12)\n"
        "  --knee DB              clipper knee, -16 to 0 (default -6)\n"
        "  --output-gain DB       output gain, -24 to 24 (default 0)\n"
        "  --gain-compensation    divide the output gain by the input gain\n"
        "  --bypass               output the dry input\n"
        "  --diff                 output what the clipper removed\n"
        "  --format F             float32 (32-bit float, default) or pcm24 (24-bit integer)\n"
        "  --events N             events of each kind to list, 0 to 1000 (default 3)\n"
        "  --help                 show this text\n");
}

// Succeeds only if the whole text is one finite number. "12x" fails because from_chars stops
// before the end. The isfinite test matters to the caller: from_chars accepts "nan", and a NaN
// would pass number's range check, since both of its comparisons would be false.
bool parseNumber (std::string_view text, double& result)
{
    auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars (text.data(), end, result);
    return ec == std::errc() && ptr == end && std::isfinite (result);
}

/// Returns an empty string when the arguments are usable, else the problem.
std::string parseArguments (int argc, char** argv, Options& o, bool& helpOnly)
{
    helpOnly = false;

    for (int i = 1; i < argc; ++i)
    {
        std::string_view arg (argv[i]);

        // Takes the next argument by advancing the loop's own index, so the loop does not treat it
        // as an option afterwards. The argument is taken even when it starts with a dash, which is
        // what lets "--knee -6" work.
        auto value = [&] (std::string_view& v) -> bool
        {
            if (i + 1 >= argc)
                return false;
            v = argv[++i];
            return true;
        };

        // Returns an empty string if the value lies within lo and hi, both included. The number is
        // stored in out before the range is checked, so after an error the target may hold the
        // rejected value; callers return at once in that case.
        auto number = [&] (double lo, double hi, double& out) -> std::string
        {
            std::string_view v;
            if (! value (v))
                return std::string (arg) + " needs a value";
            if (! parseNumber (v, out) || out < lo || out > hi)
                return std::string (arg) + ": \"" + std::string (v) + "\" is not a number from "
                       + std::to_string (lo) + " to " + std::to_string (hi);
            return {};
        };

        std::string problem;
        double d = 0;

        if (arg == "--help" || arg == "-h")
        {
            // Arguments are handled from left to right: a bad one before --help is still reported
            // as a problem, while those after it are not looked at.
            helpOnly = true;
            return {};
        }
        else if (arg == "--output")
        {
            std::string_view v;
            if (! value (v) || v.empty())
                return "--output needs a file path";
            o.output = std::string (v);
        }
        else if (arg == "--factor")
        {
            if (! (problem = number (1, 256, d)).empty())
                return problem;
            int f = static_cast<int> (d);
            // Two tests in one: the cast back rejects fractions (2.5 becomes 2, which differs),
            // and f & (f - 1) is zero only for powers of two (8 & 7 is 0, but 6 & 5 is 4). Zero
            // would pass the second test too, but the lower bound of 1 has already excluded it.
            if (static_cast<double> (f) != d || (f & (f - 1)) != 0)
                return "--factor must be 1, 2, 4, 8, 16, 32, 64, 128 or 256";
            o.factor = f;
        }
        else if (arg == "--seconds")       { if (! (problem = number (0.01, 600, o.seconds)).empty()) return problem; }
        else if (arg == "--sample-rate")   { if (! (problem = number (8000, 768000, o.sampleRate)).empty()) return problem; o.sampleRate = std::floor (o.sampleRate); }
        else if (arg == "--gain")          { if (! (problem = number (-24, 24, d)).empty()) return problem; o.inputGain = static_cast<float> (d); }
        else if (arg == "--knee")          { if (! (problem = number (-16, 0, d)).empty()) return problem; o.knee = static_cast<float> (d); }
        else if (arg == "--output-gain")   { if (! (problem = number (-24, 24, d)).empty()) return problem; o.outputGain = static_cast<float> (d); }
        else if (arg == "--events")        { if (! (problem = number (0, 1000, d)).empty()) return problem; o.eventsToShow = static_cast<int> (d); }
        else if (arg == "--gain-compensation") o.gainCompensation = true;
        else if (arg == "--bypass")            o.bypass = true;
        else if (arg == "--diff")              o.diff = true;
        else if (arg == "--format")
        {
            std::string_view v;
            if (! value (v))
                return "--format needs a value";
            if (v == "float32" || v == "float")  o.format = pentamor::tools::WavFormat::float32;
            else if (v == "pcm24" || v == "24")  o.format = pentamor::tools::WavFormat::pcm24;
            else return "--format must be float32 or pcm24";
        }
        else
        {
            return "unknown option \"" + std::string (arg) + "\"";
        }
    }

    return {};
}

/// The built-in signal, interleaved.
std::vector<float> makeTestSignal (size_t frames, double fs)
{
    auto c = pentamor::tools::makeTestSignal (frames, fs);
    std::vector<float> v (frames * 2);

    for (size_t i = 0; i < frames; ++i)
    {
        // Frame i occupies elements 2i and 2i + 1, left first; frame 3 is at 6 and 7. The render
        // loop and the WAV writer rely on this layout.
        v[2 * i] = c[0][i];
        v[2 * i + 1] = c[1][i];
    }

    return v;
}

// Tally for one kind of event over the whole render. Events left out of shown because of the
// --events limit still count in count and are not part of lost.
struct EventLog
{
    const char* name;
    uint32_t handle;
    uint64_t count = 0;
    // Events that were counted but exceeded the capacity of the chain's event list within a block,
    // so their contents could not be read.
    uint64_t lost = 0;
    std::vector<std::pair<uint64_t, std::string>> shown {};
};

// Formats one event as text. The payload must have 16 readable bytes whatever the kind, because
// four floats are copied before the handle is examined; kinds with fewer values use only the
// first.
std::string describe (uint32_t handle, const uint8_t* payload)
{
    float f[4];
    std::memcpy (f, payload, sizeof (f));
    char text[160];

    switch (handle)
    {
        case Handle::waveformEvent:
            std::snprintf (text, sizeof (text), "min %.4f max %.4f clippedMin %.4f clippedMax %.4f", f[0], f[1], f[2], f[3]);
            break;
        case Handle::distortionLevelEvent:  std::snprintf (text, sizeof (text), "level %.6f", f[0]); break;
        case Handle::rmsDifferenceEvent:    std::snprintf (text, sizeof (text), "difference %.4f (%.2f dB)", f[0], f[0] * 16.0f); break;
        case Handle::truePeakEvent:         std::snprintf (text, sizeof (text), "true peak %.2f dB", f[0]); break;
        default:
        {
            // These bytes hold an integer rather than a float, so they are copied again from the
            // payload. A new event kind without a case of its own would also end up here.
            uint32_t h;
            std::memcpy (&h, payload, 4);
            std::snprintf (text, sizeof (text), "string handle %u (\"Some console log\")", h);
        }
    }

    return text;
}

} // namespace

int main (int argc, char** argv)
{
    Options o;
    bool helpOnly = false;
    auto problem = parseArguments (argc, argv, o, helpOnly);

    if (helpOnly)
    {
        printHelp();
        return 0;
    }

    // Exit status 2 means unusable arguments, 1 a failed write and 0 success or help.
    if (! problem.empty())
    {
        std::fprintf (stderr, "pentamor-render: %s (try --help)\n", problem.c_str());
        return 2;
    }

    // The fraction of a frame is dropped. The signal and the result are both held whole in memory
    // at 8 bytes a frame: 2 s at 48000 Hz is 96000 frames, or 768000 bytes for each buffer.
    const auto frames = static_cast<size_t> (o.seconds * o.sampleRate);
    auto input = makeTestSignal (frames, o.sampleRate);
    std::vector<float> output (input.size());

    Vesk_Main chain;
    chain.initialise (1, o.sampleRate);

    using namespace pentamor::dsp;
    // All settings are sent before the first advance, so no block is rendered ahead of them. The
    // factor itself is sent, 8 for 8x, not its exponent.
    sendInt (chain, Handle::oversampling, o.factor);
    sendFloat (chain, Handle::inputGainParam, o.inputGain);
    sendFloat (chain, Handle::kneeParam, o.knee);
    sendFloat (chain, Handle::outputGainParam, o.outputGain);
    sendBool (chain, Handle::gainCompensation, o.gainCompensation);
    sendBool (chain, Handle::bypass, o.bypass);
    sendBool (chain, Handle::diff, o.diff);

    std::printf ("Rendering %.2f s of the built-in test signal at %.0f Hz: oversampling %dx, input gain %+.1f dB, "
                 "knee %.1f dB, output gain %+.1f dB%s%s%s\n",
                 o.seconds, o.sampleRate, o.factor, o.inputGain, o.knee, o.outputGain,
                 o.gainCompensation ? ", gain compensation" : "", o.bypass ? ", bypass" : "", o.diff ? ", diff" : "");

    // The order here is the order of the printed report. A kind added here needs a case in
    // describe as well.
    EventLog logs[] = { { "waveformEvent", Handle::waveformEvent, 0, 0, {} }, { "distortionLevelEvent", Handle::distortionLevelEvent, 0, 0, {} },
                        { "rmsDifferenceEvent", Handle::rmsDifferenceEvent, 0, 0, {} }, { "truePeakEvent", Handle::truePeakEvent, 0, 0, {} },
                        { "console", Handle::console, 0, 0, {} } };

    // The event lists are read once per block, so a longer block leaves more events competing for
    // the same list capacity.
    const uint32_t blockSize = 512;

    for (size_t pos = 0; pos < frames; pos += blockSize)
    {
        // The last block may be short: 96000 frames make 187 full blocks and one of 256. Without
        // the minimum, the copies would run past the end of both buffers.
        auto n = static_cast<uint32_t> (std::min<size_t> (blockSize, frames - pos));
        chain.setInputFrames (Handle::in, input.data() + 2 * pos, n, 0);
        chain.advance (static_cast<int32_t> (n));
        chain.copyOutputFrames (Handle::out, output.data() + 2 * pos, n);

        for (auto& log : logs)
        {
            auto count = chain.getNumOutputEvents (log.handle);
            // The count can exceed what the list holds, and only stored entries may be read. With
            // a capacity of 32, 40 events give 32 stored and 8 lost. The report's message spells
            // out the 32, so it must follow the capacity.
            auto stored = std::min (count, performer::Main::eventListCapacity);
            log.count += count;
            log.lost += count - stored;

            for (uint32_t i = 0; i < stored; ++i)
            {
                // Ends only the listing; the totals above already include the whole block. With
                // --events 0 nothing is listed.
                if (log.shown.size() >= static_cast<size_t> (o.eventsToShow))
                    break;

                // Zeroed so that describe, which copies all 16 bytes, never reads indeterminate
                // ones after a shorter event.
                uint8_t payload[16] = {};
                // The event's position is relative to its block, so the block start is added:
                // offset 100 in the block starting at 1024 is frame 1124.
                auto frame = pos + chain.readOutputEvent (log.handle, i, payload);
                log.shown.emplace_back (frame, describe (log.handle, payload));
            }

            // Emptied after reading so that the next block's count covers only its own events.
            chain.resetOutputEventCount (log.handle);
        }
    }

    std::printf ("\nMeter events:\n");

    for (auto& log : logs)
    {
        std::printf ("%-21s %8llu events", log.name, static_cast<unsigned long long> (log.count));
        if (log.lost > 0)
            std::printf (" (%llu beyond the 32 stored per block)", static_cast<unsigned long long> (log.lost));
        std::printf ("\n");

        for (auto& [frame, text] : log.shown)
            std::printf ("    frame %8llu (%8.4f s)  %s\n", static_cast<unsigned long long> (frame),
                         static_cast<double> (frame) / o.sampleRate, text.c_str());
    }

    float peak = 0;
    // Takes the largest magnitude over both channels. fmax ignores a NaN operand, so NaN samples
    // do not show in the peak.
    for (float s : output)
        peak = std::fmax (peak, std::fabs (s));

    // The rate was floored during parsing, so this cast loses nothing and the header matches the
    // rate used for rendering.
    auto error = pentamor::tools::writeWavFile (o.output, output, 2, static_cast<uint32_t> (o.sampleRate), o.format);

    if (! error.empty())
    {
        std::fprintf (stderr, "pentamor-render: %s\n", error.c_str());
        return 1;
    }

    std::printf ("\nWrote %s: %zu frames, 2 channels, %s, output peak %.2f dBFS\n", o.output.c_str(), frames,
                 o.format == pentamor::tools::WavFormat::float32 ? "32-bit float" : "24-bit PCM",
                 static_cast<double> (pentamor::dsp::decibelsFromGain (peak)));

    // The peak is measured before writing, so it can exceed 0 dBFS even though the 24-bit file
    // cannot. A peak of exactly 1.0 fits and prints no note.
    if (o.format == pentamor::tools::WavFormat::pcm24 && peak > 1.0f)
        std::printf ("(samples beyond full scale were clamped in the 24-bit file)\n");

    return 0;
}
