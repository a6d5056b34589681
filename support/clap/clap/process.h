#pragma once

// One process call: the block's frames, audio buffers, transport and events.

#include "events.h"

extern "C" {

/// One audio port's buffers: one pointer per channel in data32 (or data64).
typedef struct clap_audio_buffer
{
    float** data32;
    double** data64;
    uint32_t channel_count;
    uint32_t latency;
    uint64_t constant_mask;   ///< bit i set: channel i holds one value throughout
} clap_audio_buffer_t;

typedef int32_t clap_process_status;

enum
{
    CLAP_PROCESS_ERROR = 0,
    CLAP_PROCESS_CONTINUE = 1,
    CLAP_PROCESS_CONTINUE_IF_NOT_QUIET = 2,
    CLAP_PROCESS_TAIL = 3,
    CLAP_PROCESS_SLEEP = 4,
};

typedef struct clap_process
{
    int64_t steady_time;                        ///< -1 when unknown
    uint32_t frames_count;
    const clap_event_transport_t* transport;    ///< null when free-running
    const clap_audio_buffer_t* audio_inputs;
    clap_audio_buffer_t* audio_outputs;
    uint32_t audio_inputs_count;
    uint32_t audio_outputs_count;
    const clap_input_events_t* in_events;
    const clap_output_events_t* out_events;
} clap_process_t;

} // extern "C"

CLAP_CHECK_SIZE (clap_audio_buffer_t, 32);
CLAP_CHECK_OFFSET (clap_audio_buffer_t, data32, 0);
CLAP_CHECK_OFFSET (clap_audio_buffer_t, data64, 8);
CLAP_CHECK_OFFSET (clap_audio_buffer_t, channel_count, 16);
CLAP_CHECK_OFFSET (clap_audio_buffer_t, latency, 20);
CLAP_CHECK_OFFSET (clap_audio_buffer_t, constant_mask, 24);

CLAP_CHECK_SIZE (clap_process_t, 64);
CLAP_CHECK_OFFSET (clap_process_t, steady_time, 0);
CLAP_CHECK_OFFSET (clap_process_t, frames_count, 8);
CLAP_CHECK_OFFSET (clap_process_t, transport, 16);
CLAP_CHECK_OFFSET (clap_process_t, audio_inputs, 24);
CLAP_CHECK_OFFSET (clap_process_t, audio_outputs, 32);
CLAP_CHECK_OFFSET (clap_process_t, audio_inputs_count, 40);
CLAP_CHECK_OFFSET (clap_process_t, audio_outputs_count, 44);
CLAP_CHECK_OFFSET (clap_process_t, in_events, 48);
CLAP_CHECK_OFFSET (clap_process_t, out_events, 56);
