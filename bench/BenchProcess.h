#pragma once

// A process call for the benchmarks that drive Pentamor.clap as a host does:
// one stereo input and one stereo output port and no events in or out. The
// caller points `inputs` and `outputs` at its buffers and sets frames_count
// (and steady_time) of `call` before each block.

#include <clap/clap.h>

namespace pentamor::bench
{

struct StereoProcessCall
{
    StereoProcessCall()
    {
        in.data32 = inputs;
        in.channel_count = 2;
        out.data32 = outputs;
        out.channel_count = 2;

        call.audio_inputs = &in;
        call.audio_outputs = &out;
        call.audio_inputs_count = 1;
        call.audio_outputs_count = 1;
        call.in_events = &noEvents;
        call.out_events = &anyEvents;
    }

    // The call points into this object.
    StereoProcessCall (const StereoProcessCall&) = delete;
    StereoProcessCall& operator= (const StereoProcessCall&) = delete;

    float* inputs[2] {};
    float* outputs[2] {};
    clap_audio_buffer_t in {}, out {};
    clap_input_events_t noEvents { nullptr, [] (const clap_input_events_t*) -> uint32_t { return 0; },
                                   [] (const clap_input_events_t*, uint32_t) -> const clap_event_header_t* { return nullptr; } };
    clap_output_events_t anyEvents { nullptr, [] (const clap_output_events_t*, const clap_event_header_t*) { return true; } };
    clap_process_t call {};
};

} // namespace pentamor::bench
