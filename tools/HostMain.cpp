// pentamor-host: a command-line CLAP host. It loads Pentamor.clap (or any
// module given with --plugin) by path, renders the built-in test signal or an
// audio file through it on an audio thread while its main thread runs the
// plug-in's timers and main-thread callbacks, writes the result as a WAV file
// and prints a summary: input and output peak and RMS, the true peak, the
// frames at full scale and the render speed.
//
// The signal streams in chunks through a ring of slots (Pipeline): the main
// thread reads the input and measures and writes the output, the audio
// thread only renders, so memory does not grow with the length and the
// audio thread touches no file.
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
#include "tools/AudioInput.h"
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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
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

/// The four host parameters, by their option names and the plug-in's names,
/// with the plug-in's ranges as the help gives them (for the texts of values
/// that are no numbers; values are checked against the ranges that the
/// plug-in lists).
struct ParameterName { const char* option; const char* plugin; double minValue, maxValue; };
constexpr ParameterName parameterNames[] = { { "gain", "Gain", -24, 24 }, { "knee", "Knee", -16, 0 },
                                             { "output", "Output", -24, 24 }, { "bypass", "Bypass", 0, 1 } };

const ParameterName& parameterNamed (std::string_view option)
{
    return *std::find_if (std::begin (parameterNames), std::end (parameterNames), [option] (auto& p) { return option == p.option; });
}

std::string format (const char* pattern, double value);

/// " (-24 to 24)": the range of a parameter, for the error texts.
std::string rangeText (double lo, double hi)
{
    return " (" + format ("%g", lo) + " to " + format ("%g", hi) + ")";
}

struct TimedChange
{
    double seconds;
    std::string time;        // as given, for the error texts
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
        "  --out FILE             WAV file to write (default pentamor.wav; RF64 beyond 4 GB),\n"
        "                         not the input file\n"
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
        else if (arg == "--gain" || arg == "--knee" || arg == "--output")
        {
            // Any number here; the plug-in's range is checked once it is loaded.
            auto& parameter = parameterNamed (arg.substr (2));
            auto text = next ("a number");
            auto v = parseNumber (text);

            if (! v)
                throw UsageError (arg + ": \"" + text + "\" is not a number" + rangeText (parameter.minValue, parameter.maxValue));

            o.initial[parameter.option] = *v;
        }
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
            {
                auto& parameter = parameterNamed (name);
                throw UsageError ("--at " + when + ": \"" + change.substr (equals + 1) + "\" is not a value for " + name
                                  + (name == "bypass" ? std::string() : rangeText (parameter.minValue, parameter.maxValue)));
            }

            o.changes.push_back ({ *seconds, when, name, *value });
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

/// Reads a state file: it must be a regular file with something in it, so
/// that a wrong path (a directory, /dev/null, an empty file) is an error
/// rather than a render without the state.
std::string readStateFile (const std::string& path)
{
    const std::string what = "the state file " + path;

    // Not blocking: a FIFO would otherwise wait here for a writer.
    int fd = ::open (path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);

    if (fd < 0)
        throw InputError ("cannot read " + what + ": " + std::strerror (errno));

    struct Closer { int fd; ~Closer() { ::close (fd); } } closer { fd };
    struct stat info {};

    if (::fstat (fd, &info) != 0)
        throw InputError ("cannot read " + what + ": " + std::strerror (errno));

    if (S_ISDIR (info.st_mode))
        throw InputError (what + " is a directory, not a saved state");

    if (! S_ISREG (info.st_mode))
        throw InputError (what + " is not a regular file (a device, a pipe or a socket), not a saved state");

    std::string bytes;
    char buffer[65536];

    for (;;)
    {
        auto n = ::read (fd, buffer, sizeof (buffer));

        if (n < 0 && errno == EINTR)
            continue;

        if (n < 0)
            throw InputError ("cannot read " + what + ": " + std::strerror (errno));

        if (n == 0)
            break;

        bytes.append (buffer, static_cast<size_t> (n));
    }

    if (bytes.empty())
        throw InputError (what + " is empty, not a saved state");

    return bytes;
}

void writeFile (const std::string& path, const std::string& bytes, const char* what)
{
    std::ofstream file (path, std::ios::binary);
    file.write (bytes.data(), static_cast<std::streamsize> (bytes.size()));
    file.close();

    if (! file)
        throw std::runtime_error ("cannot write the " + std::string (what) + " " + path);
}

bool isRegularFile (const std::string& path)
{
    struct stat info {};
    return ::lstat (path.c_str(), &info) == 0 && S_ISREG (info.st_mode);
}

/// True when both paths name one existing file, through any path or link.
bool isSameFile (const std::string& a, const std::string& b)
{
    struct stat first {}, second {};
    return ::stat (a.c_str(), &first) == 0 && ::stat (b.c_str(), &second) == 0
            && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

//==============================================================================
/// Opens an audio file for reading in blocks, resampled to `targetRate` when
/// that is set and differs.
std::unique_ptr<InputSignal> openAudioFile (const std::string& path, std::optional<double> targetRate)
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

    auto reader = formats.createReader (path);
    auto fail = [&path] (const std::string& why)
    {
        return InputError ("cannot read the input file " + path + ": " + why + " (WAV, FLAC, Ogg-Vorbis or MP3 files)");
    };

    if (reader == nullptr || ! (reader->getProperties().sampleRate > 0))
        throw fail ("Cannot open file");

    auto& props = reader->getProperties();

    if (props.numChannels == 0 || props.numFrames == 0)
        throw InputError ("the input file " + path + " holds no audio");

    if (props.numChannels > 2)
        throw InputError ("the input file " + path + " has " + std::to_string (props.numChannels) + " channels; give a mono or stereo file");

    try
    {
        return std::make_unique<AudioFileInput> (std::move (reader), targetRate.value_or (0));
    }
    catch (const std::exception& e)
    {
        throw fail (e.what());
    }
}

/// The state to load: the state file's bytes unchanged, or, with any of the
/// settings that travel through the state, the file's state (or an empty
/// one) with those parameters set. Empty when nothing is to be loaded.
std::string makeStateToLoad (const Options& o)
{
    std::string bytes;

    if (! o.loadState.empty())
        bytes = readStateFile (o.loadState);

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
};

struct RenderResult
{
    double seconds = 0;     // time spent in the process calls' loop, waits for input left out
    bool failed = false;
    std::string error;
};

/// The signal on its way through the plug-in, in chunks: the main thread
/// reads the input into a free slot, the audio thread renders it, and the
/// main thread measures and writes the output and frees the slot. The slots
/// are handed over through two counters, each written by one side only, so
/// the audio thread never reads or writes a file, allocates or takes a lock.
/// Memory stays the slots', whatever the length of the signal.
class Pipeline
{
public:
    static constexpr uint64_t numSlots = 4;

    struct Slot
    {
        std::array<std::vector<float>, 2> in, out;
        uint64_t start = 0;     // the slot's first frame in the signal
        uint32_t frames = 0;
        uint32_t pass = 0;      // 0 the first time through the signal, then 1, 2 ... when it loops
    };

    /// Slots of a whole number of blocks: the blocks fall where they would
    /// in one long buffer.
    explicit Pipeline (uint32_t blockSize)
        : chunkFrames (blockSize * std::max<uint32_t> (1, 65536 / blockSize))
    {
        for (auto& slot : slots)
            for (int c = 0; c < 2; ++c)
            {
                slot.in[static_cast<size_t> (c)].resize (chunkFrames);
                slot.out[static_cast<size_t> (c)].resize (chunkFrames);
            }
    }

    const uint32_t chunkFrames;
    std::array<Slot, numSlots> slots;

    Slot& slot (uint64_t sequence)              { return slots[sequence % numSlots]; }

    std::atomic<uint64_t> filled { 0 };         // slots the main thread has filled [main thread writes]
    std::atomic<uint64_t> rendered { 0 };       // slots the audio thread has rendered [audio thread writes]
    std::atomic<bool> inputEnded { false };     // no slot will be filled after `filled` [main thread writes]
    std::atomic<bool> stop { false };           // the audio thread ends at its next block [any thread]

    // [main thread]
    uint64_t drained = 0;                       // slots whose output the main thread has taken
    uint64_t nextFrame = 0;                     // the input's next frame
    uint32_t pass = 0;

    /// Fills the free slots from `input`, looping it when `loop` is set.
    /// Returns true when it filled any. [main thread]
    bool fill (InputSignal& input, bool loop, SignalMeter* meter)
    {
        bool any = false;
        auto next = filled.load (std::memory_order_relaxed);

        while (! inputEnded.load (std::memory_order_relaxed) && next < drained + numSlots)
        {
            if (nextFrame >= input.frames())
            {
                if (! loop)
                {
                    inputEnded.store (true, std::memory_order_release);
                    break;
                }

                input.rewind();
                nextFrame = 0;
                ++pass;
            }

            auto& s = slot (next);
            s.start = nextFrame;
            s.frames = static_cast<uint32_t> (std::min<uint64_t> (chunkFrames, input.frames() - nextFrame));
            s.pass = pass;
            input.read (s.in[0].data(), s.in[1].data(), s.frames);

            if (meter != nullptr)
            {
                const float* channels[] = { s.in[0].data(), s.in[1].data() };
                meter->add (channels, s.frames);
            }

            nextFrame += s.frames;
            filled.store (++next, std::memory_order_release);
            any = true;
        }

        return any;
    }
};

/// Renders the pipeline's slots in blocks on the calling thread, the host's
/// audio thread, until the input has ended or a stop is asked for.
/// [audio thread]
RenderResult render (ClapHost& host, Pipeline& pipeline, uint32_t outputChannels, uint32_t blockSize,
                     const std::vector<FrameChange>& changes, const LiveRendering& live = {})
{
    RenderResult result;

    if (! host.startProcessing())
    {
        result.failed = true;
        result.error = "the plug-in refused to start processing";
        return result;
    }

    // Everything the loop uses is made here, before the first block.
    const uint32_t inChannels = host.inputChannels(), outChannels = host.outputChannels();
    std::vector<float*> inPointers (inChannels), outPointers (outChannels);
    std::vector<float> silence (inChannels > 2 ? blockSize : 0), scratch (outChannels > outputChannels ? blockSize : 0);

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
    std::chrono::steady_clock::duration busy {};
    uint64_t framesPlayed = 0;

    for (uint64_t sequence = 0; ! pipeline.stop.load (std::memory_order_relaxed) && ! result.failed; )
    {
        if (sequence == pipeline.filled.load (std::memory_order_acquire))
        {
            // Ended only when no slot came before the end was announced.
            if (pipeline.inputEnded.load (std::memory_order_acquire) && sequence == pipeline.filled.load (std::memory_order_acquire))
                break;

            // An offline render waiting for the main thread's next chunk.
            std::this_thread::sleep_for (std::chrono::microseconds (200));
            continue;
        }

        auto& slot = pipeline.slot (sequence);
        auto chunkStart = std::chrono::steady_clock::now();

        for (uint32_t offset = 0; offset < slot.frames && ! pipeline.stop.load (std::memory_order_relaxed); offset += blockSize)
        {
            auto n = std::min (blockSize, slot.frames - offset);
            const uint64_t position = slot.start + offset;

            // Extra ports' channels read silence and write to scratch.
            for (uint32_t c = 0; c < inChannels; ++c)
                inPointers[c] = c < 2 ? slot.in[c].data() + offset : silence.data();

            for (uint32_t c = 0; c < outChannels; ++c)
                outPointers[c] = c < outputChannels ? slot.out[c].data() + offset : scratch.data();

            blockEvents.events.clear();

            // Parameter changes are played on the first pass only: later
            // passes keep what the user set in the editor.
            for (; slot.pass == 0 && nextChange < changes.size() && changes[nextChange].frame < position + n; ++nextChange)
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

            if (live.sampleRate > 0)
            {
                framesPlayed += n;
                std::this_thread::sleep_until (start + std::chrono::duration<double> (static_cast<double> (framesPlayed) / live.sampleRate));
            }
        }

        busy += std::chrono::steady_clock::now() - chunkStart;

        if (! result.failed)
            pipeline.rendered.store (++sequence, std::memory_order_release);
    }

    result.seconds = std::chrono::duration<double> (busy).count();
    host.stopProcessing();
    return result;
}

/// Runs `renderCall` on an audio thread of its own while this, the main
/// thread, serves the plug-in's timers and callbacks, as a host's main loop
/// does; `idle` runs after each round of those and returns whether it had
/// work to do (the loop then goes on at once, else after about 5 ms). Should
/// `idle` throw, the render is stopped and the exception passed on once the
/// audio thread has ended. Returns what the render answered, once the
/// main-thread work it left is done.
template <typename Render, typename Idle>
RenderResult renderOnAudioThread (ClapHost& host, Pipeline& pipeline, Render&& renderCall, Idle&& idle)
{
    std::atomic<bool> finished { false };
    RenderResult result;
    std::exception_ptr failure;

    std::thread audio ([&]
    {
        result = renderCall();
        finished = true;
    });

    while (! finished.load())
    {
        host.runMainThreadTasks();
        bool busy = false;

        if (! failure)
        {
            try
            {
                busy = idle();
            }
            catch (...)
            {
                failure = std::current_exception();
                pipeline.stop = true;
            }
        }

        if (! busy)
            host.waitForMainThreadWork (std::chrono::milliseconds (5));
    }

    audio.join();
    host.runMainThreadTasks();

    if (failure)
        std::rethrow_exception (failure);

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
int runWithEditor (const Options& o, ClapHost& host, InputSignal& input, uint32_t outputChannels,
                   const std::vector<FrameChange>& changes, double rate)
{
    auto& d = host.descriptor();
    HostEditor editor (host.instance(), std::string (d.name) + " " + d.version);
    const bool looping = o.screenshot.empty();

    if (looping)
        std::printf ("The editor is open; the signal loops through the plug-in until its window is closed.\n");
    else
        std::printf ("The editor is open; rendering %.2f s in real time before the screenshot.\n",
                     static_cast<double> (input.frames()) / rate);

    std::fflush (stdout);

    Pipeline pipeline (o.blockSize);
    LiveRendering live { rate, looping };
    bool closed = false;
    pipeline.fill (input, looping, nullptr);

    auto result = renderOnAudioThread (host, pipeline,
                                       [&] { return render (host, pipeline, outputChannels, o.blockSize, changes, live); },
                                       [&]
                                       {
                                           if (! closed && ! editor.processEvents())
                                           {
                                               closed = true;
                                               pipeline.stop = true;
                                           }

                                           // The output is only heard by the meters.
                                           pipeline.drained = pipeline.rendered.load (std::memory_order_acquire);
                                           pipeline.fill (input, looping, nullptr);
                                           return false;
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
    const bool withEditor = o.gui || ! o.screenshot.empty();

    // Rendering over the input would destroy it as it is read.
    if (! withEditor && ! o.input.empty() && isSameFile (o.input, o.out))
        throw UsageError ("--out " + o.out + " is the input file; give another file to write");

    // The signal first: a bad input file is reported before the plug-in loads.
    std::unique_ptr<InputSignal> input;
    std::string source;

    if (! o.input.empty())
    {
        input = openAudioFile (o.input, o.sampleRate);
        auto fileRate = input->sampleRate();

        if (fileRate < 8000 || fileRate > 768000)
            throw UsageError ("the input file's sample rate, " + format ("%.0f", fileRate) + " Hz, is outside 8000 to 768000 Hz; give --sample-rate");

        source = o.input;
    }
    else
    {
        auto rate = o.sampleRate.value_or (48000.0);
        input = std::make_unique<TestSignalInput> (static_cast<uint64_t> (o.seconds.value_or (10.0) * rate), rate);
        source = "the built-in test signal";
    }

    const double rate = input->sampleRate();
    const uint64_t frames = input->frames();
    auto stateToLoad = makeStateToLoad (o);

    ClapHost host (o.plugin);
    auto& d = host.descriptor();
    std::printf ("%s %s by %s (%s), from %s\n", d.name, d.version, d.vendor, d.id, o.plugin.c_str());

    host.activate (rate, o.blockSize);

    if (host.inputChannels() == 0 || host.outputChannels() == 0)
        throw std::runtime_error ("the plug-in has no audio input or no audio output port");

    if (! stateToLoad.empty())
        host.loadState (stateToLoad);

    // Parameter options become events, checked against the plug-in's ranges;
    // an error names the option that gave the value.
    std::vector<FrameChange> changes;
    auto lookUp = [&host] (const std::string& option, double value, const std::string& given) -> clap_id
    {
        auto* name = parameterNamed (option).plugin;
        auto* p = host.findParameter (name);

        if (p == nullptr)
            throw std::runtime_error (std::string ("the plug-in has no parameter \"") + name + "\"");

        if (! (value >= p->minValue && value <= p->maxValue))
            throw UsageError (given + " is outside " + format ("%g", p->minValue) + " to " + format ("%g", p->maxValue));

        return p->id;
    };

    std::string settings;
    auto addSetting = [&settings] (const std::string& text) { settings += (settings.empty() ? "" : ", ") + text; };

    for (auto& [option, value] : o.initial)
    {
        changes.push_back ({ 0, lookUp (option, value, "--" + option + ": " + format ("%g", value)), value });
        addSetting (option + " " + format ("%g", value));
    }

    for (auto& c : o.changes)
    {
        auto frame = static_cast<uint64_t> (std::llround (c.seconds * rate));

        if (frame >= frames)
            throw UsageError ("--at " + format ("%g", c.seconds) + ": the signal is only " + format ("%.2f", static_cast<double> (frames) / rate) + " s long");

        changes.push_back ({ frame, lookUp (c.parameter, c.value, "--at " + c.time + ": " + c.parameter + " " + format ("%g", c.value)), c.value });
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

    const auto outputChannels = std::min<uint32_t> (2, host.outputChannels());

    if (withEditor)
        return runWithEditor (o, host, *input, outputChannels, changes, rate);

    // The output is written as it is rendered; a failed render removes it.
    WavFileWriter writer;

    if (auto error = writer.open (o.out, outputChannels, static_cast<uint32_t> (rate), o.format, frames); ! error.empty())
        throw std::runtime_error (error);

    // Only a regular file is removed: never a device or a pipe such as
    // /dev/null or /dev/stdout that --out may name.
    struct RemoveUnlessKept
    {
        const std::string& path;
        bool keep = false;
        ~RemoveUnlessKept()     { if (! keep) std::remove (path.c_str()); }
    } partialOutput { o.out, ! isRegularFile (o.out) };

    Pipeline pipeline (o.blockSize);
    SignalMeter inMeter (2), outMeter (outputChannels);
    std::vector<float> interleaved (static_cast<size_t> (pipeline.chunkFrames) * outputChannels);
    Progress progress (frames, rate);
    uint64_t framesDone = 0;

    // [main thread] Takes the rendered slots' output, then refills the slots.
    auto service = [&]
    {
        bool any = false;

        for (auto rendered = pipeline.rendered.load (std::memory_order_acquire); pipeline.drained < rendered; ++pipeline.drained)
        {
            auto& slot = pipeline.slot (pipeline.drained);
            const float* channels[] = { slot.out[0].data(), slot.out[1].data() };
            outMeter.add (channels, slot.frames);

            for (uint32_t f = 0; f < slot.frames; ++f)
                for (uint32_t c = 0; c < outputChannels; ++c)
                    interleaved[f * outputChannels + c] = slot.out[c][f];

            if (auto error = writer.write (interleaved.data(), slot.frames); ! error.empty())
                throw std::runtime_error (error);

            framesDone += slot.frames;
            any = true;
        }

        try
        {
            any = pipeline.fill (*input, false, &inMeter) || any;
        }
        catch (const std::exception& e)
        {
            throw InputError ("cannot read the input file " + source + ": " + e.what());
        }

        progress.show (framesDone);
        return any;
    };

    service();

    auto result = renderOnAudioThread (host, pipeline,
                                       [&] { return render (host, pipeline, outputChannels, o.blockSize, changes); }, service);
    printWarnings (host);

    if (result.failed)
        throw std::runtime_error (result.error);

    while (service()) {}

    if (framesDone != frames)
        throw std::runtime_error ("the render ended after " + std::to_string (framesDone) + " of " + std::to_string (frames) + " frames");

    if (auto error = writer.close(); ! error.empty())
        throw std::runtime_error (error);

    partialOutput.keep = true;
    progress.show (frames);

    if (! o.saveState.empty())
        writeFile (o.saveState, host.saveState(), "state file");

    auto in = inMeter.figures(), out = outMeter.figures();
    std::printf ("\n  %-7s %12s %12s %12s   %s\n", "", "peak", "RMS", "true peak", "frames at full scale");
    printFigures ("input", in);
    printFigures ("output", out);
    std::printf ("\nRendered %llu frames in %.3f s: %.1fx real time\n", static_cast<unsigned long long> (frames), result.seconds,
                 result.seconds > 0 ? static_cast<double> (frames) / rate / result.seconds : 0.0);
    std::printf ("Wrote %s (%u channel%s, %s%s)\n", o.out.c_str(), outputChannels, outputChannels == 1 ? "" : "s",
                 o.format == WavFormat::float32 ? "32-bit float" : "24-bit PCM", writer.isRF64() ? ", RF64" : "");

    if (in.nonFiniteSamples + out.nonFiniteSamples > 0)
        std::printf ("Not finite (NaN or infinite): %llu input and %llu output samples, in %llu input and %llu output frames,"
                     " left out of the figures\n",
                     static_cast<unsigned long long> (in.nonFiniteSamples), static_cast<unsigned long long> (out.nonFiniteSamples),
                     static_cast<unsigned long long> (in.nonFiniteFrames), static_cast<unsigned long long> (out.nonFiniteFrames));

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
