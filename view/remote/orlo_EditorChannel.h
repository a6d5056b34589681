#pragma once

// The channel between the plug-in and its editor process: framed, bounded
// messages over one end of a socket pair.
//
// A frame is a 32-bit little-endian length of what follows, then a 32-bit
// little-endian length of the header, the header (a JSON object with a
// string member "type") and the body (raw bytes, possibly none: page
// resources, scripts and HTML travel there, unescaped).
//
// Everything that comes from the other side is untrusted: the decoder
// refuses a frame longer than maxFrameSize or with a header longer than
// maxHeaderSize before it has read it, and a header that is not a JSON
// object with a "type" string. A refused frame breaks the channel for good
// (nothing after it can be framed again).
//
// Channel: one end of the socket pair, non-blocking in both directions.
// send() only queues (bounded by maxQueuedBytes: a peer that stops reading,
// as a stopped process does, never blocks the sender and never makes its
// queue grow without limit) and writes what the socket takes; a message
// queued with a replacement key replaces a queued one with the same key
// that has not started to go out yet. The newer message goes to the end of
// the queue, not into the older one's place: what goes out is always in
// the order it was sent, less the replaced messages, so a replaced message
// never overtakes one that was sent before it (a stream of latest values
// keyed by its name can never arrive before an unkeyed message sent ahead
// of its newest value). A queue of keyed messages thus holds at most one
// per key, however long the peer stops reading. receive() reads what is
// there.
//
// PendingRequests: the requests that wait for an answer, by id; an answer
// that never comes is given up after its deadline.
//
// Threads: nothing here is shared. Each object is used on one thread (the
// plug-in's message thread, the editor process's main thread).

#include "choc/containers/choc_Value.h"

#include <chrono>
#include <cstdint>
#include <list>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orlo::editor
{

constexpr uint32_t maxHeaderSize = 64 * 1024;
constexpr uint32_t maxFrameSize  = 32 * 1024 * 1024;

struct Message
{
    Message() = default;
    Message (std::string_view type);

    /// The header's "type".
    std::string getType() const;

    /// Members of the header, or the default when missing or of another type.
    int64_t getInt (std::string_view name, int64_t defaultValue = 0) const;
    double getDouble (std::string_view name, double defaultValue = 0) const;
    bool getBool (std::string_view name, bool defaultValue = false) const;
    std::string getString (std::string_view name, std::string_view defaultValue = {}) const;

    Message& set (std::string_view name, choc::value::Value);

    choc::value::Value header = choc::value::createObject ({});
    std::string body;
};

/// The frame of a message. Throws std::length_error when the header or the
/// whole frame would pass its limit.
std::string encodeFrame (const Message&);

//==============================================================================
class FrameDecoder
{
public:
    /// Adds received bytes. Answers false once the input is refused (and from
    /// then on): see getError().
    bool append (const char* data, size_t size);

    /// The next complete message, or nothing when more bytes are needed or
    /// the input was refused.
    std::optional<Message> next();

    bool failed() const                     { return ! error.empty(); }
    const std::string& getError() const     { return error; }

    /// Bytes received that are not yet part of a returned message.
    size_t getBufferedSize() const          { return buffer.size() - readPosition; }

private:
    bool checkFrameStart();

    std::string buffer;
    size_t readPosition = 0;
    std::string error;
};

//==============================================================================
class Channel
{
public:
    static constexpr size_t defaultMaxQueuedBytes = 64 * 1024 * 1024;

    /// Takes the socket (closed by the destructor) and makes it non-blocking.
    explicit Channel (int socket, size_t maxQueuedBytes = defaultMaxQueuedBytes);
    ~Channel();

    Channel (const Channel&) = delete;
    Channel& operator= (const Channel&) = delete;

    int getSocket() const                   { return socket; }

    /// False once the peer closed its end, a read or write failed, or the
    /// peer sent something refused; everything later is dropped.
    bool isOpen() const                     { return socket >= 0 && open; }

    /// Why the channel is closed ("" while open).
    const std::string& getCloseReason() const   { return closeReason; }

    /// Queues a message at the end and writes what the socket takes without
    /// blocking. A non-empty replacement key drops a queued message with the
    /// same key that has not started to go out (at most one is queued). Answers
    /// false (and changes nothing) when the channel is closed, the message
    /// cannot be framed, or the queue would pass its limit.
    bool send (const Message&, std::string_view replacementKey = {});

    /// Writes queued bytes until the socket takes no more. Answers isOpen().
    bool flush();

    /// True while bytes wait to go out.
    bool hasQueuedOutput() const            { return ! queue.empty(); }
    size_t getQueuedBytes() const           { return queuedBytes; }
    size_t getQueuedMessages() const        { return queue.size(); }

    /// Reads whatever has arrived, without blocking, and hands each complete
    /// message to the handler (which may send, but must not destroy the
    /// channel). Reads at most maxBytes per call. Answers isOpen().
    bool receive (const std::function<void (Message&&)>& handler, size_t maxBytes = 4 * 1024 * 1024);

    /// Closes the socket; the peer sees the end of the stream.
    void close (std::string reason = "closed");

private:
    struct Queued
    {
        std::string bytes;
        std::string key;
    };

    int socket = -1;
    bool open = true;
    std::string closeReason;
    size_t maxQueuedBytes;
    // The keyed messages that can still be replaced, by key: the front that
    // has started to go out is no longer among them.
    std::list<Queued> queue;
    std::unordered_map<std::string, std::list<Queued>::iterator> replaceable;
    size_t queuedBytes = 0;
    size_t frontWritten = 0;   // bytes of queue.front() already written
    FrameDecoder decoder;
};

//==============================================================================
class PendingRequests
{
public:
    using Clock = std::chrono::steady_clock;

    /// Called once: with the answer, or with nothing when the request timed
    /// out or was given up.
    using AnswerFn = std::function<void (const Message*)>;

    /// A new request id (never 0) whose answer goes to the function.
    uint64_t add (AnswerFn, Clock::duration timeout, Clock::time_point now = Clock::now());

    /// Hands an answer to its request. False when no request waits under
    /// that id (an unknown, repeated or late answer), which is then dropped.
    bool answer (uint64_t id, const Message&);

    /// Calls the requests whose deadline has passed with nothing.
    void expire (Clock::time_point now = Clock::now());

    /// Calls every request with nothing (the channel is gone).
    void failAll();

    size_t size() const     { return requests.size(); }

private:
    struct Request
    {
        AnswerFn answer;
        Clock::time_point deadline;
    };

    uint64_t nextID = 1;
    std::map<uint64_t, Request> requests;
};

} // namespace orlo::editor
