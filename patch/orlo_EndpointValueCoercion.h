#pragma once

// Converting posted values to the exact data types of an engine's endpoints.
//
// Values reach the engine as choc::value views of whatever type their source
// made: a float where an endpoint takes a bool, an int64 where it takes an
// int32, a string holding a number, an object whose class is named by a
// "_type" member. The engine takes only the bytes of one of the endpoint's
// own data types. EndpointTypeCoercionHelperList knows every endpoint's data
// types and converts a value into one of them:
//
//   - numbers, bools and numeric strings convert between int32, int64,
//     float32, float64 and bool (a bool target keeps the converted int32 as
//     it is: 5 stays 5);
//   - vectors and arrays convert element by element (missing elements of
//     the target are zero, extra ones of the source ignored), and a single
//     value fills a one-element vector;
//   - objects convert member by member, by name (class names are not
//     compared); every member of the target must be present in the source;
//   - a value of exactly an endpoint's data type is taken as it is;
//   - strings convert to nothing but strings, which only match exactly.
//
// Threads: the list is filled once on the thread that builds the patch and
// is read-only afterwards, so any number of threads may convert through it
// at once. Converted bytes go into storage that the caller owns (a scratch
// of its own, or the performer's queue item), never into shared scratch.
// The output views are read-only too; a reader copies one and points the
// copy at an event's data.
//
// Allocation: finding and writing a conversion never allocates. The "_type"
// form makes a new object value and so allocates.

#include "orlo_EndpointDetails.h"
#include "orlo_Engine.h"

#include "choc/containers/choc_Value.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orlo
{

/// True for an object with an empty class name that has a string member
/// named "_type". Never throws.
bool doesObjectHaveTypeAsProperty (const choc::value::ValueView&);

/// A new object whose class name is the text of the "_type" member, with
/// every other member of the source in order (the first of each name).
/// Throws choc::value::Error "This type is not an object" for a non-object.
choc::value::Value convertTypePropertyToObjectType (const choc::value::ValueView&);

//==============================================================================
struct EndpointTypeCoercionHelperList
{
    /// Result of coerceValue: the converted bytes (the value's own data for an
    /// exact match, else the caller's scratch). Valid while both live.
    struct CoercedValue
    {
        const void* data = nullptr;
        uint32_t dataSize = 0;
        bool success = false;
    };

    /// Result of coerceValueToMatchingType; typeIndex is the index of the
    /// endpoint data type the value was converted to.
    struct CoercedEvent
    {
        const void* data = nullptr;
        uint32_t dataSize = 0;
        bool success = false;
        uint32_t typeIndex = 0;
    };

    /// The string dictionary of views whose types hold strings: string handles
    /// in the engine's data are resolved through the engine performer, which
    /// it gets once the performer is prepared. It cannot store strings
    /// (every string gets handle 0). The performer may be replaced (a reset
    /// of the patch) while the output-event thread reads texts, so both take
    /// a lock; the audio thread never uses the dictionary.
    struct Dictionary  : public choc::value::StringDictionary
    {
        Handle getHandleForString (std::string_view) override      { return {}; }
        /// The engine performer's text for the handle; empty without one.
        /// [output-event thread, message thread]
        std::string_view getStringForHandle (Handle) const override;
        /// [build thread, message thread]
        void setPerformer (const Performer&);

    private:
        mutable std::mutex lock;
        mutable Performer performer;
    };

    /// One data type of an input endpoint. `numFrames` is the frame count of
    /// a stream's view type (an array of that many frames), 0 for value and
    /// event endpoints.
    struct ScratchSpace
    {
        choc::value::Type type;
        uint32_t dataSize = 0;
        uint32_t numFrames = 0;
    };

    struct InputEndpoint
    {
        std::string endpointID;
        EndpointType endpointType = EndpointType::unknown;
        std::vector<ScratchSpace> scratchSpaces;   ///< one per data type; the index is the type index
    };

    struct OutputEndpoint
    {
        std::string endpointID;
        EndpointType endpointType = EndpointType::unknown;
        /// One view per data type, without data: a reader copies one and sets
        /// the copy's data pointer.
        std::vector<choc::value::ValueView> views;
    };

    /// The data type that one posted value converts to, found without
    /// writing anything: the input of writeConversion.
    struct Conversion
    {
        const ScratchSpace* target = nullptr;    ///< null: the value fits no data type
        uint32_t typeIndex = 0;
        uint32_t dataSize = 0;
        bool isExactMatch = false;

        explicit operator bool() const noexcept     { return target != nullptr; }
    };

    EndpointTypeCoercionHelperList() = default;
    EndpointTypeCoercionHelperList (const EndpointTypeCoercionHelperList&) = delete;
    EndpointTypeCoercionHelperList& operator= (const EndpointTypeCoercionHelperList&) = delete;

    /// [build thread] Fills the list from the engine's endpoint lists. Stream
    /// entries get view types of max (2, numFramesForStreams) frames. Handles
    /// are mapped (when asked) to the engine's handle for each ID, 0 when the
    /// engine is not loaded. Allocates; may throw std::bad_alloc.
    void initialise (const Engine&, uint32_t numFramesForStreams, bool mapInputs, bool mapOutputs);

    /// [build thread] Empties the entries and both maps and drops the dictionary.
    void clear();

    /// [build thread, before the performer is shared] Gives the dictionary
    /// the engine performer through which string handles resolve.
    void setPerformer (const Performer&);

    //==============================================================================
    /// [any thread] Finds the data type that the value converts to, for an
    /// input endpoint of the expected kind: the lowest type index of exactly
    /// the value's type, else the lowest one that the value converts to.
    /// Empty for an unknown handle, another kind, or no fitting type. The
    /// "_type" form is not converted here (see coerceValueToMatchingType).
    /// Throws choc::value::Error "No string dictionary supplied" for a string
    /// source whose view has no dictionary. Never allocates.
    Conversion findEventConversion (uint32_t handle, const choc::value::ValueView&, EndpointType expected) const;

    /// [any thread] As findEventConversion for a value endpoint, which only
    /// converts to its first data type.
    Conversion findValueConversion (uint32_t handle, const choc::value::ValueView&) const;

    /// [any thread] Writes the value converted as found into dest, which holds
    /// conversion.dataSize bytes at any alignment. The value must be the one
    /// the conversion was found for. Never allocates.
    static void writeConversion (const Conversion&, const choc::value::ValueView&, void* dest);

    //==============================================================================
    /// [any thread] Converts an event for the endpoint (an object of the
    /// "_type" form is first made an object of that class). The bytes are the
    /// value's own data for an exact match, else written into `scratch`,
    /// which grows when it is smaller than getScratchSize() (size it once up
    /// front so that conversions do not allocate). A failure is {null, 0,
    /// false, 0}. Throws as findEventConversion.
    CoercedEvent coerceValueToMatchingType (uint32_t handle, const choc::value::ValueView&,
                                            EndpointType expected, std::vector<uint8_t>& scratch) const;

    /// [any thread] Converts a value for a value endpoint, to its first data
    /// type; as coerceValueToMatchingType otherwise, without the "_type" form.
    CoercedValue coerceValue (uint32_t handle, const choc::value::ValueView&, std::vector<uint8_t>& scratch) const;

    /// The most bytes that one converted value of any value or event input
    /// can need: the scratch size for coerceValueToMatchingType and coerceValue.
    uint32_t getScratchSize() const noexcept        { return scratchSize; }

    /// [any thread] The view of an output endpoint's data type, without data;
    /// null for an unknown handle or type index.
    const choc::value::ValueView* getOutputView (uint32_t handle, uint32_t typeIndex) const;

    /// The input entry for a handle, or null.
    const InputEndpoint* findInput (uint32_t handle) const;

    //==============================================================================
    std::vector<InputEndpoint> inputs;
    std::unordered_map<uint32_t, InputEndpoint*> inputMappings;
    std::vector<OutputEndpoint> outputs;
    std::unordered_map<uint32_t, OutputEndpoint*> outputMappings;
    std::unique_ptr<Dictionary> dictionary;

private:
    uint32_t scratchSize = 0;

    void addMapping (std::string_view endpointID, uint32_t handle);
};

} // namespace orlo
