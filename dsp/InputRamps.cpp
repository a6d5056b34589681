/*
 * Steps the gain and knee ramps once per frame in frame order, recording each value and scaling
 * both channels by the same gain.
 */
#include "dsp/InputRamps.h"

namespace pentamor::dsp
{

void runInputRamps (LinearSmoother& inputGain, LinearSmoother& knee, const float* input,
                    float* gains, float* knees, float* driven, int numFrames) noexcept
{
    for (int i = 0; i < numFrames; ++i)
    {
        auto g = inputGain.next();
        gains[i] = g;
        knees[i] = knee.next();
        driven[2 * i] = input[2 * i] * g;
        driven[2 * i + 1] = input[2 * i + 1] * g;
    }
}

} // namespace pentamor::dsp
