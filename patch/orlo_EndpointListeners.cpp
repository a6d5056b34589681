/*
 * Feeds endpoint data to views. Patch passes start and stop requests to its renderer, which links
 * a monitor for the view into a list that the audio thread walks. For audio endpoints,
 * EndpointDataListener hands each block to its level monitors; each gathers frames until its
 * granularity is reached, then publishes a report and flags the client event queue. The lists
 * change under processLock, with allocation and freeing kept outside it. createAudioDataListener
 * has to register an audio endpoint before startEndpointData can attach a level monitor to it.
 */
#include "orlo_EndpointListeners.h"
#include "orlo_ClientEventQueue.h"
#include "orlo_PatchRenderer.h"

#include <algorithm>

namespace orlo
{

//==============================================================================
uint32_t AudioLevelMonitor::chooseGranularity (uint32_t requested, uint32_t numChannels, size_t replyTypeLength, bool full)
{
    auto granularity = (requested >= 64 && requested <= 8192) ? requested : 500u;

    if (full && numChannels != 0)
    {
        // A full-data record: 6 header bytes, 4 per sample, then the reply type.
        const auto room = Patch::ClientEventQueue::fifoSize / 2;
        const auto bytesPerFrame = 4u * numChannels;
        const auto fixed = 6 + replyTypeLength;
        // The comparison guards an unsigned subtraction that would otherwise wrap. If room were
        // 8192 bytes, two channels and a ten-letter reply type would leave (8192 - 16) / 8 = 1022
        // frames, so a request for 4096 drops to 1022.
        const auto maxFrames = room > fixed ? static_cast<uint32_t> ((room - fixed) / bytesPerFrame) : 0u;
        // The floor of 1 keeps processFullData moving: with 0 its count would stay 0 and the loop
        // would not end.
        granularity = std::max (1u, std::min (granularity, maxFrames));
    }

    return granularity;
}

// Members are initialised in the order the struct declares them, which this list depends on:
// replyType is filled before its size is read, and granularity is settled before the buffers are
// sized from it. Reordering those declarations would break this.
AudioLevelMonitor::AudioLevelMonitor (PatchView& v, const EndpointID& endpoint, std::string reply,
                                      uint32_t numChannels, uint32_t requestedGranularity, bool full)
    : view (v), endpointID (endpoint), replyType (std::move (reply)), fullAudioData (full),
      granularity (chooseGranularity (requestedGranularity, numChannels, replyType.size(), full)),
      buffer (numChannels, full ? granularity : 2u),
      latestReport (static_cast<size_t> (numChannels) * (full ? granularity : 2u))
{
}

void AudioLevelMonitor::publishReport (Patch::ClientEventQueue& queue) noexcept
{
    // Samples go out channel by channel, so two channels of levels arrive as minimum 0, maximum 0,
    // minimum 1, maximum 1. The loops write exactly the size given to latestReport in the
    // constructor.
    auto dest = latestReport.writeBuffer();
    const auto numChannels = buffer.getNumChannels();
    const auto numFrames = buffer.getNumFrames();

    for (uint32_t c = 0; c < numChannels; ++c)
        for (uint32_t f = 0; f < numFrames; ++f)
            *dest++ = buffer.getSample (c, f);

    // Published before the flag is raised, so that a reader reacting to the flag finds this
    // report.
    latestReport.publish();
    queue.setEventsPending();
}

bool AudioLevelMonitor::isFor (const PatchView& v, const EndpointID& endpoint, const std::string& reply) const
{
    // Views are compared by address. Granularity and data kind are not part of the match, so
    // monitors that differ only in those are removed together.
    return &view == &v && replyType == reply && endpointID == endpoint;
}

template <typename Sample>
void AudioLevelMonitor::process (Patch::ClientEventQueue& queue, const choc::buffer::InterleavedView<Sample>& block) noexcept
{
    if (fullAudioData)
        processFullData (queue, block);
    else
        processMinMax (queue, block);
}

template <typename Sample>
void AudioLevelMonitor::processMinMax (Patch::ClientEventQueue& queue, const choc::buffer::InterleavedView<Sample>& block) noexcept
{
    const auto numFrames = block.getNumFrames();
    const auto numChannels = std::min (block.getNumChannels(), buffer.getNumChannels());

    for (uint32_t f = 0; f < numFrames; ++f)
    {
        for (uint32_t c = 0; c < numChannels; ++c)
        {
            auto x = static_cast<float> (block.getSample (c, f));
            auto& minimum = buffer.getSample (c, 0);
            auto& maximum = buffer.getSample (c, 1);

            // The first frame of a window overwrites both slots, so nothing has to be reset after
            // a report.
            if (framesInBuffer == 0)
            {
                minimum = x;
                maximum = x;
            }
            else
            {
                minimum = minimum < x ? minimum : x;
                maximum = x < maximum ? maximum : x;
            }
        }

        // The counter carries over between blocks: at 500 with blocks of 512 frames, the first
        // report comes after frame 500 and the remaining 12 already count towards the next.
        if (++framesInBuffer >= granularity)
        {
            framesInBuffer = 0;
            publishReport (queue);
        }
    }
}

template <typename Sample>
void AudioLevelMonitor::processFullData (Patch::ClientEventQueue& queue, const choc::buffer::InterleavedView<Sample>& block) noexcept
{
    const auto numFrames = block.getNumFrames();
    const auto numChannels = std::min (block.getNumChannels(), buffer.getNumChannels());
    uint32_t done = 0;

    while (done < numFrames)
    {
        // Takes what fits in the window or what is left of the block, whichever is smaller.
        // framesInBuffer is below granularity here, so the subtraction cannot wrap and the writes
        // stay inside the buffer.
        auto count = std::min (granularity - framesInBuffer, numFrames - done);

        for (uint32_t c = 0; c < numChannels; ++c)
            for (uint32_t f = 0; f < count; ++f)
                buffer.getSample (c, framesInBuffer + f) = static_cast<float> (block.getSample (c, done + f));

        framesInBuffer += count;
        done += count;

        if (framesInBuffer >= granularity)
        {
            framesInBuffer = 0;
            publishReport (queue);
        }
    }
}

//==============================================================================
void EndpointDataListener::process (const choc::buffer::InterleavedView<float>& block)
{
    for (auto& m : levelMonitors)
        m->process (*queue, block);
}

void EndpointDataListener::process (const choc::buffer::InterleavedView<double>& block)
{
    for (auto& m : levelMonitors)
        m->process (*queue, block);
}

//==============================================================================
namespace
{
    // Unlinks the items the predicate picks from a list that the audio thread
    // walks under the lock, and destroys them after the lock is released, so
    // that the audio thread never waits while their buffers are freed. The
    // room for them is made before the lock is taken.
    template <typename Item, typename Predicate>
    bool removeUnderLock (std::mutex& lock, std::vector<std::unique_ptr<Item>>& list, Predicate&& shouldRemove)
    {
        std::vector<std::unique_ptr<Item>> removed;
        // Reading the size needs no lock because only the message thread changes the list.
        removed.reserve (list.size());

        {
            std::lock_guard<std::mutex> l (lock);

            for (auto& i : list)
                if (shouldRemove (*i))
                    removed.push_back (std::move (i));

            // Moving items out leaves null pointers behind. They have to go before the lock is
            // released, as the audio thread dereferences the entries.
            std::erase (list, nullptr);
        }

        return ! removed.empty();
    }
}

bool EndpointListeners::remove (std::mutex& lock, PatchView& view, const EndpointID& endpointID, const std::string& replyType)
{
    auto found = audioDataListeners.find (endpointID.toString());

    // An endpoint with an audio listener is searched there only, matching startEndpointData, which
    // adds no event monitor for it.
    if (found != audioDataListeners.end())
        return removeUnderLock (lock, found->second->levelMonitors,
                                [&] (const AudioLevelMonitor& m) { return m.isFor (view, endpointID, replyType); });

    return removeUnderLock (lock, eventMonitors, [&] (const EventMonitor& m)
    {
        return &m.view == &view && m.endpointID == endpointID && m.replyType == replyType;
    });
}

void EndpointListeners::removeReferencesToView (std::mutex& lock, PatchView& view)
{
    removeUnderLock (lock, eventMonitors, [&] (const EventMonitor& m) { return &m.view == &view; });

    for (auto& [id, listener] : audioDataListeners)
        removeUnderLock (lock, listener->levelMonitors, [&] (const AudioLevelMonitor& m) { return &m.view == &view; });
}

//==============================================================================
namespace
{
    // Appends to a list that the audio thread walks under the lock. The list
    // never grows in place: growing moves its storage, which the audio thread
    // may be walking, and growing under the lock would allocate while the
    // audio thread waits for it. So the longer list is allocated first, filled
    // and swapped in under the lock, and the old storage is freed after it.
    template <typename Item>
    void addUnderLock (std::mutex& lock, std::vector<std::unique_ptr<Item>>& list, std::unique_ptr<Item> item)
    {
        // Declared ahead of the lock guard so that it is destroyed after it: following the swap it
        // holds the old storage, which is then freed with the lock released.
        std::vector<std::unique_ptr<Item>> longer;
        longer.reserve (list.size() + 1);

        std::lock_guard<std::mutex> l (lock);

        for (auto& i : list)
            longer.push_back (std::move (i));

        longer.push_back (std::move (item));
        list.swap (longer);
    }
}

std::shared_ptr<AudioMIDIPerformer::AudioDataListener> Patch::PatchRenderer::createAudioDataListener (const EndpointID& endpointID)
{
    auto listener = std::make_shared<EndpointDataListener> (*patch.clientEventQueue);
    // The map and the caller share the listener, so monitors added through the map reach the
    // object the caller holds.
    endpointListeners.audioDataListeners[endpointID.toString()] = listener;
    return listener;
}

const EndpointDetails* Patch::PatchRenderer::findEndpointDetails (const EndpointID& endpointID) const
{
    // Inputs are searched first, so an input wins if an output has the same ID.
    if (auto e = inputEndpoints.findEndpoint (endpointID))
        return e;

    return outputEndpoints.findEndpoint (endpointID);
}

bool Patch::PatchRenderer::startEndpointData (PatchView& view, const EndpointID& endpointID, const std::string& replyType,
                                              uint32_t granularity, bool fullAudioData)
{
    ORLO_ASSERT_MESSAGE_THREAD();

    auto details = findEndpointDetails (endpointID);

    if (details == nullptr)
        return false;

    auto found = endpointListeners.audioDataListeners.find (endpointID.toString());

    if (found != endpointListeners.audioDataListeners.end())
    {
        // Repeated requests are not merged: starting twice adds two monitors, and one stop removes
        // both.
        auto monitor = std::make_unique<AudioLevelMonitor> (view, endpointID, replyType, details->getNumAudioChannels(),
                                                            granularity, fullAudioData);
        addUnderLock (processLock, found->second->levelMonitors, std::move (monitor));
        return true;
    }

    if (! details->isEvent())
        return false;

    auto monitor = std::make_unique<EndpointListeners::EventMonitor> (EndpointListeners::EventMonitor { view, endpointID, replyType, details->isMIDI() });
    addUnderLock (processLock, endpointListeners.eventMonitors, std::move (monitor));
    return true;
}

bool Patch::PatchRenderer::stopEndpointData (PatchView& view, const EndpointID& endpointID, const std::string& replyType)
{
    ORLO_ASSERT_MESSAGE_THREAD();
    return endpointListeners.remove (processLock, view, endpointID, replyType);
}

//==============================================================================
bool Patch::startEndpointData (PatchView& view, const EndpointID& endpointID, const std::string& replyType,
                               uint32_t granularity, bool fullAudioData)
{
    ORLO_ASSERT_MESSAGE_THREAD();
    // Without a renderer there is nothing to attach to, so the request fails and is not kept for
    // later.
    return renderer != nullptr && renderer->startEndpointData (view, endpointID, replyType, granularity, fullAudioData);
}

bool Patch::stopEndpointData (PatchView& view, const EndpointID& endpointID, const std::string& replyType)
{
    ORLO_ASSERT_MESSAGE_THREAD();
    return renderer != nullptr && renderer->stopEndpointData (view, endpointID, replyType);
}

} // namespace orlo
