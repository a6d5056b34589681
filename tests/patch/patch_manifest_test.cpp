/*
 * Checks how a patch manifest is read from JSON, validated and turned into fields, and how the
 * patch's files are reached through it. Most tests write a manifest into a temporary folder, point
 * a PatchManifest at it with createFileReaderFunctions and then call reload, which reads through
 * those functions and throws on bad content. That order matters, since a manifest without the
 * functions has nothing to reload. The later tests use the same functions to pick a default view,
 * to keep file names inside the patch folder and to feed source files to a program.
 */
#include "patch/orlo_PatchManifest.h"
#include "test_files.h"

#include "choc/text/choc_JSON.h"

#include <gtest/gtest.h>

using orlo::PatchManifest;

namespace
{
    // The required properties come first and are valid, so a test adds only what it is about. The
    // comma is left out for empty members, because a trailing comma would not be valid JSON.
    std::string manifestText (const std::string& members)
    {
        return "{\"OrloVersion\": 1, \"ID\": \"com.example.test\", \"name\": \"Test\", \"version\": \"1.0\""
                 + (members.empty() ? std::string() : ", " + members) + "}";
    }

    /// Loads a manifest from a file on disk with the given text; returns the
    /// error text, or "" when it loaded.
    std::string loadError (const std::string& text, PatchManifest* result = nullptr)
    {
        // The folder object ends with this call, so callers look only at the fields of the result
        // and do not read files through it.
        TempFolder folder;
        PatchManifest m;
        m.createFileReaderFunctions (folder.write ("p.orlopatch", text));

        try
        {
            m.reload();
            if (result != nullptr) *result = m;
            return {};
        }
        catch (const std::exception& e)
        {
            // Copied on failure too, so a caller can look at what reload had filled in before it
            // threw.
            if (result != nullptr) *result = m;
            return e.what();
        }
    }

    // The tests compare these texts in full, so rewording a message means changing it here as
    // well.
    const char* notAnObject = "The patch file did not contain a valid JSON object";
    const char* noVersion   = "The manifest must contain a property \"OrloVersion\"";
    const char* badVersion  = "Incompatible value for OrloVersion";
    const char* badID       = "The manifest must contain a valid and globally unique \"ID\" property";
    const char* badName     = "The manifest must contain a valid \"name\" property";
    const char* badVersionText = "The manifest must contain a valid \"version\" property";
}

TEST (PatchManifest, OrloVersionMustConvertToOne)
{
    struct Case { const char* value; const char* error; };
    // The values are raw JSON. What counts is the integer they convert to: 1.9 is cut to 1, true
    // gives 1 and "1abc" gives its leading 1, while "abc", null and an array do not give 1.
    const Case cases[] =
    {
        { "\"1\"", "" }, { "1", "" }, { "1.9", "" }, { "true", "" }, { "\"1abc\"", "" },
        { "2", badVersion }, { "0", badVersion }, { "\"abc\"", badVersion }, { "null", badVersion }, { "[1]", badVersion },
    };

    for (auto& c : cases)
        EXPECT_EQ (loadError (std::string ("{\"OrloVersion\": ") + c.value + ", \"ID\": \"com.x\", \"name\": \"N\", \"version\": \"1\"}"),
                   c.error) << c.value;
}

TEST (PatchManifest, ValidationMessagesComeInTheirOrder)
{
    // Strings at and just over the two length limits: a name may have 128 characters and a version
    // text 24.
    std::string name128 (128, 'n'), name129 (129, 'n'), version24 (24, 'v'), version25 (25, 'v');

    struct Case { std::string text; const char* error; };
    // Some rows have more than one fault, to show which check comes first: version 3 with the ID
    // "a" reports the version, and the ID "abc" with an empty name reports the ID. Three
    // characters are too few for an ID and four are enough. The numbers 1234 and 1 are refused as
    // ID and version because they are not strings.
    const Case cases[] =
    {
        { "[]",                                                                   notAnObject },
        { "{\"ID\": \"com.x\"}",                                                  noVersion },
        { "{\"OrloVersion\": 3, \"ID\": \"a\"}",                                  badVersion },
        { "{\"OrloVersion\": 1, \"ID\": \"abc\", \"name\": \"\"}",                badID },
        { "{\"OrloVersion\": 1, \"ID\": 1234, \"name\": \"N\", \"version\": \"1\"}", badID },
        { "{\"OrloVersion\": 1, \"ID\": \"abcd\", \"version\": \"1\"}",           badName },
        { "{\"OrloVersion\": 1, \"ID\": \"abcd\", \"name\": \"" + name128 + "\", \"version\": \"1\"}", "" },
        { "{\"OrloVersion\": 1, \"ID\": \"abcd\", \"name\": \"" + name129 + "\", \"version\": \"1\"}", badName },
        { "{\"OrloVersion\": 1, \"ID\": \"abcd\", \"name\": \"N\"}",              badVersionText },
        { "{\"OrloVersion\": 1, \"ID\": \"abcd\", \"name\": \"N\", \"version\": \"" + version24 + "\"}", "" },
        { "{\"OrloVersion\": 1, \"ID\": \"abcd\", \"name\": \"N\", \"version\": \"" + version25 + "\"}", badVersionText },
        { "{\"OrloVersion\": 1, \"ID\": \"abcd\", \"name\": \"N\", \"version\": 1}", badVersionText },
    };

    for (auto& c : cases)
        EXPECT_EQ (loadError (c.text), c.error) << c.text;
}

TEST (PatchManifest, UnreadableFilesAndBadJSON)
{
    EXPECT_EQ (loadError (""), notAnObject);                      // an empty file reads as nothing

    TempFolder folder;
    PatchManifest missing;
    missing.createFileReaderFunctions (folder.path / "nothing.orlopatch");
    // Before anything is read, the file name stands in for the patch's name.
    EXPECT_EQ (missing.name, "nothing.orlopatch");
    EXPECT_THROW (missing.reload(), std::runtime_error);

    PatchManifest m;
    // The byte 0xff cannot occur in UTF-8. The JSON is otherwise well formed, so the encoding is
    // the only fault.
    m.createFileReaderFunctions (folder.write ("bad.orlopatch", "{\"OrloVersion\": 1, \"ID\": \"\xff\"}"));

    // FAIL() is reached only if reload returns without throwing.
    try { m.reload(); FAIL(); }
    catch (const choc::json::ParseError& e) { EXPECT_STREQ (e.what(), "Illegal UTF8 data"); }

    m.createFileReaderFunctions (folder.write ("bad2.orlopatch", "{\"a\": "));
    EXPECT_THROW (m.reload(), choc::json::ParseError);
    // The text breaks off inside a member, so there is no value to keep and the manifest stays
    // void.
    EXPECT_TRUE (m.manifest.isVoid());

    PatchManifest empty;
    // Without reader functions reload returns false, unlike the missing file above, which throws.
    EXPECT_FALSE (empty.reload());
    EXPECT_FALSE (empty.readFileContent ("x").has_value());
}

TEST (PatchManifest, FieldsListsAndViews)
{
    PatchManifest m;
    // Mixes good values with wrong types. A number in a text field (description,
    // sourceTransformer) reads as empty, and the string "1" counts as true. Nested source arrays
    // are flattened and entries that are not strings skipped, so a, [b, 5, c], {d} gives a, b, c.
    // A single string makes a list of one.
    ASSERT_EQ (loadError (manifestText (R"("category": "effect", "manufacturer": "M", "description": 3, "isInstrument": "1",
        "mainProcessor": "Main", "worker": "w.js", "sourceTransformer": 7, "externals": {"a": 1},
        "source": ["a.orlo", ["b.orlo", 5, "c.orlo"], {"d": 1}], "resources": "r.wav",
        "view": [{"src": "ui.js", "width": -5, "height": 300.7}, "x", [{"width": "640", "resizable": false}]])"), &m), "");

    EXPECT_EQ (m.ID, "com.example.test");
    EXPECT_EQ (m.name, "Test");
    EXPECT_EQ (m.version, "1.0");
    EXPECT_EQ (m.category, "effect");
    EXPECT_EQ (m.manufacturer, "M");
    EXPECT_EQ (m.description, "");
    EXPECT_TRUE (m.isInstrument);
    EXPECT_EQ (m.mainProcessor, "Main");
    EXPECT_EQ (m.patchWorker, "w.js");
    EXPECT_EQ (m.sourceTransformer, "");
    EXPECT_EQ (m.sourceFiles, (std::vector<std::string> { "a.orlo", "b.orlo", "c.orlo" }));
    EXPECT_EQ (m.resources, (std::vector<std::string> { "r.wav" }));
    EXPECT_TRUE (m.manifest["externals"].isObject());

    // Of the three entries the string "x" is dropped and the nested array is opened, which leaves
    // two views.
    ASSERT_EQ (m.views.size(), 2u);
    EXPECT_EQ (m.views[0].getSource(), "ui.js");
    // Sizes are unsigned: -5 becomes 0, 300.7 is cut to 300 and the string "640" below is
    // converted.
    EXPECT_EQ (m.views[0].getWidth(), 0u);
    EXPECT_EQ (m.views[0].getHeight(), 300u);
    // This view does not say, and the default is resizable.
    EXPECT_TRUE (m.views[0].isResizable());
    EXPECT_EQ (m.views[1].getSource(), "");
    EXPECT_EQ (m.views[1].getWidth(), 640u);
    EXPECT_FALSE (m.views[1].isResizable());
}

TEST (PatchManifest, DefaultViewIsTheFirstWhosePageExists)
{
    TempFolder folder;
    auto file = folder.write ("p.orlopatch", manifestText (R"("view": [{"src": "ui.js"}, {"width": 10}])"));

    PatchManifest m;
    m.createFileReaderFunctions (file);
    m.reload();
    ASSERT_NE (m.findDefaultView(), nullptr);
    // ui.js is not on disk yet, so the first view is passed over; the second names no page and is
    // accepted.
    EXPECT_EQ (m.findDefaultView(), &m.views[1]);

    folder.write ("ui.js", "export default 1;");
    // The answer changes without a reload, so the file is looked up at each call and not
    // remembered.
    EXPECT_EQ (m.findDefaultView(), &m.views[0]);

    // The patch's own folder is no page; a view without "src" needs none.
    auto dotFile = folder.write ("dot.orlopatch", manifestText (R"("view": [{"src": "."}, {"src": ""}])"));
    PatchManifest dot;
    dot.createFileReaderFunctions (dotFile);
    dot.reload();
    ASSERT_EQ (dot.views.size(), 2u);
    EXPECT_EQ (dot.findDefaultView(), &dot.views[1]);

    PatchManifest withoutFunctions;
    withoutFunctions.addView (choc::json::parse (R"({"src": "ui.js"})"));
    // Looking for the page calls fileExists, which is an empty std::function here. The manifest
    // without views below has no functions either, but returns null because it has no page to ask
    // about.
    EXPECT_THROW (withoutFunctions.findDefaultView(), std::bad_function_call);

    PatchManifest noViews;
    EXPECT_EQ (noViews.findDefaultView(), nullptr);
}

TEST (PatchManifest, ReloadReadsEveryFieldAfresh)
{
    TempFolder folder;
    auto file = folder.write ("p.orlopatch", manifestText (R"("worker": "w.js", "source": "a.orlo")"));
    PatchManifest m;
    m.createFileReaderFunctions (file);
    ASSERT_TRUE (m.reload());
    EXPECT_EQ (m.patchWorker, "w.js");

    // The new text has neither a worker nor sources. Both fields must be emptied, or the patch
    // would go on using files that its manifest no longer names.
    folder.write ("p.orlopatch", manifestText (""));
    ASSERT_TRUE (m.reload());
    EXPECT_EQ (m.patchWorker, "");
    EXPECT_TRUE (m.sourceFiles.empty());

    // A failed validation keeps the new JSON and the fields read before the check.
    folder.write ("p.orlopatch", R"({"OrloVersion": 1, "ID": "com.x", "name": "N", "source": "a.orlo"})");
    // The version is missing, so reload throws after the name was read ("N" in place of "Test")
    // but before the sources: the list stays empty although the text names a.orlo.
    EXPECT_THROW (m.reload(), std::runtime_error);
    EXPECT_EQ (m.name, "N");
    EXPECT_TRUE (m.sourceFiles.empty());
    EXPECT_FALSE (m.manifest.hasObjectMember ("worker"));
}

TEST (PatchManifest, DiskFilesResolveInsideThePatchFolderOnly)
{
    TempFolder folder;
    folder.write ("secret.txt", "outside");
    folder.write ("patch/a.txt", "inside");
    folder.write ("patch/empty.txt", "");
    auto file = folder.write ("patch/p.orlopatch", manifestText (""));

    PatchManifest m;
    m.createFileReaderFunctions (file);
    EXPECT_EQ (m.manifestFile, "p.orlopatch");

    EXPECT_EQ (m.readFileContent ("a.txt"), "inside");
    EXPECT_EQ (m.readFileContent ("/a.txt"), "inside");           // a root is dropped
    // There is no folder "sub" at this point, so the ".." is resolved in the name and not by
    // walking through the disk.
    EXPECT_EQ (m.readFileContent ("sub/../a.txt"), "inside");
    EXPECT_EQ (m.getFullPathForFile ("/a.txt"), (folder.path / "patch" / "a.txt").string());
    EXPECT_TRUE (m.fileExists ("a.txt"));

    using namespace std::string_literals;

    // Each name leaves the patch folder or contains a null character. In "sub/../../secret.txt"
    // the first ".." cancels "sub" and the second steps out. The s suffix keeps the null and what
    // follows it; a plain literal would end there, and the last name would be just "a.txt", which
    // exists.
    for (auto name : { "../secret.txt"s, "/../secret.txt"s, "sub/../../secret.txt"s, ".."s, "../patch/../../secret.txt"s,
                       "..\0"s, "..\0/secret.txt"s, "a.txt\0.js"s })
    {
        EXPECT_FALSE (m.readFileContent (name).has_value()) << name;
        EXPECT_FALSE (m.fileExists (name)) << name;
        EXPECT_EQ (m.createFileReader (name), nullptr) << name;
        EXPECT_EQ (m.getFullPathForFile (name), "") << name;
        // A default time stands for "no time", for refused names as for missing files.
        EXPECT_EQ (m.getFileModificationTime (name), std::filesystem::file_time_type()) << name;
    }

    EXPECT_FALSE (m.readFileContent ("missing.txt").has_value());
    // An empty file reads like a missing one, so callers cannot tell the two apart by the content.
    EXPECT_FALSE (m.readFileContent ("empty.txt").has_value());
    EXPECT_FALSE (m.fileExists ("missing.txt"));

    // Only regular files exist: not the folder itself, nor a folder in it.
    folder.write ("patch/sub/b.txt", "b");
    for (auto name : { "", ".", "sub", "/" })
        EXPECT_FALSE (m.fileExists (name)) << name;

    // A refused name gives a null reader, but a missing file gives a reader whose stream is not
    // open, so callers have to check the stream as well as the pointer.
    EXPECT_NE (m.createFileReader ("missing.txt"), nullptr);      // a stream that failed to open
    EXPECT_EQ (m.getFileModificationTime ("missing.txt"), std::filesystem::file_time_type());
    EXPECT_NE (m.getFileModificationTime ("a.txt"), std::filesystem::file_time_type());

    // A copy keeps working on its own.
    PatchManifest copy = m;
    // Replaces the original, so the copy's functions must not refer back to the object they were
    // copied from.
    m = PatchManifest();
    EXPECT_EQ (copy.readFileContent ("a.txt"), "inside");
}

TEST (PatchManifest, SourceFilesAreReadOnlyWhenBuildingFromSource)
{
    TempFolder folder;
    auto file = folder.write ("p.orlopatch", manifestText (R"("source": ["a.orlo", "missing.orlo"])"));
    folder.write ("a.orlo", "processor A {}");

    PatchManifest m;
    m.createFileReaderFunctions (file);
    m.reload();

    int stopChecks = 0;
    auto stopCheck = [&] { ++stopChecks; };
    // Hands the content on unchanged, so only the reading and parsing are tested.
    auto transformer = [] (orlo::DiagnosticMessageList&, const std::string&, const std::string& content) { return content; };

    orlo::Program program;
    orlo::DiagnosticMessageList messages;
    m.buildsFromSource = false;
    // Succeeds without a message although missing.orlo is listed: no source file is looked at in
    // this mode.
    EXPECT_TRUE (m.addSourceFilesToProgram (program, messages, transformer, stopCheck));
    EXPECT_EQ (stopChecks, 0);
    EXPECT_TRUE (messages.empty());

    // Without a compiler library the first file cannot be parsed: a clear error, no crash.
    m.buildsFromSource = true;
    EXPECT_FALSE (m.addSourceFilesToProgram (program, messages, transformer, stopCheck));
    // One stop check and one message show that the work ended at a.orlo; missing.orlo was not
    // reached.
    EXPECT_EQ (stopChecks, 1);
    ASSERT_EQ (messages.size(), 1u);
    EXPECT_TRUE (messages.hasErrors());

    m.sourceFiles = { "missing.orlo" };
    // A fresh list, so the count below covers this call alone.
    orlo::DiagnosticMessageList missingMessages;
    EXPECT_FALSE (m.addSourceFilesToProgram (program, missingMessages, transformer, stopCheck));
    ASSERT_EQ (missingMessages.size(), 1u);
    EXPECT_EQ (missingMessages.messages[0].description, "Could not open source file: missing.orlo");
    EXPECT_EQ (missingMessages.messages[0].category, orlo::DiagnosticMessage::compile);
}
