// The yardsticks as whole commands, for timing beside the tool on the same folder:
//   rewrite_folder FOLDER        every *.bmp in FOLDER read and written back unchanged in 64 KiB
//                                blocks;
//   rewrite_folder --1k FOLDER   the same in 1 KiB blocks with 0 and 5 exchanged, as the converter's
//                                chunk loop would at best. That one changes the files.
//   rewrite_folder --1k --sync FOLDER  the same, then one syncfs: the least that brings a
//                                conversion to disk, the yardstick for a tool that waits for it.
// The folder is required: started without one, a rewriting command must not pick one itself.
#include "rewrite_in_blocks.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string_view>

int main(int argc, char** argv)
{
    const bool bareLoop = argc >= 3 && std::string_view(argv[1]) == "--1k";
    const bool durable = bareLoop && argc == 4 && std::string_view(argv[2]) == "--sync";
    if (argc != (durable ? 4 : bareLoop ? 3 : 2) || std::string_view(argv[argc - 1]).starts_with('-')) {
        std::fputs("usage: rewrite_folder [--1k [--sync]] FOLDER\n", stderr);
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
    if (durable) {
        const int opened = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool synced = opened >= 0 && syncfs(opened) == 0;
        if (opened >= 0) {
            close(opened);
        }
        if (!synced) {
            std::perror("rewrite_folder: syncfs");
            return 1;
        }
    }
    return 0;
}
