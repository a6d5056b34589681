#include "embed_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace
{
    std::string readFixture (const char* name)
    {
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

TEST (EmbeddedFiles, TheTableServesAsAVirtualFileSystem)
{
    auto vfs = orlo::plugin::createEmbeddedFileSystem (EmbedFixture::files);
    auto reader = vfs.createFileReader ("all-bytes.bin");
    ASSERT_NE (reader, nullptr);

    std::string content { std::istreambuf_iterator<char> (*reader), std::istreambuf_iterator<char>() };
    EXPECT_EQ (content, readFixture ("all-bytes.bin"));
}
