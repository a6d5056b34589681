#pragma once

// Helpers for tests that run real web views (under Xvfb): scripts evaluated
// in a page with their results waited for, and a copy of a fixture patch in
// a temporary folder of this process.

#include "choc/gui/choc_MessageLoop.h"
#include "choc/gui/choc_WebView.h"
#include "choc/text/choc_JSON.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

namespace orlo::test
{

using namespace std::chrono_literals;

/// The script's value, pumping the message loop until the page has answered;
/// a script error fails the test and gives void.
inline choc::value::Value evaluateInPage (choc::ui::WebView& webview, const std::string& script)
{
    struct Answer { bool done = false; std::string error; choc::value::Value result; };
    auto answer = std::make_shared<Answer>();

    EXPECT_TRUE (webview.evaluateJavascript (script, [answer] (const std::string& error, const choc::value::ValueView& result)
    {
        answer->done = true;
        answer->error = error;
        answer->result = choc::value::Value (result);
    }));

    EXPECT_TRUE (choc::messageloop::runUntil ([answer] { return answer->done; }, 20s)) << script;
    EXPECT_EQ (answer->error, "") << script;
    return answer->result;
}

/// Pumps until the page's expression is true (or the time limit passes).
inline bool waitForPage (choc::ui::WebView& webview, const std::string& expression, std::chrono::milliseconds limit = 20s)
{
    auto end = std::chrono::steady_clock::now() + limit;

    while (std::chrono::steady_clock::now() < end)
    {
        auto v = evaluateInPage (webview, "!! (" + expression + ")");

        if (v.isBool() && v.getBool())
            return true;

        choc::messageloop::pumpFor (20ms);
    }

    return false;
}

/// A copy of a fixture folder in a temporary folder of this process, with a
/// short stereo WAV file "tone.wav" (100 frames at 44100 Hz) beside it.
struct FixturePatchFolder
{
    explicit FixturePatchFolder (const std::string& fixtureName)
    {
        folder = std::filesystem::temp_directory_path()
                   / ("pentamor-view-" + fixtureName + "-" + std::to_string (::getpid()));
        std::filesystem::remove_all (folder);
        std::filesystem::create_directories (folder.parent_path());
        std::filesystem::copy (std::filesystem::path (PENTAMOR_VIEW_FIXTURES) / fixtureName, folder,
                               std::filesystem::copy_options::recursive);
        writeTone (folder / "tone.wav");
    }

    ~FixturePatchFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all (folder, ignored);
    }

    std::filesystem::path operator/ (const std::string& name) const   { return folder / name; }

    void write (const std::string& name, const std::string& content) const
    {
        std::ofstream (folder / name, std::ios::binary) << content;
    }

    static void writeTone (const std::filesystem::path& file)
    {
        const uint32_t frames = 100, channels = 2, rate = 44100, bytes = frames * channels * 2;
        std::ofstream out (file, std::ios::binary);
        auto u32 = [&] (uint32_t v) { for (int i = 0; i < 4; ++i) out.put (static_cast<char> (v >> (8 * i))); };
        auto u16 = [&] (uint32_t v) { for (int i = 0; i < 2; ++i) out.put (static_cast<char> (v >> (8 * i))); };

        out << "RIFF"; u32 (36 + bytes); out << "WAVEfmt "; u32 (16); u16 (1); u16 (channels);
        u32 (rate); u32 (rate * channels * 2); u16 (channels * 2); u16 (16); out << "data"; u32 (bytes);

        for (uint32_t f = 0; f < frames; ++f)
        {
            u16 (static_cast<uint16_t> (f * 100));           // left: a ramp
            u16 (static_cast<uint16_t> (-static_cast<int32_t> (f * 100)));   // right: its negative
        }
    }

    std::filesystem::path folder;
};

} // namespace orlo::test
