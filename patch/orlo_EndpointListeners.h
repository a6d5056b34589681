#pragma once

// The endpoint listeners that a renderer keeps for its views
// (Patch::PatchRenderer::EndpointListeners):
//  - event monitors, which receive every value of an event endpoint (the
//    renderer's output events, and the echoes of what is sent to an input);
//  - per audio endpoint, one data listener, which the performer calls with
//    that endpoint's frames of every rendered piece and which feeds the
//    views' audio level monitors: every `granularity` frames a monitor
//    reports the minimum and maximum of each channel, or (with full audio
//    data) the frames themselves, to the patch's client event queue. Only a
//    monitor's latest report waits for the message thread: a newer one
//    replaces one not yet delivered, so the reports that reach a view are
//    bounded in wall-clock time whatever the render speed.
//
// Listeners belong to one renderer and go with it: after a reload a view must
// add them again. Monitors are made, added, removed and destroyed only on the
// message thread, which holds the renderer's processLock while it changes the
// lists; the audio thread reads them under that lock while it renders and
// only fills their buffers and counters. On the audio thread nothing here
// allocates, locks or waits: buffers are made when a monitor is added, and a
// report is handed over through a lock-free triple buffer.

#include "orlo_AudioMIDIPerformer.h"
#include "orlo_EndpointDetails.h"
#include "orlo_LatestValue.h"
#include "orlo_Patch.h"

#include "choc/audio/choc_SampleBuffers.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace orlo
{

struct PatchView;

/// One view's reports on one audio endpoint.
struct AudioLevelMonitor
{
    /// A granularity outside 64 to 8192 becomes 500. With full audio data the
    /// granularity is lowered, if need be, so that one report fits into half
    /// of the client queue (a larger report could never be delivered).
    /// [message thread]
    AudioLevelMonitor (PatchView&, const EndpointID&, std::string replyType, uint32_t numChannels,
                       uint32_t granularity, bool fullAudioData);

    bool isFor (const PatchView&, const EndpointID&, const std::string& replyType) const;

    /// [audio thread]
    template <typename Sample> void process (Patch::ClientEventQueue&, const choc::buffer::InterleavedView<Sample>&) noexcept;

    static uint32_t chooseGranularity (uint32_t requested, uint32_t numChannels, size_t replyTypeLength, bool fullAudioData);

    PatchView& view;
    EndpointID endpointID;
    std::string replyType;
    bool fullAudioData = false;
    uint32_t granularity = 500;
    /// One channel per endpoint channel; 2 frames (minimum, maximum) or `granularity` frames.
    choc::buffer::ChannelArrayBuffer<float> buffer;
    uint32_t framesInBuffer = 0;
    /// The latest report not yet delivered, channel after channel: per
    /// channel the minimum and the maximum, or the `granularity` frames.
    /// Written by the audio thread, taken by the client queue's drain.
    LatestReportBuffer latestReport;

private:
    void publishReport (Patch::ClientEventQueue&) noexcept;
    template <typename Sample> void processMinMax (Patch::ClientEventQueue&, const choc::buffer::InterleavedView<Sample>&) noexcept;
    template <typename Sample> void processFullData (Patch::ClientEventQueue&, const choc::buffer::InterleavedView<Sample>&) noexcept;
};

/// The data listener of one audio endpoint (the renderer's DataListener).
struct EndpointDataListener  : public AudioMIDIPerformer::AudioDataListener
{
    explicit EndpointDataListener (Patch::ClientEventQueue& q)  : queue (&q) {}

    /// [audio thread, processLock held]
    void process (const choc::buffer::InterleavedView<float>&) override;
    void process (const choc::buffer::InterleavedView<double>&) override;

    Patch::ClientEventQueue* queue;
    /// In the order they were added. [changed on the message thread under processLock]
    std::vector<std::unique_ptr<AudioLevelMonitor>> levelMonitors;
};

struct EndpointListeners
{
    struct EventMonitor
    {
        PatchView& view;
        EndpointID endpointID;
        std::string replyType;
        bool isMIDI = false;   ///< the endpoint carries MIDI messages
    };

    /// One entry per audio input and output endpoint of the performer.
    std::unordered_map<std::string, std::shared_ptr<EndpointDataListener>> audioDataListeners;
    /// In the order they were added.
    std::vector<std::unique_ptr<EventMonitor>> eventMonitors;

    /// Removes the listeners of that view, endpoint and reply type; true when
    /// at least one was removed. Takes `processLock` only to unlink them: they
    /// are destroyed after it is released. [message thread]
    bool remove (std::mutex& processLock, PatchView&, const EndpointID&, const std::string& replyType);

    /// Removes every listener of the view, as remove() does. [message thread]
    void removeReferencesToView (std::mutex& processLock, PatchView&);
};

} // namespace orlo
