/*
 * Rewrites a file in place, one block after another, and stops quietly at its end or at the first
 * read or write that fails.
 */
#include "rewrite_in_blocks.h"

#include "bitmap/exchange_zero_and_key.h"
#include "system/file_descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <span>

void RewriteInBlocks(const std::string& path, std::size_t blockSize, std::optional<unsigned char> remapKey)
{
    // A larger blockSize would read past this buffer; being static, it is shared by calls, so two
    // must not overlap.
    static std::array<std::uint8_t, 64 * 1024> buffer;
    const FileDescriptor file(open(path.c_str(), O_RDWR | O_CLOEXEC));
    for (off_t at = 0;; at += static_cast<off_t>(blockSize)) {
        const ssize_t got = pread(file.Get(), buffer.data(), blockSize, at);
        if (got <= 0) {
            break;
        }
        const std::span block(buffer.data(), static_cast<std::size_t>(got));
        if (remapKey) {
            ExchangeZeroAndKey(block, *remapKey);
        }
        if (pwrite(file.Get(), block.data(), block.size(), at) != got) {
            break;
        }
    }
}
