// pentamor-editor-cost-bench: what the editor costs a host that loads
// Pentamor.clap by dlopen. Not a test: it prints figures. Needs a display
// (cmake/run-under-xvfb.sh ...).
//
//   - dlopen of the module, each in a fresh process (as a host's scan does),
//   - the host's main-thread time in each GUI call (create, set_parent,
//     set_size, show, hide, destroy), and the time from create to the
//     editor's first drawn pixels in the host's window,
//   - with the editor open and idle (the host's main thread driven by the
//     plug-in's timer, no audio), the CPU the host's process uses and that
//     its child processes (the editor process, when there is one) use, and
//     the host's thread count; then the host's CPU on silence rendered in
//     real time with the editor open and closed, and their difference.
// Targets: dlopen at most 15 ms; each GUI call at most 20 ms; the editor
// drawn within about 600 ms; the host at most 1 % of a core when idle.

#include "bench/BenchProcess.h"
#include "tools/ClapHost.h"
#include "view/x11/orlo_X11HostWindow.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <link.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
    using Clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;

    double msSince (Clock::time_point start)
    {
        return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
    }

    double median (std::vector<double> v)
    {
        std::sort (v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }

    double maxOf (const std::vector<double>& v)
    {
        return v.empty() ? 0 : *std::max_element (v.begin(), v.end());
    }

    // CPU seconds of a process from /proc (user + system), children excluded.
    double cpuSecondsOf (pid_t pid)
    {
        std::ifstream stat ("/proc/" + std::to_string (pid) + "/stat");
        std::string line;

        if (! std::getline (stat, line))
            return 0;

        auto rest = line.substr (line.rfind (')') + 2);
        std::vector<std::string> fields;
        size_t pos = 0;

        while (pos < rest.size())
        {
            auto end = rest.find (' ', pos);
            fields.push_back (rest.substr (pos, end - pos));
            pos = end == std::string::npos ? rest.size() : end + 1;
        }

        // utime and stime: fields 14 and 15 of the line, 12 and 13 here
        return fields.size() > 13 ? (std::stod (fields[11]) + std::stod (fields[12])) / sysconf (_SC_CLK_TCK) : 0;
    }

    // The process's children and their children (the editor process and the
    // web processes it starts).
    std::vector<pid_t> descendantsOf (pid_t pid)
    {
        std::vector<pid_t> out;
        std::error_code ec;

        for (auto& task : std::filesystem::directory_iterator ("/proc/" + std::to_string (pid) + "/task", ec))
        {
            std::ifstream children (task.path() / "children");
            pid_t child;

            while (children >> child)
            {
                out.push_back (child);
                auto more = descendantsOf (child);
                out.insert (out.end(), more.begin(), more.end());
            }
        }

        return out;
    }

    size_t countEntries (const char* folder)
    {
        size_t n = 0;

        for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator (folder))
            ++n;

        return n;
    }

    int countLoadedObjects()
    {
        int n = 0;
        dl_iterate_phdr ([] (dl_phdr_info*, size_t, void* count) { ++*static_cast<int*> (count); return 0; }, &n);
        return n;
    }

    // Prints the time and how many shared objects the module brought in.
    int measureDlopen (const char* path)
    {
        auto before = countLoadedObjects();
        auto start = Clock::now();
        auto module = dlopen (path, RTLD_NOW | RTLD_LOCAL);
        auto ms = msSince (start);

        if (module == nullptr)
        {
            std::fprintf (stderr, "%s\n", dlerror());
            return 1;
        }

        std::printf ("%.3f %d\n", ms, countLoadedObjects() - before);
        return 0;
    }

    // The dlopen time in ms, and the shared objects it loaded (the module too).
    std::pair<double, int> dlopenInFreshProcess (const char* self, const char* path)
    {
        int fds[2];

        if (pipe (fds) != 0)
            return { -1, 0 };

        auto pid = fork();

        if (pid == 0)
        {
            dup2 (fds[1], 1);
            execl (self, self, "--dlopen", path, (char*) nullptr);
            _exit (127);
        }

        close (fds[1]);
        char buffer[64] = {};
        auto n = read (fds[0], buffer, sizeof (buffer) - 1);
        close (fds[0]);
        int status = 0;
        waitpid (pid, &status, 0);
        double ms = -1;
        int objects = 0;

        if (n <= 0 || std::sscanf (buffer, "%lf %d", &ms, &objects) != 2)
            return { -1, 0 };

        return { ms, objects };
    }
}

int main (int argc, char** argv)
{
    std::string path = PENTAMOR_DEFAULT_PLUGIN_PATH;

    if (argc == 3 && std::strcmp (argv[1], "--dlopen") == 0)
        return measureDlopen (argv[2]);

    if (argc == 2)
        path = argv[1];

    std::printf ("module: %s\n", path.c_str());

    std::vector<double> dlopenTimes;
    int objectsLoaded = 0;

    for (int i = 0; i < 7; ++i)
    {
        auto [ms, objects] = dlopenInFreshProcess (argv[0], path.c_str());
        dlopenTimes.push_back (ms);
        objectsLoaded = objects;
    }

    std::printf ("dlopen (fresh process, 7 runs): median %.1f ms, max %.1f ms; %d shared objects loaded (the module and what it needs)\n",
                 median (dlopenTimes), maxOf (dlopenTimes), objectsLoaded);

    auto threadsBefore = countEntries ("/proc/self/task");
    pentamor::tools::ClapHost host (path);
    host.activate (48000, 512);
    auto& plugin = host.instance();
    auto gui = static_cast<const clap_plugin_gui_t*> (plugin.get_extension (&plugin, CLAP_EXT_GUI));

    if (gui == nullptr)
    {
        std::printf ("no GUI extension\n");
        return 1;
    }

    orlo::X11HostWindow window (400, 320, "bench", 0xff00ff);

    auto pumpUntil = [&] (const std::function<bool()>& condition, std::chrono::milliseconds limit)
    {
        auto deadline = Clock::now() + limit;

        while (Clock::now() < deadline)
        {
            host.runMainThreadTasks();
            window.processEvents();

            if (condition())
                return true;

            host.waitForMainThreadWork (15ms);   // a host's poll: woken by the plug-in's fds
        }

        return false;
    };

    auto drawn = [&]
    {
        auto image = window.capture();
        return image && image->countPixels (0xff00ff, 0, 0, 400, 320, 8) < 400 * 320 / 10;
    };

    std::vector<double> create, setParent, setSize, show, hide, destroy, firstDrawn;

    for (int round = 0; round < 6; ++round)
    {
        auto start = Clock::now();
        gui->create (&plugin, CLAP_WINDOW_API_X11, false);
        create.push_back (msSince (start));

        clap_window_t parent {};
        parent.api = CLAP_WINDOW_API_X11;
        parent.x11 = window.getWindowID();
        auto t = Clock::now();
        gui->set_parent (&plugin, &parent);
        setParent.push_back (msSince (t));

        t = Clock::now();
        gui->set_size (&plugin, 400, 320);
        setSize.push_back (msSince (t));

        t = Clock::now();
        gui->show (&plugin);
        show.push_back (msSince (t));

        if (pumpUntil (drawn, 10s))
            firstDrawn.push_back (msSince (start));

        if (round == 5)
            break;   // the last one stays open for the idle figures

        t = Clock::now();
        gui->hide (&plugin);
        hide.push_back (msSince (t));

        t = Clock::now();
        gui->destroy (&plugin);
        destroy.push_back (msSince (t));
        pumpUntil ([] { return false; }, 200ms);
    }

    std::printf ("main-thread time per call (median / max of 6, ms; the first editor starts everything):\n");
    std::printf ("  create     %7.2f / %7.2f   (first %7.2f)\n", median (create), maxOf (create), create.front());
    std::printf ("  set_parent %7.2f / %7.2f\n", median (setParent), maxOf (setParent));
    std::printf ("  set_size   %7.2f / %7.2f\n", median (setSize), maxOf (setSize));
    std::printf ("  show       %7.2f / %7.2f\n", median (show), maxOf (show));
    std::printf ("  hide       %7.2f / %7.2f\n", median (hide), maxOf (hide));
    std::printf ("  destroy    %7.2f / %7.2f\n", median (destroy), maxOf (destroy));
    std::printf ("create to first drawn editor: median %.0f ms, first %.0f ms (%zu of 6 drawn)\n",
                 median (firstDrawn), firstDrawn.empty() ? 0.0 : firstDrawn.front(), firstDrawn.size());

    // Idle with the editor open.
    pumpUntil ([] { return false; }, 1s);
    auto self = getpid();
    auto children = descendantsOf (self);
    double childrenBefore = 0;

    for (auto c : children)
        childrenBefore += cpuSecondsOf (c);

    auto hostBefore = cpuSecondsOf (self);
    auto start = Clock::now();
    pumpUntil ([] { return false; }, 5s);
    auto seconds = msSince (start) / 1000.0;
    double childrenAfter = 0;

    for (auto c : children)
        childrenAfter += cpuSecondsOf (c);

    std::printf ("idle, editor open, 5 s: host process %.1f %% of a core, its child processes %.1f %% (%zu of them)\n",
                 100.0 * (cpuSecondsOf (self) - hostBefore) / seconds,
                 100.0 * (childrenAfter - childrenBefore) / seconds, children.size());
    std::printf ("host threads: %zu before the plug-in, %zu with the editor open\n", threadsBefore, countEntries ("/proc/self/task"));

    // The same on silence rendered in real time (512 frames at 48 kHz on an
    // audio thread, as a host plays an empty track), with the editor open
    // and then closed: the difference is what the editor costs the host.
    std::atomic<bool> playing { true };

    std::thread audio ([&]
    {
        constexpr uint32_t frames = 512;
        std::vector<float> inL (frames), inR (frames), outL (frames), outR (frames);
        pentamor::bench::StereoProcessCall block;
        block.inputs[0] = inL.data();
        block.inputs[1] = inR.data();
        block.outputs[0] = outL.data();
        block.outputs[1] = outR.data();
        auto& p = block.call;
        p.steady_time = -1;
        p.frames_count = frames;

        if (! host.startProcessing())
            return;

        auto next = Clock::now();

        while (playing.load())
        {
            host.process (p);
            next += std::chrono::microseconds (1000000 * frames / 48000);
            std::this_thread::sleep_until (next);
        }

        host.stopProcessing();
    });

    auto hostShare = [&] (const char* what)
    {
        pumpUntil ([] { return false; }, 1s);
        auto hostCPU = cpuSecondsOf (self);
        auto t = Clock::now();
        pumpUntil ([] { return false; }, 5s);
        auto share = 100.0 * (cpuSecondsOf (self) - hostCPU) / (msSince (t) / 1000.0);
        std::printf ("silence in real time, %s, 5 s: host process %.1f %% of a core\n", what, share);
        return share;
    };

    auto withEditor = hostShare ("editor open");
    gui->destroy (&plugin);
    auto withoutEditor = hostShare ("no editor");
    std::printf ("what the open editor costs the host: %.1f %% of a core\n", withEditor - withoutEditor);

    playing = false;
    audio.join();
    pumpUntil ([] { return false; }, 200ms);
    return 0;
}
