// Stored state on the embedded patch: the saved object and its JSON text,
// exact round trips, what a restore does with every kind of entry, the
// "state_key_value" notifications, and a bounded run of random and mutated
// states.

#include "patch_views_fixture.h"
#include "text_mutation.h"

#include <random>
#include <set>

using namespace orlo::test;
using choc::value::Value;

namespace
{

struct StoredState  : public ::testing::Test
{
    EmbeddedPatch p;
    RecordingView view { p.patch };

    std::string savedText()     { return stateText (p.patch.getFullStoredState()); }

    std::set<std::string> storedKeys()
    {
        std::set<std::string> keys;

        for (auto& [k, v] : p.patch.storedStateValues)
            keys.insert (k);

        return keys;
    }
};

TEST_F (StoredState, TheSavedObjectListsOnlyChangedParametersAndEveryStoredValue)
{
    ASSERT_TRUE (p.patch.isPlayable());
    EXPECT_EQ (savedText(), R"({"parameters": [], "values": {}})");

    p.parameter ("kneeParam").setValue (-6.0f, false, -1, 0);
    EXPECT_EQ (savedText(), R"({"parameters": [{"name": "kneeParam", "value": -6}], "values": {}})");

    p.parameter ("bypass").setValue (1.0f, false, -1, 0);
    p.parameter ("oversampling").setValue (64.0f, false, -1, 0);
    EXPECT_EQ (savedText(), R"({"parameters": [{"name": "kneeParam", "value": -6}, )"
                            R"({"name": "oversampling", "value": 64}, {"name": "bypass", "value": 1}], "values": {}})");

    p.parameter ("kneeParam").setValue (0.0f, false, -1, 0);
    p.parameter ("bypass").setValue (0.0f, false, -1, 0);
    p.parameter ("oversampling").setValue (8.0f, false, -1, 0);
    EXPECT_EQ (savedText(), R"({"parameters": [], "values": {}})");

    // A float32 is written as the double it widens to, shortest form.
    p.patch.setStoredStateValue ("k", Value (-6.1f));
    EXPECT_EQ (savedText(), R"({"parameters": [], "values": {"k": -6.099999904632568}})");

    // Without a renderer there are no parameters to list.
    p.patch.unload();
    EXPECT_EQ (savedText(), R"({"parameters": [], "values": {"k": -6.099999904632568}})");
}

TEST_F (StoredState, RoundTripsExactlyThroughItsTextOntoAFreshPatch)
{
    p.parameter ("kneeParam").setValue (-6.1f, false, -1, 0);
    p.parameter ("inputGainParam").setValue (3.5f, false, -1, 0);
    p.parameter ("outputGainParam").setValue (-23.9f, false, -1, 0);
    p.parameter ("oversampling").setValue (256.0f, false, -1, 0);
    p.parameter ("diff").setValue (1.0f, false, -1, 0);

    auto values = choc::json::parse (R"({
        "text": "caf\u00e9 \"quoted\" \\ \ud83d\ude00",
        "big": 9223372036854775806, "negative": -6, "zero": 0, "fraction": 0.1, "tiny": 5e-324,
        "flag": false, "nothing": [], "nested": {"a": [1, "two", {"three": 3.5}], "b": {}}})");

    for (uint32_t i = 0; i < values.size(); ++i)
    {
        auto member = values.getObjectMemberAt (i);
        p.patch.setStoredStateValue (std::string (member.name), member.value);
    }

    // Strings that a view may send and that a careless writer would make unreadable.
    p.patch.setStoredStateValue ("encoded NUL", Value ("a\xc0\x80" "b"));
    p.patch.setStoredStateValue ("surrogate", Value ("\xed\xa0\x80"));
    p.patch.setStoredStateValue ("\xed\xa0\x80 key", Value (1));

    auto saved = savedText();

    EmbeddedPatch fresh;
    ASSERT_TRUE (fresh.patch.setFullStoredState (choc::json::parse (saved)));
    auto restored = choc::json::parse (stateText (fresh.patch.getFullStoredState()));
    auto original = choc::json::parse (saved);
    EXPECT_EQ (choc::json::toString (restored["parameters"]), choc::json::toString (original["parameters"]));
    EXPECT_EQ (restored["values"].size(), original["values"].size());

    for (auto& param : p.patch.renderer->parameterList)
        EXPECT_EQ (fresh.valueOf (param->properties.endpointID), param->currentValue.load()) << param->properties.endpointID;

    ASSERT_EQ (fresh.patch.storedStateValues.size(), p.patch.storedStateValues.size());

    for (auto& [key, value] : p.patch.storedStateValues)
        EXPECT_EQ (choc::json::toString (fresh.patch.storedStateValues.at (key)), choc::json::toString (value)) << key;

    EXPECT_EQ (fresh.patch.storedStateValues.at ("encoded NUL").getString(), "a\xc0\x80" "b");
}

// An empty key can be stored, but "" cannot be a member name of the saved
// text (a reader refuses it, and the whole state would be lost): it is not saved.
TEST_F (StoredState, AStateWithAnEmptyKeyStillLoads)
{
    p.patch.setStoredStateValue ("", Value (1));
    p.patch.setStoredStateValue ("kept", Value (2));
    EXPECT_EQ (p.patch.storedStateValues.size(), 2u);
    EXPECT_EQ (view.contentsOf ("state_key_value"), (std::vector<std::string> { R"({"key": "kept", "value": 2})" }));

    auto saved = savedText();
    EXPECT_EQ (saved, R"({"parameters": [], "values": {"kept": 2}})");
    EXPECT_NO_THROW (choc::json::parse (saved));
}

TEST_F (StoredState, RestoringSetsEveryParameterAndReplacesTheStoredValues)
{
    struct Case
    {
        const char* state;
        float knee;
        std::set<std::string> keysAfter;
        std::vector<std::string> announced;   // "state_key_value" contents, in any order
    };

    const Case cases[] = {
        // An int64 is a number; every other parameter goes to its default;
        // every stored value goes, each announced with a void value.
        { R"({"parameters": [{"name": "kneeParam", "value": -6}]})",
          -6.0f, {}, { R"({"key": "a", "value": null})", R"({"key": "b", "value": null})" } },
        // A string is no number: the entry is skipped, the parameter defaults.
        { R"({"parameters": [{"name": "kneeParam", "value": "-6"}], "values": {"a": 1, "b": "x"}})",
          0.0f, { "a", "b" }, {} },
        // Later entries replace earlier ones; malformed entries and unknown names are skipped.
        { R"({"parameters": [{"name": "kneeParam", "value": -3}, {"name": "kneeParam", "value": -5},
                             {"value": -2}, 7, [], {"name": "", "value": -1}, {"name": 3, "value": -1},
                             {"name": "nothing", "value": 1}],
              "values": {"a": 1, "c": [1, 2]}})",
          -5.0f, { "a", "c" }, { R"({"key": "b", "value": null})", R"({"key": "c", "value": [1, 2]})" } },
        // "parameters" not an array and "values" not an object: defaults, nothing stored.
        { R"({"parameters": {"name": "kneeParam", "value": -6}, "values": [1]})",
          0.0f, {}, { R"({"key": "a", "value": null})", R"({"key": "b", "value": null})" } },
        // Out of range: clamped as any other value.
        { R"({"parameters": [{"name": "kneeParam", "value": -1e9}], "values": {"a": 1, "b": "y"}})",
          -16.0f, { "a", "b" }, { R"({"key": "b", "value": "y"})" } },
        { R"({})", 0.0f, {}, { R"({"key": "a", "value": null})", R"({"key": "b", "value": null})" } },
    };

    for (auto& c : cases)
    {
        p.parameter ("kneeParam").setValue (-2.0f, false, -1, 0);
        p.parameter ("oversampling").setValue (32.0f, false, -1, 0);
        p.patch.clearAllStoredStateValues();
        p.patch.setStoredStateValue ("a", Value (static_cast<int64_t> (1)));
        p.patch.setStoredStateValue ("b", Value ("x"));
        p.renderAndDeliver();
        view.received.clear();

        EXPECT_TRUE (p.patch.setFullStoredState (choc::json::parse (c.state).getView())) << c.state;
        EXPECT_EQ (p.valueOf ("kneeParam"), c.knee) << c.state;
        EXPECT_EQ (p.valueOf ("oversampling"), 8.0f) << c.state;
        EXPECT_EQ (storedKeys(), c.keysAfter) << c.state;

        auto state = choc::json::parse (c.state);

        if (state["values"].isObject())
        {
            for (auto& key : c.keysAfter)
                EXPECT_EQ (choc::json::toString (p.patch.storedStateValues.at (key)),
                           choc::json::toString (state["values"][key])) << key;
        }

        auto announced = view.contentsOf ("state_key_value");
        EXPECT_EQ (std::multiset<std::string> (announced.begin(), announced.end()),
                   std::multiset<std::string> (c.announced.begin(), c.announced.end())) << c.state;

        // Every parameter was set with force: each one is re-announced.
        p.renderAndDeliver();
        EXPECT_EQ (view.contentsOf ("param_value").size(), p.patch.renderer->parameterList.size()) << c.state;
    }
}

TEST_F (StoredState, AStateThatIsNotAnObjectIsRefusedAndChangesNothing)
{
    p.parameter ("kneeParam").setValue (-4.0f, false, -1, 0);
    p.patch.setStoredStateValue ("a", Value (1));
    p.renderAndDeliver();
    view.received.clear();

    for (auto text : { "5", "\"text\"", "[]", "[{\"parameters\": []}]", "null", "true" })
    {
        auto state = choc::json::parseValue (text);
        EXPECT_FALSE (p.patch.setFullStoredState (state)) << text;
    }

    EXPECT_FALSE (p.patch.setFullStoredState (Value()));
    p.renderAndDeliver();
    EXPECT_EQ (p.valueOf ("kneeParam"), -4.0f);
    EXPECT_EQ (storedKeys(), (std::set<std::string> { "a" }));
    EXPECT_TRUE (view.received.empty());
}

TEST_F (StoredState, OnlyRealChangesOfStoredValuesAreAnnounced)
{
    auto state = choc::json::parse (R"({"values": {"a": 1}})");
    p.patch.setFullStoredState (state);
    p.patch.setFullStoredState (state);
    EXPECT_EQ (view.contentsOf ("state_key_value"), (std::vector<std::string> { R"({"key": "a", "value": 1})" }));

    view.received.clear();
    p.patch.setStoredStateValue ("absent", Value());               // removing what is not there
    p.patch.setStoredStateValue ("a", Value (static_cast<int64_t> (1)));   // the same type and bytes
    EXPECT_TRUE (view.received.empty());

    p.patch.setStoredStateValue ("a", Value (1));                  // int32 now: another type
    p.patch.setStoredStateValue ("b", Value (2.5));
    p.patch.setStoredStateValue ("c", Value ("three"));
    view.received.clear();

    p.patch.clearAllStoredStateValues();
    auto announced = view.contentsOf ("state_key_value");
    EXPECT_EQ (std::set<std::string> (announced.begin(), announced.end()),
               (std::set<std::string> { R"({"key": "a", "value": null})", R"({"key": "b", "value": null})",
                                        R"({"key": "c", "value": null})" }));
    EXPECT_EQ (announced.size(), 3u);
    EXPECT_TRUE (p.patch.storedStateValues.empty());
}

// What the patch keeps always saves as a state that the plug-in loads again:
// a value that would take the saved text beyond what a state may hold is not
// stored, and a state holding such values is refused whole.
TEST_F (StoredState, ValuesBeyondWhatAStateMayHoldAreNotKept)
{
    constexpr size_t bound = orlo::Patch::maxStateTextSize;
    p.patch.setStoredStateValue ("small", Value (1));
    view.received.clear();

    p.patch.setStoredStateValue ("huge", Value (std::string (bound, 'x')));
    EXPECT_EQ (storedKeys(), (std::set<std::string> { "small" }));
    EXPECT_TRUE (view.contentsOf ("state_key_value").empty());

    auto tooMuch = choc::json::create ("parameters", choc::value::createEmptyArray(),
                                       "values", choc::json::create ("a", std::string (bound / 2, 'a'),
                                                                     "b", std::string (bound / 2, 'b')));
    EXPECT_FALSE (p.patch.setFullStoredState (tooMuch));
    EXPECT_EQ (storedKeys(), (std::set<std::string> { "small" }));

    // Many values together count as much as one large one.
    p.patch.setStoredStateValue ("half", Value (std::string (bound / 2, 'h')));
    p.patch.setStoredStateValue ("other half", Value (std::string (bound / 2, 'o')));
    EXPECT_EQ (storedKeys(), (std::set<std::string> { "half", "small" }));

    // Replacing or removing a value gives its room back.
    p.patch.setStoredStateValue ("half", Value (1));
    p.patch.setStoredStateValue ("other half", Value (std::string (bound / 2, 'o')));
    EXPECT_EQ (storedKeys(), (std::set<std::string> { "half", "other half", "small" }));
    p.patch.clearAllStoredStateValues();

    auto largest = std::string (bound - (1u << 20), 'l');
    p.patch.setStoredStateValue ("largest", Value (largest));
    EXPECT_EQ (storedKeys(), (std::set<std::string> { "largest" }));
    EXPECT_LE (savedText().size(), bound);
}

// Random and mutated states: a restore never throws, answers true exactly for
// objects, and leaves a state that saves, reads back and restores to itself.
TEST_F (StoredState, RandomAndMutatedStatesAlwaysLeaveALoadableState)
{
    const std::string seeds[] = {
        R"({"parameters": [{"name": "kneeParam", "value": -6.5}, {"name": "bypass", "value": 1}], "values": {"k": "v", "n": [1, 2]}})",
        R"({"parameters": [{"name": "oversampling", "value": 256}, {"name": "inputGainParam", "value": "x"}], "values": {"a": {"b": {}}}})",
        R"({"values": {"x": true, "y": null, "z": 1e300}, "parameters": []})",
    };
    const char interesting[] = { '{', '}', '[', ']', '"', ',', ':', '-', '.', 'e', '0', '9', ' ', 'n', 't', '\\' };

    std::mt19937 random (51219);
    auto deadline = std::chrono::steady_clock::now() + 3s;
    int restored = 0;

    for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < deadline; ++i)
    {
        auto text = mutateCharacters (seeds[random() % std::size (seeds)], random, 5, interesting);

        Value state;

        try { state = choc::json::parse (text); }
        catch (const choc::json::ParseError&) { continue; }

        bool accepted = false;
        ASSERT_NO_THROW (accepted = p.patch.setFullStoredState (state)) << text;
        EXPECT_EQ (accepted, state.isObject()) << text;

        if (! accepted)
            continue;

        ++restored;
        auto saved = savedText();
        Value reread;
        ASSERT_NO_THROW (reread = choc::json::parse (saved)) << saved;
        ASSERT_TRUE (p.patch.setFullStoredState (reread));
        EXPECT_EQ (savedText(), saved) << text;

        if (restored % 40 == 0)
        {
            p.renderAndDeliver();   // keeps the performer's and the views' queues flowing
            view.received.clear();
        }
    }

    EXPECT_GT (restored, 100);
}

} // namespace
