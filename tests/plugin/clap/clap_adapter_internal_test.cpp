// The adapter's inner workings that a host cannot reach through the module:
// editor changes travelling to the host through the editor-to-host queue, the
// per-thread host-value guard, and the conversions of notes, MIDI and
// transports. These tests link the adapter's library and drive an instance
// made in-process, with the test host's recording host record.

#include "clap_test_host.h"

#include "entry/EmbeddedPatch.h"
#include "plugin/clap/orlo_ClapEventConversion.h"
#include "plugin/clap/orlo_ClapPluginImpl.h"

#include "choc/gui/choc_MessageLoop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

using namespace orlo::plugin::clap::detail;

namespace
{

// Builds one instance inside the test process and keeps both views of it: the C record that a host
// would call, and the Impl behind it, which the tests change directly. Control goes through the
// record for the lifecycle and processing, and through impl for the editor flag, the queue and the
// guard.
struct InProcessPlugin
{
    // The order matters: create makes the record, the test host gets it before init runs, and impl
    // is fetched last. EXPECT_TRUE does not stop the constructor, so a failed init shows as a test
    // failure and the test goes on.
    explicit InProcessPlugin (clap_test::HostOptions options = {})  : host (options)
    {
        record = Plugin::create (descriptor(), *host.record(), "o-main.gen.orlopatch",
                                 orlo::plugin::createGeneratedCppEnvironment<pentamor::Main>());
        host.attach (record);
        EXPECT_TRUE (record->init (record));
        // A borrowed pointer: the Plugin owns the Impl, so this one dangles once the record is
        // destroyed.
        impl = Plugin::fromRecord (record)->impl.get();
    }

    // The destructor body runs before the members are destroyed, so the host record still exists
    // while the instance shuts down. The pending messages are cleared after that, because the
    // message loop belongs to the process and would otherwise carry this instance's messages into
    // the next test.
    ~InProcessPlugin()
    {
        record->destroy (record);
        choc::messageloop::clearPendingMessages();
    }

    static const clap_plugin_descriptor_t& descriptor()
    {
        // Both statics live as long as the program, so the pointers inside the descriptor stay
        // valid for each instance made from it. The null entry ends the feature list, which has no
        // count of its own.
        static const char* features[] = { "audio-effect", nullptr };
        static const clap_plugin_descriptor_t d { CLAP_VERSION_INIT, "com.halvoren.pentamor", "Pentamor", "Halvoren",
                                                  "", "", "", "0.1", "", features };
        return d;
    }

    // An ASSERT that fails here returns from this helper only; the calling test carries on and
    // fails at its own checks.
    void activateAndStart()
    {
        ASSERT_TRUE (record->activate (record, 48000, 32, 512));
        ASSERT_TRUE (record->start_processing (record));
    }

    // Empties the output list first, so the returned text covers this one call and a change that
    // was sent twice would show up in the next result. It expects CONTINUE; a test of the error
    // status calls the record's process itself.
    std::vector<std::string> process (uint32_t frames = 64)
    {
        block.outEvents.clear();
        EXPECT_EQ (record->process (record, block.prepare (frames)), CLAP_PROCESS_CONTINUE);
        return block.outEvents.describe();
    }

    // Uses a new output list for each call, so an empty result after a full one means that the
    // queue was drained. With no argument the host brings no events of its own.
    std::vector<std::string> flush (const clap_test::InputEvents& in = {})
    {
        clap_test::OutputEvents out;
        Plugin::fromRecord (record)->paramsExtension.flush (record, in.list(), out.list());
        return out.describe();
    }

    /// As while the host shows the editor (without making its web view):
    /// parameter callbacks then forward changes to the host.
    void editorIsOpen()                              { impl->editorOpen = true; }

    // An id that the patch does not have makes at() throw, which ends the test instead of touching
    // a wrong parameter.
    orlo::PatchParameter& parameter (uint32_t id)    { return *impl->parametersByID.at (id); }

    /// What the editor does: sets a parameter on the main thread.
    void editorSets (uint32_t id, float value)       { EXPECT_TRUE (parameter (id).setValue (value, false, -1, 0)); }

    // Declared before the other members, so it is constructed before the constructor body asks for
    // its record and is destroyed after them.
    clap_test::Host host;
    const clap_plugin_t* record = nullptr;
    Plugin::Impl* impl = nullptr;
    // Holds 512 frames, the same as the largest block that activateAndStart announces.
    clap_test::StereoBlock block { 512 };
};

using Strings = std::vector<std::string>;

//==============================================================================
TEST (ClapEditorToHost, ChangesReachTheHostAtTimeZeroOfTheNextProcessCall)
{
    InProcessPlugin p;
    p.editorIsOpen();
    p.activateAndStart();
    // Activation makes calls to the host as well; dropping them leaves just those caused by the
    // edits below.
    p.host.clearCalls();

    p.editorSets (2, -6.0f);
    p.parameter (7).gestureStart();
    p.editorSets (7, 1.0f);
    p.parameter (7).gestureEnd();
    // One request per queued item: the value of 2, the gesture's begin, the value of 7 and the
    // gesture's end make four.
    EXPECT_EQ (p.host.countCalls ("params.request_flush"), 4u);

    // The items keep the order of the edits, so the value of 7 stays between its gesture's begin
    // and end. The second call gives nothing, since the first one emptied the queue.
    EXPECT_EQ (p.process(), (Strings { "param_value@0 2=-6", "gesture_begin@0 7", "param_value@0 7=1", "gesture_end@0 7" }));
    EXPECT_EQ (p.process(), Strings());

    // A reference to the list that process() clears and refills, so after the next call it holds
    // the single change of parameter 3.
    auto& sent = p.block.outEvents;
    p.editorSets (3, -2.5f);
    p.process();
    ASSERT_EQ (sent.size(), 1u);
    auto& v = sent.as<clap_event_param_value_t> (0);
    EXPECT_EQ (v.header.size, sizeof (clap_event_param_value_t));
    EXPECT_EQ (v.header.flags, 0u);
    EXPECT_EQ (v.cookie, nullptr);
    // In CLAP, -1 in the note id, port, channel and key is the wildcard: the value is meant for
    // the parameter as a whole and not for one voice.
    EXPECT_EQ (v.note_id, -1);
    EXPECT_EQ (v.port_index, -1);
    EXPECT_EQ (v.channel, -1);
    EXPECT_EQ (v.key, -1);
}

TEST (ClapEditorToHost, FlushWhileNotProcessingHandsThemOver)
{
    InProcessPlugin p;
    p.editorIsOpen();

    // The plug-in has not been activated yet, so no process call could carry this change; flush is
    // the way out for it.
    p.editorSets (4, 3.0f);
    EXPECT_EQ (p.flush(), (Strings { "param_value@0 4=3" }));
    EXPECT_EQ (p.flush(), Strings());

    // The same while active but stopped.
    p.activateAndStart();
    p.record->stop_processing (p.record);
    p.editorSets (4, 2.0f);
    EXPECT_EQ (p.flush(), (Strings { "param_value@0 4=2" }));
}

TEST (ClapEditorToHost, NothingIsForwardedWithoutAnEditor)
{
    InProcessPlugin p;
    p.activateAndStart();
    p.host.clearCalls();

    p.editorSets (2, -6.0f);
    // The change is applied to the patch all the same, as the last line shows; what a closed
    // editor switches off is the forwarding to the host.
    EXPECT_EQ (p.host.countCalls ("params.request_flush"), 0u);
    EXPECT_EQ (p.process(), Strings());
    EXPECT_EQ (p.parameter (2).currentValue.load(), -6.0f);
}

TEST (ClapEditorToHost, AStateLoadSendsEveryAutomatableParameter)
{
    InProcessPlugin p;
    p.editorIsOpen();
    p.activateAndStart();

    clap_test::InputStream in (std::string (R"({"parameters": [{"name": "kneeParam", "value": -8}, {"name": "diff", "value": 1}]})"));
    ASSERT_TRUE (Plugin::fromRecord (p.record)->stateExtension.load (p.record, in.stream()));

    // The host gets the full set and not just what the state names: 3 arrives with the loaded -8,
    // while 2, 4 and 7 arrive at their default 0. "diff" was changed by the state too, but it is
    // no host parameter and so is missing here.
    EXPECT_EQ (p.process(), (Strings { "param_value@0 2=0", "param_value@0 3=-8", "param_value@0 4=0", "param_value@0 7=0" }));
}

TEST (ClapEditorToHost, HostValuesAreNotEchoedButOtherThreadsChangesAre)
{
    InProcessPlugin p;
    p.editorIsOpen();

    clap_test::InputEvents in;
    // The host already knows this value. Sending it back would be an echo, so the flush that
    // applies it must return an empty list even with the editor open.
    in.addParamValue (0, 2, -9.0);
    EXPECT_EQ (p.flush (in), Strings());
    EXPECT_EQ (p.parameter (2).currentValue.load(), -9.0f);

    // While another thread applies a host value, an editor change made here
    // still reaches the host.
    std::thread other ([] {});
    // This thread does no work; it exists to supply an id that differs from the test's own. The id
    // has to be read before join, which leaves the thread object with the empty id.
    auto otherID = other.get_id();
    other.join();
    p.impl->hostValueThread = otherID;
    p.editorSets (3, -1.0f);
    // The default id stands for no thread, so the guard is off again before the flush.
    p.impl->hostValueThread = std::thread::id();

    EXPECT_EQ (p.flush(), (Strings { "param_value@0 3=-1" }));
}

TEST (ClapEditorToHost, AFullQueueDropsNewItemsAndKeepsTheOldOnesInOrder)
{
    InProcessPlugin p;
    p.editorIsOpen();

    // (Queued directly: the performer's own queue would fill first without processing.)
    for (uint32_t i = 0; i <= Plugin::Impl::editorToHostQueueCapacity; ++i)
        p.impl->queueForHost (Plugin::Impl::SendValue { 2, (i % 2 == 0) ? -1.0f : -2.0f });

    // A host list that takes everything and keeps only the values.
    struct Collector
    {
        // The list's context is the address of this object, so a Collector must not be copied or
        // moved while the list is in use. The cast to a value event holds because the queue was
        // filled with nothing but SendValue items.
        clap_output_events_t list { this, [] (const clap_output_events_t* l, const clap_event_header_t* e)
        {
            static_cast<Collector*> (l->ctx)->values.push_back (reinterpret_cast<const clap_event_param_value_t*> (e)->value);
            return true;
        } };
        std::vector<double> values;
    } collector;

    // The temporary InputEvents lives until the end of this full expression, so its list stays
    // valid during the call.
    Plugin::fromRecord (p.record)->paramsExtension.flush (p.record, clap_test::InputEvents().list(), &collector.list);
    // The loop above queues capacity + 1 items, so exactly one is lost.
    ASSERT_EQ (collector.values.size(), Plugin::Impl::editorToHostQueueCapacity);

    // The alternating values show which one was lost: had the oldest been dropped, index 0 would
    // hold -2, and a gap or a swap further on would break the pattern from there.
    for (size_t i = 0; i < collector.values.size(); ++i)
        ASSERT_EQ (collector.values[i], (i % 2 == 0) ? -1.0 : -2.0) << i;
}

TEST (ClapProcess, NotPlayableGivesTheErrorStatusAndKeepsTheQueue)
{
    InProcessPlugin p;
    p.editorIsOpen();
    p.activateAndStart();
    p.parameter (7).gestureStart();
    p.editorSets (7, 1.0f);
    p.parameter (7).gestureEnd();

    // Takes the patch away behind the adapter's back while it is active, with three items still
    // queued.
    p.impl->patch.unload();
    EXPECT_EQ (p.record->process (p.record, p.block.prepare (64)), CLAP_PROCESS_ERROR);
    // An error status must not consume the queue: a gesture whose begin was sent and whose end was
    // lost would stay open in the host.
    EXPECT_EQ (p.block.outEvents.size(), 0u);
    EXPECT_FALSE (p.record->start_processing (p.record));

    // A later activation makes it playable again; the items go out then.
    p.record->deactivate (p.record);
    p.activateAndStart();
    EXPECT_EQ (p.process(), (Strings { "gesture_begin@0 7", "param_value@0 7=1", "gesture_end@0 7" }));
}

TEST (ClapActivation, AFailedLoadKeepsTheUsersStateForTheNextActivation)
{
    InProcessPlugin p;
    auto& state = Plugin::fromRecord (p.record)->stateExtension;
    clap_test::InputStream in (std::string (R"({"parameters": [{"name": "kneeParam", "value": -5}], "values": {"k": 1}})"));
    ASSERT_TRUE (state.load (p.record, in.stream()));
    // Activating and deactivating once loads the patch with the user's state, so the failure below
    // hits an instance that was playable before.
    ASSERT_TRUE (p.record->activate (p.record, 48000, 32, 512));
    p.record->deactivate (p.record);

    // A load that fails after its preload (here: one that the patch refuses
    // for its block size) leaves the patch unplayable, with defaults...
    EXPECT_FALSE (p.impl->loadPatch (p.impl->manifestPath, { 48000, 0 }));
    EXPECT_FALSE (p.impl->isPlayable());

    // ...but a save meanwhile writes the user's state, and host values set
    // meanwhile become part of it.
    clap_test::InputEvents hostValues;
    hostValues.addParamValue (0, 2, -7.0);
    // Without a playable patch, flush still takes the -7 in, so the save that follows contains it.
    p.flush (hostValues);

    clap_test::OutputStream out;
    ASSERT_TRUE (state.save (p.record, out.stream()));
    // Searches for fragments, so this check does not depend on the order of the members; the exact
    // text is compared after the reactivation.
    EXPECT_NE (out.text().find (R"("kneeParam", "value": -5)"), std::string::npos) << out.text();
    EXPECT_NE (out.text().find (R"("inputGainParam", "value": -7)"), std::string::npos) << out.text();
    EXPECT_NE (out.text().find (R"("k": 1)"), std::string::npos) << out.text();

    ASSERT_TRUE (p.record->activate (p.record, 48000, 32, 512));
    EXPECT_EQ (p.parameter (3).currentValue.load(), -5.0f);
    EXPECT_EQ (p.parameter (2).currentValue.load(), -7.0f);

    clap_test::OutputStream after;
    ASSERT_TRUE (state.save (p.record, after.stream()));
    // Both sources are merged: -5 from the loaded state and -7 from the flush, with the stored
    // value "k" untouched. Parameters left at their defaults are not written.
    EXPECT_EQ (after.text(), R"({"parameters": [{"name": "inputGainParam", "value": -7}, {"name": "kneeParam", "value": -5}], "values": {"k": 1}})");
}

TEST (ClapActivation, ALatencyThatDiffersFromWhatTheHostReadIsToldOnce)
{
    // A host that answers latency.changed by activating again on the spot.
    clap_test::HostOptions reactivating;
    reactivating.reactivateOnLatencyChanged = true;
    InProcessPlugin p (reactivating);
    auto& latency = Plugin::fromRecord (p.record)->latencyExtension;

    // As if the host had read another latency (of an earlier patch).
    p.impl->latencyKnownToHost = 64;
    ASSERT_TRUE (p.host.activatePlugin (p.record, 48000, 32, 512));
    EXPECT_EQ (p.host.countCalls ("latency.changed"), 1u);
    // Trace: the host activates, sees latency.changed and activates again from inside it. By then
    // the known latency has to be 0 already, so the inner activation reports nothing and the
    // nesting ends at two.
    EXPECT_EQ (p.host.activations(), 2u);   // the host's own, and the one from inside changed
    EXPECT_EQ (latency.get (p.record), 0u);

    p.record->deactivate (p.record);
    // Nothing differs this time, so the count of changed calls stays at 1 and just one activation
    // is added.
    ASSERT_TRUE (p.host.activatePlugin (p.record, 48000, 32, 512));
    EXPECT_EQ (p.host.countCalls ("latency.changed"), 1u);
    EXPECT_EQ (p.host.activations(), 3u);
}

//==============================================================================
TEST (ClapDescriptor, FeatureAndURLFollowTheManifestAndTheEndpoints)
{
    auto endpoint = [] (orlo::EndpointType kind, choc::value::Type type)
    {
        orlo::EndpointDetails e;
        e.endpointType = kind;
        e.dataTypes.push_back (std::move (type));
        return e;
    };

    // The object type has the same member whatever its class name, so "MidiMessage" and "Note"
    // below differ in the name alone.
    auto midiType = [] (const char* className)
    {
        auto t = choc::value::Type::createObject (className);
        t.addObjectMember ("message", choc::value::Type::createInt32());
        return t;
    };

    auto midiIn = endpoint (orlo::EndpointType::event, midiType ("MidiMessage"));
    auto notMidi = endpoint (orlo::EndpointType::event, midiType ("Note"));
    auto stereo = endpoint (orlo::EndpointType::stream, choc::value::Type::createVector<float> (2));
    auto mono = endpoint (orlo::EndpointType::stream, choc::value::Type::createFloat32());
    auto gain = endpoint (orlo::EndpointType::event, choc::value::Type::createFloat32());

    orlo::PatchManifest effect, instrument;
    instrument.isInstrument = true;

    auto list = [] (std::initializer_list<orlo::EndpointDetails> endpoints)
    {
        orlo::EndpointDetailsList l;
        l.insert (l.end(), endpoints.begin(), endpoints.end());
        return l;
    };

    // Holds the manifest by reference, so both manifests must outlive the table; the endpoint
    // lists are copies.
    struct Case { const orlo::PatchManifest& manifest; orlo::EndpointDetailsList in, out; const char* feature; };
    // The instrument flag decides first, whatever the endpoints are. Otherwise a MIDI input with
    // no output at all gives a note effect; adding a mono stream output to the same input makes it
    // an audio effect, as does an input that is not MIDI.
    const Case cases[] =
    {
        { instrument, list ({}), list ({}), "instrument" },
        { instrument, list ({ stereo }), list ({ stereo }), "instrument" },
        { effect, list ({ midiIn }), list ({}), "note-effect" },
        { effect, list ({ midiIn }), list ({ mono }), "audio-effect" },
        { effect, list ({ notMidi, gain }), list ({}), "audio-effect" },
        { effect, list ({}), list ({}), "audio-effect" },
    };

    for (auto& c : cases)
    {
        auto d = toStoredDescriptor (c.manifest, c.in, c.out);
        EXPECT_STREQ (d.features[0], c.feature);
        EXPECT_EQ (d.features[1], nullptr);
    }

    // A URL that is not a string counts as none, so the number gives an empty text and no failure.
    effect.manifest = choc::value::createObject ({}, "URL", 42);
    EXPECT_EQ (toStoredDescriptor (effect, list ({}), list ({})).url, "");
    effect.manifest = choc::value::createObject ({}, "URL", "https://halvoren.example");
    EXPECT_EQ (toStoredDescriptor (effect, list ({}), list ({})).url, "https://halvoren.example");
}

//==============================================================================
TEST (ClapEventConversion, HostNotesBecomeValidMIDI)
{
    // The channel goes into the low four bits of the status: 0x90 with channel 2 gives 0x92.
    // Channels -1 and 16 both end up as channel 0. Keys are limited to 0 to 127, so 300 becomes
    // 0x7f. Velocity is scaled by 127 and cut, so 0.5 gives 63.5 and then 0x3f; 7.5 is limited to
    // 0x7f, and negative or NaN velocities give 0.
    struct Case { uint8_t status; int16_t channel, key; double velocity; std::array<uint8_t, 3> bytes; };

    for (auto& c : { Case { 0x90, 2, 60, 1.0, { 0x92, 0x3c, 0x7f } },
                     Case { 0x80, 0, 64, 0.5, { 0x80, 0x40, 0x3f } },
                     Case { 0x90, 15, 0, 0.0, { 0x9f, 0x00, 0x00 } },
                     Case { 0x90, -1, 60, 1.0, { 0x90, 0x3c, 0x7f } },       // wildcard channel
                     Case { 0x90, 16, -1, 1.0, { 0x90, 0x00, 0x7f } },
                     Case { 0x80, 3, 300, 7.5, { 0x83, 0x7f, 0x7f } },
                     Case { 0x90, 1, 61, -0.5, { 0x91, 0x3d, 0x00 } },
                     Case { 0x90, 1, 61, std::nan (""), { 0x91, 0x3d, 0x00 } } })
        EXPECT_EQ (noteToMIDI (c.status, c.channel, c.key, c.velocity), c.bytes)
            << int (c.status) << " " << c.channel << " " << c.key << " " << c.velocity;
}

TEST (ClapEventConversion, PatchMIDIBecomesWhatTheHostPrefers)
{
    auto both = CLAP_NOTE_DIALECT_MIDI | CLAP_NOTE_DIALECT_CLAP;

    // With both dialects on offer, raw MIDI wins, so the three bytes pass through unchanged.
    auto midi = toClapOutputEvent (5, both, { 0x90, 0x3c, 0x40 });
    EXPECT_EQ (midi.header.type, CLAP_EVENT_MIDI);
    EXPECT_EQ (midi.header.size, sizeof (clap_event_midi_t));
    EXPECT_EQ (midi.header.time, 5u);
    EXPECT_EQ (midi.midi.data[0], 0x90);

    // By MIDI convention a note-on with velocity 0 means note-off, so it has to leave as a CLAP
    // note-off.
    auto off = toClapOutputEvent (1, CLAP_NOTE_DIALECT_CLAP, { 0x90, 0x3c, 0x00 });
    EXPECT_EQ (off.header.type, CLAP_EVENT_NOTE_OFF);
    EXPECT_EQ (off.note.velocity, 0.0);
    EXPECT_EQ (off.note.note_id, -1);

    // 0x93 splits into note-on and channel 3, and velocity 0x7f divided by 127 gives exactly 1.0.
    auto on = toClapOutputEvent (2, CLAP_NOTE_DIALECT_CLAP, { 0x93, 0x40, 0x7f });
    EXPECT_EQ (on.header.type, CLAP_EVENT_NOTE_ON);
    EXPECT_EQ (on.header.size, sizeof (clap_event_note_t));
    EXPECT_EQ (on.note.channel, 3);
    EXPECT_EQ (on.note.key, 0x40);
    EXPECT_EQ (on.note.velocity, 1.0);

    // A controller message has no CLAP note event to become, so it goes out as MIDI although the
    // host named just the CLAP dialect. A host that names no dialect gets MIDI too.
    EXPECT_EQ (toClapOutputEvent (0, CLAP_NOTE_DIALECT_CLAP, { 0xb0, 7, 100 }).header.type, CLAP_EVENT_MIDI);
    EXPECT_EQ (toClapOutputEvent (0, 0, { 0x80, 1, 2 }).header.type, CLAP_EVENT_MIDI);
}

TEST (ClapEventConversion, TransportsBecomeTimelineValues)
{
    auto transport = [] (uint32_t flags)
    {
        clap_event_transport_t t {};
        t.flags = flags;
        return t;
    };

    auto t = transport (CLAP_TRANSPORT_HAS_BEATS_TIMELINE | CLAP_TRANSPORT_HAS_SECONDS_TIMELINE | CLAP_TRANSPORT_IS_PLAYING);
    // CLAP times are fixed point with 31 fraction bits, so 1 << 32 is 2 seconds, or 96000 frames
    // at 48 kHz. The beats position is flagged as well but is 0 here, so the result shows that
    // seconds are used when present.
    t.song_pos_seconds = 1LL << 32;
    auto r = convertTransport (t, 48000);
    EXPECT_EQ (r.transportStateFlags, 1);
    ASSERT_TRUE (r.hasPosition);
    EXPECT_EQ (r.frameIndex, 96000);

    t = transport (CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_BEATS_TIMELINE);
    t.tempo = 120;
    // 1 << 33 is 4 beats; at 120 beats per minute they last 2 seconds, which again gives frame
    // 96000. Without a seconds timeline, the position is worked out from beats and tempo.
    t.song_pos_beats = 1LL << 33;
    r = convertTransport (t, 48000);
    ASSERT_TRUE (r.hasPosition);
    EXPECT_EQ (r.frameIndex, 96000);
    EXPECT_EQ (r.quarterNote, 4.0);
    EXPECT_EQ (r.tempo, 120.0f);

    // Beats cannot be turned into frames without a tempo, so there is no position.
    t = transport (CLAP_TRANSPORT_HAS_BEATS_TIMELINE);
    EXPECT_FALSE (convertTransport (t, 48000).hasPosition);

    t = transport (CLAP_TRANSPORT_HAS_SECONDS_TIMELINE | CLAP_TRANSPORT_HAS_TIME_SIGNATURE | CLAP_TRANSPORT_IS_RECORDING);
    t.tsig_num = 6;
    t.tsig_denom = 8;
    t.bar_number = 3;
    r = convertTransport (t, 44100);
    // A 6/8 bar lasts 6 * 4 / 8 = 3 quarter notes, and bar 3, counted from zero, starts at 3 * 3 =
    // 9.
    EXPECT_EQ (r.barStartQuarterNote, 9.0);
    EXPECT_EQ (r.transportStateFlags, 2);
    EXPECT_EQ (r.timeSignature, (std::array<int32_t, 2> { 6, 8 }));

    // Unusable tempo and time signature count as none; the position stays defined.
    t = transport (CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_BEATS_TIMELINE | CLAP_TRANSPORT_HAS_TIME_SIGNATURE);
    // A tempo of 0 would mean a division by zero when beats are turned into seconds, and a
    // denominator of 0 the same for the bar length.
    t.tempo = 0;
    t.tsig_num = 4;
    t.tsig_denom = 0;
    r = convertTransport (t, 48000);
    EXPECT_FALSE (r.tempo.has_value());
    EXPECT_FALSE (r.timeSignature.has_value());
    EXPECT_FALSE (r.hasPosition);

    t = transport (CLAP_TRANSPORT_HAS_SECONDS_TIMELINE | CLAP_TRANSPORT_HAS_TEMPO);
    t.tempo = std::nan ("");
    // The largest time is about 2^32 seconds; multiplied by a rate of 1e300 it fits no 64-bit
    // frame index, so the position has to be given up before the conversion to an integer.
    t.song_pos_seconds = INT64_MAX;
    r = convertTransport (t, 1.0e300);
    EXPECT_FALSE (r.hasPosition);
    EXPECT_EQ (r.quarterNote, 0.0);
}

} // namespace
