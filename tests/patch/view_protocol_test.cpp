// The view message protocol on the embedded patch, as one table: a request
// sent by one view -> what it answers -> the messages the sender and another
// view receive -> its side effects. Then the requests that need more set-up:
// a "type" without a string dictionary, and a bounded run of random and
// mutated requests.

#include "patch_views_fixture.h"
#include "text_mutation.h"

#include <filesystem>
#include <fstream>
#include <random>

using namespace orlo::test;
using choc::value::Value;

namespace
{

// One patch with two views attached, so that each test can tell a reply to the sender from a
// broadcast. The counters record effects that no message shows: failed sends and gesture
// callbacks.
struct ViewProtocol  : public ::testing::Test
{
    ViewProtocol()
    {
        p.patch.handleSendFailure = [this] { ++sendFailures; };
        installGestureCounters();
    }

    void installGestureCounters()
    {
        // The callbacks belong to a parameter of the current renderer, so there is nothing to
        // attach them to without one. Only kneeParam gets them; the gesture row for "bypass"
        // relies on that parameter having none.
        if (p.patch.renderer != nullptr)
        {
            p.parameter ("kneeParam").gestureStart = [this] { ++gestureStarts; };
            p.parameter ("kneeParam").gestureEnd = [this] { ++gestureEnds; };
        }
    }

    // Returns what handleClientMessage answers, which says whether the request was accepted and
    // not whether its value arrived: a value that could not be sent still answers true and shows
    // up in sendFailures.
    bool send (RecordingView& from, const std::string& json)
    {
        return p.patch.handleClientMessage (from, choc::json::parse (json));
    }

    EmbeddedPatch p;
    // The views are built on p.patch, so they must be declared after p. They are then constructed
    // after it and destroyed before it.
    RecordingView sender { p.patch }, other { p.patch };
    int sendFailures = 0, gestureStarts = 0, gestureEnds = 0;
};

// A manifest file in a folder of its own under the temporary folder.
std::string writeDiskPatch (const std::string& folderName, const std::string& manifest)
{
    // The folder name keeps tests that write a manifest apart from each other. A folder left by an
    // earlier run is reused and its manifest overwritten.
    auto folder = std::filesystem::temp_directory_path() / ("pentamor-view-protocol-" + folderName);
    std::filesystem::create_directories (folder);
    auto file = folder / "patch.orlopatch";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // anyone is given the path.
    std::ofstream (file) << manifest;
    return file.string();
}

// An expected message: its type alone, or (starting with '{') the whole message.
void expectMessages (const RecordingView& view, const std::vector<std::string>& expected, const std::string& context)
{
    auto texts = view.texts();
    // The sizes must match before the loop indexes both lists. ASSERT leaves only this helper, so
    // the caller's table carries on with its next check after a mismatch.
    ASSERT_EQ (texts.size(), expected.size()) << context << "\n" << ::testing::PrintToString (texts);

    for (size_t i = 0; i < expected.size(); ++i)
    {
        // A whole message is compared as text, so member order, spacing and number format count: a
        // value sent as -3.0 is expected back as -3. Expecting the type alone suits messages whose
        // content is long or is checked elsewhere.
        if (expected[i].starts_with ("{"))
            EXPECT_EQ (texts[i], expected[i]) << context;
        else
            EXPECT_EQ (view.received[i]["type"].getString(), expected[i]) << context;
    }
}

std::vector<std::string> times (size_t n, const std::string& type)     { return std::vector<std::string> (n, type); }

// How many param_value messages a reset or a restored full state sends, one for each parameter
// whether or not its value changed. It has to follow the embedded patch when that gains or loses a
// parameter.
constexpr size_t numParameters = 7;

// The rows run in order on one patch and build on each other, so moving, adding or removing one
// can change what later rows expect. The failure count, for example, goes 0, 1, 2 and then 3
// across rows that are far apart.
TEST_F (ViewProtocol, EveryRequestAnswersSendsAndActs)
{
    using F = ViewProtocol;

    // The message lists are exact: an empty list means that the view must receive nothing, not
    // that its messages are ignored.
    struct Row
    {
        std::string request;
        bool result = true;
        // Null means that the request must not throw. When it is set, "result" is not looked at. A
        // member that is missing and one of the wrong type give different texts: no "id" at all
        // reports the string dictionary, while "id": 3 reports that the value is not a string.
        const char* error = nullptr;    // the text of the choc::value::Error it throws
        std::vector<std::string> toSender, toOther;
        // Runs after the messages have been delivered and compared, and sees the effects of all
        // the rows so far, not just of its own.
        std::function<void (F&)> check = {};
    };

    const std::string kneeIsMinus3 = R"({"type": "param_value", "message": {"endpointID": "kneeParam", "value": -3}})";

    // To trace the state: kneeParam goes to -3, -4.5 and -2, and bypass to 1, which is what the
    // req_full_state row reports. The restored state then sets kneeParam to -6 and, as it does not
    // mention bypass, puts that back to 0. The loading rows come last because they leave the patch
    // without a renderer, which the rows above them need.
    const Row rows[] = {
        // Values: every view, the sender too, receives the accepted value.
        { R"({"type": "send_value", "id": "kneeParam", "value": -3.0})", true, nullptr, { kneeIsMinus3 }, { kneeIsMinus3 },
          [] (F& f) { EXPECT_EQ (f.p.valueOf ("kneeParam"), -3.0f); EXPECT_EQ (f.sendFailures, 0); } },
        { R"({"type": "send_value", "id": "kneeParam", "value": -3})", true, nullptr, {}, {} },   // unchanged: nothing
        { R"({"type": "send_value", "id": "kneeParam", "value": "-4.5"})", true, nullptr,
          { R"({"type": "param_value", "message": {"endpointID": "kneeParam", "value": -4.5}})" },
          { R"({"type": "param_value", "message": {"endpointID": "kneeParam", "value": -4.5}})" } },
        { R"({"type": "send_value", "id": "bypass", "value": true, "rampFrames": 10, "timeout": -5})", true, nullptr,
          { R"({"type": "param_value", "message": {"endpointID": "bypass", "value": 1}})" },
          { R"({"type": "param_value", "message": {"endpointID": "bypass", "value": 1}})" } },
        { R"({"type": "send_value", "id": "kneeParam", "value": -2, "timeout": 2000000000})", true, nullptr,
          { "param_value" }, { "param_value" } },
        { R"({"type": "send_value", "id": "truePeakReset", "value": true})", true, nullptr, {}, {},
          [] (F& f) { EXPECT_EQ (f.sendFailures, 0); } },
        { R"({"type": "send_value", "id": "nowhere", "value": 1})", true, nullptr, {}, {},
          [] (F& f) { EXPECT_EQ (f.sendFailures, 1); } },
        { R"({"type": "send_value", "value": 1})", true, nullptr, {}, {},
          [] (F& f) { EXPECT_EQ (f.sendFailures, 2); } },

        // Gestures go to the parameter's callbacks; "id" must be a string.
        { R"({"type": "send_gesture_start", "id": "kneeParam"})", true, nullptr, {}, {},
          [] (F& f) { EXPECT_EQ (f.gestureStarts, 1); EXPECT_EQ (f.gestureEnds, 0); } },
        { R"({"type": "send_gesture_end", "id": "kneeParam"})", true, nullptr, {}, {},
          [] (F& f) { EXPECT_EQ (f.gestureEnds, 1); } },
        { R"({"type": "send_gesture_start", "id": "bypass"})", true, nullptr, {}, {} },   // no callback set
        { R"({"type": "send_gesture_start", "id": "nothing"})", true, nullptr, {}, {} },
        { R"({"type": "send_gesture_start", "id": 3})", true, "Value is not a string", {}, {} },
        { R"({"type": "send_gesture_end"})", true, "No string dictionary supplied", {}, {},
          [] (F& f) { EXPECT_EQ (f.gestureEnds, 1); } },

        // Status and parameter values on request.
        { R"({"type": "req_status"})", true, nullptr, { "status" }, { "status" } },
        { R"({"type": "req_param_value", "id": "kneeParam"})", true, nullptr,
          { R"({"type": "param_value", "message": {"endpointID": "kneeParam", "value": -2}})" },
          { R"({"type": "param_value", "message": {"endpointID": "kneeParam", "value": -2}})" } },
        { R"({"type": "req_param_value", "id": "nothing"})", true, nullptr, {}, {} },
        { R"({"type": "req_param_value", "id": ""})", true, nullptr, {}, {} },
        { R"({"type": "req_param_value", "id": 3})", true, "Value is not a string", {}, {} },
        { R"({"type": "req_param_value"})", true, "No string dictionary supplied", {}, {} },

        // Stored values.
        { R"({"type": "req_state_value", "key": "k"})", true, nullptr,
          { R"({"type": "state_key_value", "message": {"key": "k", "value": null}})" },
          { R"({"type": "state_key_value", "message": {"key": "k", "value": null}})" } },
        { R"({"type": "send_state_value", "key": "k", "value": [1, "a"]})", true, nullptr,
          { R"({"type": "state_key_value", "message": {"key": "k", "value": [1, "a"]}})" },
          { R"({"type": "state_key_value", "message": {"key": "k", "value": [1, "a"]}})" } },
        { R"({"type": "send_state_value", "key": "k", "value": [1, "a"]})", true, nullptr, {}, {} },
        { R"({"type": "send_state_value", "key": "absent"})", true, nullptr, {}, {},
          [] (F& f) { EXPECT_EQ (f.p.patch.storedStateValues.count ("absent"), 0u); } },
        { R"({"type": "req_state_value", "key": ""})", true, nullptr, {}, {} },
        { R"({"type": "req_state_value", "key": 5})", true, nullptr, {}, {} },   // a key that is no string is ""
        { R"({"type": "req_full_state", "replyType": "fullState"})", true, nullptr,
          { R"({"type": "fullState", "message": {"parameters": [{"name": "kneeParam", "value": -2}, )"
            R"({"name": "bypass", "value": 1}], "values": {"k": [1, "a"]}}})" }, {} },
        { R"({"type": "req_full_state"})", true, nullptr, {}, {} },
        { R"({"type": "send_full_state", "value": 5})", true, nullptr, {}, {},
          [] (F& f) { EXPECT_EQ (f.p.valueOf ("kneeParam"), -2.0f); EXPECT_EQ (f.p.patch.storedStateValues.size(), 1u); } },
        { R"({"type": "send_full_state", "value": {"parameters": [{"name": "kneeParam", "value": -6}], "values": {"j": 1}}})", true, nullptr,
          [] { auto m = std::vector<std::string> { R"({"type": "state_key_value", "message": {"key": "j", "value": 1}})",
                                                   R"({"type": "state_key_value", "message": {"key": "k", "value": null}})" };
               // The order is part of the expectation: first the restored key "j", then the old
               // key "k" announced as null because the new state lacks it, then the parameters.
               // The list is built by a lambda called on the spot, since a braced list cannot hold
               // a repeated run.
               auto v = times (numParameters, "param_value"); m.insert (m.end(), v.begin(), v.end()); return m; }(),
          [] { auto m = std::vector<std::string> { "state_key_value", "state_key_value" };
               // The same sequence for the other view, by type alone; the sender's list above
               // already pins the contents of the stored values.
               auto v = times (numParameters, "param_value"); m.insert (m.end(), v.begin(), v.end()); return m; }(),
          [] (F& f) { EXPECT_EQ (f.p.valueOf ("kneeParam"), -6.0f); EXPECT_EQ (f.p.valueOf ("bypass"), 0.0f); } },
        { R"({"type": "clear_all_state_values"})", true, nullptr,
          { R"({"type": "state_key_value", "message": {"key": "j", "value": null}})" }, { "state_key_value" },
          [] (F& f) { EXPECT_TRUE (f.p.patch.storedStateValues.empty()); } },

        // Reset: every parameter back to its initial value, each announced.
        { R"({"type": "req_reset"})", true, nullptr, times (numParameters, "param_value"), times (numParameters, "param_value"),
          [] (F& f) { EXPECT_EQ (f.p.valueOf ("kneeParam"), 0.0f); } },

        // CPU reports: the interval is stored modulo 2^32.
        { R"({"type": "set_cpu_info_rate", "framesPerCallback": 4410})", true, nullptr, {}, {},
          [] (F& f) { EXPECT_EQ (f.p.patch.clientEventQueue->framesPerCallback.load(), 4410u); } },
        { R"({"type": "set_cpu_info_rate", "framesPerCallback": 4294967301})", true, nullptr, {}, {},
          [] (F& f) { EXPECT_EQ (f.p.patch.clientEventQueue->framesPerCallback.load(), 5u); } },
        { R"({"type": "set_cpu_info_rate", "framesPerCallback": 0})", true, nullptr, {}, {},
          [] (F& f) { EXPECT_EQ (f.p.patch.clientEventQueue->framesPerCallback.load(), 0u); } },
        { R"({"type": "set_cpu_info_rate"})", true, nullptr, {}, {},
          [] (F& f) { EXPECT_EQ (f.p.patch.clientEventQueue->framesPerCallback.load(), 0u); } },

        // Listeners: added for audio and event endpoints, never reported.
        { R"({"type": "add_endpoint_listener", "endpoint": "out", "replyType": "levels", "granularity": 64})", true, nullptr, {}, {},
          [] (F& f) { EXPECT_EQ (f.p.patch.renderer->endpointListeners.audioDataListeners.at ("out")->levelMonitors.size(), 1u); } },
        { R"({"type": "add_endpoint_listener", "endpoint": "truePeakEvent", "replyType": "peaks"})", true, nullptr, {}, {},
          [] (F& f) { EXPECT_EQ (f.p.patch.renderer->endpointListeners.eventMonitors.size(), 1u); } },
        { R"({"type": "add_endpoint_listener", "endpoint": "bypass", "replyType": "bypass"})", true, nullptr, {}, {},
          [] (F& f) { EXPECT_EQ (f.p.patch.renderer->endpointListeners.eventMonitors.size(), 1u); } },   // a value endpoint
        { R"({"type": "add_endpoint_listener", "endpoint": "nothing", "replyType": "x"})", true, nullptr, {}, {} },
        { R"({"type": "remove_endpoint_listener", "endpoint": "out", "replyType": "other"})", true, nullptr, {}, {},
          [] (F& f) { EXPECT_EQ (f.p.patch.renderer->endpointListeners.audioDataListeners.at ("out")->levelMonitors.size(), 1u); } },
        { R"({"type": "remove_endpoint_listener", "endpoint": "out", "replyType": "levels"})", true, nullptr, {}, {},
          [] (F& f) { EXPECT_TRUE (f.p.patch.renderer->endpointListeners.audioDataListeners.at ("out")->levelMonitors.empty()); } },

        // Malformed and unknown requests answer false and do nothing.
        { R"([{"type": "req_status"}])", false, nullptr, {}, {} },
        { R"({"typ": "req_status"})", false, nullptr, {}, {} },
        { R"({"type": 1})", false, nullptr, {}, {} },
        { R"({"type": null})", false, nullptr, {}, {} },
        { R"({"type": ["req_status"]})", false, nullptr, {}, {} },
        { R"({"type": "REQ_STATUS"})", false, nullptr, {}, {} },
        { R"({"type": "req_status "})", false, nullptr, {}, {} },
        { R"({"type": "ping"})", false, nullptr, {}, {} },
        { R"({"type": "req_session_status"})", false, nullptr, {}, {} },
        { R"({})", false, nullptr, {}, {} },

        // Loading: a file that cannot be read fails with an error status; an
        // empty file name and "unload" unload.
        { R"({"type": "load_patch", "file": "/nowhere/missing.orlopatch"})", false, nullptr, {}, {},
          [] (F& f) { EXPECT_EQ (f.p.patch.renderer, nullptr); } },
        { R"({"type": "unload"})", true, nullptr, {}, {}, [] (F& f) { EXPECT_EQ (f.p.patch.renderer, nullptr); } },
        { R"({"type": "req_status"})", true, nullptr, {}, {} },                       // never without a renderer
        { R"({"type": "send_value", "id": "kneeParam", "value": -1})", true, nullptr, {}, {},
          [] (F& f) { EXPECT_EQ (f.sendFailures, 3); } },                            // no patch: one failure
        { R"({"type": "req_param_value", "id": "kneeParam"})", true, nullptr, {}, {} },
        { R"({"type": "req_reset"})", true, nullptr, {}, {} },
        { R"({"type": "add_endpoint_listener", "endpoint": "out", "replyType": "levels"})", true, nullptr, {}, {} },
        { R"({"type": "load_patch", "file": ""})", true, nullptr, {}, {} },
    };

    for (auto& row : rows)
    {
        // Flushes whatever the row before or the set-up left waiting and then empties both
        // records, so that only messages caused by this row are counted.
        p.deliver();
        sender.received.clear();
        other.received.clear();

        auto request = choc::json::parse (row.request);

        if (row.error != nullptr)
        {
            // Only the value library's error is caught. Any other exception leaves the loop and
            // fails the whole test, and the rows after it do not run.
            try
            {
                p.patch.handleClientMessage (sender, request);
                ADD_FAILURE() << row.request << " did not throw";
            }
            catch (const choc::value::Error& e)
            {
                EXPECT_STREQ (e.what(), row.error) << row.request;
            }
        }
        else
        {
            EXPECT_EQ (p.patch.handleClientMessage (sender, request), row.result) << row.request;
        }

        // Messages that wait for the message loop need this turn before the records are complete.
        // It is done for throwing rows too, which must have sent nothing before they threw.
        p.deliver();
        expectMessages (sender, row.toSender, "sender: " + row.request);
        expectMessages (other, row.toOther, "other view: " + row.request);

        if (row.check)
            row.check (*this);
    }
}

// A view may ask for any timeout; the message thread waits at most the bound
// for room in a full performer queue (here it would otherwise wait 23 days).
TEST_F (ViewProtocol, ASendValueTimeoutIsBounded)
{
    auto& knee = p.parameter ("kneeParam");
    float v = 0;

    // Fills the performer queue: nothing renders meanwhile, so accepted values stay in it until
    // setValue returns false. The value alternates, -1, -2, -1 and so on, because setting a
    // parameter to the value it already holds may be skipped and would then take up no room.
    while (knee.setValue (v = (v == -1.0f ? -2.0f : -1.0f), true, -1, 0))
    {}

    // Returning from this call at all is the main check. The request still answers true, and the
    // lost value is reported through handleSendFailure once.
    EXPECT_TRUE (send (sender, R"({"type": "send_value", "id": "kneeParam", "value": -9, "timeout": 2000000000})"));
    EXPECT_EQ (sendFailures, 1);

    p.render();   // the queue drains: values go through again
    // The count is still 1 because this value found room, so a full queue is a passing state and
    // not a lasting one.
    EXPECT_TRUE (send (sender, R"({"type": "send_value", "id": "kneeParam", "value": -10})"));
    EXPECT_EQ (sendFailures, 1);
}

TEST_F (ViewProtocol, TheStatusMessageDescribesTheInstalledRenderer)
{
    ASSERT_TRUE (send (sender, R"({"type": "req_status"})"));
    // The status is already in the record without a deliver() call. It is read from the view that
    // did not ask, which shows that the answer goes to every view.
    ASSERT_EQ (other.received.size(), 1u);

    auto status = other.received[0]["message"];
    EXPECT_EQ (status["error"].getString(), "");
    EXPECT_EQ (status["host"].getString(), "CLAP");
    EXPECT_EQ (status["sampleRate"].getFloat64(), 44100.0);
    EXPECT_EQ (status["manifest"]["name"].getString(), p.patch.renderer->manifest.name);
    // Comparing the JSON text covers the whole nested tree at once, including the order of its
    // members.
    EXPECT_EQ (choc::json::toString (status["details"]), choc::json::toString (p.patch.renderer->programDetails));
}

TEST_F (ViewProtocol, ATypeWithoutAStringDictionaryThrows)
{
    auto request = choc::json::parse (R"({"type": "req_status"})");
    // Shares the type and the raw data of "request", which must therefore outlive it. Strings in
    // such a value are stored as handles into a dictionary, so the member "type" can still be
    // found, but its text cannot be looked up.
    choc::value::ValueView withoutDictionary (request.getType(), request.getRawData(), nullptr);

    try
    {
        p.patch.handleClientMessage (sender, withoutDictionary);
        ADD_FAILURE() << "did not throw";
    }
    catch (const choc::value::Error& e)
    {
        EXPECT_STREQ (e.what(), "No string dictionary supplied");
    }

    // The error comes before any reply, so a request that cannot be read leaves no trace in the
    // view.
    EXPECT_TRUE (sender.received.empty());
}

TEST_F (ViewProtocol, ALoadRequestedByAViewBuildsOnABuildThreadAndInstallsLater)
{
    // A minimal manifest: it names no program file and is still expected to install as a playable
    // patch.
    auto manifest = writeDiskPatch ("disk", R"({"OrloVersion": 1, "ID": "com.test.disk", "name": "Disk", "version": "1.0"})");
    auto before = p.patch.renderer;

    // True here means only that the load was accepted. Its outcome shows later, in the renderer
    // and in the status message.
    EXPECT_TRUE (send (sender, R"({"type": "load_patch", "file": ")" + manifest + R"("})"));
    EXPECT_EQ (p.patch.renderer, before);   // not yet
    // The null test matters because a change of renderer may pass through a moment with none
    // installed, and that must not end the wait early.
    ASSERT_TRUE (p.pumpUntil ([&] { return p.patch.renderer != before && p.patch.renderer != nullptr; }));
    EXPECT_TRUE (p.patch.isPlayable());
    // The status may arrive in a later turn of the loop than the new renderer, so it gets a wait
    // of its own.
    ASSERT_TRUE (p.pumpUntil ([&] { return ! sender.contentsOf ("status").empty(); }));
    EXPECT_EQ (other.contentsOf ("status").size(), 1u);
}

TEST_F (ViewProtocol, AMessageForAViewThatHasGoneIsDropped)
{
    auto gone = std::make_unique<RecordingView> (p.patch);
    // After reset() this reference names a destroyed view. It serves only to identify that view,
    // so sendMessageToView must not read anything through it before it knows that the view is
    // still attached.
    auto& goneView = *gone;
    // Registers a listener first, so that the renderer holds an entry for the view at the time it
    // goes away.
    ASSERT_TRUE (send (goneView, R"({"type": "add_endpoint_listener", "endpoint": "out", "replyType": "levels", "granularity": 64})"));
    gone.reset();

    // Neither the reply to a request it made nor a listener's data reaches it.
    p.patch.sendMessageToView (goneView, "x", Value (1));
    // Rendering produces the audio that would have set off the level listener if it were still
    // registered.
    p.renderAndDeliver();
    // The entry for "out" itself stays, as at() would throw without it; only the view's monitor in
    // it is gone.
    EXPECT_TRUE (p.patch.renderer->endpointListeners.audioDataListeners.at ("out")->levelMonitors.empty());
    // The two views of the fixture are what remains.
    EXPECT_EQ (p.patch.views.size(), 2u);
}

// Random and mutated requests: handleClientMessage answers or throws the
// value library's error, never anything else, and the patch stays usable.
TEST_F (ViewProtocol, RandomAndMutatedRequestsNeverBreakThePatch)
{
    // Valid requests to start from. Loading and unloading are left out because the checks at the
    // end need the patch still installed.
    const std::string seeds[] = {
        R"({"type": "send_value", "id": "kneeParam", "value": -3.5, "rampFrames": 100, "timeout": 1})",
        R"({"type": "send_gesture_start", "id": "kneeParam"})",
        R"({"type": "req_param_value", "id": "inputGainParam"})",
        R"({"type": "send_state_value", "key": "k", "value": {"a": [1, 2, "x"]}})",
        R"({"type": "req_full_state", "replyType": "state"})",
        R"({"type": "send_full_state", "value": {"parameters": [{"name": "bypass", "value": 1}], "values": {"z": 2}}})",
        R"({"type": "add_endpoint_listener", "endpoint": "out", "replyType": "lv", "granularity": 100, "fullAudioData": true})",
        R"({"type": "remove_endpoint_listener", "endpoint": "out", "replyType": "lv"})",
        R"({"type": "set_cpu_info_rate", "framesPerCallback": 1024})",
        R"({"type": "req_state_value", "key": "k"})",
        R"({"type": "clear_all_state_values"})",
        R"({"type": "req_reset"})",
        R"({"type": "req_status"})",
    };
    // Mostly characters that carry meaning in JSON, so that a change tends to alter nesting, types
    // or numbers instead of just the spelling of a name.
    const char interesting[] = { '{', '}', '[', ']', '"', ',', ':', '-', '.', 'e', '0', '9', ' ', 'n', 't', '_' };

    // The fixed seed makes the sequence of requests repeat from run to run; how far a run gets
    // along it depends on the deadline.
    std::mt19937 random (71219);
    // Keeps the test short on slow or instrumented builds, where 20000 rounds could take far
    // longer.
    auto deadline = std::chrono::steady_clock::now() + 3s;
    int handled = 0;

    for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < deadline; ++i)
    {
        auto text = mutateCharacters (seeds[random() % std::size (seeds)], random, 4, interesting);

        Value request;

        // A text that is no longer JSON cannot become a request, so it is skipped without
        // counting.
        try { request = choc::json::parse (text); }
        catch (const choc::json::ParseError&) { continue; }

        try
        {
            // Both operands are views of the same type, so the conditional yields a reference to
            // one of them and copies nothing.
            p.patch.handleClientMessage (random() % 2 ? sender : other, request);
            // Reached only when the call returns, whether with true or false; requests that threw
            // are not counted.
            ++handled;
        }
        catch (const choc::value::Error&) {}
        catch (const std::exception& e)  { ADD_FAILURE() << e.what() << " for " << text; }

        // Lets the performer queue drain and keeps the records from growing through thousands of
        // requests. A text that failed to parse has already moved on to the next round, so now and
        // then this turn is skipped.
        if (i % 50 == 0)
        {
            p.renderAndDeliver();
            sender.received.clear();
            other.received.clear();
        }
    }

    // Guards against a run that proves nothing, for example because nearly every mutated text
    // failed to parse.
    EXPECT_GT (handled, 100);
    ASSERT_TRUE (p.patch.isPlayable());
    // Whatever value the random requests left behind, an ordinary change must still get through
    // and be readable afterwards.
    EXPECT_TRUE (send (sender, R"({"type": "send_value", "id": "kneeParam", "value": -7})"));
    p.renderAndDeliver();
    EXPECT_EQ (p.valueOf ("kneeParam"), -7.0f);
    // The state that has built up, including stored values of odd shapes, must survive being
    // written as text, parsed and accepted again.
    EXPECT_TRUE (p.patch.setFullStoredState (choc::json::parse (stateText (p.patch.getFullStoredState()))));
}

} // namespace
