#pragma once

#include "system/file_calls.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>

// How much of a read or a write went through, and why it stopped short if it did.
struct Transferred
{
    std::size_t bytes;
    int error;  // the errno that stopped it; 0 when it ran to the end of the file or of the span
};

// Moves the whole span, going on after a partial transfer or an interruption.
template <typename Transfer, typename Byte>
Transferred TransferAt(Transfer transfer, int fd, std::span<Byte> bytes, std::int64_t position)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t moved = transfer(fd, bytes.data() + done, bytes.size() - done,
                                       static_cast<off_t>(position + std::int64_t(done)));
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        if (moved < 0) {
            return {done, errno};
        }
        if (moved == 0) {
            break;
        }
        done += static_cast<std::size_t>(moved);
    }
    return {done, 0};
}

inline Transferred ReadAt(int fd, std::span<std::uint8_t> bytes, std::int64_t position)
{
    return TransferAt(g_fileCalls.readAt, fd, bytes, position);
}

inline Transferred WriteAt(int fd, std::span<const std::uint8_t> bytes, std::int64_t position)
{
    return TransferAt(g_fileCalls.writeAt, fd, bytes, position);
}
