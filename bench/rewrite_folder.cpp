// The yardsticks as whole commands, for timing beside the tool on the same folder:
//   rewrite_folder          every *.bmp read and written back unchanged in 64 KiB blocks;
//   rewrite_folder --1k     the same in 1 KiB blocks with 0 and 5 exchanged, as the converter's
//                           chunk loop would at best.
#include "rewrite_in_blocks.h"

#include <fnmatch.h>

#include <cstring>
#include <filesystem>

int main(int argc, char** argv)
{
    const bool bareLoop = argc > 1 && std::strcmp(argv[1], "--1k") == 0;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && fnmatch("*.bmp", name.c_str(), FNM_CASEFOLD) == 0) {
            RewriteInBlocks(name, bareLoop ? 1024 : 64 * 1024, bareLoop ? std::optional<unsigned char>(5) : std::nullopt);
        }
    }
    return 0;
}
