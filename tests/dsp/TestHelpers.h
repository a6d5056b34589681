/*
 * Drives a processor through its block interface and turns what comes out into plain vectors that
 * tests can compare. render stages input, advances, copies the output and drains the events block
 * by block, so parameters sent before it apply from its first block. The remaining helpers build
 * interleaved stereo signals and sort or filter the collected events.
 */
#pragma once

#include "dsp/EndpointValues.h"
#include "dsp/Vesk_Main.h"
#include "dsp/Variants.h"
#include "ReferenceChain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace dsptest
{
using H = performer::Main::EndpointHandle;

inline constexpr int allFactors[] = { 1, 2, 4, 8, 16, 32, 64, 128, 256 };

// Rounds up between powers of two: 256 gives 8, 3 gives 2, and 1 or less gives 0.
inline int stagesFor (int factor)
{
    int k = 0;
    while ((1 << k) < factor) ++k;
    return k;
}

/// An event read back from a processor, with its frame made absolute.
using Event = reference::Event;

using pentamor::dsp::sendFloat;
using pentamor::dsp::sendInt;
using pentamor::dsp::sendBool;

/// Reads and clears every event list; frames are offset by `base`.
template <typename Processor>
void drainEvents (Processor& p, uint64_t base, std::vector<Event>& out)
{
    for (uint32_t ep = 11; ep <= 15; ++ep)
    {
        // The count goes on rising past the 32 entries that are stored, so it is capped before
        // reading. Any further events of the block are lost.
        auto n = std::min (p.getNumOutputEvents (ep), 32u);

        for (uint32_t i = 0; i < n; ++i)
        {
            uint8_t payload[16] = {};
            Event e { ep, 0, { 0, 0, 0, 0 } };
            e.frame = static_cast<uint32_t> (base + p.readOutputEvent (ep, i, payload));

            if (ep == 15)
            {
                // The console payload is an integer handle, not a level. It is checked here and
                // the values stay zero, as in the reference chain's events for this endpoint.
                uint32_t handle;
                std::memcpy (&handle, payload, 4);
                EXPECT_EQ (handle, 1u);
            }
            else
            {
                std::memcpy (e.values, payload, ep == 11 ? 16 : 4);
            }

            out.push_back (e);
        }

        p.resetOutputEventCount (ep);
    }
}

/// Runs interleaved stereo `input` through the processor in blocks of the
/// given sizes (cycled), appending the output and the events.
template <typename Processor>
void render (Processor& p, const std::vector<float>& input, std::vector<float>& output,
             std::vector<Event>& events, const std::vector<int>& blockSizes = { 512 }, uint64_t startFrame = 0)
{
    size_t numFrames = input.size() / 2;
    size_t pos = 0, b = 0;

    // blockSizes must not be empty and its sizes must be from 1 to 512: a zero would never move
    // pos on, and the processor's buffers hold 512 frames. Sizes 512 and 100 over 1000 frames give
    // blocks of 512, 100 and 388.
    while (pos < numFrames)
    {
        auto n = static_cast<uint32_t> (std::min<size_t> (static_cast<size_t> (blockSizes[b++ % blockSizes.size()]), numFrames - pos));
        p.setInputFrames (H::in, input.data() + 2 * pos, n, 0);
        p.advance (static_cast<int32_t> (n));
        size_t o = output.size();
        output.resize (o + 2 * n);
        p.copyOutputFrames (H::out, output.data() + o, n);
        drainEvents (p, startFrame + pos, events);
        pos += n;
    }
}

/// Sorts events by endpoint, keeping their order within each endpoint (the
/// order in which a reader sees them).
inline std::vector<Event> byEndpoint (std::vector<Event> e)
{
    // The sort must be stable, since several events of one endpoint can share a frame and only
    // their position tells them apart.
    std::stable_sort (e.begin(), e.end(), [] (auto& a, auto& b) { return a.endpoint < b.endpoint; });
    return e;
}

inline std::vector<Event> only (const std::vector<Event>& e, uint32_t endpoint)
{
    std::vector<Event> r;
    for (auto& x : e) if (x.endpoint == endpoint) r.push_back (x);
    return r;
}

inline std::vector<float> constantSignal (size_t frames, float l, float r)
{
    std::vector<float> v (frames * 2);
    for (size_t i = 0; i < frames; ++i) { v[2 * i] = l; v[2 * i + 1] = r; }
    return v;
}

inline std::vector<float> sineSignal (size_t frames, double freq, double fs, float amp, double phaseR = 0.3)
{
    std::vector<float> v (frames * 2);
    for (size_t i = 0; i < frames; ++i)
    {
        // The phase comes from the index, not a running sum, so rounding errors do not build up
        // over long signals.
        v[2 * i] = static_cast<float> (amp * std::sin (6.283185307179586 * freq * static_cast<double> (i) / fs));
        v[2 * i + 1] = static_cast<float> (amp * std::sin (6.283185307179586 * freq * static_cast<double> (i) / fs + phaseR));
    }
    return v;
}

// Comparing bits tells 0 from -0 and lets identical NaNs match, which float equality does not.
inline uint32_t bitsOf (float f) { uint32_t u; std::memcpy (&u, &f, 4); return u; }

} // namespace dsptest
