/*
 * Gives each object an empty directory of its own, which write() fills with files.
 */
#pragma once

// A temporary folder for the files a test writes; removed with the object.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

struct TempFolder
{
    TempFolder()
    {
        static std::atomic<int> counter { 0 };
        // The process id separates programs running at once, the counter objects within one: the
        // second in process 4711 ends in "4711-2".
        path = std::filesystem::temp_directory_path()
                 / ("pentamor-patch-test-" + std::to_string (::getpid()) + "-" + std::to_string (++counter));
        // Process ids recur, so a crashed run may have left this folder behind.
        std::filesystem::remove_all (path);
        std::filesystem::create_directories (path);
    }

    ~TempFolder()
    {
        // With an error code a failed removal is ignored; an exception leaving a destructor would
        // end the program.
        std::error_code error;
        std::filesystem::remove_all (path, error);
    }

    std::filesystem::path write (const std::string& name, std::string_view content) const
    {
        auto file = path / name;
        // Lets the name contain subfolders, as in "a/b.txt".
        std::filesystem::create_directories (file.parent_path());
        std::ofstream out (file, std::ios::binary);
        out.write (content.data(), static_cast<std::streamsize> (content.size()));
        return file;
    }

    std::filesystem::path path;
};
