// orlo::X11EditorWindow whose GTK window lives in the editor process (see
// view/remote/orlo_EditorClient.h), holding the web view made there for a
// remote choc::ui::WebView. The calls cross the channel and return at once:
// the editor process makes the window, reparents it into the host's window
// by its X11 id (global to the X server), and reports back the window's own
// id and whether the host's window was destroyed under it. Nothing here
// touches X11 or GTK.
//
// What the calls answer: false when the window is not valid (no remote web
// view behind the handle, or its editor process died); setParent answers
// true for any window id once sent, and when the editor process finds no
// such window it reports the window as unparented (getWindowID() stays 0).
#include "view/x11/orlo_X11EditorWindow.h"

#include "view/remote/orlo_EditorClient.h"

#include <cmath>

namespace orlo
{

using editor::EditorProcess;
using editor::Message;

struct X11EditorWindow::Native : public editor::RemoteObject
{
    Native (std::shared_ptr<EditorProcess> p, uint64_t viewID) : process (std::move (p))
    {
        id = process->newObjectID();
        process->addObject (id, this);

        auto m = make ("createWindow");
        m.set ("view", choc::value::Value (static_cast<int64_t> (viewID)));
        process->send (m);
    }

    ~Native() override
    {
        if (valid)
        {
            process->removeObject (id);
            process->send (make ("destroyWindow"));
        }
    }

    Message make (std::string_view type) const
    {
        Message m (type);
        m.set ("window", choc::value::Value (static_cast<int64_t> (id)));
        return m;
    }

    bool isValid() const    { return valid && process->isAlive(); }

    void send (const Message& m)    { process->send (m); }

    void handleMessage (const Message& m) override
    {
        if (m.getType() != "windowState")
            return;

        if (! m.getBool ("valid", true))
        {
            valid = false;
            process->removeObject (id);
            return;
        }

        auto xid = m.getInt ("xid");
        windowID = xid > 0 ? static_cast<unsigned long> (xid) : 0;
        orphaned = m.getBool ("orphaned");
    }

    void processEnded() override
    {
        valid = false;
        windowID = 0;
    }

    std::shared_ptr<EditorProcess> process;
    uint64_t id = 0;
    bool valid = true;
    unsigned long windowID = 0;
    bool orphaned = false;
};

X11EditorWindow::X11EditorWindow (void* viewHandle)
{
    auto handle = editor::RemoteViewHandle::find (viewHandle);

    if (handle == nullptr)
        return;

    auto process = handle->process.lock();

    if (process == nullptr || ! process->isAlive())
        return;

    native = new Native (std::move (process), handle->viewID);
}

X11EditorWindow::~X11EditorWindow()
{
    delete native;
}

bool X11EditorWindow::isValid() const
{
    return native != nullptr && native->isValid();
}

bool X11EditorWindow::setParent (unsigned long hostWindow)
{
    if (! isValid() || hostWindow == 0)
        return false;

    auto m = native->make ("setParent");
    m.set ("parent", choc::value::Value (static_cast<int64_t> (hostWindow)));
    native->send (m);
    native->orphaned = false;
    return true;
}

bool X11EditorWindow::setSize (uint32_t physicalWidth, uint32_t physicalHeight)
{
    if (! isValid() || physicalWidth == 0 || physicalHeight == 0)
        return false;

    auto m = native->make ("setSize");
    m.set ("width", choc::value::Value (static_cast<int64_t> (physicalWidth)));
    m.set ("height", choc::value::Value (static_cast<int64_t> (physicalHeight)));
    native->send (m);
    return true;
}

bool X11EditorWindow::setContentScale (double scale)
{
    if (! isValid() || ! std::isfinite (scale) || scale <= 0)
        return false;

    auto m = native->make ("setScale");
    m.set ("scale", choc::value::Value (scale));
    native->send (m);
    return true;
}

bool X11EditorWindow::show()
{
    if (! isValid())
        return false;

    native->send (native->make ("show"));
    return true;
}

bool X11EditorWindow::hide()
{
    if (! isValid())
        return false;

    native->send (native->make ("hide"));
    return true;
}

unsigned long X11EditorWindow::getWindowID() const
{
    return isValid() ? native->windowID : 0;
}

bool X11EditorWindow::wasOrphaned() const
{
    return isValid() && native->orphaned;
}

void X11EditorWindow::dispatchPendingEvents()
{
    EditorProcess::serviceAll();
}

} // namespace orlo
