// pentamor-host as a user or a script meets it, with files it makes: an
// output that would overwrite the input, state files that hold no state, WAV
// sample formats that cannot be decoded, non-finite samples in the summary,
// and a render whose memory does not grow with its length.

#include "audio_test_files.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace
{
using namespace test_audio;
namespace fs = std::filesystem;

// What one finished child process left behind, filled by HostCommand::run and read by the checks.
struct HostRun
{
    // Stays -1 for a child that a signal ended, which no exit code from 0 to 255 can equal, so a
    // crash fails every status check.
    int status = -1;
    std::string out, err;
    long peakKilobytes = 0;     // the child's peak resident memory
};

std::string readAll (const fs::path& path)
{
    std::ifstream f (path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, not as an error.
    return std::string (std::istreambuf_iterator<char> (f), {});
}

void writeAll (const fs::path& path, const std::string& bytes)
{
    std::ofstream f (path, std::ios::binary);
    f << bytes;
}

// Gives each test its own directory under /tmp, which also receives the child's stdout.txt and
// stderr.txt. Inputs, outputs and links made there go with it in TearDown.
class HostCommand : public ::testing::Test
{
protected:
    fs::path dir;

    void SetUp() override
    {
        // mkdtemp writes the final name over the six X's, so this has to be a writable array and
        // not a pointer to a literal.
        char name[] = "/tmp/pentamor-host-test-XXXXXX";
        ASSERT_NE (mkdtemp (name), nullptr);
        dir = name;
    }

    void TearDown() override    { fs::remove_all (dir); }

    // Runs the host to its end and collects its result. The arguments are taken by value because
    // execv wants writable char pointers, which a.data() gives for this function's own copies.
    HostRun run (std::vector<std::string> args)
    {
        HostRun r;
        // Each run truncates the same two files, so their text is copied into the HostRun before
        // the next run starts.
        auto outPath = dir / "stdout.txt", errPath = dir / "stderr.txt";
        pid_t pid = fork();

        if (pid == 0)
        {
            int out = ::open (outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = ::open (errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2 (out, 1);
            dup2 (err, 2);
            std::vector<char*> argv { const_cast<char*> (PENTAMOR_HOST_PATH) };

            for (auto& a : args)
                argv.push_back (a.data());

            argv.push_back (nullptr);
            execv (PENTAMOR_HOST_PATH, argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and stream buffers that
            // the child copied from the test process, which exit would run and flush a second
            // time.
            _exit (127);
        }

        int status = 0;
        rusage usage {};
        // wait4 reports the usage of this child alone. RUSAGE_CHILDREN would give the largest of
        // all children so far, and an earlier run could hide a later one's peak.
        wait4 (pid, &status, 0, &usage);
        r.status = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
        r.peakKilobytes = usage.ru_maxrss;
        r.out = readAll (outPath);
        r.err = readAll (errPath);
        return r;
    }

    // The pattern is a regular expression placed directly after the program's name, so its dots
    // match any character.
    static void expectOneErrorLine (const HostRun& r, int status, const std::string& pattern)
    {
        EXPECT_EQ (r.status, status) << r.out << r.err;
        // Counting newlines rejects an unfinished line (0) as well as a message followed by more
        // text (2 or more).
        EXPECT_EQ (std::count (r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE (std::regex_search (r.err, std::regex ("^pentamor-host: " + pattern))) << r.err;
    }

    std::string makeInput (const std::string& name)
    {
        WAVLayout layout;
        layout.numChannels = 2;
        auto bytes = makeWAV (layout, makeSine (2, 4800, 0.01));
        writeAll (dir / name, bytes);
        return (dir / name).string();
    }
};

TEST_F (HostCommand, AnOutputThatNamesTheInputIsRefused)
{
    auto input = makeInput ("in.wav");
    const auto original = readAll (input);
    // The directory must exist, since the system looks up "sub" before it follows "..".
    fs::create_directory (dir / "sub");
    fs::create_symlink (input, dir / "link.wav");
    fs::create_hard_link (input, dir / "hard.wav");

    // Four names of one file: the same path, a detour through "..", a symbolic link and a hard
    // link. Tidying the path text reveals only the second, and the hard link has no target to
    // resolve, so a refusal there needs the file's identity.
    for (auto out : { input, (dir / "sub" / ".." / "in.wav").string(), (dir / "link.wav").string(), (dir / "hard.wav").string() })
    {
        SCOPED_TRACE (out);
        auto r = run ({ "--in", input, "--out", out });
        expectOneErrorLine (r, 2, "--out .* is the input file; give another file to write");
        // Compared inside EXPECT_TRUE so that a failure does not print the whole WAV file.
        EXPECT_TRUE (readAll (input) == original) << "the input file changed";
    }

    // Through the link the other way round, too; another file renders.
    expectOneErrorLine (run ({ "--in", (dir / "link.wav").string(), "--out", input }), 2, "--out .* is the input file");
    auto ok = run ({ "--in", input, "--out", (dir / "out.wav").string() });
    EXPECT_EQ (ok.status, 0) << ok.err;
    EXPECT_TRUE (readAll (input) == original) << "the input file changed";
}

TEST_F (HostCommand, AStateFileThatHoldsNoStateIsRefused)
{
    writeAll (dir / "empty.json", "");
    fs::create_directory (dir / "folder");
    auto out = dir / "never.wav";

    struct Case { std::string path, error; };

    // The second member is a pattern for expectOneErrorLine, not literal text.
    const Case cases[] =
    {
        { (dir / "empty.json").string(),    "the state file .*empty.json is empty" },
        { (dir / "folder").string(),        "the state file .*folder is a directory" },
        { "/dev/null",                      "the state file /dev/null is not a regular file" },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.path);
        expectOneErrorLine (run ({ "--seconds", "0.1", "--load-state", c.path, "--out", out.string() }), 1, c.error);
        expectOneErrorLine (run ({ "--seconds", "0.1", "--load-state", c.path, "--oversampling", "2", "--out", out.string() }), 1, c.error);
        // The refusal has to come before the output file is created.
        EXPECT_FALSE (fs::exists (out));
    }
}

TEST_F (HostCommand, AWAVFileOfAnUndecodableSampleSizeIsRefused)
{
    WAVLayout layout;
    layout.bitsPerSample = 7;
    writeAll (dir / "seven.wav", makeWAVFromBytes (layout, std::string (4800, '\x40')));
    auto out = dir / "never.wav";
    expectOneErrorLine (run ({ "--in", (dir / "seven.wav").string(), "--out", out.string() }), 1,
                        "cannot read the input file .*seven.wav: Cannot open file");
    EXPECT_FALSE (fs::exists (out));
}

TEST_F (HostCommand, NonFiniteFramesAreCountedApartFromFramesAtFullScale)
{
    WAVLayout layout;
    // Format code 3 is IEEE float, which can hold NaN, infinities and values beyond full scale.
    layout.formatCode = 3;
    layout.bitsPerSample = 32;
    layout.numChannels = 2;
    std::vector<std::vector<double>> samples (2, std::vector<double> (1000, 0.25));
    // Not finite are samples 10 and 40 on the left and 40 on the right: 3 samples in 2 frames. At
    // or over full scale are frames 20 (exactly 1.0) and 30 (-2.0): 2 of 1000, or 0.2 %. Counting
    // the infinite frame 40 there would make it 3.
    samples[0][10] = NAN;
    samples[0][20] = 1.0;
    samples[1][30] = -2.0;
    samples[0][40] = INFINITY;
    samples[1][40] = -INFINITY;
    writeAll (dir / "odd.wav", makeWAV (layout, samples));

    auto r = run ({ "--in", (dir / "odd.wav").string(), "--out", (dir / "out.wav").string(), "--bypass" });
    ASSERT_EQ (r.status, 0) << r.err;
    EXPECT_TRUE (std::regex_search (r.out, std::regex ("\n  input .* dBTP +2 \\(0\\.2 %\\)\n"))) << r.out;
    // Only the input counts are fixed; the output counts may be any number.
    EXPECT_TRUE (std::regex_search (r.out, std::regex ("Not finite \\(NaN or infinite\\): 3 input and [0-9]+ output samples, "
                                                       "in 2 input and [0-9]+ output frames"))) << r.out;
}

TEST_F (HostCommand, AFileThatFailsMidwayEndsTheRenderAndLeavesNoOutput)
{
    // Half of a FLAC file whose header promises all of it: decoding fails
    // after the first chunks have been rendered and written.
    WAVLayout layout;
    layout.numChannels = 2;
    writeAll (dir / "whole.wav", makeWAV (layout, makeSine (2, 48000 * 20, 0.01)));
    // The command goes through a shell, hence the quotes around the paths.
    auto encode = "flac --silent --force -o '" + (dir / "whole.flac").string() + "' '" + (dir / "whole.wav").string() + "'";

    if (std::system (encode.c_str()) != 0)
        GTEST_SKIP() << "no flac encoder";

    auto bytes = readAll (dir / "whole.flac");
    writeAll (dir / "half.flac", bytes.substr (0, bytes.size() / 2));
    auto out = dir / "out.wav";
    expectOneErrorLine (run ({ "--in", (dir / "half.flac").string(), "--out", out.string() }), 1,
                        "cannot read the input file .*half.flac: Failed to read from file");
    EXPECT_FALSE (fs::exists (out));

    // Written to a device, the device stays.
    expectOneErrorLine (run ({ "--in", (dir / "half.flac").string(), "--out", "/dev/null" }), 1, "cannot read the input file");
    // Checks the type as well as the presence: a regular file left in the device's place would
    // fail.
    EXPECT_TRUE (fs::is_character_file ("/dev/null"));
}

TEST_F (HostCommand, MemoryDoesNotGrowWithTheLength)
{
    // Both renders write long.wav, so the later one replaces the earlier.
    auto render = [&] (const char* seconds)
    {
        auto r = run ({ "--seconds", seconds, "--oversampling", "1", "--out", (dir / "long.wav").string() });
        EXPECT_EQ (r.status, 0) << r.err;
        return r.peakKilobytes;
    };

    // A whole signal in memory would take 32 bytes a frame: 92 MB more here.
    auto shortRun = render ("2"), longRun = render ("62");
    // The limit of 16 MB is about a sixth of what holding the extra 60 s would take.
    EXPECT_LT (longRun - shortRun, 16 * 1024) << shortRun << " kB for 2 s, " << longRun << " kB for 62 s";

    // The file is complete: 58 bytes of header and 8 bytes a frame.
    EXPECT_EQ (fs::file_size (dir / "long.wav"), 58u + 62u * 48000u * 8u);
}

} // namespace
