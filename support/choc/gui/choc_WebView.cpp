// Part of our own implementation of the subset of the CHOC interface that
// this plug-in uses: choc::ui::WebView.
//
// This first version has no native view yet: it behaves as a view whose
// native part could not be made (loadedOK() false, every call false).
#include "choc/gui/choc_WebView.h"

#include "choc/gui/choc_MessageLoop.h"

#include <cassert>

namespace choc::ui
{

WebView::Options::Resource::Resource (std::string_view content, std::string type)
    : data (content.begin(), content.end()), mimeType (std::move (type))
{
}

struct WebView::Pimpl
{
};

WebView::WebView() : WebView (Options()) {}

WebView::WebView (const Options&)
{
}

WebView::~WebView() = default;

bool WebView::loadedOK() const                                      { return pimpl != nullptr; }
bool WebView::navigate (const std::string&)                         { return false; }
bool WebView::setHTML (const std::string&)                          { return false; }
bool WebView::bind (const std::string&, CallbackFn&&)               { return false; }
bool WebView::unbind (const std::string&)                           { return false; }
bool WebView::addInitScript (const std::string&)                    { return false; }
bool WebView::evaluateJavascript (const std::string&, CompletionHandler)  { return false; }
void* WebView::getViewHandle() const                                { return nullptr; }

} // namespace choc::ui
