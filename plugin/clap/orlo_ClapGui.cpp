/*
 * Implements the plug-in's editor for X11 hosts: a holder that joins the web view to its native
 * window, and the callbacks of CLAP's GUI extension that drive it. Callbacks that need the plug-in
 * go through onMainThread, so a missing implementation or an exception becomes a refusal. The view
 * keeps its size in unscaled units; the holder multiplies by the host's scale on the way out and
 * divides on the way in. The host creates the editor before sizing or parenting it, while a scale
 * may come earlier and is kept in guiScale for the next editor.
 */
#include "orlo_ClapGui.h"
#include "orlo_ClapChokePoints.h"
#include "orlo_ClapPluginImpl.h"

#include "view/orlo_PatchWebView.h"
#include "view/x11/orlo_X11EditorWindow.h"

#include "choc/gui/choc_MessageLoop.h"

#include <cmath>
#include <cstring>

namespace orlo::plugin::clap::detail
{

// Rounds to the nearest whole pixel by adding a half and truncating: 401 at 1.5 is 601.5, which
// gives 602. The negated comparison also catches NaN, so the conversion to int64 is defined for
// any input.
uint32_t scaleSize (uint32_t value, double factor) noexcept
{
    auto scaled = static_cast<double> (value) * factor + 0.5;

    // Only a scale that the GUI refuses could go beyond this.
    if (! (scaled < 9.0e18))
        scaled = 9.0e18;

    return static_cast<uint32_t> (static_cast<int64_t> (scaled));
}

//==============================================================================
namespace
{
    // Prefers the manifest of the running renderer to that of the last load. With no default view,
    // the caller's `noView` is filled with an empty object and returned by reference, so it must
    // outlive the use of the result.
    const PatchManifest::View& findViewToShow (Patch& patch, PatchManifest::View& noView)
    {
        auto& manifest = patch.renderer != nullptr ? patch.renderer->manifest : patch.lastLoadParams.manifest;

        if (auto view = manifest.findDefaultView())
            return *view;

        noView.view = choc::value::createObject ({});
        return noView;
    }
}

// Builds the web view first, because the native window wraps its widget. If there is no widget or
// the window turns out invalid, nativeWindow stays null and the other methods work on the view's
// sizes alone. The window gets its size later, from updateNativeViewSize.
ViewHolder::ViewHolder (Patch& patch, std::optional<double> s)
{
    PatchManifest::View noView;
    view = std::make_unique<PatchWebView> (patch, findViewToShow (patch, noView));

    if (s)
        setScale (*s);

    if (view->webview != nullptr)
        if (auto widget = view->webview->getViewHandle())
        {
            nativeWindow = std::make_unique<X11EditorWindow> (widget);

            if (! nativeWindow->isValid())
                nativeWindow.reset();
            else
                nativeWindow->show();   // mapped as soon as it has a parent
        }
}

// Defaulted here, where PatchWebView and X11EditorWindow are complete types, as destroying them
// requires.
ViewHolder::~ViewHolder() = default;
ViewHolder::ViewHolder (ViewHolder&&) noexcept = default;

ViewHolder& ViewHolder::operator= (ViewHolder&& other) noexcept
{
    // Without this check a self-assignment would move the editor into `previous` and destroy it at
    // the end of the block.
    if (this != &other)
    {
        // The editor that this one replaces goes after the new one has moved
        // in: its window first, then its view.
        ViewHolder previous (std::move (*this));
        view = std::move (other.view);
        scale = other.scale;
        nativeWindow = std::move (other.nativeWindow);
    }

    return *this;
}

// Only stores the factor. The scaled getters use it at once, the native window at the next
// updateNativeViewSize.
void ViewHolder::setScale (double s)
{
    scale = s;
}

// With no scale set, the view's own width is passed on; a width of 600 at 1.5 is reported as 900.
uint32_t ViewHolder::getScaledWidth() const
{
    return scale ? scaleSize (view->width, *scale) : view->width;
}

uint32_t ViewHolder::getScaledHeight() const
{
    return scale ? scaleSize (view->height, *scale) : view->height;
}

// The inverse of the getters: the host's 900 at scale 1.5 is stored as 600. The native window is
// left alone until updateNativeViewSize.
void ViewHolder::setScaledSize (uint32_t width, uint32_t height)
{
    view->width  = scale ? scaleSize (width, 1.0 / *scale) : width;
    view->height = scale ? scaleSize (height, 1.0 / *scale) : height;
}

bool ViewHolder::setParent (unsigned long x11Window)
{
    if (nativeWindow == nullptr)
        return true;   // a web view without a native part: nothing to place

    // Size and zoom are applied only after the window has accepted its new parent; a refusal
    // leaves them untouched.
    if (! nativeWindow->setParent (x11Window))
        return false;

    return updateNativeViewSize();
}

bool ViewHolder::updateNativeViewSize()
{
    if (nativeWindow != nullptr)
    {
        // The host's pixels are physical: the page is zoomed by the scale, so
        // that it lays out at the editor's own size.
        nativeWindow->setSize (getScaledWidth(), getScaledHeight());
        nativeWindow->setContentScale (scale.value_or (1.0));
    }

    return true;
}

//==============================================================================
namespace
{
    // Compares the text, not the pointer, since the host may hold its own copy of the name; null
    // matches nothing.
    bool isX11 (const char* api)
    {
        return api != nullptr && std::strcmp (api, CLAP_WINDOW_API_X11) == 0;
    }

    // Before init (or after a failed one) there is nothing to show: both
    // answer as a plug-in without an editor.
    bool isApiSupported (const clap_plugin_t* p, const char* api, bool isFloating) noexcept
    {
        return onMainThread (p, false, [api, isFloating] (Plugin::Impl&)
        {
            return isX11 (api) && ! isFloating;
        });
    }

    // Either output pointer may be null and is then skipped. The answer agrees with
    // isApiSupported: X11, embedded.
    bool getPreferredApi (const clap_plugin_t* p, const char** api, bool* isFloating) noexcept
    {
        return onMainThread (p, false, [api, isFloating] (Plugin::Impl&)
        {
            if (api != nullptr)
                *api = CLAP_WINDOW_API_X11;

            if (isFloating != nullptr)
                *isFloating = false;

            return true;
        });
    }

    // The new holder is built before openEditor is entered, so if its constructor throws, the host
    // gets false and an existing editor stays. It starts with the last scale the host set, if
    // there was one.
    bool create (const clap_plugin_t* p, const char*, bool) noexcept
    {
        return onMainThread (p, false, [] (Plugin::Impl& impl)
        {
            // An editor that exists goes after the new one has been made.
            impl.openEditor (ViewHolder (impl.patch, impl.guiScale));
            return true;
        });
    }

    void destroy (const clap_plugin_t* p) noexcept
    {
        onMainThread (p, [] (Plugin::Impl& impl) { impl.closeEditor(); });
    }

    bool setScale (const clap_plugin_t* p, double scale) noexcept
    {
        return onMainThread (p, false, [scale] (Plugin::Impl& impl)
        {
            // A scale that is not a positive number would make every size
            // meaningless; it is refused and nothing changes.
            if (! std::isfinite (scale) || scale <= 0)
                return false;

            // Kept before looking for an editor, so a scale sent ahead of create still reaches the
            // editor made later, although this call answers false.
            impl.guiScale = scale;

            if (! impl.viewHolder)
                return false;

            impl.viewHolder->setScale (scale);
            return true;
        });
    }

    // Reports the size in the host's pixels, with the scale applied. Without an editor both
    // outputs are left unwritten.
    bool getSize (const clap_plugin_t* p, uint32_t* width, uint32_t* height) noexcept
    {
        return onMainThread (p, false, [width, height] (Plugin::Impl& impl)
        {
            if (! impl.viewHolder)
                return false;

            if (width != nullptr)
                *width = impl.viewHolder->getScaledWidth();

            if (height != nullptr)
                *height = impl.viewHolder->getScaledHeight();

            return true;
        });
    }

    bool canResize (const clap_plugin_t* p) noexcept
    {
        return onMainThread (p, false, [] (Plugin::Impl& impl)
        {
            return impl.viewHolder && impl.viewHolder->view->resizable;
        });
    }

    // Neither this nor adjustSize looks at its arguments or the plug-in: the editor offers no
    // resize hints and proposes no adjusted sizes.
    bool getResizeHints (const clap_plugin_t*, clap_gui_resize_hints_t*) noexcept      { return false; }
    bool adjustSize (const clap_plugin_t*, uint32_t*, uint32_t*) noexcept              { return false; }

    bool setSize (const clap_plugin_t* p, uint32_t width, uint32_t height) noexcept
    {
        return onMainThread (p, false, [width, height] (Plugin::Impl& impl)
        {
            if (! impl.viewHolder)
                return false;

            // The size must be stored first, because updateNativeViewSize reads it back from the
            // view.
            impl.viewHolder->setScaledSize (width, height);
            return impl.viewHolder->updateNativeViewSize();
        });
    }

    bool setParent (const clap_plugin_t* p, const clap_window_t* window) noexcept
    {
        return onMainThread (p, false, [window] (Plugin::Impl& impl)
        {
            // The handle sits in a union inside clap_window_t, so the API name has to be checked
            // before x11 is read.
            if (! impl.viewHolder || window == nullptr || ! isX11 (window->api))
                return false;

            return impl.viewHolder->setParent (window->x11);
        });
    }

    bool setTransient (const clap_plugin_t*, const clap_window_t*) noexcept     { return false; }
    void suggestTitle (const clap_plugin_t*, const char*) noexcept              {}

    // The editor keeps running whether shown or hidden; its window is mapped
    // or unmapped inside the host's.
    bool show (const clap_plugin_t* p) noexcept
    {
        // Answers true even without an editor or a native window, where there is nothing to map.
        return onMainThread (p, false, [] (Plugin::Impl& impl)
        {
            if (impl.viewHolder)
                if (auto window = impl.viewHolder->getNativeWindow())
                    window->show();

            return true;
        });
    }

    bool hide (const clap_plugin_t* p) noexcept
    {
        // Only unmaps the window. The holder and its web view stay, so a later show brings back
        // the same editor; destroy is what closes it.
        return onMainThread (p, false, [] (Plugin::Impl& impl)
        {
            if (impl.viewHolder)
                if (auto window = impl.viewHolder->getNativeWindow())
                    window->hide();

            return true;
        });
    }
}

// Sets every function pointer of the extension, the refusing ones included, because a host calls
// through them without testing for null.
void fillGuiExtension (clap_plugin_gui_t& gui) noexcept
{
    gui.is_api_supported = isApiSupported;
    gui.get_preferred_api = getPreferredApi;
    gui.create = create;
    gui.destroy = destroy;
    gui.set_scale = setScale;
    gui.get_size = getSize;
    gui.can_resize = canResize;
    gui.get_resize_hints = getResizeHints;
    gui.adjust_size = adjustSize;
    gui.set_size = setSize;
    gui.set_parent = setParent;
    gui.set_transient = setTransient;
    gui.suggest_title = suggestTitle;
    gui.show = show;
    gui.hide = hide;
}

} // namespace orlo::plugin::clap::detail
