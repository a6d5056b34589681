/*
 * Checks a table of files built into the program against the fixture files on disk. readFixture
 * loads the original bytes at run time, and the tests compare them with the name and content held
 * at fixed positions in EmbedFixture::files. The entries cover a binary file, an empty one and
 * names whose content is placeholder text. The last test reads the table through the virtual file
 * system made from it.
 */
#include "embed_fixture.h"
#include "tests/support/editor_page_check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace
{
    std::string readFixture (const char* name)
    {
        // Binary mode keeps line-ending bytes as they are on disk; a file that cannot be opened
        // gives an empty string.
        std::ifstream in (std::string (PENTAMOR_EMBED_FIXTURES_DIR) + "/" + name, std::ios::binary);
        return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
    }
}

TEST (EmbeddedFiles, KeepEveryByteOfEachFileIncludingZeroBytes)
{
    auto expected = readFixture ("all-bytes.bin");
    ASSERT_EQ (expected.size(), 263u);

    auto& file = EmbedFixture::files[0];
    EXPECT_EQ (file.name, "all-bytes.bin");
    ASSERT_EQ (file.content.size(), expected.size());
    EXPECT_EQ (file.content, expected);

    // The cast matters where char is signed: byte 200 would otherwise compare as -56.
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ (static_cast<unsigned char> (file.content[static_cast<size_t> (i)]), i);
}

TEST (EmbeddedFiles, AnEmptyFileHasAnEmptyEntryAndAMissingOneAPlaceholder)
{
    EXPECT_EQ (EmbedFixture::files[1].name, "empty.bin");
    EXPECT_TRUE (EmbedFixture::files[1].content.empty());

    EXPECT_EQ (EmbedFixture::files[2].name, "not-there.js");
    EXPECT_NE (EmbedFixture::files[2].content.find ("export default"), std::string_view::npos);
}

TEST (EmbeddedFiles, AFileGivenByPathIsReadFromThereAndOneNotBuiltIsThePlaceholderPage)
{
    EXPECT_EQ (EmbedFixture::files[3].name, "elsewhere.bin");
    EXPECT_EQ (EmbedFixture::files[3].content, readFixture ("all-bytes.bin"));

    // What the tests that need the editor page recognise as the placeholder.
    EXPECT_EQ (EmbedFixture::files[4].name, "ui.js");
    EXPECT_TRUE (pentamor::test::isPlaceholderPage (EmbedFixture::files[4].content));
    EXPECT_NE (EmbedFixture::files[4].content.find ("export default"), std::string_view::npos);
    // Containing "export default" is not enough to count as the placeholder page.
    EXPECT_FALSE (pentamor::test::isPlaceholderPage (EmbedFixture::files[2].content)) << "another file's placeholder";
}

TEST (EmbeddedFiles, TheTableServesAsAVirtualFileSystem)
{
    auto vfs = orlo::plugin::createEmbeddedFileSystem (EmbedFixture::files);
    auto reader = vfs.createFileReader ("all-bytes.bin");
    ASSERT_NE (reader, nullptr);

    std::string content { std::istreambuf_iterator<char> (*reader), std::istreambuf_iterator<char>() };
    EXPECT_EQ (content, readFixture ("all-bytes.bin"));
}
