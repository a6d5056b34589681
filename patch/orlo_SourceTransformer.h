#pragma once

// orlo::Patch::SourceTransformer: passes a patch's source files through the
// manifest's "sourceTransformer" script before they are compiled, turning the
// exchange with the script into one blocking call, transform, for the build.
//
// A build makes one transformer when its manifest names such a script; the
// script runs in a worker context of the kind "sourceTransformer" made by the
// patch's workerContextFactory, started on the message thread by a post from
// the constructor. The script's first message (of any kind) says that it is
// ready. Each file then goes to it as
//   {"type": "transformRequest", "message": {"requestId", "filename", "contents"}}
// and it answers {"type": "transformResponse", "message": {"requestId", "contents"}}
// or {"type": "transformError", "message": {"requestId", "line", "column", "description"}}.
//
// Ownership: the build owns the transformer, the transformer its context.
// Every closure posted to the message thread and every handler given to the
// context hold a copy of one of the transformer's thread-safe callbacks,
// never the transformer itself; the destructor clears them first, so late
// deliveries, messages and errors do nothing.
//
// What can fail, and how it shows: every failure becomes a diagnostic of the
// build (which then fails) and transform returns "": an answer of type
// "transformError", no answer within the time limit, no first message within
// the time limit, no worker context, and an error that the script reports
// ("Error in source transformer script: " and its text). The script's error
// does not unload the patch from here: a build that has been discarded must
// not stop the patch that is playing; a build that is installed shows the
// error as its status. Every wait is bounded by the time limit and calls the
// build's stop check at least every 100 ms, so a cancelled build stops
// waiting for the message thread.
//
// Threads: constructor, transform and usually the destructor run on the build
// thread (never the message thread, which transform waits for); the start,
// the deliveries and the script's handlers run on the message thread.

#include "orlo_Patch.h"

#include "choc/threading/choc_ThreadSafeFunctor.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace orlo
{

struct Patch::SourceTransformer
{
    /// Posts the start of the script; returns at once. scriptFile is the
    /// manifest's "sourceTransformer" of the load this transformer serves,
    /// which the script's errors name; when it is empty they name that of the
    /// patch's last load. [build thread]
    SourceTransformer (Patch&, double timeoutSeconds, std::string scriptFile = {});

    /// Clears the callbacks, then deletes the context. [any thread]
    ~SourceTransformer();

    SourceTransformer (const SourceTransformer&) = delete;
    SourceTransformer& operator= (const SourceTransformer&) = delete;

    /// The text to compile for one file, or "" after a failure (with a
    /// diagnostic in `messages`, located in that file unless the script itself
    /// failed). stopCheck is called while waiting and may throw to abandon the
    /// build; that exception passes out. [build thread]
    std::string transform (DiagnosticMessageList& messages, const std::string& fileName, const std::string& content,
                           const std::function<void()>& stopCheck);

    /// Makes the context and starts the script. [message thread, posted]
    void initialiseWorker();

    /// Posts the message, as JSON text with line breaks, to the script. [any thread]
    void sendMessage (const choc::value::ValueView&);

    /// One diagnostic of category compile at line 0, column 0 of the file.
    static void reportWarning (DiagnosticMessageList&, const std::string& fileName, const std::string& text);
    static void reportError (DiagnosticMessageList&, const std::string& fileName, const std::string& text);

    static constexpr const char* timeoutError = "Timeout out waiting for SourceTransformer response";

    //==============================================================================
    Patch& patch;
    const std::string scriptFileOfLoad;
    std::unique_ptr<WorkerContext> workerContext;
    std::condition_variable responseCondition;
    std::mutex responseLock;
    /// The last message of the script; void after a script error. [responseLock]
    choc::value::Value lastResponse;
    /// How many messages the script has sent. [responseLock]
    uint64_t responsesReceived = 0;
    /// The script's messages since the current request was sent, oldest
    /// first: an answer followed at once by another message is not lost.
    /// [responseLock]
    std::deque<choc::value::Value> unreadResponses;
    std::atomic<bool> scriptStarted { false };
    std::atomic<bool> scriptFailed { false };
    /// The factory gave no context: no script will ever answer. [responseLock]
    bool noWorkerContext = false;
    /// The script's error, waiting to be reported as a diagnostic, and the
    /// script's file name. [responseLock]
    std::string scriptError, scriptFileName;
    bool scriptErrorReported = false;
    int32_t nextRequestId = 1;
    double timeoutSeconds;

    choc::threading::ThreadSafeFunctor<std::function<void()>> initialiseCallback;
    choc::threading::ThreadSafeFunctor<std::function<void (const std::string&)>> sendCallback;
    choc::threading::ThreadSafeFunctor<std::function<void (const std::string&)>> errorCallback;
    choc::threading::ThreadSafeFunctor<std::function<void (const choc::value::ValueView&)>> messageCallback;

private:
    bool waitUntil (std::unique_lock<std::mutex>&, double deadlineSeconds, const std::function<void()>& stopCheck,
                    const std::function<bool()>& condition);
    bool reportScriptFailure (DiagnosticMessageList&);
};

} // namespace orlo
