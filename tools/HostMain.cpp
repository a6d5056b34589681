// pentamor-host: a command-line CLAP host. It loads Pentamor.clap (or any
// module given with --plugin) by path, renders the built-in test signal or an
// audio file through it on an audio thread while its main thread runs the
// plug-in's timers and main-thread callbacks, writes the result as a WAV file
// and prints a summary: input and output peak and RMS, the true peak, the
// frames at full scale and the render speed.
//
// Gain, Knee, Output and Bypass are set as parameter events, at the start or
// at a given time; oversampling, diff and gain compensation, which are no
// host parameters, are set through a state load; states can be saved to and
// loaded from files.
//
// With --gui the plug-in's editor opens in a window of the host's own while
// the signal loops through the plug-in in real time, until the window is
// closed; --screenshot renders the signal once in real time with the editor
// open and then writes a PNG file of the window.

#include "tools/AudioAnalysis.h"
#include "tools/ClapHost.h"
#include "tools/HostEditor.h"
#include "tools/TestSignal.h"
#include "tools/WavWriter.h"

#include "choc/audio/audio_file_formats/choc_AudioFileFormat.h"
#include "choc/audio/audio_file_formats/choc_AudioFileFormat_FLAC.h"
#include "choc/audio/audio_file_formats/choc_AudioFileFormat_MP3.h"
#include "choc/audio/audio_file_formats/choc_AudioFileFormat_Ogg.h"
#include "choc/audio/audio_file_formats/choc_AudioFileFormat_WAV.h"
#include "choc/text/choc_JSON.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifndef PENTAMOR_DEFAULT_PLUGIN_PATH
 #define PENTAMOR_DEFAULT_PLUGIN_PATH "Pentamor.clap"
#endif

namespace
{
using namespace pentamor::tools;

/// The four host parameters, by their option names and the plug-in's names.
struct ParameterName { const char* option; const char* plugin; };
constexpr ParameterName parameterNames[] = { { "gain", "Gain" }, { "knee", "Knee" }, { "output", "Output" }, { "bypass", "Bypass" } };

struct TimedChange
{
    double seconds;
    std::string parameter;   // option name
    double value;
};

struct Options
{
    std::string plugin = PENTAMOR_DEFAULT_PLUGIN_PATH;
    std::string input, out = "pentamor.wav", loadState, saveState;
    std::optional<double> seconds, sampleRate;
    uint32_t blockSize = 512;
    WavFormat format = WavFormat::float32;
    std::map<std::string, double> initial;          // option name -> value, applied at frame 0
    std::vector<TimedChange> changes;
    std::optional<int> oversampling;
    bool diff = false, compensation = false;
    bool gui = false;
    std::string screenshot;
};

/// A bad option: exit status 2, with a pointer to --help.
struct UsageError : std::runtime_error { using std::runtime_error::runtime_error; };

/// A file that cannot be read or does not hold what it should: exit status 1.
struct InputError : std::runtime_error { using std::runtime_error::runtime_error; };

void printHelp()
{
    std::printf (
        "Usage: pentamor-host [options]\n"
        "\n"
        "Loads the Pentamor CLAP plug-in, renders a built-in stereo test signal (or an\n"
        "audio file) through it and writes the result as a WAV file, then prints the\n"
        "input and output levels and the render speed.\n"
        "\n"
        "Signal:\n"
        "  --in FILE              audio file to render (WAV, FLAC, Ogg-Vorbis or MP3, mono or\n"
        "                         stereo); default: the built-in test signal\n"
        "  --seconds S            length of the built-in test signal, 0.01 to 3600 (default 10)\n"
        "  --out FILE             WAV file to write (default pentamor.wav)\n"
        "  --format F             float32 (default) or pcm24\n"
        "  --sample-rate HZ       8000 to 768000 (default 48000, or the input file's rate;\n"
        "                         a file at another rate is resampled)\n"
        "  --block-size N         frames per process call, 1 to 65536 (default 512)\n"
        "\n"
        "Parameters (set as parameter events at the start):\n"
        "  --gain DB              input gain, -24 to 24\n"
        "  --knee DB              knee, -16 to 0\n"
        "  --output DB            output gain, -24 to 24\n"
        "  --bypass               bypass on\n"
        "  --at SECONDS NAME=VALUE\n"
        "                         change gain, knee, output or bypass at that time, e.g.\n"
        "                         --at 1.5 knee=-12 or --at 2 bypass=on (may repeat)\n"
        "\n"
        "Settings that are no host parameters (set through a state load):\n"
        "  --oversampling N       1, 2, 4, 8, 16, 32, 64, 128 or 256 (the plug-in's default is 8)\n"
        "  --diff                 output what the clipper removes\n"
        "  --compensation         divide the output gain by the input gain\n"
        "\n"
        "State:\n"
        "  --load-state FILE      load a saved state before rendering\n"
        "  --save-state FILE      save the plug-in's state after rendering\n"
        "\n"
        "Editor (needs an X display; writes no WAV file):\n"
        "  --gui                  open the plug-in's editor in a window while the signal\n"
        "                         loops through the plug-in in real time, until the window\n"
        "                         is closed\n"
        "  --screenshot FILE      open the editor, render the signal once in real time,\n"
        "                         write a PNG file of the window and exit\n"
        "\n"
        "  --plugin PATH          the CLAP module (default: the one this build made,\n"
        "                         %s)\n"
        "  --help                 show this text\n",
        PENTAMOR_DEFAULT_PLUGIN_PATH);
}

std::optional<double> parseNumber (std::string_view text)
{
    double result = 0;
    auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars (text.data(), end, result);

    if (text.empty() || ec != std::errc() || ptr != end || ! std::isfinite (result))
        return {};

    return result;
}

std::optional<double> parseParameterValue (const std::string& name, std::string_view text)
{
    if (name == "bypass")
    {
        if (text == "on" || text == "true" || text == "1")    return 1.0;
        if (text == "off" || text == "false" || text == "0")  return 0.0;
        return {};
    }

    return parseNumber (text);
}

bool isParameterOption (std::string_view name)
{
    return std::any_of (std::begin (parameterNames), std::end (parameterNames), [name] (auto& p) { return name == p.option; });
}

Options parseArguments (int argc, char** argv, bool& helpOnly)
{
    Options o;
    helpOnly = false;

    for (int i = 1; i < argc; ++i)
    {
        std::string arg (argv[i]);

        auto next = [&] (const char* what) -> std::string
        {
            if (i + 1 >= argc)
                throw UsageError (arg + " needs " + what);

            return argv[++i];
        };

        auto number = [&] (double lo, double hi) -> double
        {
            auto text = next ("a number");
            auto v = parseNumber (text);

            if (! v || *v < lo || *v > hi)
            {
                std::ostringstream s;
                s << arg << ": \"" << text << "\" is not a number from " << lo << " to " << hi;
                throw UsageError (s.str());
            }

            return *v;
        };

        auto path = [&] (const char* what)
        {
            auto p = next (what);

            if (p.empty())
                throw UsageError (arg + " needs " + what);

            return p;
        };

        if (arg == "--help" || arg == "-h")     { helpOnly = true; return o; }
        else if (arg == "--plugin")             o.plugin = path ("a module path");
        else if (arg == "--in")                 o.input = path ("a file path");
        else if (arg == "--out")                o.out = path ("a file path");
        else if (arg == "--load-state")         o.loadState = path ("a file path");
        else if (arg == "--save-state")         o.saveState = path ("a file path");
        else if (arg == "--seconds")            o.seconds = number (0.01, 3600);
        else if (arg == "--sample-rate")        o.sampleRate = std::floor (number (8000, 768000));
        else if (arg == "--block-size")
        {
            auto v = number (1, 65536);

            if (v != std::floor (v))
                throw UsageError ("--block-size must be a whole number of frames");

            o.blockSize = static_cast<uint32_t> (v);
        }
        else if (arg == "--format")
        {
            auto v = next ("float32 or pcm24");

            if (v == "float32" || v == "float")     o.format = WavFormat::float32;
            else if (v == "pcm24" || v == "24")     o.format = WavFormat::pcm24;
            else throw UsageError ("--format must be float32 or pcm24, not \"" + v + "\"");
        }
        else if (arg == "--gain")               o.initial["gain"] = number (-1e9, 1e9);
        else if (arg == "--knee")               o.initial["knee"] = number (-1e9, 1e9);
        else if (arg == "--output")             o.initial["output"] = number (-1e9, 1e9);
        else if (arg == "--bypass")             o.initial["bypass"] = 1.0;
        else if (arg == "--at")
        {
            auto when = next ("a time and a change, e.g. --at 1.5 knee=-12");
            auto seconds = parseNumber (when);

            if (! seconds || *seconds < 0)
                throw UsageError ("--at: \"" + when + "\" is not a time in seconds");

            auto change = next ("a change after the time, e.g. --at 1.5 knee=-12");
            auto equals = change.find ('=');
            auto name = change.substr (0, equals);

            if (equals == std::string::npos || ! isParameterOption (name))
                throw UsageError ("--at " + when + ": \"" + change + "\" is not NAME=VALUE with NAME gain, knee, output or bypass");

            auto value = parseParameterValue (name, std::string_view (change).substr (equals + 1));

            if (! value)
                throw UsageError ("--at " + when + ": \"" + change.substr (equals + 1) + "\" is not a value for " + name);

            o.changes.push_back ({ *seconds, name, *value });
        }
        else if (arg == "--oversampling")
        {
            auto v = number (1, 256);
            auto f = static_cast<int> (v);

            if (static_cast<double> (f) != v || (f & (f - 1)) != 0)
                throw UsageError ("--oversampling must be 1, 2, 4, 8, 16, 32, 64, 128 or 256");

            o.oversampling = f;
        }
        else if (arg == "--diff")               o.diff = true;
        else if (arg == "--compensation")       o.compensation = true;
        else if (arg == "--gui")                o.gui = true;
        else if (arg == "--screenshot")         o.screenshot = path ("a PNG file path");
        else
            throw UsageError ("unknown option \"" + arg + "\"");
    }

    if (o.seconds && ! o.input.empty())
        throw UsageError ("--seconds sets the length of the built-in test signal; it cannot go with --in");

    std::stable_sort (o.changes.begin(), o.changes.end(), [] (auto& a, auto& b) { return a.seconds < b.seconds; });
    return o;
}

std::string readFile (const std::string& path, const char* what)
{
    std::ifstream file (path, std::ios::binary);

    if (! file)
        throw InputError ("cannot read the " + std::string (what) + " " + path + ": " + std::strerror (errno));

    std::ostringstream content;
    content << file.rdbuf();

    if (file.bad())
        throw InputError ("cannot read the " + std::string (what) + " " + path);

    return content.str();
}

void writeFile (const std::string& path, const std::string& bytes, const char* what)
{
    std::ofstream file (path, std::ios::binary);
    file.write (bytes.data(), static_cast<std::streamsize> (bytes.size()));
    file.close();

    if (! file)
        throw std::runtime_error ("cannot write the " + std::string (what) + " " + path);
}

//==============================================================================
using Channels = std::vector<std::vector<float>>;

/// Reads a whole file, resampled to `targetRate` when that is set and
/// differs; returns its channels and sets `rate`.
Channels readAudioFile (const std::string& path, std::optional<double> targetRate, double& rate)
{
    {
        std::ifstream probe (path, std::ios::binary);

        if (! probe)
            throw InputError ("cannot read the input file " + path + ": " + std::strerror (errno));
    }

    choc::audio::AudioFileFormatList formats;
    formats.addFormat<choc::audio::WAVAudioFileFormat<false>>();
    formats.addFormat<choc::audio::FLACAudioFileFormat<false>>();
    formats.addFormat<choc::audio::OggAudioFileFormat<false>>();
    formats.addFormat<choc::audio::MP3AudioFileFormat>();

    // At most 30 minutes at 48 kHz, in memory as 32-bit floats.
    constexpr uint32_t maxFrames = 48000u * 60u * 30u;
    choc::audio::AudioFileData data;

    try
    {
        data = formats.loadFileContent (path, targetRate.value_or (0), maxFrames, 16);
    }
    catch (const std::exception& e)
    {
        throw InputError ("cannot read the input file " + path + ": " + e.what()
                          + " (WAV, FLAC, Ogg-Vorbis or MP3 files of up to 30 minutes at 48 kHz)");
    }

    auto numChannels = data.frames.getNumChannels();
    auto numFrames = data.frames.getNumFrames();

    if (numChannels == 0 || numFrames == 0)
        throw InputError ("the input file " + path + " holds no audio");

    if (numChannels > 2)
        throw InputError ("the input file " + path + " has " + std::to_string (numChannels) + " channels; give a mono or stereo file");

    rate = data.sampleRate;
    Channels c (2, std::vector<float> (numFrames));

    for (uint32_t ch = 0; ch < 2; ++ch)
        for (uint32_t f = 0; f < numFrames; ++f)
            c[ch][f] = data.frames.getSample (std::min (ch, numChannels - 1), f);

    return c;
}

/// The state to load: the state file's bytes unchanged, or, with any of the
/// settings that travel through the state, the file's state (or an empty
/// one) with those parameters set. Empty when nothing is to be loaded.
std::string makeStateToLoad (const Options& o)
{
    std::string bytes;

    if (! o.loadState.empty())
        bytes = readFile (o.loadState, "state file");

    if (! o.oversampling && ! o.diff && ! o.compensation)
        return bytes;

    choc::value::Value state;

    try
    {
        state = choc::json::parse (bytes.empty() ? std::string_view ("{}") : std::string_view (bytes));
    }
    catch (const std::exception& e)
    {
        throw InputError ("the state file " + o.loadState + " is not valid JSON: " + e.what());
    }

    if (! state.isObject())
        throw InputError ("the state file " + o.loadState + " does not hold a state (a JSON object)");

    std::map<std::string, double> settings;
    if (o.oversampling)  settings["oversampling"] = *o.oversampling;
    if (o.diff)          settings["diff"] = 1.0;
    if (o.compensation)  settings["gainCompensation"] = 1.0;

    auto parameters = choc::value::createEmptyArray();

    if (state.hasObjectMember ("parameters") && state["parameters"].isArray())
        for (auto entry : state["parameters"])
            if (! (entry.isObject() && entry["name"].isString() && settings.count (std::string (entry["name"].getString())) != 0))
                parameters.addArrayElement (entry);

    for (auto& [name, value] : settings)
        parameters.addArrayElement (choc::value::createObject ({}, "name", name, "value", value));

    auto values = state.hasObjectMember ("values") ? choc::value::Value (state["values"]) : choc::value::createObject ({});
    return choc::json::toString (choc::value::createObject ({}, "parameters", parameters, "values", values), false);
}

//==============================================================================
/// One parameter change in frames, for the plug-in's event list.
struct FrameChange
{
    uint64_t frame;
    clap_id id;
    double value;
};

/// How an editor session renders: paced to the sample rate, looping the
/// signal, until asked to stop.
struct LiveRendering
{
    double sampleRate = 0;          ///< 0: as fast as possible
    bool loop = false;
    const std::atomic<bool>* stop = nullptr;

    bool stopRequested() const      { return stop != nullptr && stop->load(); }
};

struct RenderResult
{
    double seconds = 0;     // wall-clock time of the process calls
    bool failed = false;
    std::string error;
};

/// Renders `input` into `output` in blocks on the calling thread, the
/// host's audio thread. `progress` counts the frames done.
RenderResult render (ClapHost& host, const Channels& input, Channels& output, uint32_t blockSize,
                     const std::vector<FrameChange>& changes, std::atomic<uint64_t>& progress,
                     const LiveRendering& live = {})
{
    RenderResult result;
    const uint64_t frames = input.front().size();

    if (! host.startProcessing())
    {
        result.failed = true;
        result.error = "the plug-in refused to start processing";
        return result;
    }

    const uint32_t inChannels = host.inputChannels(), outChannels = host.outputChannels();
    std::vector<float*> inPointers (inChannels), outPointers (outChannels);
    std::vector<float> silence (inChannels > 2 ? blockSize : 0), scratch (outChannels > 2 ? blockSize : 0);

    clap_audio_buffer_t inBuffer {}, outBuffer {};
    inBuffer.data32 = inPointers.data();
    inBuffer.channel_count = inChannels;
    outBuffer.data32 = outPointers.data();
    outBuffer.channel_count = outChannels;

    // The events of one block, in frame order.
    struct EventList
    {
        std::vector<clap_event_param_value_t> events;

        static uint32_t size (const clap_input_events_t* l)
        {
            return static_cast<uint32_t> (static_cast<const EventList*> (l->ctx)->events.size());
        }

        static const clap_event_header_t* get (const clap_input_events_t* l, uint32_t i)
        {
            auto& e = static_cast<const EventList*> (l->ctx)->events;
            return i < e.size() ? &e[i].header : nullptr;
        }
    } blockEvents;

    blockEvents.events.reserve (changes.size());
    clap_input_events_t inEvents { &blockEvents, EventList::size, EventList::get };
    clap_output_events_t outEvents { nullptr, [] (const clap_output_events_t*, const clap_event_header_t*) { return true; } };

    clap_process_t p {};
    p.steady_time = 0;
    p.transport = nullptr;
    p.audio_inputs = inChannels > 0 ? &inBuffer : nullptr;
    p.audio_outputs = outChannels > 0 ? &outBuffer : nullptr;
    p.audio_inputs_count = inChannels > 0 ? 1 : 0;
    p.audio_outputs_count = outChannels > 0 ? 1 : 0;
    p.in_events = &inEvents;
    p.out_events = &outEvents;

    size_t nextChange = 0;
    auto start = std::chrono::steady_clock::now();
    uint64_t framesPlayed = 0;

  for (;;)
  {
    for (uint64_t position = 0; position < frames && ! live.stopRequested(); position += blockSize)
    {
        auto n = static_cast<uint32_t> (std::min<uint64_t> (blockSize, frames - position));

        // Channels point straight into the whole signal; extra ports'
        // channels read silence and write to scratch.
        for (uint32_t c = 0; c < inChannels; ++c)
            inPointers[c] = c < 2 ? const_cast<float*> (input[c].data()) + position : silence.data();

        for (uint32_t c = 0; c < outChannels; ++c)
            outPointers[c] = c < output.size() ? output[c].data() + position : scratch.data();

        blockEvents.events.clear();

        for (; nextChange < changes.size() && changes[nextChange].frame < position + n; ++nextChange)
        {
            clap_event_param_value_t e;
            std::memset (&e, 0, sizeof (e));
            e.header.size = sizeof (e);
            e.header.time = static_cast<uint32_t> (changes[nextChange].frame - position);
            e.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
            e.header.type = CLAP_EVENT_PARAM_VALUE;
            e.param_id = changes[nextChange].id;
            e.note_id = -1;
            e.port_index = -1;
            e.channel = -1;
            e.key = -1;
            e.value = changes[nextChange].value;
            blockEvents.events.push_back (e);
        }

        p.frames_count = n;

        if (host.process (p) == CLAP_PROCESS_ERROR)
        {
            result.failed = true;
            result.error = "the plug-in answered a process error at " + std::to_string (position) + " frames";
            break;
        }

        p.steady_time += n;
        progress.store (position + n, std::memory_order_relaxed);

        if (live.sampleRate > 0)
        {
            framesPlayed += n;
            std::this_thread::sleep_until (start + std::chrono::duration<double> (static_cast<double> (framesPlayed) / live.sampleRate));
        }
    }

    // Parameter changes are played on the first pass only: later passes
    // keep what the user set in the editor.
    if (result.failed || ! live.loop || live.stopRequested())
        break;
  }

    result.seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    host.stopProcessing();
    return result;
}

/// Runs `renderCall` on an audio thread of its own while this, the main
/// thread, serves the plug-in's timers and callbacks, as a host's main loop
/// does; `idle` runs after each round of those, about every 5 ms. Returns
/// what the render answered, once the main-thread work it left is done.
template <typename Render, typename Idle>
RenderResult renderOnAudioThread (ClapHost& host, Render&& renderCall, Idle&& idle)
{
    std::atomic<bool> finished { false };
    RenderResult result;

    std::thread audio ([&]
    {
        result = renderCall();
        finished = true;
    });

    while (! finished.load())
    {
        host.runMainThreadTasks();
        idle();
        host.waitForMainThreadWork (std::chrono::milliseconds (5));
    }

    audio.join();
    host.runMainThreadTasks();
    return result;
}

/// Shows progress: a bar that redraws itself on a terminal, plain lines at
/// every quarter otherwise.
class Progress
{
public:
    Progress (uint64_t total, double sampleRate)  : total (total), rate (sampleRate), terminal (isatty (STDOUT_FILENO) != 0) {}

    void show (uint64_t done)
    {
        if (total == 0)
            return;

        auto percent = static_cast<int> (100 * done / total);

        if (terminal)
        {
            if (percent == lastPercent)
                return;

            constexpr int width = 40;
            int filled = percent * width / 100;
            std::printf ("\r  [%.*s%.*s] %3d%%  %.1f of %.1f s", filled, "########################################",
                         width - filled, "........................................", percent,
                         static_cast<double> (done) / rate, static_cast<double> (total) / rate);

            if (done >= total)
                std::printf ("\n");
        }
        else
        {
            int quarter = percent / 25 * 25;

            if (quarter <= lastPercent || quarter == 0)
                return;

            percent = quarter;
            std::printf ("  rendered %d%% (%.1f of %.1f s)\n", quarter, std::floor (10.0 * static_cast<double> (done) / rate) / 10.0,
                         static_cast<double> (total) / rate);
        }

        lastPercent = percent;
        std::fflush (stdout);
    }

private:
    const uint64_t total;
    const double rate;
    const bool terminal;
    int lastPercent = -1;
};

std::string format (const char* pattern, double value)
{
    if (std::isinf (value))
        return "-inf";

    char text[64];
    std::snprintf (text, sizeof (text), pattern, value);
    return text;
}

void printFigures (const char* label, const SignalFigures& f)
{
    std::printf ("  %-7s %12s %12s %12s %10llu (%.1f %%)\n", label, (format ("%+.2f", decibels (f.peak)) + " dBFS").c_str(),
                 (format ("%+.2f", decibels (f.rms)) + " dBFS").c_str(), (format ("%+.2f", decibels (f.truePeak)) + " dBTP").c_str(),
                 static_cast<unsigned long long> (f.framesAtFullScale),
                 f.frames > 0 ? 100.0 * static_cast<double> (f.framesAtFullScale) / static_cast<double> (f.frames) : 0.0);
}

void printWarnings (ClapHost& host)
{
    for (auto& w : host.takeWarnings())
        std::fprintf (stderr, "pentamor-host: warning: %s\n", w.c_str());
}

/// The editor sessions: --gui loops the signal until the window is closed;
/// --screenshot plays it once and then writes the window's picture.
int runWithEditor (const Options& o, ClapHost& host, const Channels& input, Channels& output,
                   const std::vector<FrameChange>& changes, double rate)
{
    auto& d = host.descriptor();
    HostEditor editor (host.instance(), std::string (d.name) + " " + d.version);
    const bool looping = o.screenshot.empty();

    if (looping)
        std::printf ("The editor is open; the signal loops through the plug-in until its window is closed.\n");
    else
        std::printf ("The editor is open; rendering %.2f s in real time before the screenshot.\n",
                     static_cast<double> (input.front().size()) / rate);

    std::fflush (stdout);

    std::atomic<uint64_t> done { 0 };
    std::atomic<bool> stop { false };
    LiveRendering live { rate, looping, &stop };
    bool closed = false;

    auto result = renderOnAudioThread (host, [&] { return render (host, input, output, o.blockSize, changes, done, live); },
                                       [&]
                                       {
                                           if (! closed && ! editor.processEvents())
                                           {
                                               closed = true;
                                               stop = true;
                                           }
                                       });

    editor.processEvents();
    printWarnings (host);

    if (result.failed)
        throw std::runtime_error (result.error);

    if (! o.screenshot.empty())
    {
        if (closed)
            throw std::runtime_error ("the editor's window was closed before the screenshot");

        auto [w, h] = editor.writeScreenshot (o.screenshot);
        std::printf ("Wrote %s (%u x %u pixels)\n", o.screenshot.c_str(), w, h);
    }
    else
    {
        std::printf ("The editor's window was closed.\n");
    }

    if (! o.saveState.empty())
    {
        writeFile (o.saveState, host.saveState(), "state file");
        std::printf ("Saved the plug-in's state to %s\n", o.saveState.c_str());
    }

    return 0;
}

int run (const Options& o)
{
    // The signal first: a bad input file is reported before the plug-in loads.
    double rate = o.sampleRate.value_or (48000.0);
    Channels input;
    std::string source;

    if (! o.input.empty())
    {
        double fileRate = 0;
        input = readAudioFile (o.input, o.sampleRate, fileRate);
        rate = fileRate;

        if (rate < 8000 || rate > 768000)
            throw UsageError ("the input file's sample rate, " + format ("%.0f", rate) + " Hz, is outside 8000 to 768000 Hz; give --sample-rate");

        source = o.input;
    }
    else
    {
        auto seconds = o.seconds.value_or (10.0);
        input = makeTestSignal (static_cast<size_t> (seconds * rate), rate);
        source = "the built-in test signal";
    }

    const uint64_t frames = input.front().size();
    auto stateToLoad = makeStateToLoad (o);

    ClapHost host (o.plugin);
    auto& d = host.descriptor();
    std::printf ("%s %s by %s (%s), from %s\n", d.name, d.version, d.vendor, d.id, o.plugin.c_str());

    host.activate (rate, o.blockSize);

    if (host.inputChannels() == 0 || host.outputChannels() == 0)
        throw std::runtime_error ("the plug-in has no audio input or no audio output port");

    if (! stateToLoad.empty())
        host.loadState (stateToLoad);

    // Parameter options become events, checked against the plug-in's ranges.
    std::vector<FrameChange> changes;
    auto lookUp = [&host] (const std::string& option, double value) -> clap_id
    {
        auto* name = std::find_if (std::begin (parameterNames), std::end (parameterNames), [&] (auto& p) { return option == p.option; })->plugin;
        auto* p = host.findParameter (name);

        if (p == nullptr)
            throw std::runtime_error (std::string ("the plug-in has no parameter \"") + name + "\"");

        if (! (value >= p->minValue && value <= p->maxValue))
            throw UsageError ("--" + option + ": " + format ("%g", value) + " is outside " + format ("%g", p->minValue)
                              + " to " + format ("%g", p->maxValue));

        return p->id;
    };

    std::string settings;
    auto addSetting = [&settings] (const std::string& text) { settings += (settings.empty() ? "" : ", ") + text; };

    for (auto& [option, value] : o.initial)
    {
        changes.push_back ({ 0, lookUp (option, value), value });
        addSetting (option + " " + format ("%g", value));
    }

    for (auto& c : o.changes)
    {
        auto frame = static_cast<uint64_t> (std::llround (c.seconds * rate));

        if (frame >= frames)
            throw UsageError ("--at " + format ("%g", c.seconds) + ": the signal is only " + format ("%.2f", static_cast<double> (frames) / rate) + " s long");

        changes.push_back ({ frame, lookUp (c.parameter, c.value), c.value });
        addSetting (c.parameter + " " + format ("%g", c.value) + " at " + format ("%g", c.seconds) + " s");
    }

    std::stable_sort (changes.begin(), changes.end(), [] (auto& a, auto& b) { return a.frame < b.frame; });

    if (o.oversampling)         addSetting ("oversampling " + std::to_string (*o.oversampling) + "x");
    if (o.diff)                 addSetting ("diff");
    if (o.compensation)         addSetting ("gain compensation");
    if (! o.loadState.empty())  addSetting ("state from " + o.loadState);

    std::printf ("Rendering %.2f s of %s at %.0f Hz in blocks of %u frames%s%s\n", static_cast<double> (frames) / rate,
                 source.c_str(), rate, o.blockSize, settings.empty() ? "" : ": ", settings.c_str());
    std::fflush (stdout);

    Channels output (std::min<uint32_t> (2, host.outputChannels()), std::vector<float> (frames));

    if (o.gui || ! o.screenshot.empty())
        return runWithEditor (o, host, input, output, changes, rate);

    std::atomic<uint64_t> done { 0 };
    Progress progress (frames, rate);

    auto result = renderOnAudioThread (host, [&] { return render (host, input, output, o.blockSize, changes, done); },
                                       [&] { progress.show (done.load (std::memory_order_relaxed)); });
    printWarnings (host);

    if (result.failed)
        throw std::runtime_error (result.error);

    progress.show (frames);

    if (! o.saveState.empty())
        writeFile (o.saveState, host.saveState(), "state file");

    std::vector<float> interleaved (frames * output.size());

    for (size_t f = 0; f < frames; ++f)
        for (size_t c = 0; c < output.size(); ++c)
            interleaved[f * output.size() + c] = output[c][f];

    auto error = writeWavFile (o.out, interleaved, static_cast<uint32_t> (output.size()), static_cast<uint32_t> (rate), o.format);

    if (! error.empty())
        throw std::runtime_error (error);

    auto in = measure (input), out = measure (output);
    std::printf ("\n  %-7s %12s %12s %12s   %s\n", "", "peak", "RMS", "true peak", "frames at full scale");
    printFigures ("input", in);
    printFigures ("output", out);
    std::printf ("\nRendered %llu frames in %.3f s: %.1fx real time\n", static_cast<unsigned long long> (frames), result.seconds,
                 result.seconds > 0 ? static_cast<double> (frames) / rate / result.seconds : 0.0);
    std::printf ("Wrote %s (%zu channel%s, %s)\n", o.out.c_str(), output.size(), output.size() == 1 ? "" : "s",
                 o.format == WavFormat::float32 ? "32-bit float" : "24-bit PCM");

    if (in.nonFiniteSamples + out.nonFiniteSamples > 0)
        std::printf ("Not finite (NaN or infinite): %llu input and %llu output samples, left out of the figures\n",
                     static_cast<unsigned long long> (in.nonFiniteSamples), static_cast<unsigned long long> (out.nonFiniteSamples));

    if (o.format == WavFormat::pcm24 && out.peak > 1.0)
        std::printf ("(samples beyond full scale were clamped in the 24-bit file)\n");

    if (! o.saveState.empty())
        std::printf ("Saved the plug-in's state to %s\n", o.saveState.c_str());

    printWarnings (host);
    return 0;
}

} // namespace

int main (int argc, char** argv)
{
    try
    {
        bool helpOnly = false;
        auto options = parseArguments (argc, argv, helpOnly);

        if (helpOnly)
        {
            printHelp();
            return 0;
        }

        return run (options);
    }
    catch (const UsageError& e)
    {
        std::fflush (stdout);
        std::fprintf (stderr, "pentamor-host: %s (try --help)\n", e.what());
        return 2;
    }
    catch (const std::exception& e)
    {
        std::fflush (stdout);
        std::fprintf (stderr, "pentamor-host: %s\n", e.what());
        return 1;
    }
}
