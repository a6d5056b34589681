/*
 * Routes every processor call to one current variant out of nine that exist from construction on.
 * Parameter events and switch values take two paths: they go to the current variant at once, and
 * their last value is also kept here. An oversampling event stops here and moves the current
 * pointer instead. Initialise, reset and a factor change all end in the same restart, which wipes
 * the current variant and replays the kept values into it.
 */
#include "dsp/Vesk_Main.h"
#include "dsp/EndpointValues.h"
#include "dsp/Variants.h"

#include <cstring>

using Handle = performer::Main::EndpointHandle;

Vesk_Main::Vesk_Main()
{
    // Slot i holds factor 2^i, the order that factorIndex must match: factor 8 is 1 << 3 and sits
    // in slot 3. If an allocation throws, the array member frees the variants made so far.
    for (int i = 0; i < numFactors; ++i)
        variants[static_cast<size_t> (i)] = pentamor::dsp::createVariant (1 << i);

    current = variants[0].get();
    currentFactor = 1;
}

Vesk_Main::~Vesk_Main() = default;

void Vesk_Main::initialise (int32_t newSessionID, double newFrequency)
{
    sessionID = newSessionID;
    frequency = newFrequency;
    // Must follow both stores, because the restart hands the stored session ID and frequency to
    // the variant.
    restartCurrentVariant();
}

void Vesk_Main::reset()                                                   { restartCurrentVariant(); }
void Vesk_Main::advance (int32_t frames)                                  { current->advance (frames); }
void Vesk_Main::copyOutputFrames (uint32_t e, void* d, uint32_t n)        { current->copyOutputFrames (e, d, n); }
void Vesk_Main::copyOutputValue (uint32_t e, void* d)                     { current->copyOutputValue (e, d); }
uint32_t Vesk_Main::getNumOutputEvents (uint32_t e)                       { return current->getNumOutputEvents (e); }
void Vesk_Main::resetOutputEventCount (uint32_t e)                        { current->resetOutputEventCount (e); }
uint32_t Vesk_Main::getOutputEventType (uint32_t e, uint32_t i)           { return current->getOutputEventType (e, i); }
uint32_t Vesk_Main::readOutputEvent (uint32_t e, uint32_t i, uint8_t* d)  { return current->readOutputEvent (e, i, d); }

void Vesk_Main::setInputFrames_in (const void* frames, uint32_t n, uint32_t clear)
{
    current->setInputFrames_in (frames, n, clear);
}

void Vesk_Main::setInputFrames (uint32_t endpoint, const void* frames, uint32_t n, uint32_t clear)
{
    current->setInputFrames (endpoint, frames, n, clear);
}

void Vesk_Main::addEvent (uint32_t endpoint, uint32_t typeIndex, const uint8_t* data)
{
    if (endpoint == Handle::oversampling)
    {
        if (data != nullptr)
        {
            int32_t factor;
            // Copied bytewise, so data needs no int32 alignment.
            std::memcpy (&factor, data, sizeof (factor));
            _setOversampling (factor);
        }

        return;
    }

    // Runs before the null check, so the variant still sees an event without data, while nothing
    // is remembered for it.
    current->addEvent (endpoint, typeIndex, data);

    if (data == nullptr)
        return;

    switch (endpoint)
    {
        case Handle::inputGainParam:   std::memcpy (&inputGainParam, data, sizeof (float)); break;
        case Handle::kneeParam:        std::memcpy (&kneeParam, data, sizeof (float)); break;
        case Handle::outputGainParam:  std::memcpy (&outputGainParam, data, sizeof (float)); break;
        case Handle::truePeakReset:    std::memcpy (&truePeakReset, data, sizeof (int32_t)); break;
        default: break;
    }
}

void Vesk_Main::setValue (uint32_t endpoint, const void* data, int32_t frames)
{
    current->setValue (endpoint, data, frames);

    if (data == nullptr)
        return;

    // Any nonzero first byte counts as true, so 2 is stored as true.
    bool value = *static_cast<const uint8_t*> (data) != 0;

    switch (endpoint)
    {
        case Handle::gainCompensation: gainCompensation = value; break;
        case Handle::bypass:           bypass = value; break;
        case Handle::diff:             diff = value; break;
        default: break;
    }
}

void Vesk_Main::_setOversampling (int32_t factor)
{
    auto index = pentamor::dsp::factorIndex (factor);

    if (index < 0)
        return;

    // Set before the restart, which works on whatever current points to. Input staged and events
    // not yet read stay behind in the previous variant, so a block's input has to be staged after
    // the switch.
    current = variants[static_cast<size_t> (index)].get();
    currentFactor = factor;
    restartCurrentVariant();
}

void Vesk_Main::restartCurrentVariant() noexcept
{
    // The variant of every factor exists already: a fresh one is the same
    // object zero-filled, so nothing is allocated or freed here.
    pentamor::dsp::zeroFillVariant (*current);
    // Has to come after the zero-fill, which would erase the session ID and frequency, and before
    // the sends below, since its reset clears the ramps they start.
    current->initialise (sessionID, frequency);   // resets it too

    // Before any value has arrived these are 0 dB, false and 0: a ramp from
    // unity to unity and switches already off, which change no output.
    using namespace pentamor::dsp;
    sendFloat (*current, Handle::inputGainParam, inputGainParam);
    sendFloat (*current, Handle::kneeParam, kneeParam);
    sendFloat (*current, Handle::outputGainParam, outputGainParam);
    sendBool (*current, Handle::gainCompensation, gainCompensation);
    sendBool (*current, Handle::bypass, bypass);
    sendBool (*current, Handle::diff, diff);
    sendInt (*current, Handle::truePeakReset, truePeakReset);
}
