// What a host sees of Pentamor.clap, loaded by path with dlopen: the
// descriptor, the parameters and their texts, activation's calls to the host,
// ports and latency, the state, processing with parameter events, and the
// safe answers to a host that breaks the rules.

#include "clap_test_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

using namespace clap_test;

namespace
{

// Shares one loaded module between the tests, while each test makes its own Host and Instance. In
// the tests the Host is declared first, so it is destroyed after the plug-in that calls into it.
struct ClapAdapter  : public ::testing::Test
{
    static Module& module()
    {
        // A function-local static: the library is loaded at first use and stays loaded between
        // tests, so descriptor and factory pointers taken from it remain valid.
        static Module m (builtModulePath());
        return m;
    }

    const clap_plugin_factory_t& factory()  { return *module().factory(); }

    /// A 100 Hz sine at the given amplitude in both input channels.
    static void fillSine (StereoBlock& block, uint32_t frames, float amplitude, uint32_t& phase)
    {
        // The phase belongs to the caller and runs on from block to block, so the sine has no jump
        // at block borders. One period is 48000 / 100 = 480 frames, a little less than a block of
        // 512, so each full block contains both peaks.
        for (uint32_t i = 0; i < frames; ++i, ++phase)
        {
            block.inL[i] = amplitude * static_cast<float> (std::sin (phase * 2.0 * M_PI * 100.0 / 48000.0));
            block.inR[i] = block.inL[i];
        }
    }

    /// The left output of `blocks` blocks of a sine through a fresh instance
    /// that first loads `state` (when not empty).
    std::vector<float> render (const std::string& state, float amplitude, uint32_t blocks = 24)
    {
        Host host;
        Instance plugin (module(), host);

        // The state goes in before activation, so the first rendered frame already uses it. The
        // braces keep the EXPECT macro from tangling with the if.
        if (! state.empty())
        {
            EXPECT_TRUE (plugin.loadStateText (state));
        }

        EXPECT_TRUE (plugin.activate (48000, 32, 512));
        EXPECT_TRUE (plugin.startProcessing());

        StereoBlock block (512);
        std::vector<float> out;
        uint32_t phase = 0;

        // The default of 24 blocks gives 12288 samples. Callers that measure a level skip the
        // first 8192 and still have 4096 left, over eight periods.
        for (uint32_t b = 0; b < blocks; ++b)
        {
            fillSine (block, 512, amplitude, phase);
            EXPECT_EQ (plugin.process (block, 512), CLAP_PROCESS_CONTINUE);
            out.insert (out.end(), block.outL.begin(), block.outL.begin() + 512);
        }

        return out;
    }

    // The start index lets a caller leave out the part where the signal is still settling. An
    // empty range gives 0.
    static float peak (const std::vector<float>& v, size_t from = 0)
    {
        float p = 0;

        for (size_t i = from; i < v.size(); ++i)
            p = std::max (p, std::abs (v[i]));

        return p;
    }
};

//==============================================================================
TEST_F (ClapAdapter, DescriptorComesFromTheManifest)
{
    auto& d = module().descriptor();
    EXPECT_STREQ (d.id, "com.halvoren.pentamor");
    EXPECT_STREQ (d.name, "Pentamor");
    EXPECT_STREQ (d.vendor, "Halvoren");
    EXPECT_STREQ (d.version, "0.1");
    EXPECT_STREQ (d.url, "");
    EXPECT_STREQ (d.description, "");
    // An ASSERT, since the next lines read through this pointer.
    ASSERT_NE (d.features, nullptr);
    EXPECT_STREQ (d.features[0], "audio-effect");
    EXPECT_EQ (d.features[1], nullptr);
    // This is the CLAP version that the plug-in was built against, not the plug-in's own version,
    // which is the text "0.1" above.
    EXPECT_EQ (d.clap_version.major, 1u);
    EXPECT_EQ (d.clap_version.minor, 2u);
    EXPECT_EQ (d.clap_version.revision, 6u);
}

TEST_F (ClapAdapter, FactoryListsOnePluginAndCreatesOnlyItForCompatibleHosts)
{
    auto& entry = module().entry();
    EXPECT_NE (entry.get_factory ("clap.plugin-factory"), nullptr);

    // Near misses on each side of the real id: one character short, one too many, other case,
    // empty. They would pass if the comparison looked at a prefix or ignored case.
    for (auto id : { "clap.plugin-factor", "clap.plugin-factoryX", "CLAP.plugin-factory", "" })
        EXPECT_EQ (entry.get_factory (id), nullptr) << id;

    auto& f = factory();
    EXPECT_EQ (f.get_plugin_count (&f), 1u);
    // The index is not used to tell plug-ins apart: with a single plug-in, index 7 yields the same
    // descriptor as index 0 and not null.
    EXPECT_EQ (f.get_plugin_descriptor (&f, 0), f.get_plugin_descriptor (&f, 7));

    Host host;
    for (auto id : { "COM.HALVOREN.PENTAMOR", "com.halvoren.pentamo", "com.halvoren.pentamorX", "" })
        EXPECT_EQ (f.create_plugin (&f, host.record(), id), nullptr) << id;

    HostOptions old;
    // CLAP counts versions before 1.0 as incompatible, so creation must fail for this host
    // although the plug-in id is right.
    old.version = { 0, 9, 0 };
    Host oldHost (old);
    EXPECT_EQ (f.create_plugin (&f, oldHost.record(), "com.halvoren.pentamor"), nullptr);
}

TEST_F (ClapAdapter, ExtensionsAreFoundByTheirExactIDs)
{
    Host host;
    Instance plugin (module(), host);
    auto p = plugin.plugin();

    // The ids in the second loop are near misses again, apart from "clap.render", which is a real
    // CLAP extension that this plug-in does not offer.
    for (auto id : { "clap.audio-ports", "clap.note-ports", "clap.latency", "clap.state", "clap.params", "clap.gui", "clap.timer-support",
                     "clap.posix-fd-support" })
        EXPECT_NE (p->get_extension (p, id), nullptr) << id;

    for (auto id : { "clap.param", "clap.params ", "clap.posix-fd", "", "clap.render" })
        EXPECT_EQ (p->get_extension (p, id), nullptr) << id;

    EXPECT_EQ (p->get_extension (p, nullptr), nullptr);
}

//==============================================================================
TEST_F (ClapAdapter, ParameterListHoldsTheAutomatableParameters)
{
    // The position in this table is the index that paramInfo takes, while the id is what events
    // and value queries use. The two differ: index 0 is id 2, and index 3 is id 7.
    struct Expected { clap_id id; const char* name; double min, max, def; uint32_t flags; };
    const Expected expected[] =
    {
        { 2, "Gain",   -24, 24, 0, CLAP_PARAM_IS_AUTOMATABLE | CLAP_PARAM_REQUIRES_PROCESS },
        { 3, "Knee",   -16,  0, 0, CLAP_PARAM_IS_AUTOMATABLE | CLAP_PARAM_REQUIRES_PROCESS },
        { 4, "Output", -24, 24, 0, CLAP_PARAM_IS_AUTOMATABLE | CLAP_PARAM_REQUIRES_PROCESS },
        { 7, "Bypass",   0,  1, 0, CLAP_PARAM_IS_AUTOMATABLE | CLAP_PARAM_REQUIRES_PROCESS | CLAP_PARAM_IS_STEPPED },
    };

    Host host;
    Instance plugin (module(), host);
    // An ASSERT because the loop below indexes both the table and the list with the same four
    // positions.
    ASSERT_EQ (plugin.paramCount(), 4u);

    for (uint32_t i = 0; i < 4; ++i)
    {
        auto info = plugin.paramInfo (i);
        ASSERT_TRUE (info.has_value());
        auto& e = expected[i];
        EXPECT_EQ (info->id, e.id);
        EXPECT_STREQ (info->name, e.name);
        EXPECT_STREQ (info->module, "");
        EXPECT_EQ (info->min_value, e.min) << e.name;
        EXPECT_EQ (info->max_value, e.max) << e.name;
        EXPECT_EQ (info->default_value, e.def) << e.name;
        EXPECT_EQ (info->flags, e.flags) << e.name;
        // With a null cookie there is no shortcut pointer for the host to hand back, so values
        // must be matched by their id.
        EXPECT_EQ (info->cookie, nullptr);
        // Compares an optional with a number; an empty optional is unequal, so this also proves
        // that the id is known.
        EXPECT_EQ (plugin.paramValue (e.id), e.def);
    }

    // Index 4 is one past the end.
    EXPECT_FALSE (plugin.paramInfo (4).has_value());

    // Oversampling, gain compensation, diff and the true-peak reset are no host parameters.
    for (clap_id id : { 0u, 1u, 5u, 6u, 8u, 9u, 10u, 0xffffffffu })
    {
        // The ids in this loop are refused in all three queries, so a host cannot reach them by
        // guessing; 0xffffffff is CLAP's invalid id.
        EXPECT_FALSE (plugin.paramValue (id).has_value()) << id;
        EXPECT_FALSE (plugin.valueToText (id, 1.0).has_value()) << id;
        EXPECT_FALSE (plugin.textToValue (id, "1").has_value()) << id;
    }
}

TEST_F (ClapAdapter, ValuesBecomeTextAndTextBecomesValues)
{
    Host host;
    Instance plugin (module(), host);

    // The value is limited to the parameter's range and snapped to tenths before it is printed. So
    // 99.0 reads "24.0"; 3.14 becomes a float next to 3.1 whose digits are printed as they are;
    // and -0.04 becomes a zero that keeps its minus sign.
    struct ToText { clap_id id; double value; const char* text; };
    for (auto& c : { ToText { 2, 3.14, "3.1000001" }, ToText { 2, -0.04, "-0.0" }, ToText { 3, -3.33, "-3.3" },
                     ToText { 4, 24.0, "24.0" }, ToText { 2, 99.0, "24.0" }, ToText { 7, 1.0, "1.0" }, ToText { 7, 0.0, "0.0" } })
        EXPECT_EQ (plugin.valueToText (c.id, c.value), std::string (c.text)) << c.id << " " << c.value;

    // A buffer of one byte gets the terminator only; a short one a cut text.
    EXPECT_EQ (plugin.valueToText (2, 3.14, 1), std::string());
    // Four bytes hold three characters and the terminator, so "3.1000001" is cut to "3.1".
    EXPECT_EQ (plugin.valueToText (2, 3.14, 4), std::string ("3.1"));

    // A number at the start is enough: leading spaces and trailing text such as "dB" are skipped.
    // The value is not limited to the range here, so "100" gives 100 for a parameter that ends at
    // 24. Text without a number, NaN and infinities are refused, and so is 1e99, which is finite
    // as a double but too large for a float.
    struct ToValue { clap_id id; const char* text; std::optional<double> value; };
    for (auto& c : { ToValue { 2, "-6", -6.0 }, ToValue { 2, "  -6 dB ", -6.0 }, ToValue { 2, "12abc", 12.0 },
                     ToValue { 2, "100", 100.0 }, ToValue { 7, "1", 1.0 }, ToValue { 3, "-3.5", -3.5 },
                     ToValue { 2, "abc", std::nullopt }, ToValue { 2, "", std::nullopt }, ToValue { 2, "   ", std::nullopt },
                     ToValue { 2, "nan", std::nullopt }, ToValue { 2, "inf", std::nullopt }, ToValue { 2, "-infinity", std::nullopt },
                     ToValue { 2, "1e99", std::nullopt } })
    {
        auto v = plugin.textToValue (c.id, c.text);
        // Compares the presence first and stops on a mismatch, so both optionals can be read
        // below.
        ASSERT_EQ (v.has_value(), c.value.has_value()) << "'" << c.text << "'";

        if (v)
        {
            EXPECT_NEAR (*v, *c.value, 1e-6) << "'" << c.text << "'";
        }
    }
}

//==============================================================================
TEST_F (ClapAdapter, ActivationTellsTheHostWhatChanged)
{
    Host host;
    Instance plugin (module(), host);
    // Drops what creation and init told the host, so the list below comes from the activation
    // alone.
    host.clearCalls();

    ASSERT_TRUE (plugin.activate (48000, 32, 512));

    // The port and parameter lists are the same as at creation: no list
    // rescans (those are for a deactivated plug-in); the values may have changed.
    auto calls = host.callNames();
    // Timer calls and callback requests belong to the message loop and not to what activation
    // reports, so they are taken out before the exact comparison. The 1 in params.rescan(1) is
    // CLAP's flag for changed values, which does not tell the host to read the parameter list
    // again.
    calls.erase (std::remove_if (calls.begin(), calls.end(), [] (auto& c)
                                 { return c.rfind ("timer.", 0) == 0 || c == "request_callback"; }), calls.end());
    // Nor a latency change: the latency is 0 at every setting.
    EXPECT_EQ (calls, (std::vector<std::string> { "note_ports.supported_dialects", "params.rescan(1)" }));

    // The host reads the latency after activating; it stays what it read.
    auto p = plugin.plugin();
    EXPECT_EQ (plugin.extension<clap_plugin_latency_t> (CLAP_EXT_LATENCY)->get (p), 0u);
    plugin.deactivate();
    host.clearCalls();
    // Another rate and another block size still change neither the latency nor the ports, so the
    // host hears nothing about them.
    ASSERT_TRUE (plugin.activate (96000, 64, 1024));
    EXPECT_EQ (host.countCalls ("latency.changed"), 0u);
    EXPECT_EQ (host.countCalls ("audio_ports.rescan"), 0u);
    EXPECT_EQ (host.countCalls ("note_ports.rescan"), 0u);
}

TEST_F (ClapAdapter, AHostThatReactivatesFromLatencyChangedSeesOneActivation)
{
    // Such a host answers latency.changed by deactivating and activating the
    // plug-in on the spot; a plug-in that calls it from every activation
    // recurses until the host's stack overflows.
    HostOptions reactivating;
    reactivating.reactivateOnLatencyChanged = true;
    Host host (reactivating);
    Instance plugin (module(), host);
    auto p = plugin.plugin();
    auto latency = plugin.extension<clap_plugin_latency_t> (CLAP_EXT_LATENCY);

    // The first two settings are equal and the next two differ, so both a plain repeat and a real
    // change of rate and block size are covered.
    struct Settings { double rate; uint32_t maxFrames; };

    for (auto s : { Settings { 48000, 512 }, Settings { 48000, 512 }, Settings { 96000, 4096 }, Settings { 44100, 64 } })
    {
        // Takes the difference of the host's count around each activation: a nested one from
        // inside the call would make it 2 or more.
        auto before = host.activations();
        ASSERT_TRUE (plugin.activate (s.rate, 1, s.maxFrames));
        EXPECT_EQ (host.activations() - before, 1u) << s.rate << " Hz, " << s.maxFrames << " frames";
        EXPECT_EQ (latency->get (p), 0u);
        plugin.deactivate();
    }

    // A depth of 1 means that no activation began while another was still running.
    EXPECT_EQ (host.deepestActivation(), 1u);
    EXPECT_EQ (host.countCalls ("latency.changed"), 0u);

    // After all those rounds the instance must still activate and render.
    ASSERT_TRUE (plugin.activate (48000, 1, 512));
    ASSERT_TRUE (plugin.startProcessing());
    StereoBlock block (512);
    EXPECT_EQ (plugin.process (block, 512), CLAP_PROCESS_CONTINUE);
}

TEST_F (ClapAdapter, ActivationWorksWithAHostThatOffersNoExtensions)
{
    HostOptions bare;
    // Turns off each extension that the test host can offer, so every lookup of a host extension
    // has to cope with getting none.
    bare.timerSupport = bare.threadCheck = bare.log = bare.params = bare.latency = false;
    bare.audioPorts = bare.notePorts = bare.state = false;
    Host host (bare);
    Instance plugin (module(), host);

    EXPECT_TRUE (plugin.activate (44100, 1, 256));
    EXPECT_TRUE (plugin.startProcessing());

    // Requesting a callback is part of the basic host record and needs no extension, so it is the
    // one call allowed here. An empty list passes too.
    for (auto& call : host.callNames())
        EXPECT_EQ (call, "request_callback");
}

TEST_F (ClapAdapter, ActivationRefusesUnusableSettingsAndChangesNothing)
{
    Host host;
    Instance plugin (module(), host);
    ASSERT_TRUE (plugin.loadStateText (R"({"parameters": [{"name": "kneeParam", "value": -4}], "values": {}})"));
    // The saved text serves as a fingerprint of the whole state, for comparison after the refused
    // calls.
    auto stateBefore = plugin.saveStateText();
    host.clearCalls();

    // NaN needs its own check in the plug-in, as it fails every ordered comparison; HUGE_VAL is
    // infinity.
    for (double rate : { 0.0, -48000.0, std::nan (""), HUGE_VAL })
        EXPECT_FALSE (plugin.activate (rate, 32, 512)) << rate;

    EXPECT_FALSE (plugin.activate (48000, 0, 0));
    // The refusal has to come before anything is told to the host, so there is not even a rescan
    // or a callback request.
    EXPECT_TRUE (host.calls().empty());
    EXPECT_EQ (plugin.saveStateText(), stateBefore);

    // Still playable as it was: a later good activation works.
    EXPECT_TRUE (plugin.activate (48000, 32, 512));
    EXPECT_TRUE (plugin.startProcessing());
    // The -4 was loaded before the refused attempts and is still there after the good activation.
    EXPECT_EQ (plugin.paramValue (3), -4.0);
}

TEST_F (ClapAdapter, PortsAreOneStereoInputAndOutputWithNoLatency)
{
    Host host;
    Instance plugin (module(), host);
    // The lambda runs once before and once after activation, because a host reads the ports while
    // the plug-in is inactive and they must not differ later. A failed ASSERT leaves the lambda
    // only, not the test.
    auto check = [&]
    {
        auto ports = plugin.extension<clap_plugin_audio_ports_t> (CLAP_EXT_AUDIO_PORTS);
        auto p = plugin.plugin();

        for (bool isInput : { true, false })
        {
            ASSERT_EQ (ports->count (p, isInput), 1u);
            clap_audio_port_info_t info;
            ASSERT_TRUE (ports->get (p, 0, isInput, &info));
            EXPECT_EQ (info.id, 0u);
            EXPECT_STREQ (info.name, isInput ? "in" : "out");
            EXPECT_EQ (info.flags, uint32_t (CLAP_AUDIO_PORT_IS_MAIN));
            EXPECT_EQ (info.channel_count, 2u);
            EXPECT_STREQ (info.port_type, "stereo");
            // The invalid id says that input and output are no in-place pair, so the host is not
            // invited to pass one buffer for both.
            EXPECT_EQ (info.in_place_pair, CLAP_INVALID_ID);
            // With one port per direction, index 1 is out of range and must be refused.
            EXPECT_FALSE (ports->get (p, 1, isInput, &info));
        }

        auto notes = plugin.extension<clap_plugin_note_ports_t> (CLAP_EXT_NOTE_PORTS);
        // Neither direction has a note port, in line with the "audio-effect" feature.
        EXPECT_EQ (notes->count (p, true), 0u);
        EXPECT_EQ (notes->count (p, false), 0u);

        auto latency = plugin.extension<clap_plugin_latency_t> (CLAP_EXT_LATENCY);
        EXPECT_EQ (latency->get (p), 0u);
    };

    check();
    ASSERT_TRUE (plugin.activate (48000, 32, 512));
    check();
}

//==============================================================================
TEST_F (ClapAdapter, StateIsOneLineOfJSONThatRestoresExactly)
{
    // Mixes host parameters with "oversampling", which no host parameter reaches, and adds stored
    // values of several kinds: text, a list with a fraction, and a nested object.
    const std::string state = R"({"parameters": [{"name": "inputGainParam", "value": -6}, {"name": "kneeParam", "value": -3.5}, )"
                              R"({"name": "oversampling", "value": 2}, {"name": "bypass", "value": 1}], )"
                              R"("values": {"zeta": "last", "alpha": [1, 2.5, "x"], "mid": {"n": 0}}})";
    Host host;
    Instance plugin (module(), host);

    // Pieces of 3 bytes split names and numbers across reads, so the loader must collect the
    // stream before it parses.
    ASSERT_TRUE (plugin.loadStateText (state, 3));   // read in pieces of 3 bytes
    EXPECT_EQ (plugin.paramValue (2), -6.0);
    EXPECT_EQ (plugin.paramValue (3), -3.5);
    EXPECT_EQ (plugin.paramValue (7), 1.0);

    OutputStream out (7);   // written in pieces of 7 bytes
    ASSERT_TRUE (plugin.saveState (out));
    auto saved = out.text();
    EXPECT_EQ (saved.find ('\n'), std::string::npos);
    EXPECT_EQ (saved.front(), '{');
    // The state is the one place where this setting is kept, as the host has no parameter for it.
    EXPECT_NE (saved.find (R"("oversampling", "value": 2)"), std::string::npos) << saved;
    EXPECT_NE (saved.find (R"("n": 0)"), std::string::npos) << saved;   // zero without a point

    EXPECT_EQ (plugin.saveStateText(), saved);

    Host otherHost;
    Instance fresh (module(), otherHost);
    ASSERT_TRUE (fresh.loadStateText (saved, 4096));
    EXPECT_EQ (fresh.saveStateText(), saved);
    // Activation applies the state to the patch; the text must come out the same afterwards, so
    // nothing is lost or reformatted on the way.
    ASSERT_TRUE (fresh.activate (48000, 32, 512));
    EXPECT_EQ (fresh.saveStateText(), saved);

    // A large state arrives in many reads of the full buffer size.
    std::string big = R"({"parameters": [], "values": {"blob": ")" + std::string (10000, 'b') + R"("}})";
    // This state names no parameters, yet the save below equals it exactly. So a load replaces the
    // state as a whole: the -6 and -3.5 from before are gone and not merged in.
    ASSERT_TRUE (fresh.loadStateText (big, 5000));
    EXPECT_EQ (fresh.saveStateText(), big);
}

// Zero keeps its sign through a save and a load: a state saves as it was
// read, and the second save of a reloaded state is the first, byte for byte.
TEST_F (ClapAdapter, StateKeepsTheSignOfZero)
{
    const std::string state = R"({"parameters": [], "values": {"list": [-0, 0, 1], "neg": -0, "obj": {"z": -0}, "pos": 0}})";

    // An active instance and one that was never activated are both tried, as each must keep the
    // sign.
    for (bool playable : { true, false })
    {
        Host host;
        Instance plugin (module(), host);

        if (playable)
            ASSERT_TRUE (plugin.activate (48000, 32, 512));

        ASSERT_TRUE (plugin.loadStateText (state));
        auto first = plugin.saveStateText();
        EXPECT_EQ (first, state);

        Host otherHost;
        Instance fresh (module(), otherHost);
        ASSERT_TRUE (fresh.activate (48000, 32, 512));
        ASSERT_TRUE (fresh.loadStateText (first));
        EXPECT_EQ (fresh.saveStateText(), first);
        // Activating at another rate must carry the stored values over without turning -0 into 0.
        ASSERT_TRUE (fresh.activate (44100, 32, 256));
        EXPECT_EQ (fresh.saveStateText(), first);
    }

    Host host;
    Instance plugin (module(), host);
    ASSERT_TRUE (plugin.activate (48000, 32, 512));
    // Different spellings of zero end up as -0 or 0: "-0e5", "-00" and "-0.000" all save as -0.
    // The missing "parameters" member is written as an empty list.
    ASSERT_TRUE (plugin.loadStateText (R"({"values": {"a": [-0.0, 0.0], "b": -0e5, "c": -00, "d": {"e": -0.000}}})"));
    EXPECT_EQ (plugin.saveStateText(), R"({"parameters": [], "values": {"a": [-0, 0], "b": -0, "c": -0, "d": {"e": -0}}})");
}

// JSON text has no infinity: a number too large for a double is no number
// the plug-in could write back, so the whole state is refused.
TEST_F (ClapAdapter, StateWithANumberThatOverflowsIsRefusedWhole)
{
    // As in the sign test, both an active and an inactive instance are checked.
    for (bool playable : { true, false })
    {
        Host host;
        Instance plugin (module(), host);

        if (playable)
            ASSERT_TRUE (plugin.activate (48000, 32, 512));

        ASSERT_TRUE (plugin.loadStateText (R"({"parameters": [{"name": "kneeParam", "value": -3}], "values": {"k": 1}})"));
        auto before = plugin.saveStateText();

        // The number that overflows sits in four places: a stored value, an element of a list, a
        // parameter, and a member "extra" that the state does not otherwise use. The last shows
        // that the check covers the whole text and not just the parts that are read.
        for (std::string bad : { R"({"parameters": [], "values": {"big": 1e999}})",
                                 R"({"parameters": [], "values": {"list": [1, -1e400]}})",
                                 R"({"parameters": [{"name": "kneeParam", "value": 1E999}], "values": {}})",
                                 R"({"parameters": [], "values": {}, "extra": 123456789e999})" })
        {
            EXPECT_FALSE (plugin.loadStateText (bad)) << bad;
            // Nothing may be taken over from a refused state, not even the empty lists that
            // surround the bad number.
            EXPECT_EQ (plugin.saveStateText(), before) << bad;
        }

        // Numbers at the ends of the double range are still numbers.
        ASSERT_TRUE (plugin.loadStateText (R"({"values": {"max": 1.7976931348623157e308, "tiny": 5e-324, "under": 1e-400}})"));
        EXPECT_EQ (plugin.saveStateText().find ("Infinity"), std::string::npos);
        EXPECT_NE (plugin.saveStateText().find (R"("max": 1.7976931348623157e308)"), std::string::npos) << plugin.saveStateText();
    }
}

// A state may be as large as the plug-in can write; a larger stream is
// refused whole, with an error in the host's log, and is not read to its end.
TEST_F (ClapAdapter, StateLargerThanTheBoundIsRefusedWithAnError)
{
    constexpr size_t bound = 16u << 20;   // the 16 MiB that a saved state may take

    Host host;
    Instance plugin (module(), host);
    ASSERT_TRUE (plugin.activate (48000, 32, 512));
    ASSERT_TRUE (plugin.loadStateText (R"({"parameters": [{"name": "kneeParam", "value": -3}], "values": {"k": 1}})"));
    auto before = plugin.saveStateText();

    const std::string head = R"({"parameters": [], "values": {"blob": ")", tail = R"("}})";
    // The filler makes up exactly what head and tail leave open, so the text is one byte over the
    // bound: 16777217 bytes. It is valid JSON, so its size is the only reason to refuse it.
    std::string tooLarge = head + std::string (bound + 1 - head.size() - tail.size(), 'b') + tail;
    ASSERT_EQ (tooLarge.size(), bound + 1);

    host.clearCalls();
    InputStream stream (tooLarge, 4096);
    EXPECT_FALSE (plugin.loadState (stream));
    // Read in pieces of 4096 bytes, the stream may be taken at most one piece past the bound. A
    // loader that first read everything would fail here with a longer stream.
    EXPECT_LE (stream.position, bound + 4096);
    EXPECT_EQ (plugin.saveStateText(), before);

    bool logged = false;

    // Three things must match: the call is a log call, its severity is error, and its text
    // mentions the state. Other log lines do not count.
    for (auto& call : host.calls())
        if (std::string_view (call.what) == "log" && call.arg == CLAP_LOG_ERROR && call.text.find ("state") != std::string::npos)
            logged = true;

    EXPECT_TRUE (logged);

    // The largest stored value that the plug-in keeps saves as a state that loads.
    std::string largest = head + std::string (bound - (1u << 20), 'c') + tail;
    ASSERT_TRUE (plugin.loadStateText (largest, 1 << 20));
    auto saved = plugin.saveStateText();
    EXPECT_LE (saved.size(), bound);

    Host otherHost;
    Instance fresh (module(), otherHost);
    ASSERT_TRUE (fresh.activate (48000, 32, 512));
    ASSERT_TRUE (fresh.loadStateText (saved, 1 << 20));
    EXPECT_EQ (fresh.saveStateText(), saved);

    // Nesting: the deepest value a view can store (what the page's messages
    // carry) sits 512 levels deep in the state and loads; one level more is
    // refused.
    auto nested = [] (int levels)
    {
        // The brackets sit inside two objects, the state itself and "values". So 510 brackets make
        // a depth of 512, which loads, and 511 make 513, which does not.
        return R"({"parameters": [], "values": {"deep": )" + std::string (static_cast<size_t> (levels), '[') + "1"
                 + std::string (static_cast<size_t> (levels), ']') + "}}";
    };

    ASSERT_TRUE (fresh.loadStateText (nested (510)));
    EXPECT_EQ (fresh.saveStateText(), nested (510));
    EXPECT_FALSE (fresh.loadStateText (nested (511)));
    // After the refusal the value with 510 levels is still in place.
    EXPECT_EQ (fresh.saveStateText(), nested (510));
}

TEST_F (ClapAdapter, StateThatIsNotAnObjectIsRefusedAndChangesNothing)
{
    Host host;
    Instance plugin (module(), host);
    ASSERT_TRUE (plugin.loadStateText (R"({"parameters": [{"name": "outputGainParam", "value": 3}], "values": {"k": 1}})"));
    auto before = plugin.saveStateText();

    // Covers the ways to be no usable object: nothing or just white space, text that breaks off,
    // valid JSON of another type, bytes that are not UTF-8, and a bare word. Reading 2 bytes at a
    // time makes the broken texts arrive in parts.
    for (std::string bad : { std::string(), std::string ("   \n\t "), std::string ("{"),
                             std::string (R"({"parameters": [{"name": "kneeParam", "value": -2})"),
                             std::string ("[1, 2, 3]"), std::string ("[]"), std::string ("42"), std::string ("\"text\""),
                             std::string ("{\"a\": \"\xff\xfe\"}"), std::string ("nonsense") })
    {
        EXPECT_FALSE (plugin.loadStateText (bad, 2)) << bad;
        EXPECT_EQ (plugin.saveStateText(), before) << bad;
    }

    // A failing stream is refused too.
    InputStream failing (std::string (R"({"parameters": []})"), 4);
    failing.failAfterCalls = 2;
    EXPECT_FALSE (plugin.loadState (failing));

    InputStream overclaiming (std::string (R"({"parameters": []})"), 4);
    // The stream now reports a wrong number of bytes. The loader has to compare the count with the
    // space it offered, or it would read past its own buffer.
    overclaiming.overclaim = 100000;
    EXPECT_FALSE (plugin.loadState (overclaiming));
    EXPECT_EQ (plugin.saveStateText(), before);
}

TEST_F (ClapAdapter, SaveEndsOnAStreamThatFailsOrTakesNothing)
{
    Host host;
    Instance plugin (module(), host);

    // The first piece of 5 bytes is accepted and the next call fails, so a save that was partly
    // written must be reported as failed.
    OutputStream failing (5);
    failing.failAfterCalls = 1;
    EXPECT_FALSE (plugin.saveState (failing));

    OutputStream stuck (5);
    // A stream that takes 0 bytes reports no error, so a loop that just tries again would never
    // end. The call count shows that the plug-in gives up.
    stuck.zeroAfterCalls = 2;
    EXPECT_FALSE (plugin.saveState (stuck));
    EXPECT_LT (stuck.calls, 100000u);
}

TEST_F (ClapAdapter, StateLoadTellsTheHostThatValuesChanged)
{
    Host host;
    Instance plugin (module(), host);
    host.clearCalls();
    ASSERT_TRUE (plugin.loadStateText (R"({"parameters": [{"name": "inputGainParam", "value": 5}]})"));
    EXPECT_EQ (host.countCalls ("params.rescan"), 1u);
    // The filter on "params." also proves that there was no request_flush: no editor is open, so
    // the loaded values are announced by the rescan alone.
    EXPECT_EQ (host.callNames ("params."), (std::vector<std::string> { "params.rescan(1)" }));
}

TEST_F (ClapAdapter, OversamplingDiffAndCompensationAreReachedThroughTheState)
{
    // A quiet sine is not clipped: diff leaves nothing to hear, and gain
    // compensation undoes the input gain.
    auto plain = render ({}, 0.1f);
    auto diff = render (R"({"parameters": [{"name": "diff", "value": 1}]})", 0.1f);
    auto gained = render (R"({"parameters": [{"name": "inputGainParam", "value": 6}]})", 0.1f);
    auto compensated = render (R"({"parameters": [{"name": "inputGainParam", "value": 6}, {"name": "gainCompensation", "value": 1}]})", 0.1f);

    // Levels are measured from sample 8192, after 16 blocks, when the output has settled. An input
    // gain of 6 dB is a factor of 10^(6/20) = 1.995, so 0.1 becomes 0.1995; compensation brings it
    // back to 0.1.
    EXPECT_NEAR (peak (plain, 8192), 0.1f, 0.01f);
    EXPECT_LT (peak (diff, 8192), 0.01f);
    EXPECT_NEAR (peak (gained, 8192), 0.1995f, 0.02f);
    EXPECT_NEAR (peak (compensated, 8192), 0.1f, 0.01f);

    // A loud sine is clipped differently at another oversampling factor.
    auto at8 = render ({}, 2.0f);
    auto at1 = render (R"({"parameters": [{"name": "oversampling", "value": 1}]})", 2.0f);
    ASSERT_EQ (at8.size(), at1.size());
    // Asks only that the two outputs differ somewhere; the equal sizes checked above make sure
    // that the difference lies in the samples.
    EXPECT_NE (at8, at1);
}

//==============================================================================
TEST_F (ClapAdapter, ParameterEventsApplyAtTheirFrame)
{
    Host host;
    Instance plugin (module(), host);
    ASSERT_TRUE (plugin.activate (48000, 32, 512));
    ASSERT_TRUE (plugin.startProcessing());

    // A steady input gives a steady output; an output gain change at frame
    // 300 leaves every frame before it as it was.
    StereoBlock block (512);
    // A constant input has no phase to follow, so two blocks can be compared frame by frame.
    std::fill (block.inL.begin(), block.inL.end(), 0.5f);
    std::fill (block.inR.begin(), block.inR.end(), 0.5f);

    // Four blocks, 2048 frames, let the output settle before it is taken as the reference.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ (plugin.process (block, 512), CLAP_PROCESS_CONTINUE);

    // A copy, since the next process call writes over the block's output.
    auto reference = block.outL;

    block.inEvents.addParamValue (300, 4, -24.0);   // output gain down from frame 300
    ASSERT_EQ (plugin.process (block, 512), CLAP_PROCESS_CONTINUE);

    // Exact equality: a change applied at the start of the block, or even one frame early, would
    // alter a sample before 300.
    for (uint32_t i = 0; i < 300; ++i)
        ASSERT_EQ (block.outL[i], reference[i]) << i;

    // Checks the last frame and asks just for a lower level, so the test does not fix how fast the
    // gain moves to its new value.
    EXPECT_LT (std::abs (block.outL[511]), std::abs (reference[511]));
    EXPECT_EQ (plugin.paramValue (4), -24.0);
}

TEST_F (ClapAdapter, HostValuesAreNotEchoedAndFlushAppliesThemAtOnce)
{
    Host host;
    Instance plugin (module(), host);

    InputEvents in;
    in.addParamValue (0, 2, -12.0);
    in.addParamValue (0, 7, 1.0);
    // Ids that are not on the host's list are skipped without disturbing the events around them.
    // The NaN for parameter 3 is dropped as well, so the value stays at its default 0.
    in.addParamValue (0, 5, 1.0);       // not a host parameter: ignored
    in.addParamValue (0, 3, std::nan (""));
    OutputEvents out;
    plugin.flush (in, out);

    // The plug-in is not active yet, and still the values can be read back right after the flush.
    EXPECT_EQ (plugin.paramValue (2), -12.0);
    EXPECT_EQ (plugin.paramValue (7), 1.0);
    EXPECT_EQ (plugin.paramValue (3), 0.0);
    EXPECT_EQ (out.size(), 0u);
    EXPECT_EQ (host.countCalls ("params.request_flush"), 0u);

    ASSERT_TRUE (plugin.activate (48000, 32, 512));
    ASSERT_TRUE (plugin.startProcessing());
    StereoBlock block (512);
    block.inEvents.addParamValue (10, 4, 6.0);
    ASSERT_EQ (plugin.process (block, 512), CLAP_PROCESS_CONTINUE);
    EXPECT_EQ (block.outEvents.size(), 0u);
    EXPECT_EQ (plugin.paramValue (4), 6.0);
}

//==============================================================================
TEST_F (ClapAdapter, TheMessageLoopIsServedFromTheHostsMainThread)
{
    {
        // The nested scopes end the plug-in before the host, so the host can still be asked
        // whether the timer was unregistered.
        Host host;
        {
            Instance plugin (module(), host);
            auto timers = host.timers();
            ASSERT_EQ (timers.size(), 1u);
            // A period between 10 and 20 ms keeps the loop responsive without waking the host too
            // often.
            EXPECT_GE (timers[0].second, 10u);
            EXPECT_LE (timers[0].second, 20u);

            // Init asks for a callback for what the instance posted while it
            // was made (each later post asks again: the loop's wake-up
            // handlers, tested with the loop); the host's calls dispatch it.
            EXPECT_TRUE (host.callbackRequested());
            EXPECT_GT (host.pump(), 0u);
            ASSERT_TRUE (plugin.activate (48000, 32, 512));
            // 40 ms are at least two periods of the slowest timer allowed above.
            host.pumpFor (std::chrono::milliseconds (40));
        }

        EXPECT_TRUE (host.timers().empty());
        EXPECT_EQ (host.countCalls ("timer.unregister"), 1u);
    }

    HostOptions noTimers;
    noTimers.timerSupport = false;
    Host host (noTimers);
    Instance plugin (module(), host);
    EXPECT_TRUE (host.timers().empty());
    // Without timers, the host's callback is what remains to drive the loop, so it must be
    // requested here as well.
    EXPECT_TRUE (host.callbackRequested());
    ASSERT_TRUE (plugin.activate (48000, 32, 512));
}

//==============================================================================
// A host that breaks the rules gets safe answers.

TEST_F (ClapAdapter, EverythingAnswersSafelyBeforeInit)
{
    Host host;
    // The third argument leaves out init, so the record exists but nothing behind it has been set
    // up.
    Instance plugin (module(), host, false);
    auto p = plugin.plugin();

    EXPECT_FALSE (p->activate (p, 48000, 32, 512));
    EXPECT_FALSE (p->start_processing (p));
    p->stop_processing (p);
    p->reset (p);
    p->deactivate (p);
    p->on_main_thread (p);

    StereoBlock block (64);
    EXPECT_EQ (p->process (p, block.prepare (64)), CLAP_PROCESS_ERROR);

    EXPECT_EQ (plugin.paramCount(), 0u);
    EXPECT_FALSE (plugin.paramInfo (0).has_value());
    EXPECT_FALSE (plugin.paramValue (2).has_value());
    EXPECT_FALSE (plugin.valueToText (2, 0).has_value());
    EXPECT_FALSE (plugin.textToValue (2, "0").has_value());
    OutputEvents out;
    plugin.flush (InputEvents(), out);

    OutputStream os;
    EXPECT_FALSE (plugin.saveState (os));
    // "{}" is a valid state, so it is refused for the missing init and not for its content.
    EXPECT_FALSE (plugin.loadStateText ("{}"));

    auto ports = plugin.extension<clap_plugin_audio_ports_t> (CLAP_EXT_AUDIO_PORTS);
    clap_audio_port_info_t info;
    EXPECT_EQ (ports->count (p, true), 0u);
    EXPECT_FALSE (ports->get (p, 0, true, &info));
    EXPECT_EQ (plugin.extension<clap_plugin_note_ports_t> (CLAP_EXT_NOTE_PORTS)->count (p, true), 0u);
    EXPECT_EQ (plugin.extension<clap_plugin_latency_t> (CLAP_EXT_LATENCY)->get (p), 0u);

    auto gui = plugin.extension<clap_plugin_gui_t> (CLAP_EXT_GUI);
    // Destroy follows a create that failed, so it must cope with an editor that was never made.
    EXPECT_FALSE (gui->create (p, "x11", false));
    gui->destroy (p);

    // init still works afterwards.
    EXPECT_TRUE (plugin.init());
    EXPECT_EQ (plugin.paramCount(), 4u);
}

TEST_F (ClapAdapter, ProcessCopesWithMissingBuffersChannelsAndLateEvents)
{
    Host host;
    Instance plugin (module(), host);
    ASSERT_TRUE (plugin.activate (48000, 32, 512));
    ASSERT_TRUE (plugin.startProcessing());
    auto p = plugin.plugin();

    StereoBlock block (512);
    std::fill (block.inL.begin(), block.inL.end(), 0.25f);
    std::fill (block.inR.begin(), block.inR.end(), 0.25f);

    // Events at or beyond the end of the block apply at its end.
    block.inEvents.addParamValue (512, 2, -3.0);
    block.inEvents.addParamValue (100000, 4, -1.0);
    EXPECT_EQ (plugin.process (block, 512), CLAP_PROCESS_CONTINUE);
    EXPECT_EQ (plugin.paramValue (2), -3.0);
    EXPECT_EQ (plugin.paramValue (4), -1.0);
    block.inEvents.clear();

    // No output buffers, no input buffers, null pointers, fewer channels.
    auto process = *block.prepare (256);
    process.audio_outputs_count = 0;
    EXPECT_EQ (p->process (p, &process), CLAP_PROCESS_CONTINUE);

    process = *block.prepare (256);
    // The counts stay as they were while the pointers are null, so a count alone does not prove
    // that a buffer is there.
    process.audio_inputs = nullptr;
    process.audio_outputs = nullptr;
    EXPECT_EQ (p->process (p, &process), CLAP_PROCESS_CONTINUE);

    process = *block.prepare (256);
    // Here the buffer itself exists and claims two channels, but both channel pointers are null.
    float* nullChannels[2] = { nullptr, nullptr };
    clap_audio_buffer_t nullBuffer { nullChannels, nullptr, 2, 0, 0 };
    process.audio_inputs = &nullBuffer;
    EXPECT_EQ (p->process (p, &process), CLAP_PROCESS_CONTINUE);

    process = *block.prepare (256);
    clap_audio_buffer_t mono = block.output;
    mono.channel_count = 1;
    process.audio_outputs = &mono;
    EXPECT_EQ (p->process (p, &process), CLAP_PROCESS_CONTINUE);
    // 1234 marks a sample that the plug-in has not written.
    EXPECT_NE (block.outL[10], 1234.0f);
    EXPECT_EQ (block.outR[10], 1234.0f);    // the channel the host did not give is not touched

    // A block longer than activation's maximum, with a missing buffer.
    StereoBlock longBlock (2000);
    process = *longBlock.prepare (2000);
    process.audio_inputs_count = 0;
    EXPECT_EQ (p->process (p, &process), CLAP_PROCESS_CONTINUE);
    EXPECT_NE (longBlock.outL[1999], 1234.0f);

    // A transport whose header is left zeroed, and odd event records.
    block.transport = clap_event_transport_t {};
    // The flags promise a tempo and a beats position, but the tempo is 0, so no position can be
    // worked out from them.
    block.transport->flags = CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_BEATS_TIMELINE;
    block.transport->tempo = 0;
    // The record claims to be a parameter value, yet its size of 16 bytes covers the header alone.
    // Reading a value from it would go past its end, so the size has to be checked before the type
    // is trusted.
    clap_event_header_t tooShort { 16, 5, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0 };
    block.inEvents.add (tooShort);
    // A note with wildcards for port, channel and key and a velocity far above 1, followed by MIDI
    // data bytes above 0x7f. The three events are not in time order either: their frames are 5, 3
    // and 4.
    block.inEvents.addNoteOn (3, -1, -1, -1, 5.0);
    block.inEvents.addMidi (4, 7, 0x90, 0xff, 0xff);
    EXPECT_EQ (plugin.process (block, 64), CLAP_PROCESS_CONTINUE);

    EXPECT_EQ (p->process (p, nullptr), CLAP_PROCESS_ERROR);
}

//==============================================================================
TEST_F (ClapAdapter, AResetClearsTheSignalStateAndKeepsTheParameters)
{
    // Loud audio through one instance, then the host's reset: from there on
    // it renders what a fresh instance with the same parameters renders.
    auto renderAfter = [this] (bool used)
    {
        Host host;
        Instance plugin (module(), host);
        EXPECT_TRUE (plugin.activate (48000, 32, 512));
        EXPECT_TRUE (plugin.startProcessing());
        auto p = plugin.plugin();
        StereoBlock block (512);
        // Both events are sent once, in whichever block comes first. In the used instance that is
        // a loud block before the reset, so the rendering afterwards depends on the reset keeping
        // these values.
        block.inEvents.addParamValue (0, 2, 12.0);
        block.inEvents.addParamValue (0, 3, -6.0);
        uint32_t phase = 0;

        if (used)
        {
            for (int b = 0; b < 8; ++b)
            {
                // With 12 dB of gain on an amplitude of 3, the signal is driven far into clipping,
                // so filters and other memory hold something that the reset has to clear.
                fillSine (block, 512, 3.0f, phase);
                EXPECT_EQ (plugin.process (block, 512), CLAP_PROCESS_CONTINUE);
                block.inEvents.clear();
            }

            p->reset (p);
            // Starts the sine again, so both instances get the same input samples and the outputs
            // can be compared exactly.
            phase = 0;
        }

        std::vector<float> out;

        for (int b = 0; b < 16; ++b)
        {
            fillSine (block, 512, 0.5f, phase);
            EXPECT_EQ (plugin.process (block, 512), CLAP_PROCESS_CONTINUE);
            block.inEvents.clear();
            out.insert (out.end(), block.outL.begin(), block.outL.begin() + 512);
        }

        EXPECT_EQ (plugin.paramValue (2), 12.0);
        EXPECT_EQ (plugin.paramValue (3), -6.0);
        return out;
    };

    auto afterReset = renderAfter (true);
    auto fresh = renderAfter (false);
    EXPECT_GT (peak (fresh), 0.5f);   // the input gain is in force
    // Exact equality of all 8192 samples; a small remainder of the loud signal would already break
    // it.
    EXPECT_EQ (afterReset, fresh);
}

TEST_F (ClapAdapter, BadInputSamplesLeaveTheOutputFinite)
{
    // One NaN, infinities and the largest floats from a plug-in before ours:
    // they read as silence (or are clamped), and the track plays on.
    Host host;
    Instance plugin (module(), host);
    ASSERT_TRUE (plugin.activate (48000, 32, 512));
    ASSERT_TRUE (plugin.startProcessing());
    StereoBlock block (512);
    uint32_t phase = 0;
    // One value per block for the first five blocks. The other 35 give the signal time to recover.
    const float bad[] { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::max(),
                        -std::numeric_limits<float>::max() };

    for (uint32_t b = 0; b < 40; ++b)
    {
        fillSine (block, 512, 0.5f, phase);

        if (b < std::size (bad))
        {
            // The bad sample hits the left channel at frame 100 and the right one at frame 7, so
            // at some frames one channel is bad while the other is good.
            block.inL[100] = bad[b];
            block.inR[7] = bad[b];
        }

        ASSERT_EQ (plugin.process (block, 512), CLAP_PROCESS_CONTINUE);

        // Looks at each frame of each block, since a NaN that got into a filter's memory would
        // keep coming back in later blocks.
        for (uint32_t i = 0; i < 512; ++i)
            ASSERT_TRUE (std::isfinite (block.outL[i]) && std::isfinite (block.outR[i])) << "block " << b << " frame " << i;
    }

    // The last block is longer than one period of 480 frames, so it contains a full peak of the
    // 0.5 sine.
    EXPECT_NEAR (peak (block.outL), 0.5f, 0.02f);
}

TEST_F (ClapAdapter, ALongBlockWithAMissingChannelSoundsAsShortBlocksDo)
{
    // A channel that the host does not supply is rendered over a stand-in
    // of bounded size, so a long block goes through in pieces; what the
    // host hears must not depend on that.
    constexpr uint32_t total = 6000, shortBlock = 128;
    // The events fall inside blocks as well as at the start: with blocks of 128, frame 1700 is
    // frame 36 of the block that starts at 1664, and 4100 is frame 4 of the one at 4096.
    const uint32_t eventTimes[] = { 0, 1700, 4100 };
    const double gains[] = { 12.0, -6.0, 18.0 };

    auto renderLeft = [&] (uint32_t blockSize, bool monoOutput)
    {
        Host host;
        Instance plugin (module(), host);
        EXPECT_TRUE (plugin.loadStateText (R"({"parameters": [{"name": "oversampling", "value": 4}, {"name": "kneeParam", "value": -6}]})"));
        // The maximum of 8192 covers the 6000 frames, so the long block is within the limits and
        // is split just because of the missing channel.
        EXPECT_TRUE (plugin.activate (48000, 1, 8192));
        EXPECT_TRUE (plugin.startProcessing());

        StereoBlock block (blockSize);
        std::vector<float> left;
        uint32_t phase = 0;

        for (uint32_t start = 0; start < total; start += blockSize)
        {
            fillSine (block, blockSize, 0.8f, phase);
            block.inEvents.clear();

            // The range is half open, so each event lands in exactly one block, with its time
            // counted from that block's start.
            for (size_t i = 0; i < std::size (eventTimes); ++i)
                if (eventTimes[i] >= start && eventTimes[i] < start + blockSize)
                    block.inEvents.addParamValue (eventTimes[i] - start, 2, gains[i]);

            auto process = *block.prepare (blockSize);
            clap_audio_buffer_t mono = block.output;
            // Only the copy loses its second channel, and it must stay alive until process
            // returns, as the record points to it.
            mono.channel_count = 1;

            if (monoOutput)
                process.audio_outputs = &mono;

            EXPECT_EQ (plugin.plugin()->process (plugin.plugin(), &process), CLAP_PROCESS_CONTINUE);
            left.insert (left.end(), block.outL.begin(), block.outL.begin() + blockSize);
        }

        return left;
    };

    auto inPieces = renderLeft (total, true);
    auto inShortBlocks = renderLeft (shortBlock, false);
    // 47 blocks of 128 make 6016 frames, 16 more than the single long block, so the surplus is cut
    // off before the comparison.
    inShortBlocks.resize (total);
    ASSERT_EQ (inPieces.size(), inShortBlocks.size());

    size_t differing = 0;

    // Counts the differences instead of stopping at the first, so a failure shows whether one
    // frame or the whole rest is affected.
    for (size_t i = 0; i < total; ++i)
        if (inPieces[i] != inShortBlocks[i])
            ++differing;

    EXPECT_EQ (differing, 0u) << "first frames: " << inPieces[0] << " " << inShortBlocks[0];
    // Rules out that both renderings agree because they are silent; from frame 4100 on, the last
    // gain of 18 dB applies.
    EXPECT_GT (peak (inPieces, 4100), 0.5f);
}

} // namespace
