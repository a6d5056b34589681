#include "dsp/Clipper.h"
#include "dsp/Kernels.h"
#include "dsp/Nodes.h"

#include <algorithm>

namespace pentamor::dsp
{

void prepareClipper (ClipperState& s, double clipperRate) noexcept
{
    if (s.initialised == 1)
        return;

    s.windowLength = distortionWindowLength (clipperRate);
    s.countdown = s.windowLength;
    s.runningMaximum = 0.0f;
    s.initialised = 1;
}

void runClipper (ClipperState& s, const float* x, const float* t, float* y, float* d,
                 int count, int firstFrame, int stageShift, ClipperEvents events) noexcept
{
    // The calls go through the kernel in runs that end where a distortion
    // window closes (W >= N, so at most about one close per base frame and
    // usually none in a whole run). The maximum of a run of calls does not
    // depend on the order they are taken in.
    for (int j = 0; j < count;)
    {
        int c = s.countdown;
        int untilClose = c >= 1 ? c : 1;   // the window closes on this call
        int run = std::min (untilClose, count - j);
        s.runningMaximum = clipCalls (x + 2 * j, t + j, y + 2 * j, d + 2 * j, run, s.runningMaximum);
        j += run;

        if (run == untilClose)
        {
            s.countdown = s.windowLength;
            auto frame = static_cast<uint32_t> (firstFrame + ((j - 1) >> stageShift));
            pushEvent (events.distortionLevel, frame, &s.runningMaximum);
            s.runningMaximum = 0.0f;
            uint32_t handle = 1;
            pushEvent (events.console, frame, &handle);
        }
        else
        {
            s.countdown = c - run;
        }
    }
}

} // namespace pentamor::dsp
