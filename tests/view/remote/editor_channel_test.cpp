// The editor channel: framing, refusal of untrusted input, a peer that stops
// reading, and requests whose answers never come.
#include "view/remote/orlo_EditorChannel.h"

#include "choc/text/choc_JSON.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace orlo::editor;

namespace
{
    std::string uint32Bytes (uint32_t v)
    {
        std::string s (4, '\0');

        for (int i = 0; i < 4; ++i)
            s[static_cast<size_t> (i)] = static_cast<char> ((v >> (8 * i)) & 0xff);

        return s;
    }

    std::string rawFrame (std::string_view header, std::string_view body = {})
    {
        return uint32Bytes (static_cast<uint32_t> (4 + header.size() + body.size()))
             + uint32Bytes (static_cast<uint32_t> (header.size())) + std::string (header) + std::string (body);
    }

    std::vector<Message> decodeAll (FrameDecoder& decoder)
    {
        std::vector<Message> out;

        while (auto m = decoder.next())
            out.push_back (std::move (*m));

        return out;
    }

    struct SocketPair
    {
        SocketPair()
        {
            int fds[2];
            EXPECT_EQ (socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            a = fds[0];
            b = fds[1];
        }

        int a, b;
    };
}

//==============================================================================
TEST (EditorChannelFrames, MessagesSurviveAnySplitOfTheirBytes)
{
    std::vector<Message> messages;
    messages.emplace_back ("empty");
    messages.emplace_back ("binary").body = std::string ("\0\x01\xff\r\n\0", 6);
    messages.emplace_back ("text").set ("name", choc::value::Value (std::string ("ä \"q\" \n"))).set ("id", choc::value::Value (int64_t (1) << 40));
    messages.emplace_back ("large").body = std::string (300000, 'x');

    std::string stream;

    for (auto& m : messages)
        stream += encodeFrame (m);

    for (size_t step : { size_t (1), size_t (7), size_t (4096), stream.size() })
    {
        FrameDecoder decoder;
        std::vector<Message> decoded;

        for (size_t i = 0; i < stream.size(); i += step)
        {
            ASSERT_TRUE (decoder.append (stream.data() + i, std::min (step, stream.size() - i)));
            for (auto& m : decodeAll (decoder))
                decoded.push_back (std::move (m));
        }

        ASSERT_EQ (decoded.size(), messages.size()) << "step " << step;

        for (size_t i = 0; i < messages.size(); ++i)
        {
            EXPECT_EQ (choc::json::toString (decoded[i].header), choc::json::toString (messages[i].header));
            EXPECT_EQ (decoded[i].body, messages[i].body);
        }

        EXPECT_EQ (decoder.getBufferedSize(), 0u);
    }

    EXPECT_EQ (messages[2].getString ("name"), "ä \"q\" \n");
    EXPECT_EQ (messages[2].getInt ("id"), int64_t (1) << 40);
    EXPECT_EQ (messages[2].getInt ("name", -1), -1);   // of another type: the default
    EXPECT_EQ (messages[2].getString ("missing", "d"), "d");
}

TEST (EditorChannelFrames, WhatCannotBeFramedIsRefusedWhenEncoding)
{
    Message longHeader ("x");
    longHeader.set ("text", choc::value::Value (std::string (maxHeaderSize, 'a')));
    EXPECT_THROW (encodeFrame (longHeader), std::length_error);

    Message longBody ("x");
    longBody.body.assign (maxFrameSize, 'b');
    EXPECT_THROW (encodeFrame (longBody), std::length_error);
}

// Untrusted input: each of these breaks the stream for good, and an
// oversized frame is refused from its length alone, before its content.
TEST (EditorChannelFrames, MalformedOrOversizedInputIsRefused)
{
    struct Case { const char* what; std::string bytes; };
    std::vector<Case> cases = {
        { "frame longer than the limit",   uint32Bytes (maxFrameSize + 1) },
        { "frame of the largest length",   uint32Bytes (0xffffffffu) },
        { "frame without a header length", uint32Bytes (3) + "abc" },
        { "header longer than the limit",  uint32Bytes (maxHeaderSize + 8) + uint32Bytes (maxHeaderSize + 1) },
        { "header longer than its frame",  uint32Bytes (10) + uint32Bytes (7) + "{}" },
        { "empty header",                  rawFrame ("") },
        { "header not JSON",               rawFrame ("{\"type\": ") },
        { "header an array",               rawFrame ("[\"type\"]") },
        { "header without a type",         rawFrame ("{\"id\": 1}") },
        { "type not a string",             rawFrame ("{\"type\": 3}") },
        { "header nested too deep",        rawFrame (std::string (2000, '[') + std::string (2000, ']')) },
    };

    for (auto& c : cases)
    {
        FrameDecoder decoder;
        auto good = encodeFrame (Message ("good"));
        ASSERT_TRUE (decoder.append (good.data(), good.size()));

        decoder.append (c.bytes.data(), c.bytes.size());
        auto decoded = decodeAll (decoder);

        // the good frame before the bad one still arrives
        ASSERT_EQ (decoded.size(), 1u) << c.what;
        EXPECT_EQ (decoded[0].getType(), "good");
        EXPECT_TRUE (decoder.failed()) << c.what;
        EXPECT_FALSE (decoder.append (good.data(), good.size())) << c.what;
        EXPECT_FALSE (decoder.next()) << c.what;
        EXPECT_EQ (decoder.getBufferedSize(), 0u) << c.what;
    }
}

TEST (EditorChannelFrames, TruncatedInputWaitsForTheRestWithoutFailing)
{
    auto frame = encodeFrame (Message ("whole"));

    for (size_t cut = 0; cut < frame.size(); ++cut)
    {
        FrameDecoder decoder;
        ASSERT_TRUE (decoder.append (frame.data(), cut));
        EXPECT_FALSE (decoder.next());
        EXPECT_FALSE (decoder.failed());
        decoder.append (frame.data() + cut, frame.size() - cut);
        EXPECT_EQ (decodeAll (decoder).size(), 1u);
    }
}

// Random mutations of valid streams: the decoder never crashes, never holds
// more than one frame's worth, and whatever it returns is a typed object.
TEST (EditorChannelFrames, ShortFuzz)
{
    std::mt19937 random (1234);
    std::string valid;

    for (int i = 0; i < 20; ++i)
    {
        Message m ("m" + std::to_string (i));
        m.set ("n", choc::value::Value (i)).body.assign (static_cast<size_t> (i * 37), 'z');
        valid += encodeFrame (m);
    }

    for (int round = 0; round < 3000; ++round)
    {
        auto bytes = valid;
        auto mutations = 1 + random() % 8;

        for (uint32_t i = 0; i < mutations; ++i)
        {
            auto pos = random() % bytes.size();

            switch (random() % 3)
            {
                case 0:  bytes[pos] = static_cast<char> (random()); break;
                case 1:  bytes.erase (pos, 1 + random() % 16); break;
                default: bytes.insert (pos, std::string (1 + random() % 4, static_cast<char> (random()))); break;
            }

            if (bytes.empty())
                bytes = "x";
        }

        FrameDecoder decoder;
        size_t pos = 0;

        while (pos < bytes.size())
        {
            auto n = std::min<size_t> (1 + random() % 300, bytes.size() - pos);
            decoder.append (bytes.data() + pos, n);
            pos += n;

            for (auto& m : decodeAll (decoder))
            {
                ASSERT_TRUE (m.header.isObject());
                ASSERT_TRUE (m.header["type"].isString());
            }

            ASSERT_LE (decoder.getBufferedSize(), bytes.size());
        }
    }
}

//==============================================================================
TEST (EditorChannelSockets, CarriesMessagesBothWays)
{
    SocketPair s;
    Channel a (s.a), b (s.b);
    Message m ("hello");
    m.body = "body";
    ASSERT_TRUE (a.send (m));

    std::vector<Message> got;

    for (int i = 0; i < 100 && got.empty(); ++i)
    {
        b.receive ([&] (Message&& x) { got.push_back (std::move (x)); });
        std::this_thread::sleep_for (1ms);
    }

    ASSERT_EQ (got.size(), 1u);
    EXPECT_EQ (got[0].getType(), "hello");
    EXPECT_EQ (got[0].body, "body");

    a.close();
    EXPECT_FALSE (b.receive ([] (Message&&) {}));
    EXPECT_FALSE (b.isOpen());
    EXPECT_FALSE (b.send (Message ("late")));
}

// A peer that stops reading (a stopped process): sending never blocks, the
// queue stops at its limit, and traffic sent under a replacement key keeps
// only its latest message queued.
TEST (EditorChannelSockets, APeerThatStopsReadingNeverBlocksTheSender)
{
    SocketPair s;
    constexpr size_t limit = 1024 * 1024;
    Channel a (s.a, limit);

    Message big ("big");
    big.body.assign (16 * 1024, 'q');

    auto start = std::chrono::steady_clock::now();
    int sent = 0;

    while (a.send (big) && sent < 100000)
        ++sent;

    EXPECT_LT (std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE (a.isOpen());
    EXPECT_LE (a.getQueuedBytes(), limit);
    EXPECT_GT (a.getQueuedBytes(), limit - 2 * big.body.size());
    EXPECT_LT (sent, 100000);

    // Replaced, not queued: the queue is full, yet keyed traffic still fits.
    Message meter ("meter");
    meter.body.assign (100, 'm');
    auto queuedBefore = a.getQueuedBytes();
    EXPECT_FALSE (a.send (big));

    Channel drain (s.b);
    size_t frameBytes = encodeFrame (meter).size();

    // Make room for exactly one meter frame by draining, then replace it many times.
    std::vector<Message> got;
    while (a.getQueuedBytes() + 2 * frameBytes > limit)
    {
        drain.receive ([&] (Message&& m) { got.push_back (std::move (m)); }, 64 * 1024);
        a.flush();
    }

    queuedBefore = a.getQueuedBytes();

    for (int i = 0; i < 1000; ++i)
    {
        meter.set ("n", choc::value::Value (i));
        ASSERT_TRUE (a.send (meter, "meter/view1"));
    }

    EXPECT_LE (a.getQueuedBytes(), queuedBefore + 2 * frameBytes);

    // The peer reads again: everything queued arrives, the meter once, the latest.
    std::vector<int> meterValues;
    for (int i = 0; i < 10000 && (a.hasQueuedOutput() || meterValues.empty()); ++i)
    {
        a.flush();
        drain.receive ([&] (Message&& m)
        {
            if (m.getType() == "meter")
                meterValues.push_back (static_cast<int> (m.getInt ("n")));
        });
    }

    ASSERT_FALSE (meterValues.empty());
    EXPECT_LE (meterValues.size(), 2u);
    EXPECT_EQ (meterValues.back(), 999);
}

// Keyed and unkeyed messages to a peer that is not reading: what arrives is
// in the order sent, less the replaced ones (a newer keyed message goes to
// the end, never into its predecessor's place ahead of later messages); a
// message that has started to go out is never replaced or cut; a
// replacement that would pass the bound is refused and keeps the older one.
TEST (EditorChannelSockets, ReplacementKeepsTheOrderOfWhatWasSent)
{
    SocketPair s;
    constexpr size_t limit = 8 * 1024 * 1024;
    Channel a (s.a, limit), b (s.b);

    // Larger than the socket's buffer: it starts to go out and stays queued.
    Message first ("k");
    first.body.assign (4 * 1024 * 1024, 'x');
    first.set ("n", choc::value::Value (0));
    ASSERT_TRUE (a.send (first, "k"));
    ASSERT_TRUE (a.hasQueuedOutput()) << "the front has started to go out, and waits";

    auto send = [&] (std::string type, int n, std::string_view key)
    {
        Message m (type);
        m.set ("n", choc::value::Value (n));
        EXPECT_TRUE (a.send (m, key)) << type << n;
    };

    send ("k", 1, "k");         // the front is not replaced: queued behind it
    send ("a", 1, "a");
    send ("p", 1, {});
    send ("b", 1, "b");
    send ("a", 2, "a");
    send ("p", 2, {});
    send ("k", 2, "k");         // replaces k1, not the front
    send ("a", 3, "a");
    send ("b", 2, "b");

    for (int i = 0; i < 1000; ++i)
        send ("a", 4 + i, "a");

    EXPECT_EQ (a.getQueuedMessages(), 6u) << "the front, two unkeyed and one per key";

    // A replacement that does not fit the bound is refused; the older stays.
    Message huge ("b");
    huge.body.assign (limit, 'h');
    huge.set ("n", choc::value::Value (99));
    EXPECT_FALSE (a.send (huge, "b"));
    EXPECT_TRUE (a.isOpen());

    std::vector<std::string> got;

    for (int i = 0; i < 10000 && (a.hasQueuedOutput() || got.size() < 6); ++i)
    {
        a.flush();
        b.receive ([&] (Message&& m)
        {
            if (m.getType() == "k" && m.getInt ("n") == 0)
                EXPECT_EQ (m.body, first.body);

            got.push_back (m.getType() + std::to_string (m.getInt ("n")));
        });
    }

    EXPECT_EQ (got, (std::vector<std::string> { "k0", "p1", "p2", "k2", "b2", "a1003" }));
}

TEST (EditorChannelSockets, RefusedInputClosesTheChannel)
{
    SocketPair s;
    Channel b (s.b);
    auto bad = uint32Bytes (maxFrameSize + 1);
    ASSERT_EQ (write (s.a, bad.data(), bad.size()), 4);

    EXPECT_FALSE (b.receive ([] (Message&&) { ADD_FAILURE(); }));
    EXPECT_NE (b.getCloseReason().find ("Refused"), std::string::npos);
    close (s.a);
}

//==============================================================================
TEST (EditorChannelRequests, AnswersGoOnceToTheirRequestAndSilenceTimesOut)
{
    PendingRequests pending;
    auto now = PendingRequests::Clock::now();
    std::vector<std::string> seen;

    auto record = [&] (std::string name) { return [&seen, name] (const Message* m) { seen.push_back (name + (m ? ":" + m->getType() : ":none")); }; };

    auto a = pending.add (record ("a"), 1s, now);
    auto b = pending.add (record ("b"), 5s, now);
    auto c = pending.add (record ("c"), 5s, now);
    EXPECT_NE (a, 0u);
    EXPECT_NE (a, b);

    EXPECT_TRUE (pending.answer (b, Message ("ok")));
    EXPECT_FALSE (pending.answer (b, Message ("again")));   // repeated
    EXPECT_FALSE (pending.answer (999, Message ("unknown")));

    pending.expire (now + 2s);                             // a is overdue
    EXPECT_FALSE (pending.answer (a, Message ("late")));
    EXPECT_EQ (pending.size(), 1u);

    pending.failAll();
    EXPECT_EQ (seen, (std::vector<std::string> { "b:ok", "a:none", "c:none" }));
    EXPECT_EQ (pending.size(), 0u);
    (void) c;
}
