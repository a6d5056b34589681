// Part of our own implementation of the subset of the CHOC interface that
// this plug-in uses.
//
// choc::buffer: views over multi-channel sample data and buffers that own it.
//  - A BufferView<SampleType, Layout> is a layout (where the samples are) and
//    a Size. It owns nothing, is cheap to copy, and never allocates, so views
//    are safe on the audio thread. The memory must outlive the view.
//  - Layouts: SeparateChannelLayout (an array of channel pointers and a frame
//    offset), InterleavedLayout (one pointer and a stride between frames),
//    MonoLayout (one pointer and a stride between samples).
//  - AllocatedBuffer<SampleType, Layout> owns its samples (std::vector) and
//    hands out views; copying it copies the samples.
// No bounds are checked in getSample(); the other operations clip to sizes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace choc::buffer
{

using ChannelCount = uint32_t;
using FrameCount   = uint32_t;

struct Size
{
    ChannelCount numChannels = 0;
    FrameCount numFrames = 0;

    bool isEmpty() const noexcept                  { return numChannels == 0 || numFrames == 0; }
    Size getIntersection (Size other) const noexcept  { return { std::min (numChannels, other.numChannels), std::min (numFrames, other.numFrames) }; }
    bool operator== (const Size& other) const noexcept { return numChannels == other.numChannels && numFrames == other.numFrames; }
    bool operator!= (const Size& other) const noexcept { return ! operator== (other); }

    static Size create (uint64_t channels, uint64_t frames) noexcept { return { static_cast<ChannelCount> (channels), static_cast<FrameCount> (frames) }; }
};

/// A half-open range of frames [start, end).
struct FrameRange
{
    FrameCount start = 0, end = 0;

    FrameCount size() const noexcept           { return end > start ? end - start : 0; }
    bool contains (FrameCount f) const noexcept { return f >= start && f < end; }
    bool operator== (const FrameRange& o) const noexcept { return start == o.start && end == o.end; }
};

/// A half-open range of channels [start, end).
struct ChannelRange
{
    ChannelCount start = 0, end = 0;

    ChannelCount size() const noexcept           { return end > start ? end - start : 0; }
    bool contains (ChannelCount c) const noexcept { return c >= start && c < end; }
    bool operator== (const ChannelRange& o) const noexcept { return start == o.start && end == o.end; }
};

//==============================================================================
/// One channel: sample f is data[f * stride].
template <typename SampleType>
struct MonoLayout
{
    SampleType* data = nullptr;
    uint32_t stride = 1;

    SampleType& getSample (ChannelCount, FrameCount frame) const noexcept  { return data[static_cast<size_t> (frame) * stride]; }
    MonoLayout fromFrame (FrameCount frame) const noexcept                 { return { data + static_cast<size_t> (frame) * stride, stride }; }
    MonoLayout<SampleType> getChannelLayout (ChannelCount) const noexcept  { return *this; }
    MonoLayout fromChannel (ChannelCount) const noexcept                   { return *this; }

    operator MonoLayout<const SampleType>() const noexcept                 { return { data, stride }; }
};

/// Interleaved frames: sample (c, f) is data[c + f * stride].
template <typename SampleType>
struct InterleavedLayout
{
    SampleType* data = nullptr;
    uint32_t stride = 0;

    SampleType& getSample (ChannelCount channel, FrameCount frame) const noexcept  { return data[channel + static_cast<size_t> (frame) * stride]; }
    InterleavedLayout fromFrame (FrameCount frame) const noexcept                  { return { data + static_cast<size_t> (frame) * stride, stride }; }
    InterleavedLayout fromChannel (ChannelCount channel) const noexcept            { return { data + channel, stride }; }
    MonoLayout<SampleType> getChannelLayout (ChannelCount channel) const noexcept  { return { data + channel, stride }; }

    operator InterleavedLayout<const SampleType>() const noexcept                  { return { data, stride }; }
};

/// Separate channels: sample (c, f) is channels[c][offset + f].
template <typename SampleType>
struct SeparateChannelLayout
{
    SampleType* const* channels = nullptr;
    uint32_t offset = 0;

    SampleType& getSample (ChannelCount channel, FrameCount frame) const noexcept  { return channels[channel][offset + frame]; }
    SampleType* getChannelPointer (ChannelCount channel) const noexcept            { return channels[channel] + offset; }
    SeparateChannelLayout fromFrame (FrameCount frame) const noexcept              { return { channels, offset + frame }; }
    SeparateChannelLayout fromChannel (ChannelCount channel) const noexcept        { return { channels + channel, offset }; }
    MonoLayout<SampleType> getChannelLayout (ChannelCount channel) const noexcept  { return { channels[channel] + offset, 1 }; }

    operator SeparateChannelLayout<const SampleType>() const noexcept              { return { channels, offset }; }
};

//==============================================================================
template <typename SampleType, template <typename> typename LayoutType>
struct BufferView
{
    using Sample = SampleType;
    using Layout = LayoutType<SampleType>;

    Layout data;
    Size size;

    ChannelCount getNumChannels() const noexcept   { return size.numChannels; }
    FrameCount getNumFrames() const noexcept       { return size.numFrames; }
    Size getSize() const noexcept                  { return size; }
    FrameRange getFrameRange() const noexcept      { return { 0, size.numFrames }; }
    ChannelRange getChannelRange() const noexcept  { return { 0, size.numChannels }; }

    /// A reference to sample (channel, frame); not bounds-checked.
    SampleType& getSample (ChannelCount channel, FrameCount frame) const noexcept  { return data.getSample (channel, frame); }

    /// One channel as a mono view.
    BufferView<SampleType, MonoLayout> getChannel (ChannelCount channel) const noexcept
    {
        return { data.getChannelLayout (channel), { 1, size.numFrames } };
    }

    /// The channels in the given range (clipped to this view).
    BufferView getChannelRange (ChannelRange range) const noexcept
    {
        auto end = std::min (range.end, size.numChannels);
        auto start = std::min (range.start, end);
        return { data.fromChannel (start), { end - start, size.numFrames } };
    }

    /// The frames in the given range (clipped to this view).
    BufferView getFrameRange (FrameRange range) const noexcept
    {
        auto end = std::min (range.end, size.numFrames);
        auto start = std::min (range.start, end);
        return { data.fromFrame (start), { size.numChannels, end - start } };
    }

    BufferView getStart (FrameCount numFrames) const noexcept   { return getFrameRange ({ 0, numFrames }); }
    BufferView getEnd (FrameCount numFrames) const noexcept     { return getFrameRange ({ size.numFrames - std::min (numFrames, size.numFrames), size.numFrames }); }
    BufferView fromFrame (FrameCount frame) const noexcept      { return getFrameRange ({ frame, size.numFrames }); }

    /// Zero-fills every sample.
    void clear() const noexcept
    {
        for (ChannelCount c = 0; c < size.numChannels; ++c)
            for (FrameCount f = 0; f < size.numFrames; ++f)
                data.getSample (c, f) = SampleType();
    }

    /// A view of non-const samples converts to a view of const samples.
    template <typename T = SampleType, typename = std::enable_if_t<! std::is_const_v<T>>>
    operator BufferView<const T, LayoutType>() const noexcept   { return { static_cast<LayoutType<const T>> (data), size }; }
};

template <typename SampleType> using ChannelArrayView = BufferView<SampleType, SeparateChannelLayout>;
template <typename SampleType> using InterleavedView  = BufferView<SampleType, InterleavedLayout>;
template <typename SampleType> using MonoView         = BufferView<SampleType, MonoLayout>;

/// A view of separate channels, frame offset 0.
template <typename SampleType>
ChannelArrayView<SampleType> createChannelArrayView (SampleType* const* channels, ChannelCount numChannels, FrameCount numFrames)
{
    return { { channels, 0 }, { numChannels, numFrames } };
}

/// A view of interleaved frames with stride = numChannels.
template <typename SampleType>
InterleavedView<SampleType> createInterleavedView (SampleType* data, ChannelCount numChannels, FrameCount numFrames)
{
    return { { data, numChannels }, { numChannels, numFrames } };
}

template <typename SampleType>
MonoView<SampleType> createMonoView (SampleType* data, FrameCount numFrames)
{
    return { { data, 1 }, { 1, numFrames } };
}

//==============================================================================
/// A buffer that owns its samples. The separate-channel form keeps all
/// channels in one allocation, each channel's block rounded up to a multiple
/// of 16 bytes. Views from getView() stay valid until the buffer is resized,
/// assigned or destroyed (moving keeps them valid).
template <typename SampleType, template <typename> typename LayoutType>
class AllocatedBuffer
{
public:
    using View = BufferView<SampleType, LayoutType>;
    using ConstView = BufferView<const SampleType, LayoutType>;

    AllocatedBuffer() = default;
    AllocatedBuffer (ChannelCount numChannels, FrameCount numFrames, bool clearSamples = true)  { allocate ({ numChannels, numFrames }); (void) clearSamples; }
    explicit AllocatedBuffer (Size size)   { allocate (size); }

    /// A deep copy of any view of the same sample type.
    template <typename SourceSample, template <typename> typename SourceLayout>
    explicit AllocatedBuffer (const BufferView<SourceSample, SourceLayout>& source)
    {
        allocate (source.getSize());
        copyFrom (source);
    }

    AllocatedBuffer (const AllocatedBuffer& other)  { allocate (other.getSize()); copyFrom (other.getView()); }
    AllocatedBuffer (AllocatedBuffer&& other) noexcept
        : storage (std::move (other.storage)), channelPointers (std::move (other.channelPointers)), view (std::exchange (other.view, {})) {}
    AllocatedBuffer& operator= (const AllocatedBuffer& other)   { if (this != &other) { allocate (other.getSize()); copyFrom (other.getView()); } return *this; }
    AllocatedBuffer& operator= (AllocatedBuffer&& other) noexcept
    {
        storage = std::move (other.storage);
        channelPointers = std::move (other.channelPointers);
        view = std::exchange (other.view, {});
        return *this;
    }

    View getView() const noexcept          { return view; }
    operator View() const noexcept         { return view; }
    operator ConstView() const noexcept    { return view; }

    ChannelCount getNumChannels() const noexcept   { return view.getNumChannels(); }
    FrameCount getNumFrames() const noexcept       { return view.getNumFrames(); }
    Size getSize() const noexcept                  { return view.getSize(); }
    bool isEmpty() const noexcept                  { return view.getSize().isEmpty(); }
    SampleType& getSample (ChannelCount c, FrameCount f) const noexcept  { return view.getSample (c, f); }
    BufferView<SampleType, MonoLayout> getChannel (ChannelCount c) const noexcept  { return view.getChannel (c); }

    void clear()   { view.clear(); }

    /// Changes the size, keeping the samples that both sizes share and
    /// zero-filling the rest.
    void resize (Size newSize)
    {
        if (newSize == getSize())
            return;

        AllocatedBuffer old (std::move (*this));
        allocate (newSize);

        auto common = newSize.getIntersection (old.getSize());

        for (ChannelCount c = 0; c < common.numChannels; ++c)
            for (FrameCount f = 0; f < common.numFrames; ++f)
                view.getSample (c, f) = old.view.getSample (c, f);
    }

private:
    std::vector<SampleType> storage;
    std::vector<SampleType*> channelPointers;
    View view;

    void allocate (Size size);

    template <typename SourceView>
    void copyFrom (const SourceView& source)
    {
        for (ChannelCount c = 0; c < source.getNumChannels(); ++c)
            for (FrameCount f = 0; f < source.getNumFrames(); ++f)
                view.getSample (c, f) = static_cast<SampleType> (source.getSample (c, f));
    }
};

template <typename SampleType> using ChannelArrayBuffer = AllocatedBuffer<SampleType, SeparateChannelLayout>;
template <typename SampleType> using InterleavedBuffer  = AllocatedBuffer<SampleType, InterleavedLayout>;
template <typename SampleType> using MonoBuffer         = AllocatedBuffer<SampleType, MonoLayout>;

//==============================================================================
// Operations on views. Where sizes differ, the functions below that say so
// work on the intersection; none allocates.

/// Copies every sample; both views must have the same size (otherwise only
/// the intersection is copied).
template <typename Dest, typename Source> void copy (const Dest& dest, const Source& source);

/// Adds the source to the destination over their intersection.
template <typename Dest, typename Source> void add (const Dest& dest, const Source& source);

/// Copies the intersection and clears what of the destination lies outside it.
template <typename Dest, typename Source> void copyIntersectionAndClearOutside (const Dest& dest, const Source& source);

/// Copies the intersection only.
template <typename Dest, typename Source> void copyIntersection (const Dest& dest, const Source& source)   { copy (dest, source); }

/// A mono source goes to every destination channel; otherwise channels are
/// copied one to one and destination channels beyond the source are cleared.
/// Frame counts must match (the intersection is used).
template <typename Dest, typename Source> void copyRemappingChannels (const Dest& dest, const Source& source);

template <typename View, typename Gain> void applyGain (const View& view, Gain gain);

template <typename View> bool isAllZero (const View& view);

//==============================================================================
// Implementation details follow.

template <typename ViewOrBuffer>
using SampleOf = std::remove_const_t<std::remove_reference_t<decltype (std::declval<const ViewOrBuffer&>().getSample (0, 0))>>;

template <typename SampleType, template <typename> typename LayoutType>
void AllocatedBuffer<SampleType, LayoutType>::allocate (Size size)
{
    storage.clear();
    channelPointers.clear();
    view = {};

    if constexpr (std::is_same_v<LayoutType<SampleType>, SeparateChannelLayout<SampleType>>)
    {
        constexpr size_t alignment = 16;
        size_t bytesPerChannel = (static_cast<size_t> (size.numFrames) * sizeof (SampleType) + alignment - 1) / alignment * alignment;
        size_t samplesPerChannel = bytesPerChannel / sizeof (SampleType);
        storage.assign (samplesPerChannel * size.numChannels, SampleType());
        channelPointers.resize (size.numChannels);

        for (ChannelCount c = 0; c < size.numChannels; ++c)
            channelPointers[c] = storage.data() + samplesPerChannel * c;

        view = { { channelPointers.data(), 0 }, size };
    }
    else if constexpr (std::is_same_v<LayoutType<SampleType>, InterleavedLayout<SampleType>>)
    {
        storage.assign (static_cast<size_t> (size.numChannels) * size.numFrames, SampleType());
        view = { { storage.data(), size.numChannels }, size };
    }
    else
    {
        storage.assign (size.numFrames, SampleType());
        view = { { storage.data(), 1 }, { size.numChannels == 0 ? 0u : 1u, size.numFrames } };
    }
}

template <typename Dest, typename Source>
void copy (const Dest& dest, const Source& source)
{
    auto common = dest.getSize().getIntersection (source.getSize());

    for (ChannelCount c = 0; c < common.numChannels; ++c)
        for (FrameCount f = 0; f < common.numFrames; ++f)
            dest.getSample (c, f) = static_cast<SampleOf<Dest>> (source.getSample (c, f));
}

template <typename Dest, typename Source>
void add (const Dest& dest, const Source& source)
{
    auto common = dest.getSize().getIntersection (source.getSize());

    for (ChannelCount c = 0; c < common.numChannels; ++c)
        for (FrameCount f = 0; f < common.numFrames; ++f)
            dest.getSample (c, f) += static_cast<SampleOf<Dest>> (source.getSample (c, f));
}

template <typename Dest, typename Source>
void copyIntersectionAndClearOutside (const Dest& dest, const Source& source)
{
    auto common = dest.getSize().getIntersection (source.getSize());

    for (ChannelCount c = 0; c < dest.getNumChannels(); ++c)
        for (FrameCount f = 0; f < dest.getNumFrames(); ++f)
            dest.getSample (c, f) = (c < common.numChannels && f < common.numFrames)
                                      ? static_cast<SampleOf<Dest>> (source.getSample (c, f))
                                      : SampleOf<Dest>();
}

template <typename Dest, typename Source>
void copyRemappingChannels (const Dest& dest, const Source& source)
{
    auto frames = std::min (dest.getNumFrames(), source.getNumFrames());

    for (ChannelCount c = 0; c < dest.getNumChannels(); ++c)
    {
        if (source.getNumChannels() == 1 || c < source.getNumChannels())
        {
            auto srcChannel = source.getNumChannels() == 1 ? 0 : c;

            for (FrameCount f = 0; f < frames; ++f)
                dest.getSample (c, f) = static_cast<SampleOf<Dest>> (source.getSample (srcChannel, f));
        }
        else
        {
            for (FrameCount f = 0; f < frames; ++f)
                dest.getSample (c, f) = SampleOf<Dest>();
        }
    }
}

template <typename View, typename Gain>
void applyGain (const View& view, Gain gain)
{
    for (ChannelCount c = 0; c < view.getNumChannels(); ++c)
        for (FrameCount f = 0; f < view.getNumFrames(); ++f)
            view.getSample (c, f) *= static_cast<SampleOf<View>> (gain);
}

template <typename View>
bool isAllZero (const View& view)
{
    for (ChannelCount c = 0; c < view.getNumChannels(); ++c)
        for (FrameCount f = 0; f < view.getNumFrames(); ++f)
            if (view.getSample (c, f) != 0)
                return false;

    return true;
}

} // namespace choc::buffer
