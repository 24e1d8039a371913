// The yardsticks as whole commands, for timing beside the tool on the same folder:
//   rewrite_folder FOLDER        every *.bmp in FOLDER read and written back unchanged in 64 KiB
//                                blocks;
//   rewrite_folder --1k FOLDER   the same in 1 KiB blocks with 0 and 5 exchanged, as the converter's
//                                chunk loop would at best. That one changes the files.
// The folder is required: started without one, a rewriting command must not pick one itself.
#include "rewrite_in_blocks.h"

#include <fnmatch.h>

#include <cstdio>
#include <filesystem>
#include <string_view>

int main(int argc, char** argv)
{
    const bool bareLoop = argc == 3 && std::string_view(argv[1]) == "--1k";
    if (argc != (bareLoop ? 3 : 2) || (!bareLoop && std::string_view(argv[1]).starts_with('-'))) {
        std::fputs("usage: rewrite_folder [--1k] FOLDER\n", stderr);
        return 2;
    }
    const std::filesystem::path folder(argv[argc - 1]);
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) {
        std::fprintf(stderr, "rewrite_folder: %s: %s\n", folder.c_str(), error.message().c_str());
        return 2;
    }
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && fnmatch("*.bmp", name.c_str(), FNM_CASEFOLD) == 0) {
            RewriteInBlocks(entry.path().string(), bareLoop ? 1024 : 64 * 1024,
                            bareLoop ? std::optional<unsigned char>(5) : std::nullopt);
        }
    }
    return 0;
}
