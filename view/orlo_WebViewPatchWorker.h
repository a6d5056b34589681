#pragma once

// The patch's script host in a hidden web view: the worker context that
// runs a patch's "worker" or "sourceTransformer" script.
//
// The web view is never shown. It loads a page generated for the patch's
// current manifest (the worker page, or the transformer page for the kind
// "sourceTransformer"), which imports the script and connects it to the
// patch through four bound native functions:
//   _orlo_console_log (value, level)        console output
//   orlo_sendMessageToServer (message)      a message to the script's host
//   orlo_reportError (text)                 an error of the script
//   _internalReadResourceAsAudioData (path, annotation)   a patch file as audio
//
// Ownership: the script host (PatchWorker, SourceTransformer) owns the
// context; the context owns its web view until it is destroyed, when the web
// view is handed to the message thread and deleted there. Every callback of
// the web view (resources, bound functions, script completions) goes through
// a link that the context's destructor cuts, so a web view that lives on
// for a moment reaches neither the context, nor its handlers, nor the patch.
//
// What can fail: with no native web view (no display) the context stays
// silent: no page, sendMessage does nothing, nothing is reported. Script
// errors go to the error handler; an unreadable audio file gives null.
//
// Threads: initialise, sendMessage and every callback run on the message
// thread; the destructor may run on any thread and touches no web view there.

#include "patch/orlo_Patch.h"

#include "choc/gui/choc_WebView.h"

#include <memory>
#include <optional>
#include <string>

namespace orlo
{

enum class ConsoleLoggingLevel  { log = 0, info = 1, warn = 2, error = 3, debug = 4 };

class WebViewPatchWorker  : public Patch::WorkerContext
{
public:
    /// Makes nothing yet: the web view comes with initialise. [message thread]
    WebViewPatchWorker (Patch&, std::string kind);

    /// Cuts the link, then posts the web view to the message thread, where it
    /// is deleted. [any thread]
    ~WebViewPatchWorker() override;

    /// Creates the hidden web view and starts loading the page; returns
    /// before the page has loaded. Both handlers are called on the message
    /// thread, never after this context is gone. [message thread]
    void initialise (std::function<void (const choc::value::ValueView&)> onMessage,
                     std::function<void (const std::string&)> onError) override;

    /// Hands one message (JSON text) to the script's
    /// window.currentView.deliverMessageFromServer; a script error goes to
    /// onError. A message that arrives before the script has set
    /// window.currentView is dropped. The handler's own result, a promise
    /// included, is ignored. [message thread]
    void sendMessage (const std::string& json, std::function<void (const std::string&)> onError) override;

    /// The resource callback: the generated page for "/", else a patch file
    /// or an embedded module, or none (a 404). [message thread]
    std::optional<choc::ui::WebView::Options::Resource> fetchResource (const std::string& path);

    /// Writes the value (a string as it is, anything else as one line of
    /// JSON) and a line end: debug to standard error, every other level to
    /// standard output, flushed. [any thread]
    static void consoleLog (const choc::value::ValueView&, ConsoleLoggingLevel);

    /// The console level of the arguments of _orlo_console_log. [any thread]
    static ConsoleLoggingLevel getConsoleLevel (const choc::value::ValueView& args);

    /// The manifest pages and files come from: for a source transformer the
    /// last load's (the build it serves), for other kinds the current
    /// renderer's, else the last load's. [message thread]
    const PatchManifest& getCurrentManifest() const;

    Patch& patch;
    const std::string kind;

private:
    struct Link;
    std::shared_ptr<Link> link;
    std::unique_ptr<choc::ui::WebView> webview;
};

} // namespace orlo
