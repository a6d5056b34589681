#include "view/remote/orlo_EditorLauncher.h"

#include "choc/gui/choc_MessageLoop.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orlo::editor
{

namespace
{
    // The embedded program in a sealed memory file, made once and kept (as
    // close-on-exec) for later starts; closed when the module is unloaded.
    struct ProgramFile
    {
        ~ProgramFile()   { if (fd >= 0) ::close (fd); }
        int fd = -1;
    } programFile;

    int getProgramFile (std::string& error)
    {
        auto& fd = programFile.fd;

        if (fd >= 0)
            return fd;

        auto program = getEmbeddedEditorProgram();

        if (program.empty())
        {
            error = "The module carries no editor program";
            return -1;
        }

        int file = memfd_create ("pentamor-editor", MFD_CLOEXEC | MFD_ALLOW_SEALING);

        if (file < 0)
        {
            error = std::string ("memfd_create failed: ") + std::strerror (errno);
            return -1;
        }

        size_t written = 0;

        while (written < program.size())
        {
            auto n = ::write (file, program.data() + written, program.size() - written);

            if (n < 0 && errno == EINTR)
                continue;

            if (n <= 0)
            {
                error = std::string ("Writing the editor program failed: ") + std::strerror (errno);
                ::close (file);
                return -1;
            }

            written += static_cast<size_t> (n);
        }

        fcntl (file, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
        fd = file;
        return fd;
    }

    // Variables passed on as they are; everything else is left behind.
    constexpr const char* keptVariables[] = {
        "DISPLAY", "XAUTHORITY", "HOME", "USER", "LOGNAME", "TMPDIR", "XDG_CACHE_HOME", "DBUS_SESSION_BUS_ADDRESS",
        "GDK_SCALE", "GDK_DPI_SCALE", "WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_DISABLE_DMABUF_RENDERER",
        "LIBGL_ALWAYS_SOFTWARE", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS",
    };

    std::vector<std::string> makeEnvironment()
    {
        std::vector<std::string> env { "GDK_BACKEND=x11", "LC_ALL=C", "NO_AT_BRIDGE=1" };

        for (auto name : keptVariables)
            if (auto value = std::getenv (name))
                env.push_back (std::string (name) + "=" + value);

        // Without a runtime folder GLib would make one under the home folder.
        auto runtime = std::getenv ("XDG_RUNTIME_DIR");
        auto temporary = std::getenv ("TMPDIR");
        env.push_back (std::string ("XDG_RUNTIME_DIR=") + (runtime != nullptr && *runtime != 0 ? runtime
                                                          : temporary != nullptr && *temporary != 0 ? temporary : "/tmp"));

        return env;
    }

    //==============================================================================
    struct Reaper
    {
        struct Child
        {
            pid_t pid;
            std::chrono::steady_clock::time_point killAt;
            bool killed;
        };

        std::vector<Child> children;
        choc::messageloop::Timer timer;

        void add (pid_t pid, bool killNow)
        {
            if (killNow)
                ::kill (pid, SIGKILL);

            children.push_back ({ pid, std::chrono::steady_clock::now() + std::chrono::seconds (5), killNow });
            reap();

            if (! children.empty() && ! timer)
                timer = choc::messageloop::Timer (50, [this] { reap(); return ! children.empty(); });
        }

        void reap()
        {
            auto now = std::chrono::steady_clock::now();

            for (auto i = children.begin(); i != children.end();)
            {
                int status = 0;
                auto result = ::waitpid (i->pid, &status, WNOHANG);

                // ECHILD: the host reaps its children itself, or ignores them
                if (result == i->pid || (result < 0 && errno == ECHILD))
                {
                    i = children.erase (i);
                    continue;
                }

                if (! i->killed && now >= i->killAt)
                {
                    ::kill (i->pid, SIGKILL);
                    i->killed = true;
                }

                ++i;
            }
        }
    };

    // Made when first needed; destroyed at unload (below), before the message
    // loop, which is never destroyed.
    Reaper*& getReaperPointer()
    {
        static Reaper* reaper = nullptr;
        return reaper;
    }

    Reaper& getReaper()
    {
        auto& reaper = getReaperPointer();

        if (reaper == nullptr)
            reaper = new Reaper();

        return *reaper;
    }

    // When the module is unloaded (every instance gone, so every channel
    // closed), a process that has not yet ended is killed and reaped now:
    // nothing of ours is left to reap it later. (At exit the same happens.)
    struct ReapAtUnload
    {
        ~ReapAtUnload()
        {
            if (auto reaper = getReaperPointer())
            {
                for (auto& child : reaper->children)
                {
                    // Killed only while it is still our unreaped child (a
                    // host that reaps its children itself may have taken it,
                    // and its pid may be another process's by now).
                    int status = 0;

                    if (::waitpid (child.pid, &status, WNOHANG) == 0)
                    {
                        ::kill (child.pid, SIGKILL);
                        while (::waitpid (child.pid, &status, 0) < 0 && errno == EINTR) {}
                    }
                }

                delete std::exchange (getReaperPointer(), nullptr);
            }
        }
    } reapAtUnload;
}

//==============================================================================
std::optional<StartedProcess> startEditorProcess (std::string& error)
{
    auto program = getProgramFile (error);

    if (program < 0)
        return {};

    int sockets[2];

    if (socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
    {
        error = std::string ("socketpair failed: ") + std::strerror (errno);
        return {};
    }

    // Everything the child needs is made before the fork.
    auto parentID = std::to_string (getpid());
    std::vector<std::string> argStrings { "pentamor-editor", parentID };
    auto envStrings = makeEnvironment();
    std::vector<char*> argv, envp;

    for (auto& a : argStrings)  argv.push_back (a.data());
    for (auto& e : envStrings)  envp.push_back (e.data());
    argv.push_back (nullptr);
    envp.push_back (nullptr);

    // The fds to move in the child, out of the way of 3 and 4.
    int childSocket = fcntl (sockets[1], F_DUPFD_CLOEXEC, 10);
    int childProgram = fcntl (program, F_DUPFD_CLOEXEC, 10);
    ::close (sockets[1]);

    if (childSocket < 0 || childProgram < 0)
    {
        error = std::string ("fcntl failed: ") + std::strerror (errno);

        if (childSocket >= 0)   ::close (childSocket);
        if (childProgram >= 0)  ::close (childProgram);
        ::close (sockets[0]);
        return {};
    }

    sigset_t all, previous;
    sigfillset (&all);
    pthread_sigmask (SIG_SETMASK, &all, &previous);

    auto parent = getpid();
    auto pid = vfork();

    if (pid == 0)
    {
        // The child: async-signal-safe calls only.
        if (dup2 (childSocket, 3) < 0 || dup2 (childProgram, 4) < 0 || fcntl (4, F_SETFD, FD_CLOEXEC) < 0)
            _exit (126);

        if (syscall (SYS_close_range, 5u, ~0u, 0u) != 0)
            for (int fd = 5; fd < 4096; ++fd)
                ::close (fd);

        prctl (PR_SET_PDEATHSIG, SIGKILL);

        if (getppid() != parent)
            _exit (125);

        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;

        for (int s = 1; s < NSIG; ++s)
            sigaction (s, &defaults, nullptr);

        sigset_t none;
        sigemptyset (&none);
        sigprocmask (SIG_SETMASK, &none, nullptr);

        fexecve (4, argv.data(), envp.data());
        _exit (127);
    }

    auto forkError = errno;
    pthread_sigmask (SIG_SETMASK, &previous, nullptr);
    ::close (childSocket);
    ::close (childProgram);

    if (pid < 0)
    {
        error = std::string ("vfork failed: ") + std::strerror (forkError);
        ::close (sockets[0]);
        return {};
    }

    return StartedProcess { sockets[0], pid };
}

void letProcessEnd (pid_t pid, bool kill)
{
    if (pid > 0)
        getReaper().add (pid, kill);
}

} // namespace orlo::editor
