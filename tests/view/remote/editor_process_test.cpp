// Web views and editor windows in the editor process, seen from the
// plug-in's side: the window inside a host's X11 window, faults of the
// process (killed, stopped), its clean start and its end. Under a private X
// server.
#include "choc/gui/choc_MessageLoop.h"
#include "choc/gui/choc_WebView.h"
#include "choc/text/choc_JSON.h"
#include "view/remote/orlo_EditorClient.h"
#include "view/x11/orlo_X11EditorWindow.h"
#include "view/x11/orlo_X11HostWindow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
namespace ml = choc::messageloop;
using choc::ui::WebView;
using Resource = WebView::Options::Resource;

namespace
{
    struct Editor
    {
        explicit Editor (std::string page = "<body style='background:#ff0000'><script>report('loaded')</script></body>")
        {
            WebView::Options o;
            o.fetchResource = [page] (const std::string& path) -> std::optional<Resource>
            {
                if (path == "/")
                    return Resource (page, "text/html");

                return {};
            };
            o.webviewIsReady = [this] (WebView& v)
            {
                v.bind ("report", [this] (const choc::value::ValueView& args)
                {
                    reports.push_back (choc::json::toString (args));
                    return choc::value::Value();
                });
            };
            view = std::make_unique<WebView> (o);
        }

        bool waitForReports (size_t n, std::chrono::milliseconds limit = 20s)
        {
            return ml::runUntil ([&] { return reports.size() >= n; }, limit);
        }

        std::vector<std::string> reports;
        std::unique_ptr<WebView> view;
    };

    pid_t currentEditorProcess()
    {
        auto p = orlo::editor::EditorProcess::get();
        return p != nullptr ? p->getProcessID() : -1;
    }

    bool processExists (pid_t pid)
    {
        // A zombie counts as ended.
        std::ifstream stat ("/proc/" + std::to_string (pid) + "/stat");
        std::string line;

        if (! std::getline (stat, line))
            return false;

        auto close = line.rfind (')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
    }

    struct EditorProcessTest : public ::testing::Test
    {
        void SetUp() override     { ml::initialise(); }
        void TearDown() override  { ml::pumpFor (50ms); }
    };
}

//==============================================================================
TEST_F (EditorProcessTest, TheWindowShowsThePageInsideTheHostsWindow)
{
    orlo::X11HostWindow host (320, 240, "host", 0x000000);
    ASSERT_TRUE (host.isValid());

    Editor editor;
    ASSERT_TRUE (editor.view->loadedOK());
    orlo::X11EditorWindow window (editor.view->getViewHandle());
    ASSERT_TRUE (window.isValid());

    // Every call returns at once; the window appears later.
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE (window.setParent (host.getWindowID()));
    EXPECT_TRUE (window.setSize (320, 240));
    EXPECT_TRUE (window.setContentScale (1.0));
    EXPECT_TRUE (window.show());
    EXPECT_LT (std::chrono::steady_clock::now() - start, 20ms);

    ASSERT_TRUE (editor.waitForReports (1));
    ASSERT_TRUE (ml::runUntil ([&] { return window.getWindowID() != 0; }, 10s));
    EXPECT_EQ (host.getChildWindow(), window.getWindowID());

    // the page's red, drawn by the editor process into the host's window
    bool red = ml::runUntil ([&]
    {
        auto image = host.capture();
        return image && image->countPixels (0xff0000, 0, 0, 320, 240, 8) > 320 * 240 / 2;
    }, 10s);
    EXPECT_TRUE (red);

    EXPECT_TRUE (window.hide());
    EXPECT_FALSE (orlo::X11EditorWindow (nullptr).isValid());
    int notAHandle = 0;
    EXPECT_FALSE (orlo::X11EditorWindow (&notAHandle).isValid());
}

TEST_F (EditorProcessTest, AHostThatDestroysItsWindowFirstOrphansTheEditor)
{
    auto host = std::make_unique<orlo::X11HostWindow> (200, 150, "host");
    Editor editor;
    orlo::X11EditorWindow window (editor.view->getViewHandle());
    window.setParent (host->getWindowID());
    window.setSize (200, 150);
    window.show();
    ASSERT_TRUE (ml::runUntil ([&] { return window.getWindowID() != 0; }, 20s));

    host->destroy();
    ASSERT_TRUE (ml::runUntil ([&] { return window.wasOrphaned(); }, 10s));
    EXPECT_EQ (window.getWindowID(), 0u);

    orlo::X11HostWindow next (200, 150, "next");
    window.setParent (next.getWindowID());
    EXPECT_TRUE (ml::runUntil ([&] { return window.getWindowID() != 0 && next.getChildWindow() == window.getWindowID(); }, 10s));
}

//==============================================================================
// SIGKILL: every view and window of the process turns invalid, waiting
// evaluations complete with an error, nothing blocks, and the next view
// starts a fresh process.
TEST_F (EditorProcessTest, AKilledEditorProcessInvalidatesItsObjectsAndTheNextViewStartsAnother)
{
    orlo::X11HostWindow host (200, 150, "host");
    Editor editor;
    orlo::X11EditorWindow window (editor.view->getViewHandle());
    window.setParent (host.getWindowID());
    window.show();
    ASSERT_TRUE (editor.waitForReports (1));

    auto pid = currentEditorProcess();
    ASSERT_GT (pid, 0);

    std::string error;
    bool completed = false;
    editor.view->evaluateJavascript ("new Promise (() => {}); 1", [&] (const std::string& e, const choc::value::ValueView&) { error = e; completed = true; });
    editor.view->evaluateJavascript ("while (true) {}", [&] (const std::string& e, const choc::value::ValueView&) { error = e; completed = true; });

    ASSERT_EQ (kill (pid, SIGKILL), 0);
    ASSERT_TRUE (ml::runUntil ([&] { return ! editor.view->loadedOK(); }, 5s));
    EXPECT_FALSE (window.isValid());
    EXPECT_FALSE (window.show());
    EXPECT_EQ (window.getWindowID(), 0u);
    EXPECT_EQ (editor.view->getViewHandle(), nullptr);
    EXPECT_FALSE (editor.view->evaluateJavascript ("1"));
    EXPECT_TRUE (ml::runUntil ([&] { return completed; }, 5s));
    EXPECT_FALSE (error.empty());

    Editor next;
    EXPECT_TRUE (next.view->loadedOK());
    EXPECT_TRUE (next.waitForReports (1));
    EXPECT_NE (currentEditorProcess(), pid);
    EXPECT_TRUE (ml::runUntil ([&] { return ! processExists (pid); }, 5s));
}

// SIGSTOP: the plug-in's calls keep returning at once, however much they
// send; the process is given up once its channel's bound is reached, and the
// next view works again.
TEST_F (EditorProcessTest, AStoppedEditorProcessNeverBlocksTheCaller)
{
    Editor editor;
    ASSERT_TRUE (editor.waitForReports (1));
    auto pid = currentEditorProcess();
    ASSERT_EQ (kill (pid, SIGSTOP), 0);

    std::string script = "window.x = '" + std::string (1024 * 1024, 'a') + "';";
    auto start = std::chrono::steady_clock::now();

    for (int i = 0; i < 400 && editor.view->loadedOK(); ++i)
    {
        editor.view->evaluateJavascript (script);
        ml::dispatchPendingMessages();
    }

    EXPECT_LT (std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE (editor.view->loadedOK());   // more than the channel's bound was sent
    EXPECT_TRUE (ml::runUntil ([&] { return ! processExists (pid); }, 5s));

    Editor next;
    EXPECT_TRUE (next.waitForReports (1));
}

// SIGSTOP for good while a view stays open: once the process has left a ping
// unanswered, the next view gives it up (kills it; the open view turns
// invalid) and starts a fresh one instead of waiting on it; a process that
// goes on in time keeps its views.
TEST_F (EditorProcessTest, AProcessStoppedForGoodIsGivenUpByTheNextView)
{
    Editor editor;
    ASSERT_TRUE (editor.waitForReports (1));
    auto pid = currentEditorProcess();

    ASSERT_EQ (kill (pid, SIGSTOP), 0);
    ml::pumpFor (1s);
    ASSERT_EQ (kill (pid, SIGCONT), 0);
    ml::pumpFor (200ms);
    Editor soon;
    EXPECT_TRUE (soon.waitForReports (1));
    EXPECT_EQ (currentEditorProcess(), pid) << "a short stop changes nothing";

    ASSERT_EQ (kill (pid, SIGSTOP), 0);
    auto process = orlo::editor::EditorProcess::get();
    EXPECT_TRUE (ml::runUntil ([&] { return ! process->isAnswering(); }, orlo::editor::EditorProcess::pingTimeout + 3s));
    EXPECT_TRUE (editor.view->loadedOK()) << "kept while nothing else needs the process";
    process.reset();

    Editor next;
    EXPECT_TRUE (next.waitForReports (1));
    EXPECT_NE (currentEditorProcess(), pid);
    EXPECT_FALSE (editor.view->loadedOK());
    EXPECT_FALSE (soon.view->loadedOK());
    EXPECT_TRUE (ml::runUntil ([&] { return ! processExists (pid); }, 5s));
}

// SIGSTOP while a view gets 20 s worth of latest-value scripts (16 meters
// at 60 Hz) and some that must all arrive (parameter values): the channel's
// queue and the caller's memory stay flat, since a waiting script is replaced
// by a newer one of its key; after SIGCONT the page gets the latest value of
// every key, and every unkeyed script in the order sent.
TEST_F (EditorProcessTest, AStoppedEditorProcessGetsTheLatestValuesAndEveryUnkeyedScriptInOrder)
{
    auto residentKB = []
    {
        std::ifstream statm ("/proc/self/statm");
        long size = 0, resident = 0;
        statm >> size >> resident;
        return resident * (sysconf (_SC_PAGESIZE) / 1024);
    };

    Editor editor;
    Editor other;   // a second view of the same process: its keys are its own
    ASSERT_TRUE (editor.waitForReports (1));
    ASSERT_TRUE (other.waitForReports (1));
    auto process = orlo::editor::EditorProcess::get();
    auto pid = process->getProcessID();
    ASSERT_EQ (kill (pid, SIGSTOP), 0);

    constexpr int meters = 16, frames = 20 * 60;
    std::string padding (200, ' ');
    auto meterScript = [&] (int meter, int frame)
    {
        return "report ('m" + std::to_string (meter) + "', " + std::to_string (frame) + ");" + padding;
    };

    size_t mostQueued = 0, queuedAtAQuarter = 0;
    long memoryAtAQuarter = 0;
    int params = 0;

    for (int frame = 0; frame < frames; ++frame)
    {
        for (int m = 0; m < meters; ++m)
            ASSERT_TRUE (editor.view->evaluateJavascriptReplacing (meterScript (m, frame), "event_meter" + std::to_string (m)));

        other.view->evaluateJavascriptReplacing (meterScript (0, frame), "event_meter0");

        if (frame % 12 == 0)
        {
            ASSERT_TRUE (editor.view->evaluateJavascript ("report ('p', " + std::to_string (params++) + ");"));
        }

        ml::dispatchPendingMessages();

        if (frame == frames / 4)
        {
            queuedAtAQuarter = process->getQueuedBytes();
            memoryAtAQuarter = residentKB();
        }

        mostQueued = std::max (mostQueued, process->getQueuedBytes());
    }

    EXPECT_TRUE (editor.view->loadedOK());
    EXPECT_LE (process->getQueuedMessages(), static_cast<size_t> (meters + 1 + params)) << "one per key, and the unkeyed";
    EXPECT_LT (mostQueued - queuedAtAQuarter, 16 * 1024u) << "the queue grew with the time stopped";
    EXPECT_LT (residentKB() - memoryAtAQuarter, 2 * 1024) << "kB more resident memory";

    ASSERT_EQ (kill (pid, SIGCONT), 0);

    auto latest = [&] (Editor& e, const std::string& key)
    {
        int value = -1;

        for (auto& r : e.reports)
        {
            auto v = choc::json::parse (r);

            if (v.size() == 2 && v[0].getString() == key)
                value = static_cast<int> (v[1].getWithDefault<int64_t> (-1));
        }

        return value;
    };

    EXPECT_TRUE (ml::runUntil ([&]
    {
        for (int m = 0; m < meters; ++m)
            if (latest (editor, "m" + std::to_string (m)) != frames - 1)
                return false;

        return latest (other, "m0") == frames - 1 && latest (editor, "p") == params - 1;
    }, 20s));

    std::vector<int> paramsSeen, expectedParams;
    int lastMeterValue = -1;
    bool meterValuesOnlyRise = true;

    for (auto& r : editor.reports)
    {
        auto v = choc::json::parse (r);

        if (v.size() == 2 && v[0].getString() == "p")
            paramsSeen.push_back (static_cast<int> (v[1].getWithDefault<int64_t> (-1)));

        if (v.size() == 2 && v[0].getString() == "m3")
        {
            auto value = static_cast<int> (v[1].getWithDefault<int64_t> (-1));
            meterValuesOnlyRise = meterValuesOnlyRise && value > lastMeterValue;
            lastMeterValue = value;
        }
    }

    for (int i = 0; i < params; ++i)
        expectedParams.push_back (i);

    EXPECT_EQ (paramsSeen, expectedParams);
    EXPECT_TRUE (meterValuesOnlyRise);
    EXPECT_EQ (currentEditorProcess(), pid) << "the same process goes on";
}

//==============================================================================
// The process gets a clean environment and no fd of the host's but its
// channel, and ends once the last view is gone.
TEST_F (EditorProcessTest, StartsCleanAndEndsWithItsLastView)
{
    setenv ("GTK_MODULES", "not-a-module", 1);
    setenv ("LD_LIBRARY_PATH", "/nowhere", 1);

    // fds of the host's that are not close-on-exec
    int leaky[2];
    ASSERT_EQ (pipe (leaky), 0);
    auto pipeName = std::filesystem::read_symlink ("/proc/self/fd/" + std::to_string (leaky[0])).string();

    auto editor = std::make_unique<Editor>();
    auto pid = currentEditorProcess();
    ASSERT_GT (pid, 0);
    unsetenv ("GTK_MODULES");
    unsetenv ("LD_LIBRARY_PATH");
    ASSERT_TRUE (editor->waitForReports (1));

    std::vector<std::string> inherited;

    for (auto& entry : std::filesystem::directory_iterator ("/proc/" + std::to_string (pid) + "/fd"))
    {
        std::error_code ec;
        auto target = std::filesystem::read_symlink (entry.path(), ec).string();

        if (target == pipeName)
            inherited.push_back (entry.path().filename().string());
    }

    close (leaky[0]);
    close (leaky[1]);
    EXPECT_EQ (inherited, std::vector<std::string>());
    EXPECT_TRUE (std::filesystem::exists ("/proc/" + std::to_string (pid) + "/fd/3"));

    std::ifstream environ ("/proc/" + std::to_string (pid) + "/environ");
    std::string env ((std::istreambuf_iterator<char> (environ)), std::istreambuf_iterator<char>());
    EXPECT_EQ (env.find ("GTK_MODULES"), std::string::npos);
    EXPECT_EQ (env.find ("LD_LIBRARY_PATH"), std::string::npos);
    EXPECT_NE (env.find ("GDK_BACKEND=x11"), std::string::npos);

    std::ifstream cmdlineFile ("/proc/" + std::to_string (pid) + "/cmdline");
    std::string cmdline ((std::istreambuf_iterator<char> (cmdlineFile)), std::istreambuf_iterator<char>());
    EXPECT_EQ (cmdline.substr (0, cmdline.find ('\0')), "pentamor-editor");

    editor.reset();
    EXPECT_TRUE (ml::runUntil ([&] { return ! processExists (pid); }, 10s));
}

//==============================================================================
// Editors made and destroyed 50 times, half of them while the page loads:
// the host's process gets its threads, file descriptors and memory back.
TEST_F (EditorProcessTest, CreateAndDestroyCyclesReturnThreadsFilesAndMemory)
{
    auto count = [] (const char* folder)
    {
        size_t n = 0;

        for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator (folder))
            ++n;

        return n;
    };

    auto residentKB = []
    {
        std::ifstream statm ("/proc/self/statm");
        long size = 0, resident = 0;
        statm >> size >> resident;
        return resident * (sysconf (_SC_PAGESIZE) / 1024);
    };

    orlo::X11HostWindow host (200, 150, "host");

    auto cycle = [&] (bool waitForPage)
    {
        Editor editor;
        orlo::X11EditorWindow window (editor.view->getViewHandle());
        window.setParent (host.getWindowID());
        window.setSize (200, 150);
        window.show();

        if (waitForPage)
        {
            EXPECT_TRUE (editor.waitForReports (1));
        }
    };

    cycle (true);   // what stays for the life of the process (the program's memory file)
    ml::pumpFor (200ms);
    auto threads = count ("/proc/self/task");
    auto files = count ("/proc/self/fd");
    auto memory = residentKB();

    for (int i = 0; i < 50; ++i)
        cycle (i % 2 == 0);

    EXPECT_TRUE (ml::runUntil ([&] { return count ("/proc/self/fd") <= files; }, 10s));
    EXPECT_EQ (count ("/proc/self/task"), threads);
    EXPECT_EQ (count ("/proc/self/fd"), files);
    EXPECT_LT (residentKB() - memory, 4 * 1024) << "kB more resident memory";
}

//==============================================================================
// A host killed with its editor open takes the editor process, and the web
// processes under it, with it. The host is this test binary again, started as
// a child that opens an editor and reports the editor process's pid.
namespace
{
    constexpr const char* hostSideVariable = "PENTAMOR_TEST_EDITOR_HOST_FD";

    std::vector<pid_t> descendantsOf (pid_t root)
    {
        std::vector<std::pair<pid_t, pid_t>> parents;   // pid, ppid

        for (auto& entry : std::filesystem::directory_iterator ("/proc"))
        {
            auto name = entry.path().filename().string();

            if (name.empty() || ! std::all_of (name.begin(), name.end(), [] (char c) { return c >= '0' && c <= '9'; }))
                continue;

            std::ifstream stat (entry.path() / "stat");
            std::string line;

            if (! std::getline (stat, line))
                continue;

            auto close = line.rfind (')');

            if (close == std::string::npos || close + 4 >= line.size())
                continue;

            // After ") " come the state, a space and the parent's pid.
            parents.emplace_back (static_cast<pid_t> (std::stol (name)),
                                  static_cast<pid_t> (std::stol (line.substr (close + 4))));
        }

        std::vector<pid_t> found { root };

        for (size_t i = 0; i < found.size(); ++i)
            for (auto& [pid, ppid] : parents)
                if (ppid == found[i] && std::find (found.begin(), found.end(), pid) == found.end())
                    found.push_back (pid);

        return found;
    }
}

TEST_F (EditorProcessTest, HostSideOfTheKilledHostCase)
{
    auto fdText = std::getenv (hostSideVariable);

    if (fdText == nullptr)
        GTEST_SKIP() << "run by AKilledHostTakesItsEditorProcessesWithIt";

    auto fd = std::atoi (fdText);
    Editor editor;
    ASSERT_TRUE (editor.waitForReports (1));

    auto pid = currentEditorProcess();
    ASSERT_EQ (write (fd, &pid, sizeof (pid)), static_cast<ssize_t> (sizeof (pid)));
    ml::pumpFor (60s);   // until it is killed
}

TEST_F (EditorProcessTest, AKilledHostTakesItsEditorProcessesWithIt)
{
    int report[2];
    ASSERT_EQ (pipe (report), 0);

    auto self = std::filesystem::read_symlink ("/proc/self/exe").string();
    auto filter = std::string ("--gtest_filter=EditorProcessTest.HostSideOfTheKilledHostCase");
    auto variable = std::string (hostSideVariable) + "=" + std::to_string (report[1]);

    // Everything the child needs is made before the fork: after it, only
    // async-signal-safe calls.
    std::vector<char*> env;

    for (auto e = environ; *e != nullptr; ++e)
        env.push_back (*e);

    env.push_back (variable.data());
    env.push_back (nullptr);
    char* argv[] = { self.data(), filter.data(), nullptr };

    auto host = fork();
    ASSERT_GE (host, 0);

    if (host == 0)
    {
        close (report[0]);
        execve (self.c_str(), argv, env.data());
        _exit (127);
    }

    close (report[1]);
    pid_t editorPID = -1;
    auto got = read (report[0], &editorPID, sizeof (editorPID));
    close (report[0]);
    ASSERT_EQ (got, static_cast<ssize_t> (sizeof (editorPID))) << "the host side opened no editor";
    ASSERT_GT (editorPID, 0);

    auto editorProcesses = descendantsOf (editorPID);
    EXPECT_GE (editorProcesses.size(), 2u) << "the editor process and its web processes";

    ASSERT_EQ (kill (host, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ (waitpid (host, &status, 0), host);

    auto allGone = [&]
    {
        return std::none_of (editorProcesses.begin(), editorProcesses.end(), processExists);
    };

    auto deadline = std::chrono::steady_clock::now() + 10s;

    while (! allGone() && std::chrono::steady_clock::now() < deadline)
        usleep (20000);

    for (auto pid : editorProcesses)
        EXPECT_FALSE (processExists (pid)) << "process " << pid << " is still running";
}
