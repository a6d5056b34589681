// Mutated documents through every reader of whole documents and single
// items: each must give its documented result or exception, never crash.

#include "patch/orlo_BuildSettings.h"
#include "patch/orlo_DiagnosticMessage.h"
#include "patch/orlo_EndpointDetails.h"
#include "patch/orlo_PatchManifest.h"
#include "patch/orlo_PatchParameterProperties.h"

#include "dsp/Main.h"
#include "choc/text/choc_JSON.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace
{
    // Applies one to four random edits to its own copy of the text: erase up to eight bytes,
    // insert a fragment, overwrite a byte, or repeat up to fifteen bytes from elsewhere. The loop
    // ends early when the text has become empty, since the positions are taken modulo its size.
    std::string mutate (std::string text, std::mt19937& random)
    {
        // Pieces likely to upset a parser: stray structure, a number beyond double range, bytes
        // that are not complete UTF-8, and annotation members with unusual values.
        static const char* fragments[] = { "{", "}", "[", "]", ",", ":", "\"", "\\", "-", "1e400", "null", "true",
                                           "\"text\": \"a|b|\"", "\"min\": \"x\"", "\xff", "\xc3", "0", "-0.0", "NaN" };
        auto count = 1 + random() % 4;

        for (uint32_t i = 0; i < count && ! text.empty(); ++i)
        {
            auto position = random() % text.size();

            switch (random() % 4)
            {
                case 0:  text.erase (position, 1 + random() % 8); break;
                case 1:  text.insert (position, fragments[random() % std::size (fragments)]); break;
                case 2:  text[position] = static_cast<char> (random() % 256); break;
                default: text.insert (position, text.substr (random() % text.size(), random() % 16)); break;
            }
        }

        return text;
    }

    // Derived types pass too, because of the casts. Others, such as std::out_of_range, which is a
    // logic error, count as failures.
    bool isDocumentedError (const std::exception& e)
    {
        return dynamic_cast<const choc::json::ParseError*> (&e) != nullptr
            || dynamic_cast<const choc::value::Error*> (&e) != nullptr
            || dynamic_cast<const std::runtime_error*> (&e) != nullptr;
    }

    // Gives the same text to each reader, whatever format it was meant for. Results are mostly
    // discarded; an exception that no handler here expects escapes and fails the test. The build
    // settings are read outside any handler, so they must cope with bad text without throwing.
    void readEverything (const std::string& text)
    {
        (void) orlo::BuildSettings::fromJSON (text).getWithRangeCheck<double> ("frequency", 1.0, 1000000.0, 0.0);

        try
        {
            orlo::DiagnosticMessageList list;
            list.addFromJSONString (text);
            (void) list.toString();
        }
        catch (const choc::json::ParseError&) {}

        choc::value::Value parsed;

        // Text that is not JSON goes no further, so the readers below see only documents that
        // parse but may have the wrong shape.
        try { parsed = choc::json::parse (text); }
        catch (const std::exception&) { return; }

        for (auto key : { "inputs", "outputs" })
        {
            // A document whose root is not an object is replaced by an empty value, because
            // members can only be looked up by name in an object.
            auto list = orlo::EndpointDetailsList::fromJSON (parsed.isObject() ? parsed[key] : choc::value::ValueView(), true);

            for (auto& e : list)
            {
                (void) e.getNumAudioChannels();
                (void) e.isMIDI();

                try
                {
                    // An annotation that is not an object makes this constructor throw, which is
                    // an accepted result.
                    orlo::PatchParameterProperties p (e);

                    for (float v : { -1e30f, -1.0f, 0.0f, 0.5f, 3.0f, 1e30f })
                    {
                        (void) p.getValueAsString (v);
                        (void) p.getStringAsValue (p.getValueAsString (v));
                    }
                }
                catch (const choc::value::Error&) {}
            }
        }

        orlo::PatchManifest manifest;
        manifest.manifestFile = "m.orlopatch";
        // Every file name yields the document itself and every file is said to exist, so the
        // manifest is read from memory without touching the disk.
        manifest.createFileReader = [text] (const std::string&) { return std::make_shared<std::istringstream> (text); };
        manifest.fileExists = [] (const std::string&) { return true; };

        try
        {
            manifest.reload();
            (void) manifest.findDefaultView();
            (void) manifest.getExternalsList();
        }
        catch (const std::exception& e)
        {
            EXPECT_TRUE (isDocumentedError (e)) << e.what();
        }
    }
}

TEST (MalformedInput, MutatedProgramDetailsAndManifestsNeverCrashTheReaders)
{
    const std::string seeds[] =
    {
        std::string (performer::Main::programDetailsJSON, performer::Main::programDetailsLength),
        R"({"OrloVersion": "1", "ID": "com.x.y", "name": "N", "version": "1", "view": [{"src": "ui.js", "width": 400}],
            "source": ["a", ["b"]], "externals": {"a": "x.wav"}})",
        R"([{"message": "m", "fileName": "f", "lineNumber": 2, "columnNumber": 3, "sourceLine": "\tab", "severity": "note"}])",
    };

    // The fixed seed lets a failing document turn up again on the next run.
    std::mt19937 random (1234);

    for (auto& seed : seeds)
    {
        // Each seed is read unaltered first, then in 1500 mutated forms, each made from the seed
        // and not from the previous mutation.
        readEverything (seed);

        for (int i = 0; i < 1500; ++i)
            readEverything (mutate (seed, random));
    }
}
