#pragma once

// orlo::PatchWebView: the editor of a patch, a PatchView whose client is a
// web page in a CHOC web view.
//
// The view serves the page and everything it loads from its resource
// callback (onRequest): the root path gets the editor root page generated
// for the patch's current manifest, every other path is looked up among the
// patch's files and the toolkit's embedded modules. The page talks to the
// patch through one bound native function, orlo_sendMessageToServer, which
// is in place (as an init script of the web view) before the first script
// of the page runs; the patch talks to the page through sendMessage, which
// calls the page's window.orlo_deliverMessageFromServer.
//
// Ownership: the view owns its web view; the patch keeps the view in its
// list of views (not owning it) from construction to destruction. The patch
// must outlive the view.
//
// What can fail: when no native web view can be made (no display), the view
// still exists and registers with the patch, but no page loads and
// sendMessage does nothing; nothing is reported. A page message that makes
// the patch throw is reported on standard output and the page goes on.
//
// Threads: everything, construction and destruction included, runs on the
// message thread; the web view calls back on it too. No lock of its own.

#include "patch/orlo_Patch.h"
#include "patch/orlo_PatchView.h"

#include "choc/gui/choc_WebView.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orlo
{

struct PatchWebView  : public PatchView
{
    /// Registers with the patch (the view argument gives the size and the
    /// resizable flag), creates the web view and binds the page function; the
    /// page itself loads later, asynchronously. [message thread]
    PatchWebView (Patch&, const PatchManifest::View&);

    /// Destroys the web view first (nothing of the page reaches this view
    /// afterwards), then unregisters from the patch. [message thread]
    ~PatchWebView() override;

    /// Sends one {"type", "message"} object to the page; one that arrives
    /// before the page is ready is lost. Messages reach the page in the order
    /// sent, except that while the web view is behind (an editor process
    /// that is slow or stopped) a waiting message of a latest-value type
    /// (see isLatestValueMessageType) is dropped for a newer one of the same
    /// type, which keeps the waiting traffic bounded. [message thread]
    void sendMessage (const choc::value::ValueView&) override;

    /// True for the types whose waiting message a newer one of the same type
    /// replaces: all but "param_value", "status" and "state_key_value" (and
    /// none without a type). [any thread]
    static bool isLatestValueMessageType (std::string_view type);

    /// The resource callback: the root page for "/" (or ""), else the file
    /// the path names, or none (the page gets a 404). [message thread]
    std::optional<choc::ui::WebView::Options::Resource> onRequest (const std::string& path);

    /// The manifest pages are built from: the current renderer's, else the
    /// last load's. [message thread]
    const PatchManifest& getCurrentManifest() const;

    //==============================================================================
    /// Statements put verbatim into the root page's setup function.
    std::string extraSetupCode;
    /// Optional MIME type for a served file's extension (with its dot, ".js");
    /// an empty answer falls back to the default table.
    std::function<std::string (std::string_view)> mimeTypeForExtension;
    /// The web view; its native view is what a host window shows.
    std::unique_ptr<choc::ui::WebView> webview;

private:
    void bindPageFunctions (choc::ui::WebView&);
    void handleMessageFromPage (const choc::value::ValueView& args);

    bool rootPageServed = false;
};

} // namespace orlo
