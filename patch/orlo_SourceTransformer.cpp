/*
 * Turns an asynchronous exchange of JSON messages with a script into a blocking call on the build
 * thread. transform posts a request to the message thread and sleeps on responseCondition; the
 * handlers there store an answer or an error under responseLock and wake it. Requests carry
 * increasing ids, so a late answer to an earlier request is told apart from the awaited one. A
 * script error is final for the transformer, while a timeout is not: the next file is still sent.
 * When no worker context exists, the source text passes through unchanged.
 */
#include "orlo_SourceTransformer.h"
#include "orlo_PatchRenderer.h"
#include "orlo_ValueReading.h"

#include "choc/gui/choc_MessageLoop.h"
#include "choc/text/choc_JSON.h"

#include <algorithm>
#include <cassert>
#include <chrono>

namespace orlo
{

namespace
{
    using Clock = std::chrono::steady_clock;

    double secondsSince (Clock::time_point start)
    {
        return static_cast<double> (std::chrono::duration_cast<std::chrono::nanoseconds> (Clock::now() - start).count()) / 1e9;
    }

    void addDiagnostic (DiagnosticMessageList& messages, const std::string& fileName, choc::text::LineAndColumn position,
                        std::string text, int32_t severity)
    {
        auto m = DiagnosticMessage::create (std::move (text), severity, DiagnosticMessage::compile);
        m.location.fileName = fileName;
        m.location.lineAndColumn = position;
        messages.add (m);
    }

    // Keeps a negative number from wrapping to a huge size_t: -3 gives 0, 12 gives 12.
    size_t toPosition (int64_t n)    { return n > 0 ? static_cast<size_t> (n) : 0; }
}

Patch::SourceTransformer::SourceTransformer (Patch& p, double timeout, std::string scriptFile)
    : patch (p), scriptFileOfLoad (std::move (scriptFile)), timeoutSeconds (timeout)
{
    initialiseCallback = [this] { initialiseWorker(); };

    errorCallback = [this] (const std::string& error)
    {
        // The script of the load this transformer serves: the renderer that
        // plays meanwhile may be another patch's. On the message thread,
        // where the patch's last load parameters may be read.
        auto file = ! scriptFileOfLoad.empty() ? scriptFileOfLoad
                                               : patch.lastLoadParams.manifest.sourceTransformer;

        std::lock_guard<std::mutex> lock (responseLock);
        lastResponse = choc::value::Value();

        // The first error is kept; later ones still wake the waiter but do not replace its text.
        if (! scriptFailed)
        {
            scriptError = error;
            scriptFileName = file;
            scriptFailed = true;
        }

        responseCondition.notify_all();
    };

    messageCallback = [this] (const choc::value::ValueView& message)
    {
        std::lock_guard<std::mutex> lock (responseLock);
        // The Value owns its data, so the build thread can read it after the view passed to this
        // handler has gone.
        lastResponse = choc::value::Value (message);
        unreadResponses.push_back (lastResponse);
        ++responsesReceived;
        responseCondition.notify_all();
    };

    sendCallback = [this] (const std::string& json)
    {
        // Null until initialiseWorker has run, or when the factory gave nothing; the message is
        // then dropped.
        if (workerContext != nullptr)
            workerContext->sendMessage (json, [report = errorCallback] (const std::string& e) { report (e); });
    };

    choc::messageloop::postMessage ([start = initialiseCallback] { start(); });
}

Patch::SourceTransformer::~SourceTransformer()
{
    // These callbacks use this object's members, so they are cleared while the lock, the queue and
    // the context still exist.
    initialiseCallback.reset();
    sendCallback.reset();
    errorCallback.reset();
    messageCallback.reset();
    workerContext.reset();
}

void Patch::SourceTransformer::initialiseWorker()
{
    ORLO_ASSERT_MESSAGE_THREAD();

    workerContext.reset();

    if (patch.workerContextFactory)
        workerContext = patch.workerContextFactory ("sourceTransformer");

    if (workerContext == nullptr)
    {
        // Set under the lock so that a waiter cannot miss the notification between testing its
        // condition and going to sleep.
        std::lock_guard<std::mutex> lock (responseLock);
        noWorkerContext = true;
        responseCondition.notify_all();
        return;
    }

    workerContext->initialise ([onMessage = messageCallback] (const choc::value::ValueView& m) { onMessage (m); },
                               [report = errorCallback] (const std::string& e) { report (e); });
}

void Patch::SourceTransformer::sendMessage (const choc::value::ValueView& message)
{
    choc::messageloop::postMessage ([send = sendCallback, json = choc::json::toString (message, true)] { send (json); });
}

// Called with responseLock held. The wait releases it, which lets the handlers store their
// results, but condition and stopCheck run while it is held. The condition is tested before the
// limit, so something that has already arrived counts even when no time is left.
bool Patch::SourceTransformer::waitUntil (std::unique_lock<std::mutex>& lock, double limitSeconds,
                                          const std::function<void()>& stopCheck, const std::function<bool()>& condition)
{
    auto start = Clock::now();

    for (;;)
    {
        if (condition())
            return true;

        // The limit is tested before each wait: a limit of 0 or less waits not at all.
        auto remaining = limitSeconds - secondsSince (start);

        // Written as a negation so that a NaN limit also ends the wait.
        if (! (remaining > 0))
            return false;

        if (stopCheck)
            stopCheck();

        // Short slices bring stopCheck round regularly: with 0.25 s left the waits are about 0.1,
        // 0.1 and 0.05 s, then the result is false.
        auto slice = std::chrono::duration<double> (std::min (remaining, 0.1));
        responseCondition.wait_for (lock, slice, condition);
    }
}

bool Patch::SourceTransformer::reportScriptFailure (DiagnosticMessageList& messages)
{
    if (! scriptFailed)
        return false;

    // One diagnostic serves the whole transformer; later files also come back empty, but without
    // repeating it.
    if (! scriptErrorReported)
    {
        scriptErrorReported = true;
        addDiagnostic (messages, scriptFileName, {}, "Error in source transformer script: " + scriptError,
                       DiagnosticMessage::error);
    }

    return true;
}

std::string Patch::SourceTransformer::transform (DiagnosticMessageList& messages, const std::string& fileName,
                                                 const std::string& content, const std::function<void()>& stopCheck)
{
    // The script answers only through the message thread, which must not be
    // the one waiting here (it would wait out every time limit).
    assert (! detail::isMessageThread() && "transform must not be called on the message thread");

    std::unique_lock<std::mutex> lock (responseLock);

    // The first call waits for the script's first message (any message says
    // that it is ready), as long as one request may wait.
    if (! scriptStarted)
    {
        // The result is ignored: if the script stays silent, the request is sent anyway and gets a
        // full time limit of its own. With a limit of 5 s, the first call can therefore take about
        // 10 s, later ones about 5 s.
        waitUntil (lock, timeoutSeconds, stopCheck, [this] { return responsesReceived != 0 || scriptFailed || noWorkerContext; });
        scriptStarted = true;
    }

    if (reportScriptFailure (messages))
        return {};

    // No script can run: the build carries on without it.
    if (noWorkerContext)
        return content;

    auto id = nextRequestId++;
    auto filename = fileName;
    // The script sees forward slashes, so a\b.x is sent as a/b.x; diagnostics keep the caller's
    // spelling.
    std::replace (filename.begin(), filename.end(), '\\', '/');

    // The lock stays held until the wait, so the answer cannot be stored
    // before this call is ready to see it; what came before is not an answer.
    unreadResponses.clear();
    sendMessage (choc::json::create ("type", "transformRequest",
                                     "message", choc::json::create ("requestId", id,
                                                                    "filename", filename,
                                                                    "contents", content)));
    auto start = Clock::now();

    for (;;)
    {
        // Measured from the one start time, so unrelated or stale messages use up the limit
        // instead of renewing it.
        auto remaining = timeoutSeconds - secondsSince (start);
        auto answered = waitUntil (lock, remaining, stopCheck, [&] { return ! unreadResponses.empty() || scriptFailed; });

        // Tested before the queue is read, so an error wins over an answer that arrived with it.
        if (reportScriptFailure (messages))
            return {};

        if (! answered)
            break;

        auto response = std::move (unreadResponses.front());
        unreadResponses.pop_front();

        if (! response.isObject())
            continue;

        auto message = detail::getMember (response, "message");
        auto requestId = detail::getMember (message, "requestId");
        // A missing or non-integer id becomes 0, which matches no request because ids start at 1.
        int64_t got = requestId.isInt() ? detail::readInt64 (requestId, 0) : 0;

        // For example, if request 1 timed out and its answer arrives while request 2 waits, this
        // warns about 1 and goes on waiting for 2.
        if (got != id)
        {
            reportWarning (messages, fileName, "Invalid responseId received - got " + std::to_string (got)
                                                 + " when expecting " + std::to_string (id));
            continue;
        }

        auto type = detail::readString (detail::getMember (response, "type"), {});

        // A script may validly answer with empty contents, so an empty result without a new error
        // diagnostic is not a failure.
        if (type == "transformResponse")
            return detail::readString (detail::getMember (message, "contents"), {});

        // A matching id with any other type is passed over, and the loop keeps waiting.
        if (type == "transformError")
        {
            auto line = detail::getMember (message, "line");
            auto column = detail::getMember (message, "column");
            choc::text::LineAndColumn position { toPosition (line.isInt() ? detail::readInt64 (line, 0) : 0),
                                                 toPosition (column.isInt() ? detail::readInt64 (column, 0) : 0) };
            addDiagnostic (messages, fileName, position, detail::readString (detail::getMember (message, "description"), {}),
                           DiagnosticMessage::error);
            return {};
        }
    }

    reportError (messages, fileName, timeoutError);
    return {};
}

void Patch::SourceTransformer::reportWarning (DiagnosticMessageList& messages, const std::string& fileName, const std::string& text)
{
    addDiagnostic (messages, fileName, {}, text, DiagnosticMessage::warning);
}

void Patch::SourceTransformer::reportError (DiagnosticMessageList& messages, const std::string& fileName, const std::string& text)
{
    addDiagnostic (messages, fileName, {}, text, DiagnosticMessage::error);
}

} // namespace orlo
