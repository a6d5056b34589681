// pentamor-host --gui as a user meets it: the editor's window opens while the
// signal loops, and closing the window (the window manager's delete message)
// ends the host cleanly, saving the state when asked.

#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Bool) would break its headers.
#include <X11/Xlib.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace
{
using namespace std::chrono_literals;

/// The top-level window whose name is `name`, or 0.
Window findWindow (Display* display, const std::string& name)
{
    Window root = 0, parent = 0, found = 0;
    Window* children = nullptr;
    unsigned int count = 0;

    if (XQueryTree (display, DefaultRootWindow (display), &root, &parent, &children, &count) == 0)
        return 0;

    for (unsigned int i = 0; i < count && found == 0; ++i)
    {
        char* windowName = nullptr;

        if (XFetchName (display, children[i], &windowName) != 0 && windowName != nullptr)
        {
            if (name == windowName)
                found = children[i];

            XFree (windowName);
        }
    }

    if (children != nullptr)
        XFree (children);

    return found;
}

std::string readFile (const std::string& path)
{
    std::ifstream file (path);
    std::stringstream s;
    s << file.rdbuf();
    return s.str();
}

TEST (HostGui, ClosingTheEditorsWindowEndsTheHost)
{
    auto display = XOpenDisplay (nullptr);
    ASSERT_NE (display, nullptr) << "run under cmake/run-under-xvfb.sh";

    // Windows of other clients may go while they are looked at.
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });

    auto dir = ::testing::TempDir();
    auto outputPath = dir + "host-gui-output.txt", statePath = dir + "host-gui-state.json";
    std::remove (statePath.c_str());

    auto child = fork();
    ASSERT_GE (child, 0);

    if (child == 0)
    {
        auto out = std::fopen (outputPath.c_str(), "w");
        dup2 (fileno (out), STDOUT_FILENO);
        execl (PENTAMOR_HOST_PATH, PENTAMOR_HOST_PATH, "--gui", "--seconds", "0.5", "--knee", "-6",
               "--save-state", statePath.c_str(), (char*) nullptr);
        _exit (127);
    }

    Window editorWindow = 0;
    auto end = std::chrono::steady_clock::now() + 30s;

    while (editorWindow == 0 && std::chrono::steady_clock::now() < end)
    {
        std::this_thread::sleep_for (50ms);
        editorWindow = findWindow (display, "Pentamor 0.1");
    }

    ASSERT_NE (editorWindow, 0u) << readFile (outputPath);
    std::this_thread::sleep_for (1500ms);   // a few passes of the signal, the page up

    // The window manager's close button: WM_DELETE_WINDOW.
    XEvent message {};
    message.xclient.type = ClientMessage;
    message.xclient.window = editorWindow;
    message.xclient.message_type = XInternAtom (display, "WM_PROTOCOLS", False);
    message.xclient.format = 32;
    message.xclient.data.l[0] = (long) XInternAtom (display, "WM_DELETE_WINDOW", False);
    message.xclient.data.l[1] = CurrentTime;
    XSendEvent (display, editorWindow, False, NoEventMask, &message);
    XFlush (display);

    int status = -1;
    pid_t ended = 0;

    while (ended == 0 && std::chrono::steady_clock::now() < end)
    {
        std::this_thread::sleep_for (20ms);
        ended = waitpid (child, &status, WNOHANG);
    }

    if (ended == 0)
    {
        kill (child, SIGKILL);
        waitpid (child, &status, 0);
        FAIL() << "the host did not end when its window was closed:\n" << readFile (outputPath);
    }

    ASSERT_TRUE (WIFEXITED (status)) << readFile (outputPath);
    EXPECT_EQ (WEXITSTATUS (status), 0) << readFile (outputPath);

    auto output = readFile (outputPath);
    EXPECT_NE (output.find ("The editor is open"), std::string::npos) << output;
    EXPECT_NE (output.find ("The editor's window was closed."), std::string::npos) << output;
    EXPECT_NE (readFile (statePath).find ("kneeParam"), std::string::npos) << "the state was saved after closing";

    XCloseDisplay (display);
}

} // namespace
