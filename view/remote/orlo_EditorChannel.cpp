/*
 * Turns messages into frames, moves them over a non-blocking socket and matches answers to waiting
 * requests. An outgoing message goes from encodeFrame() into the queue of Channel::send(), and
 * flush() writes from the front of that queue. Incoming bytes go from receive() into the
 * FrameDecoder, whose complete messages are handed to the caller's handler one by one. A decoder
 * error, a socket error or the peer's end of stream ends in Channel::close(), after which sending
 * and receiving do nothing. PendingRequests is independent of the socket and relies on its owner
 * to call answer(), expire() and failAll().
 */
#include "view/remote/orlo_EditorChannel.h"

#include "choc/text/choc_JSON.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orlo::editor
{

namespace
{
    // Writes the lowest byte first whatever the machine's own byte order: 0x01020304 goes out as
    // 04 03 02 01.
    void appendUint32 (std::string& out, uint32_t v)
    {
        char bytes[4] = { static_cast<char> (v & 0xff), static_cast<char> ((v >> 8) & 0xff),
                          static_cast<char> ((v >> 16) & 0xff), static_cast<char> ((v >> 24) & 0xff) };
        out.append (bytes, 4);
    }

    uint32_t readUint32 (const char* p)
    {
        // Read as unsigned bytes: a plain char of 0x80 or more may be negative, and widening it
        // would set all the higher bits. The caller makes sure that four bytes are there.
        auto b = reinterpret_cast<const uint8_t*> (p);
        return static_cast<uint32_t> (b[0]) | (static_cast<uint32_t> (b[1]) << 8)
             | (static_cast<uint32_t> (b[2]) << 16) | (static_cast<uint32_t> (b[3]) << 24);
    }
}

//==============================================================================
Message::Message (std::string_view type)
{
    header.setMember ("type", std::string (type));
}

std::string Message::getType() const
{
    return getString ("type");
}

int64_t Message::getInt (std::string_view name, int64_t defaultValue) const
{
    if (! header.hasObjectMember (name))
        return defaultValue;

    auto v = header[name];
    // Only an integer counts: a member that was parsed as a floating point number gives the
    // default, not a rounded value.
    return v.isInt() ? v.get<int64_t>() : defaultValue;
}

double Message::getDouble (std::string_view name, double defaultValue) const
{
    if (! header.hasObjectMember (name))
        return defaultValue;

    auto v = header[name];
    // Integers are accepted too, because a whole number such as 2 in JSON is parsed as an integer.
    return v.isInt() || v.isFloat() ? v.get<double>() : defaultValue;
}

bool Message::getBool (std::string_view name, bool defaultValue) const
{
    if (! header.hasObjectMember (name))
        return defaultValue;

    auto v = header[name];
    return v.isBool() ? v.get<bool>() : defaultValue;
}

std::string Message::getString (std::string_view name, std::string_view defaultValue) const
{
    if (! header.hasObjectMember (name))
        return std::string (defaultValue);

    auto v = header[name];
    return v.isString() ? std::string (v.getString()) : std::string (defaultValue);
}

Message& Message::set (std::string_view name, choc::value::Value v)
{
    header.setMember (name, std::move (v));
    return *this;
}

std::string encodeFrame (const Message& message)
{
    auto headerText = choc::json::toString (message.header);

    if (headerText.size() > maxHeaderSize)
        throw std::length_error ("A message header is too long for the editor channel");

    // The header was checked first, so this subtraction cannot wrap below zero. The 4 is the
    // header length field, which counts towards the frame size.
    if (message.body.size() > maxFrameSize - 4 - headerText.size())
        throw std::length_error ("A message is too long for the editor channel");

    std::string frame;
    frame.reserve (8 + headerText.size() + message.body.size());
    // The first length does not count its own four bytes. With a 20-byte header and a 100-byte
    // body it is 124, the second length is 20, and the whole frame takes 128 bytes.
    appendUint32 (frame, static_cast<uint32_t> (4 + headerText.size() + message.body.size()));
    appendUint32 (frame, static_cast<uint32_t> (headerText.size()));
    frame += headerText;
    frame += message.body;
    return frame;
}

//==============================================================================
bool FrameDecoder::append (const char* data, size_t size)
{
    if (failed())
        return false;

    // Drop what was consumed before the buffer grows again.
    if (readPosition > 0 && (readPosition == buffer.size() || readPosition > 64 * 1024))
    {
        // Erasing moves all the bytes that remain, so a consumed part of up to 64 KiB stays in
        // place while unread bytes follow it. This saves a move for every small frame.
        buffer.erase (0, readPosition);
        readPosition = 0;
    }

    buffer.append (data, size);
    return checkFrameStart();
}

// Refuses a frame by its lengths as soon as they have arrived, before any of
// its content is buffered.
bool FrameDecoder::checkFrameStart()
{
    // Looks only at the frame at readPosition. It runs after each append and after each message
    // taken out, so next() can rely on the lengths of the frame it reads.
    auto available = buffer.size() - readPosition;
    auto p = buffer.data() + readPosition;

    if (available >= 4)
    {
        auto frameSize = readUint32 (p);

        if (frameSize > maxFrameSize)
            error = "A frame is longer than the limit";
        else if (frameSize < 4)
            error = "A frame is too short to hold its header length";
        else if (available >= 8)
        {
            auto headerSize = readUint32 (p + 4);

            // The order matters: the header is held to its own limit, then to its frame. The
            // subtraction cannot wrap, since a frame size below 4 was refused above.
            if (headerSize > maxHeaderSize)
                error = "A header is longer than the limit";
            else if (headerSize > frameSize - 4)
                error = "A header is longer than its frame";
            else if (headerSize < 2)
                error = "A header is too short to be an object";
        }
    }

    if (failed())
    {
        // Nothing after a refused length can be framed, so the buffered bytes are dropped. The
        // error stays set, which makes later calls of append() and next() return at once.
        buffer.clear();
        readPosition = 0;
        return false;
    }

    return true;
}

std::optional<Message> FrameDecoder::next()
{
    if (failed())
        return {};

    auto available = buffer.size() - readPosition;

    if (available < 8)
        return {};

    auto p = buffer.data() + readPosition;
    auto frameSize = readUint32 (p);

    // The sum is made in size_t. A frame size of 124 needs 128 buffered bytes; with 127 the frame
    // stays in the buffer until more arrives.
    if (available < 4 + static_cast<size_t> (frameSize))
        return {};

    auto headerSize = readUint32 (p + 4);
    // This view points into the buffer, so the buffer must not change until the header is parsed
    // and the body copied.
    std::string_view headerText (p + 8, headerSize);

    Message message;

    try
    {
        message.header = choc::json::parse (headerText);
    }
    catch (const std::exception& e)
    {
        error = std::string ("A header is not valid JSON: ") + e.what();
    }

    if (! failed() && (! message.header.isObject() || ! message.header.hasObjectMember ("type")
                        || ! message.header["type"].isString()))
        error = "A header is not an object with a type";

    if (failed())
    {
        buffer.clear();
        readPosition = 0;
        return {};
    }

    // The body is what the frame has left after the header length field and the header: 124 - 4 -
    // 20 = 100 bytes in the example of encodeFrame(). It may be empty.
    message.body.assign (p + 8 + headerSize, frameSize - 4 - headerSize);
    readPosition += 4 + static_cast<size_t> (frameSize);

    checkFrameStart();   // a refused next frame leaves this one good

    return message;
}

//==============================================================================
Channel::Channel (int s, size_t maxQueued) : socket (s), maxQueuedBytes (maxQueued)
{
    if (socket >= 0)
    {
        auto flags = fcntl (socket, F_GETFL);

        if (flags < 0 || fcntl (socket, F_SETFL, flags | O_NONBLOCK) < 0)
            close ("The socket cannot be made non-blocking");
    }
    else
    {
        open = false;
        closeReason = "no socket";
    }
}

Channel::~Channel()
{
    if (socket >= 0)
        ::close (socket);
}

void Channel::close (std::string reason)
{
    // Only the first reason is kept; a later close() still empties the queue but does not hide why
    // the channel ended.
    if (open)
    {
        open = false;
        closeReason = std::move (reason);
    }

    queue.clear();
    replaceable.clear();
    queuedBytes = 0;
    frontWritten = 0;

    // Shuts the connection down but keeps the descriptor until the destructor, so its number
    // cannot be given to another file while this object still holds it.
    if (socket >= 0)
        ::shutdown (socket, SHUT_RDWR);
}

bool Channel::send (const Message& message, std::string_view key)
{
    if (! isOpen())
        return false;

    std::string frame;

    try
    {
        frame = encodeFrame (message);
    }
    catch (const std::length_error&)
    {
        return false;
    }

    auto replaced = key.empty() ? replaceable.end() : replaceable.find (std::string (key));
    // A replaced message's bytes count as free in the limit check. With a limit of 100, 90 queued
    // and 40 of them replaceable, a frame of 45 fits: 90 - 40 + 45 = 95. Nothing is removed before
    // the check passes, so a refusal leaves the older message queued.
    auto freed = replaced != replaceable.end() ? replaced->second->bytes.size() : 0;

    if (queuedBytes - freed + frame.size() > maxQueuedBytes)
        return false;

    if (replaced != replaceable.end())
    {
        // A message found by key has not been written from, so frontWritten needs no change even
        // when it is the front. Erasing from a list leaves the other stored iterators valid.
        queue.erase (replaced->second);
        replaceable.erase (replaced);
        queuedBytes -= freed;
    }

    queuedBytes += frame.size();
    queue.push_back ({ std::move (frame), std::string (key) });

    if (! key.empty())
        replaceable[queue.back().key] = std::prev (queue.end());

    return flush();
}

bool Channel::flush()
{
    while (isOpen() && ! queue.empty())
    {
        auto& front = queue.front();
        auto result = ::send (socket, front.bytes.data() + frontWritten, front.bytes.size() - frontWritten,
                              MSG_NOSIGNAL | MSG_DONTWAIT);

        if (result < 0)
        {
            if (errno == EINTR)
                continue;

            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;

            // close() empties the queue, so the reference to the front is dead from here and the
            // loop must be left.
            close (std::string ("Writing failed: ") + std::strerror (errno));
            break;
        }

        if (frontWritten == 0 && ! front.key.empty())
            replaceable.erase (front.key);   // it has started to go out

        // The socket may take only part of a frame; the next write goes on from here. queuedBytes
        // keeps counting the whole frame until its last byte is out.
        frontWritten += static_cast<size_t> (result);

        if (frontWritten == front.bytes.size())
        {
            queuedBytes -= front.bytes.size();
            queue.pop_front();
            frontWritten = 0;
        }
    }

    return isOpen();
}

bool Channel::receive (const std::function<void (Message&&)>& handler, size_t maxBytes)
{
    char chunk[64 * 1024];
    size_t total = 0;

    // The limit is tested before each read, so the last read can pass it by up to one chunk less a
    // byte.
    while (isOpen() && total < maxBytes)
    {
        auto result = ::recv (socket, chunk, sizeof (chunk), MSG_DONTWAIT);

        if (result < 0)
        {
            if (errno == EINTR)
                continue;

            if (errno != EAGAIN && errno != EWOULDBLOCK)
                close (std::string ("Reading failed: ") + std::strerror (errno));

            break;
        }

        if (result == 0)
        {
            // For a stream socket, zero bytes mean the end of the stream, not that nothing has
            // arrived.
            close ("The other side closed the channel");
            break;
        }

        total += static_cast<size_t> (result);
        decoder.append (chunk, static_cast<size_t> (result));

        // One read can complete several messages or none. The open check comes before each one
        // because the handler may close the channel, and the rest is then not delivered.
        while (isOpen())
        {
            auto message = decoder.next();

            if (! message)
                break;

            handler (std::move (*message));
        }

        // Checked after the loop, so good messages ahead of a refused frame have already been
        // handed over.
        if (decoder.failed())
            close ("Refused input: " + decoder.getError());
    }

    return isOpen();
}

//==============================================================================
uint64_t PendingRequests::add (AnswerFn fn, Clock::duration timeout, Clock::time_point now)
{
    auto id = nextID++;
    requests[id] = { std::move (fn), now + timeout };
    return id;
}

bool PendingRequests::answer (uint64_t id, const Message& message)
{
    auto found = requests.find (id);

    if (found == requests.end())
        return false;

    // The function is moved out and its entry erased before the call, so it may add requests, and
    // a repeated answer finds nothing.
    auto fn = std::move (found->second.answer);
    requests.erase (found);

    if (fn)
        fn (&message);

    return true;
}

void PendingRequests::expire (Clock::time_point now)
{
    // Collected first and called afterwards: a function may change the map, which would upset the
    // loop over it. A deadline equal to now counts as passed.
    std::vector<AnswerFn> expired;

    for (auto i = requests.begin(); i != requests.end();)
    {
        if (i->second.deadline <= now)
        {
            expired.push_back (std::move (i->second.answer));
            i = requests.erase (i);
        }
        else
        {
            ++i;
        }
    }

    for (auto& fn : expired)
        if (fn)
            fn (nullptr);
}

void PendingRequests::failAll()
{
    // The map is emptied before the calls, so a request added by one of these functions lands in
    // the fresh map and is not failed here.
    auto all = std::move (requests);
    requests.clear();

    for (auto& r : all)
        if (r.second.answer)
            r.second.answer (nullptr);
}

} // namespace orlo::editor
