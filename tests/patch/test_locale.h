#pragma once

// Switches LC_NUMERIC to a locale whose decimal separator is a comma, as a
// host may do, for the lifetime of the object. An installed de_DE locale is
// used when there is one; otherwise it is compiled into a private folder with
// localedef the first time; when that is not possible the test is skipped.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

struct CommaDecimalLocale
{
    CommaDecimalLocale()
    {
        // The compiled locale is removed when the test program ends.
        struct Folder
        {
            ~Folder()   { std::error_code e; std::filesystem::remove_all (path, e); }
            std::filesystem::path path = std::filesystem::temp_directory_path() / ("pentamor-locales-" + std::to_string (::getpid()));
        };

        static Folder folderHolder;

        static const bool available = []
        {
            // An installed locale saves compiling one.
            if (std::setlocale (LC_NUMERIC, "de_DE.UTF-8") != nullptr)
                return std::setlocale (LC_NUMERIC, "C") != nullptr;

            auto& folder = folderHolder.path;
            std::filesystem::create_directories (folder);
            auto command = "localedef -i de_DE -f UTF-8 '" + (folder / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";

            if (std::system (command.c_str()) != 0)
                return false;

            ::setenv ("LOCPATH", folder.c_str(), 1);
            return std::setlocale (LC_NUMERIC, "de_DE.UTF-8") != nullptr
                && std::setlocale (LC_NUMERIC, "C") != nullptr;
        }();

        // Only a locale that really reads decimals with a comma makes the tests mean something.
        active = available && std::setlocale (LC_NUMERIC, "de_DE.UTF-8") != nullptr
                   && std::localeconv()->decimal_point[0] == ',';
    }

    ~CommaDecimalLocale()
    {
        std::setlocale (LC_NUMERIC, "C");
    }

    bool active = false;
};

#define PENTAMOR_WITH_COMMA_DECIMAL_LOCALE(name) \
    CommaDecimalLocale name; \
    if (! name.active) GTEST_SKIP() << "no de_DE locale could be made here"
